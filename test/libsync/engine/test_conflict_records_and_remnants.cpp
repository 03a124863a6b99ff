// Housekeeping around a run: conflict and case-clash records kept in line with
// the disk, folders with case clashes listed again, remnant items of read-only
// server folders taken out of the folder without losing them, and downloads
// turned around after a server restore.

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/engine/synchousekeeping.h"
#include "testutils/testmain.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <unistd.h>

using namespace FRW;

namespace {

// Tests the housekeeping steps one at a time on a temporary sync folder with its own journal,
// without a server. Each test puts files on disk and records in the journal, calls one step and
// then compares what is left in both. The trash test also searches the places where the desktop
// may put deleted files, because the step has to move items there rather than delete them. The
// last test needs neither disk nor journal: it changes sync items in memory and compares their
// instruction and direction.
struct Folder
{
    // The path and the journal are built from this directory, so it comes first and is deleted
    // last.
    QTemporaryDir dir;
    QString localPath = dir.path() + QStringLiteral("/sync/");
    SyncJournalDb journal{dir.path() + QStringLiteral("/journal.db")};

    Folder() { QDir().mkpath(localPath); }

    void write(const QString &path, const QByteArray &data = "x")
    {
        // Creates the parent folders of the file, so a test can write "dir/report.txt" directly.
        QDir().mkpath(QFileInfo(localPath + path).path());
        QFile f(localPath + path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }

    void addRecord(const QString &path, const QByteArray &fileId)
    {
        SyncJournalFileRecord record;
        record._path = path.toUtf8();
        record._type = ItemTypeFile;
        record._etag = "e";
        record._fileId = fileId;
        journal.setFileRecord(record);
    }

    // A path without a record would answer true as well, since a fresh record does not hold the
    // marker. Tests therefore store the folder before asking.
    bool folderEtagValid(const QString &path)
    {
        SyncJournalFileRecord record;
        journal.getFileRecord(path, &record);
        return record._etag != "_invalid_";
    }
};

SyncFileItemPtr item(const QString &path, SyncInstructions instruction, SyncFileItem::Direction direction, ItemType type = ItemTypeFile)
{
    auto i = SyncFileItemPtr::create();
    i->_file = path;
    i->_instruction = instruction;
    i->_direction = direction;
    i->_type = type;
    return i;
}

// Where the desktop trash may have put a file: the home trash, or a
// ".Trash-<uid>" at the top of the volume.
QStringList trashFolders(const QString &near)
{
    QStringList folders{QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files")};
    // Any parent of the folder may be the top of its volume, so each one is tried. For /tmp/x and
    // user 1000 these are /tmp/x/.Trash-1000/files and /tmp/.Trash-1000/files.
    for (QDir d(near); !d.isRoot(); d.cdUp()) {
        folders.append(d.absolutePath() + QStringLiteral("/.Trash-%1/files").arg(getuid()));
    }
    // The loop stops on reaching the root without adding it.
    folders.append(QStringLiteral("/.Trash-%1/files").arg(getuid()));
    return folders;
}

// True when a trash folder holds an entry whose name starts with the given one.
bool inTrash(const QString &near, const QString &name)
{
    for (const auto &folder : trashFolders(near)) {
        const auto entries = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        for (const auto &entry : entries) {
            // A prefix is enough, because a trash may add a number to a name that it already
            // holds.
            if (entry.startsWith(name)) {
                return true;
            }
        }
    }
    return false;
}

}

class TestConflictRecordsAndRemnants : public QObject
{
    Q_OBJECT

private slots:
    void conflictRecordsFollowTheDisk()
    {
        Folder f;
        // A record whose conflict file the user deleted, and one still on disk.
        ConflictRecord gone;
        // No file is written for this record, which is just how a conflict file deleted by the
        // user looks.
        gone.path = "old_conflict-20240101-120000.txt";
        f.journal.setConflictRecord(gone);
        ConflictRecord kept;
        kept.path = "kept_conflict-20240101-120000.txt";
        // Marks the record. One made anew from the file name would find no journal entry for
        // "kept.txt" and have no file id.
        kept.baseFileId = "77";
        f.journal.setConflictRecord(kept);
        f.write(QString::fromUtf8(kept.path));

        // Conflict files met in the run: one with a journal record of its base, one without.
        f.addRecord(QStringLiteral("dir/report.txt"), "00000042");
        f.write(QStringLiteral("dir/report_conflict-20240102-130000.txt"));
        f.write(QStringLiteral("lonely (conflicted copy 2024-01-02 130000).txt"));
        const QSet<QString> seen{QStringLiteral("dir/report_conflict-20240102-130000.txt"),
            QStringLiteral("lonely (conflicted copy 2024-01-02 130000).txt"), QString::fromUtf8(kept.path)};

        SyncHousekeeping::conflictRecordMaintenance(f.journal, f.localPath, seen);

        QVERIFY(!f.journal.conflictRecord(gone.path).isValid());
        // A known record is not replaced.
        QCOMPARE(f.journal.conflictRecord(kept.path).baseFileId, QByteArray("77"));
        const auto withBase = f.journal.conflictRecord("dir/report_conflict-20240102-130000.txt");
        // The base path comes from the conflict name with "_conflict-20240102-130000" taken out.
        // The file id is then looked up in the journal under that path.
        QCOMPARE(withBase.basePath, QByteArray("dir/report.txt"));
        QCOMPARE(withBase.baseFileId, QByteArray("00000042"));
        // The time and etag of the base at the moment of the conflict cannot be recovered from the
        // name, so -1 and an empty etag mark them as unknown.
        QCOMPARE(withBase.baseModtime, -1);
        QVERIFY(withBase.baseEtag.isEmpty());
        const auto withoutBase = f.journal.conflictRecord("lonely (conflicted copy 2024-01-02 130000).txt");
        // Without a journal entry the base name is still worked out, and only the file id stays
        // empty.
        QCOMPARE(withoutBase.basePath, QByteArray("lonely.txt"));
        QVERIFY(withoutBase.baseFileId.isEmpty());
    }

