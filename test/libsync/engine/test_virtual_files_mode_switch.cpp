// Switching a folder's virtual files on (everything the journal knows becomes
// a placeholder) and off (virtual records go, dehydrated placeholders go,
// hydrated files stay, the server tree is listed again).

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/vfs.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/engine/virtualfilesmode.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <functional>

using namespace FRW;

namespace {

// A plug-in that records conversions; files whose content is empty count as
// dehydrated placeholders.
class RecordingVfs : public VfsOff
{
public:
    // One entry per call of convertToPlaceholder, in call order, so the list shows both which
    // files were converted and in what sequence.
    struct Conversion
    {
        QString file;
        QString replaces;
        Vfs::UpdateMetadataTypes flags;
    };
    QList<Conversion> conversions;
    // Suffix of the file whose conversion is to fail; left empty, no conversion fails.
    QString failFor;

    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &file, const SyncFileItem &, const QString &replaces,
        UpdateMetadataTypes flags) override
    {
        // Recorded before the failure is decided, so a file that cannot be converted still appears
        // in the list. The switch-on test relies on this when it expects bad.txt among the
        // entries.
        conversions.append({file, replaces, flags});
        // QString::endsWith is true for an empty suffix, so without the second condition an unset
        // failFor would fail each conversion.
        if (file.endsWith(failFor) && !failFor.isEmpty()) {
            return QStringLiteral("cannot convert");
        }
        return ConvertToPlaceholderResult::Ok;
    }
    bool isDehydratedPlaceholder(const QString &file) override
    {
        // A missing path or a folder is not a file and so never counts as dehydrated.
        const bool dehydrated = QFileInfo(file).isFile() && QFileInfo(file).size() == 0;
        // The answer is already stored when the hook runs, so a hook that writes into the file
        // cannot change it: the caller acts on a look that has since gone stale. The check is
        // needed because calling an empty std::function throws.
        if (afterLook)
            afterLook(file);
        return dehydrated;
    }
    // Runs after each look at a file's content, before anything is done with it.
    std::function<void(const QString &)> afterLook;
};

// A sync folder and its journal in one temporary directory. The member order matters: localPath
// and journal are built from dir, and on destruction the journal goes before the directory under
// it is removed.
struct SwitchFolder
{
    QTemporaryDir dir;
    // Ends in a slash because the tests append relative paths to it directly and cut it off again
    // by its length.
    QString localPath = dir.path() + QStringLiteral("/sync/");
    SyncJournalDb journal{dir.path() + QStringLiteral("/journal.db")};
    RecordingVfs vfs;

    SwitchFolder() { QDir().mkpath(localPath); }

    // Creates the item on disk and its journal record together. A parent folder has to be added
    // before its contents, since opening a QFile for writing does not create directories. The
    // default content is not empty, so the plug-in sees such a file as hydrated.
    void add(const QString &path, ItemType type, const QByteArray &content = "data")
    {
        // A virtual folder is an ordinary directory on disk; the difference lies in the record
        // type alone.
        if (type == ItemTypeDirectory || type == ItemTypeVirtualDirectory) {
            QDir().mkpath(localPath + path);
        } else {
            QFile f(localPath + path);
            f.open(QIODevice::WriteOnly);
            f.write(content);
        }
        SyncJournalFileRecord record;
        record._path = path.toUtf8();
        record._type = type;
        // A known value, so that a test can tell whether a switch left the record alone or
        // replaced its etag.
        record._etag = "etag";
        record._fileId = "1";
        journal.setFileRecord(record);
    }

    // The lookup has to succeed and also yield a valid record; success of the call alone does not
    // count as a find.
    bool hasRecord(const QString &path)
    {
        SyncJournalFileRecord record;
        return journal.getFileRecord(path, &record) && record.isValid();
    }

    QByteArray etag(const QString &path)
    {
        SyncJournalFileRecord record;
        journal.getFileRecord(path, &record);
        return record._etag;
    }
};

}

// Each slot builds its own temporary directory, journal and plug-in, so the tests share no state
// and can run in any order.
class TestVirtualFilesModeSwitch : public QObject
{
    Q_OBJECT

private slots:
    // Two exclude lists are set up, a hidden one in a subfolder and one at the top, and neither
    // may reach the plug-in.
    void switchingOnConvertsEverythingButExcludeLists()
    {
        SwitchFolder f;
        f.add(QStringLiteral("docs"), ItemTypeDirectory);
        f.add(QStringLiteral("docs/a.txt"), ItemTypeFile);
        f.add(QStringLiteral("docs/.sync-exclude.lst"), ItemTypeFile);
        f.add(QStringLiteral("bad.txt"), ItemTypeFile);
        f.add(QStringLiteral("exclude.lst"), ItemTypeFile);
        // This file comes first in the walk, so the two entries after it show that the walk went
        // on.
        f.vfs.failFor = QStringLiteral("bad.txt");

        TestUtils::MessageCollector log;
        VirtualFilesMode::switchToVirtualFiles(f.localPath, f.journal, f.vfs);

        QStringList converted;
        for (const auto &c : std::as_const(f.vfs.conversions)) {
            converted.append(c.file.mid(f.localPath.size()));
            // The file is named as its own replacement, which means it is converted in place.
            QCOMPARE(c.replaces, c.file);
            QCOMPARE(c.flags, Vfs::UpdateMetadataTypes(Vfs::AllMetadata));
        }
        // A folder before its contents; the failure of one file does not stop the walk.
        QCOMPARE(converted, (QStringList{QStringLiteral("bad.txt"), QStringLiteral("docs"), QStringLiteral("docs/a.txt")}));
        QVERIFY(log.contains(QStringLiteral("Could not convert file to placeholder")));
        // The journal is left as it was.
        QCOMPARE(f.etag(QStringLiteral("docs")), QByteArray("etag"));
    }