    void caseClashRecords()
    {
        Folder f;
        int id = 0;
        for (const auto &path : {"top.txt", "a/one.txt", "a/two.txt", "b/c/three.txt"}) {
            ConflictRecord record;
            record.path = path;
            // Gives each record a base path that differs from its own path only in case, such as
            // "A/ONE.TXT" for "a/one.txt".
            record.basePath = QByteArray(path).toUpper();
            record.baseFileId = QByteArray::number(++id);
            f.journal.setCaseConflictRecord(record);
        }
        QCOMPARE(f.journal.caseClashConflictRecordPaths().size(), 4);
        for (const auto &folder : {"a", "b", "b/c", "other"}) {
            SyncJournalFileRecord record;
            record._path = folder;
            record._type = ItemTypeDirectory;
            record._etag = "etag";
            record._fileId = "1";
            f.journal.setFileRecord(record);
        }
        SyncHousekeeping::processCaseClashConflictsBeforeDiscovery(f.journal);
        QVERIFY(!f.folderEtagValid(QStringLiteral("a")));
        QVERIFY(!f.folderEtagValid(QStringLiteral("b/c")));
        // The clash lies in "b/c", yet its parent is marked too: a parent that looked unchanged
        // could keep the next run from going down to it.
        QVERIFY(!f.folderEtagValid(QStringLiteral("b")));
        QVERIFY(f.folderEtagValid(QStringLiteral("other")));

        // Of the four recorded copies only this one exists on disk, so the maintenance below must
        // drop the other three records.
        f.write(QStringLiteral("a/one.txt"));
        SyncHousekeeping::caseClashConflictRecordMaintenance(f.journal, f.localPath);
        QCOMPARE(f.journal.caseClashConflictRecordPaths(), QList<QByteArray>{"a/one.txt"});
    }