    void switchingOffWipesVirtualItems()
    {
        SwitchFolder f;
        f.add(QStringLiteral("normal"), ItemTypeDirectory);
        f.add(QStringLiteral("normal/kept.txt"), ItemTypeFile);
        f.add(QStringLiteral("online"), ItemTypeVirtualDirectory);
        // Empty content makes this a dehydrated placeholder for the plug-in. The next file has the
        // same record type but has content, so its record goes while the file stays.
        f.add(QStringLiteral("online/dehydrated.txt"), ItemTypeVirtualFile, QByteArray());
        f.add(QStringLiteral("online/hydrated.txt"), ItemTypeVirtualFile, "now local");
        // A file still marked for download is wiped like any other virtual file.
        f.add(QStringLiteral("downloading.txt"), ItemTypeVirtualFileDownload, QByteArray());

        VirtualFilesMode::wipeVirtualFiles(f.localPath, f.journal, f.vfs);

        QVERIFY(f.hasRecord(QStringLiteral("normal/kept.txt")));
        QVERIFY(QFile::exists(f.localPath + QStringLiteral("normal/kept.txt")));
        for (const auto &path : {"online", "online/dehydrated.txt", "online/hydrated.txt", "downloading.txt"}) {
            QVERIFY2(!f.hasRecord(QString::fromLatin1(path)), path);
        }
        QVERIFY(!QFile::exists(f.localPath + QStringLiteral("online/dehydrated.txt")));
        QVERIFY(!QFile::exists(f.localPath + QStringLiteral("downloading.txt")));
        QFile hydrated(f.localPath + QStringLiteral("online/hydrated.txt"));
        QVERIFY(hydrated.open(QIODevice::ReadOnly));
        QCOMPARE(hydrated.readAll(), QByteArray("now local"));
        // The next run lists the whole server tree again.
        QCOMPARE(f.etag(QStringLiteral("normal")), QByteArray("_invalid_"));
    }

    // A placeholder saved into right after the look that found it dehydrated: the save stays
    // at its name, with nothing hidden left beside it.
    void switchingOffKeepsAPlaceholderSavedIntoAfterTheLook()
    {
        SwitchFolder f;
        f.add(QStringLiteral("online"), ItemTypeVirtualDirectory);
        f.add(QStringLiteral("online/saved.txt"), ItemTypeVirtualFile, QByteArray());
        // Goes through the same wipe without a save, so its removal shows that the hook made the
        // difference for saved.txt.
        f.add(QStringLiteral("online/untouched.txt"), ItemTypeVirtualFile, QByteArray());
        // Runs inside isDehydratedPlaceholder, so the wipe is told "dehydrated" about a file that
        // by then holds 20 bytes.
        f.vfs.afterLook = [&](const QString &file) {
            if (!file.endsWith(QStringLiteral("saved.txt")))
                return;
            QFile save(file);
            // A failed QVERIFY here returns from the lambda, not from the test, but the test is
            // still marked as failed.
            QVERIFY(save.open(QIODevice::WriteOnly | QIODevice::Append));
            save.write("saved after the look");
        };
        VirtualFilesMode::wipeVirtualFiles(f.localPath, f.journal, f.vfs);
        // Without QDir::Hidden a dot file left behind by the wipe would go unnoticed.
        QCOMPARE(QDir(f.localPath + QStringLiteral("online")).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("saved.txt")});
        QFile saved(f.localPath + QStringLiteral("online/saved.txt"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("saved after the look"));
    }

    void switchingOffWithOnlyNormalFilesStillForcesDiscovery()
    {
        SwitchFolder f;
        f.add(QStringLiteral("d"), ItemTypeDirectory);
        // Empty on purpose: the plug-in would call it dehydrated, yet its record type is a normal
        // file, so it has to survive.
        f.add(QStringLiteral("d/x.txt"), ItemTypeFile, QByteArray());
        VirtualFilesMode::wipeVirtualFiles(f.localPath, f.journal, f.vfs);
        QVERIFY(f.hasRecord(QStringLiteral("d/x.txt")));
        QVERIFY(QFile::exists(f.localPath + QStringLiteral("d/x.txt")));
        QCOMPARE(f.etag(QStringLiteral("d")), QByteArray("_invalid_"));
    }

    void unreadableJournal()
    {
        QTemporaryDir dir;
        // SQLite does not create missing parent folders, so this journal cannot be opened.
        SyncJournalDb journal(dir.path() + QStringLiteral("/missing/folder/journal.db"));
        RecordingVfs vfs;
        TestUtils::MessageCollector log;
        VirtualFilesMode::switchToVirtualFiles(dir.path() + QLatin1Char('/'), journal, vfs);
        VirtualFilesMode::wipeVirtualFiles(dir.path() + QLatin1Char('/'), journal, vfs);
        QVERIFY(vfs.conversions.isEmpty());
        // One message from each of the two calls; neither may stop silently.
        QCOMPARE(log.messages().filter(QStringLiteral("Failed to get files below path")).size(), 2);
    }
};

// The class is declared in a .cpp file, so the moc output has to be included after it.
HALVIK_TEST_GUILESS_MAIN(TestVirtualFilesModeSwitch)
#include "test_virtual_files_mode_switch.moc"