    void remnantItemsGoToTheTrash()
    {
        Folder f;
        // A new folder with content inside a server folder that forbids adding
        // subfolders; its local parent is read-only.
        f.write(QStringLiteral("share/new/notes.txt"), "never uploaded");
        f.write(QStringLiteral("share/loose-remnant.txt"), "loose");
        const QString share = f.localPath + QStringLiteral("share");
        // Without write permission on the parent, its entries cannot be moved out. The step has to
        // lift this for a while and then put it back.
        QFile::setPermissions(share, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Read back rather than taken from the line above, because Qt may also report the flags
        // for the current user.
        const auto permissionsBefore = QFile::permissions(share);

        QStringList touched;
        // The third item climbs out of the sync folder: "share/../../escape" would be a sibling of
        // it. It must be left alone.
        const auto result = SyncHousekeeping::handleRemnantReadOnlyFolders(f.localPath,
            {item(QStringLiteral("share/new"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::None, ItemTypeDirectory),
                item(QStringLiteral("share/loose-remnant.txt"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::None),
                item(QStringLiteral("share/../../escape"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::None)},
            [&touched](const QString &path) { touched.append(path); });

        QCOMPARE(QFile::permissions(share), permissionsBefore);
        // The callback names the paths that the step changes itself, which includes the parent
        // whose permissions it altered.
        QVERIFY(touched.contains(share));
        QVERIFY(touched.contains(f.localPath + QStringLiteral("share/new")));
        QVERIFY(!touched.contains(f.localPath + QStringLiteral("share/../../escape")));

        // Nothing that was never uploaded is lost: each item is in the trash,
        // or still in place and reported.
        for (const auto &path : {QStringLiteral("share/new"), QStringLiteral("share/loose-remnant.txt")}) {
            if (result.trashed.contains(path)) {
                QVERIFY(!QFile::exists(f.localPath + path));
                // "share/loose-remnant.txt" is cut to "loose-remnant", and "share/new" to "new",
                // so a number added before the extension does not matter.
                QVERIFY2(inTrash(f.dir.path(), path.section(QLatin1Char('/'), 1, 1).section(QLatin1Char('.'), 0, 0)), qPrintable(path));
            } else {
                QVERIFY(result.kept.contains(path));
                QVERIFY(QFile::exists(f.localPath + path));
            }
        }
        // The test session has a trash: both went there.
        QCOMPARE(result.trashed.size(), 2);
        QVERIFY(result.errors.isEmpty());
    }

    void remnantThatCannotBeTrashedIsReported()
    {
        Folder f;
        // The file never existed, so moving it to the trash has to fail. The callback may be null.
        const auto result = SyncHousekeeping::handleRemnantReadOnlyFolders(f.localPath,
            {item(QStringLiteral("gone/already.txt"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::None)}, nullptr);
        // Being listed as kept means that the item did not go to the trash, not that it is still
        // on disk.
        QCOMPARE(result.kept, QStringList{QStringLiteral("gone/already.txt")});
        QCOMPARE(result.errors.size(), 1);
        QVERIFY(result.errors.first().contains(QStringLiteral("gone/already.txt")));
    }

    void restoreOldFiles_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("direction");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("selective");
        QTest::addColumn<int>("newInstruction");
        QTest::addColumn<int>("newDirection");
        const int down = SyncFileItem::Down, up = SyncFileItem::Up;
        // After a restore the server's file may be older than the local one. As a conflict, the
        // download no longer simply replaces the local version.
        QTest::newRow("download becomes conflict") << int(LODIX_INSTRUCTION_SYNC) << down << int(ItemTypeFile) << false
                                                   << int(LODIX_INSTRUCTION_CONFLICT) << down;
        // The file is missing from the restored server but still exists locally, so it is uploaded
        // as new instead of being deleted.
        QTest::newRow("local deletion becomes upload") << int(LODIX_INSTRUCTION_REMOVE) << down << int(ItemTypeFile) << false
                                                       << int(LODIX_INSTRUCTION_NEW) << up;
        // A placeholder has no local content that could be uploaded, so its deletion goes ahead.
        QTest::newRow("placeholder deletion stays") << int(LODIX_INSTRUCTION_REMOVE) << down << int(ItemTypeVirtualFile) << false
                                                    << int(LODIX_INSTRUCTION_REMOVE) << down;
        QTest::newRow("new download stays") << int(LODIX_INSTRUCTION_NEW) << down << int(ItemTypeFile) << false
                                            << int(LODIX_INSTRUCTION_NEW) << down;
        QTest::newRow("upload untouched") << int(LODIX_INSTRUCTION_SYNC) << up << int(ItemTypeFile) << false
                                          << int(LODIX_INSTRUCTION_SYNC) << up;
        // The same deletion as in the second row, but it comes from the choice of synced folders
        // and not from the restore, so it stands.
        QTest::newRow("selective sync untouched") << int(LODIX_INSTRUCTION_REMOVE) << down << int(ItemTypeFile) << true
                                                  << int(LODIX_INSTRUCTION_REMOVE) << down;
    }

    void restoreOldFiles()
    {
        QFETCH(int, instruction);
        QFETCH(int, direction);
        QFETCH(int, type);
        QFETCH(bool, selective);
        QFETCH(int, newInstruction);
        QFETCH(int, newDirection);
        auto i = item(QStringLiteral("f"), SyncInstructions(instruction), SyncFileItem::Direction(direction), ItemType(type));
        i->_isSelectiveSync = selective;
        // The vector shares the item with i, so the changes made through it are visible in the
        // comparisons below.
        SyncFileItemVector items{i};
        SyncHousekeeping::restoreOldFiles(items);
        QCOMPARE(int(i->_instruction), newInstruction);
        QCOMPARE(int(i->_direction), newDirection);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestConflictRecordsAndRemnants)
#include "test_conflict_records_and_remnants.moc"
