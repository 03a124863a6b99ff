// The suffix virtual-file plug-in, loaded the way a folder loads it and used
// on real files with a real journal: placeholders, dehydration, pin states,
// directory entries and the journal clean-up at start.
#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "libsync/config/filesystem.h"
#include "libsync/syncitem/syncfileitem.h"
#include "lodix/lodix.h"
#include "testutils/crashfsmount.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"
#include "landinghook.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace FRW;

namespace {

// Without HALVIK_BINARY_DIR in the environment the variable reads as empty and the path starts at
// "/bin/", so the copy in initTestCase() fails and prints that path.
QString pluginPath()
{
    return qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/") + pluginFileName("vfs", "suffix")
        + QStringLiteral(".so");
}

// The type fits a placeholder to be made. Tests of a full dehydration set another type, the
// previous size and time, and the rename target on top. The default size of 10 matters only where
// a test puts a file at the name first: such a test passes the size it wants compared.
SyncFileItem fileItem(const QString &path, qint64 modtime, qint64 size = 10)
{
    SyncFileItem item;
    item._file = path;
    item._type = ItemTypeVirtualFile;
    item._modtime = modtime;
    item._size = size;
    return item;
}

// Creates missing parent folders and truncates an existing file in place, so a save over a file
// keeps the same file on the disk, and a link at the path is followed. With modtime 0 the file
// keeps the time of the write. A failing QVERIFY2 in here leaves only this helper: the test is
// marked as failed, yet its caller runs on.
void writeFile(const QString &path, const QByteArray &content, qint64 modtime = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(content);
    // The content has to be out before the time is set: a flush after setModTime() would give the
    // file the current time again.
    f.close();
    if (modtime > 0) {
        QVERIFY(FileSystem::setModTime(path, modtime));
    }
}

// An unreadable or absent file gives "<missing>", so a check can tell it from an empty one, which
// gives an empty array. The tests rely on that difference where a placeholder must either be whole
// or not be there.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Rows differ only in path and type; the time, etag, file id and permissions are the same fillers
// for each of them. No file is needed on the disk.
SyncJournalFileRecord journalRecord(const QByteArray &path, ItemType type)
{
    SyncJournalFileRecord rec;
    rec._path = path;
    rec._type = type;
    rec._modtime = 1700000000;
    rec._etag = "e";
    rec._fileId = "1";
    rec._remotePerm = RemotePermissions::fromDbValue("WDNVR");
    return rec;
}
}

// Runs the suffix plug-in against a temporary sync folder and a journal database inside it. Qt
// Test calls the private slots: initTestCase() once to narrow the plug-in search path, then init()
// and cleanup() around each test and each data row, so no row sees files, records or pin states of
// another. A slot ending in _data fills the table for the test of the same name. Tests prepare
// files and journal rows, call the plug-in, and then compare the folder, the file times and the
// stored pins. Tests of a save at the last moment use LandingHook to change files in the middle of
// a call.
class TestSuffixVirtualFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir _pluginDir;
    // The search paths as they were before initTestCase() replaced them; cleanupTestCase() puts
    // them back.
    QStringList _savedLibraryPaths;
    // The journal's database lies in this folder and the plug-in gets a bare pointer to the
    // journal, so these three must go in the order _vfs, _journal, _root. Destruction in reverse
    // order of declaration keeps that order too; keep it when moving these members.
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<SyncJournalDb> _journal;
    std::unique_ptr<Vfs> _vfs;

    // Joins the strings without cleaning them, so ".." in a relative name stays in the result.
    QString local(const QString &relative) const { return _root->path() + QLatin1Char('/') + relative; }
    // The state stored for exactly this path, as its number; -2 on a journal error.
    int rawPin(const QString &path)
    {
        // Reads the raw entry and not the effective state, which could come from a parent folder.
        // A path with nothing of its own gives Inherited.
        const auto pin = _journal->internalPinStates().rawForPath(path.toUtf8());
        return pin ? int(*pin) : -2;
    }

    // Also called in the middle of a test to act out a restart on the same folder and journal. The
    // new instance is created before the assignment drops the old one. A failed QVERIFY returns
    // from here only, not from the caller.
    void startVfs()
    {
        _vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(_vfs);
        VfsSetupParams params;
        // The same prefix that local() puts before a name, so a path the hook receives can be
        // compared with local(name) directly.
        params.localPath = _root->path() + QLatin1Char('/');
        // Only lent: the fixture keeps ownership, and the journal has to outlive the plug-in
        // instance.
        params.journal = _journal.get();
        _vfs->start(params);
    }

private slots:
    void initTestCase()
    {
        // Only the suffix plug-in is offered, as on a system without a better mode.
        QVERIFY(_pluginDir.isValid());
        // The copy keeps its file name, since the plug-in is looked up by a name made from its
        // type and mode.
        QVERIFY2(QFile::copy(pluginPath(), _pluginDir.filePath(QFileInfo(pluginPath()).fileName())),
                 qPrintable(pluginPath()));
        _savedLibraryPaths = QCoreApplication::libraryPaths();
        // Replaces the whole list instead of adding to it, so plug-ins installed elsewhere cannot
        // change which mode is found best. This has to happen before the first init(), which
        // already loads the plug-in.
        QCoreApplication::setLibraryPaths({_pluginDir.path()});
    }

    void cleanupTestCase() { QCoreApplication::setLibraryPaths(_savedLibraryPaths); }

    void init()
    {
        _root = std::make_unique<QTemporaryDir>();
        QVERIFY(_root->isValid());
        _journal = std::make_unique<SyncJournalDb>(_root->filePath(QStringLiteral(".sync_journal.db")));
        startVfs();
    }

    void cleanup()
    {
        // The plug-in goes first because it holds a pointer to the journal; the journal goes
        // before the folder its database file is in.
        _vfs.reset();
        _journal.reset();
        _root.reset();
    }

    void pluginIsFoundAndChosen()
    {
        QVERIFY(isVfsPluginAvailable(Vfs::WithSuffix));
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        QCOMPARE(_vfs->mode(), Vfs::WithSuffix);
        QCOMPARE(_vfs->fileSuffix(), suffix);
        QVERIFY(_vfs->socketApiPinStateActionsShown());
        QVERIFY(!_vfs->isHydrating());
        // No file "a" exists in the folder. These two answers have to come out this way even so.
        QVERIFY(!_vfs->needsMetadataUpdate(fileItem("a", 1)));
        QVERIFY(_vfs->isPlaceHolderInSync(local("a")));
        QCOMPARE(_vfs->metaObject()->className(), "FRW::VfsSuffix");

        // Without the plug-in, a folder falls back to no virtual files.
        QTemporaryDir empty;
        // Changes only later look-ups; the instance init() loaded stays in _vfs.
        QCoreApplication::setLibraryPaths({empty.path()});
        QCOMPARE(bestAvailableVfsMode(), Vfs::Off);
        // The init() of each later test loads the plug-in from here again.
        QCoreApplication::setLibraryPaths({_pluginDir.path()});
    }

    // A placeholder needs both marks: a name that ends in the suffix in exactly this case, and
    // content of exactly one space. "one other byte" shows that the size alone is not enough, and
    // "no suffix" that the content alone is not.
    void recognisesPlaceholders_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("placeholder");
        QTest::newRow("one byte") << "a.txt.halvik-drive" << QByteArray(" ") << true;
        QTest::newRow("zero bytes") << "a.txt.halvik-drive" << QByteArray() << false;
        QTest::newRow("two bytes") << "a.txt.halvik-drive" << QByteArray("  ") << false;
        QTest::newRow("one other byte") << "a.txt.halvik-drive" << QByteArray("x") << false;
        QTest::newRow("other case") << "a.txt.HALVIK-DRIVE" << QByteArray(" ") << false;
        QTest::newRow("no suffix") << "a.txt" << QByteArray(" ") << false;
    }

    void recognisesPlaceholders()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        writeFile(local(name), content);
        // QTEST compares with the "placeholder" column of the current row, so that column needs no
        // QFETCH.
        QTEST(_vfs->isDehydratedPlaceholder(local(name)), "placeholder");
        // The right name without a file is no placeholder either.
        QVERIFY(!_vfs->isDehydratedPlaceholder(local("missing.halvik-drive")));
    }

    // Here the name alone decides, unlike in recognisesPlaceholders(): even a folder is marked
    // when its name ends in the suffix. The suffix must stand at the end and match in case.
    void marksDirectoryEntries_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("typeBefore");
        QTest::addColumn<bool>("marked");
        QTest::newRow("placeholder") << QByteArray("a.txt.halvik-drive") << int(ItemTypeFile) << true;
        QTest::newRow("folder named so") << QByteArray("d.halvik-drive") << int(ItemTypeDirectory) << true;
        QTest::newRow("suffix inside") << QByteArray("a.halvik-drive.txt") << int(ItemTypeFile) << false;
        QTest::newRow("other case") << QByteArray("a.HALVIK-DRIVE") << int(ItemTypeFile) << false;
    }

    void marksDirectoryEntries()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, typeBefore);
        QFETCH(bool, marked);
        lodix_file_stat_s stat;
        stat.path = name;
        stat.type = ItemType(typeBefore);
        // Far from a placeholder's one byte, so the mark cannot depend on the size.
        stat.size = 12345;
        QCOMPARE(_vfs->statTypeVirtualFile(&stat, nullptr), marked);
        // The return value and the type go together: an entry that is not marked keeps the type it
        // came with.
        QCOMPARE(int(stat.type), marked ? int(ItemTypeVirtualFile) : typeBefore);
    }

    void createsPlaceholders()
    {
        const auto item = fileItem("dir/q3.pdf" + suffix, 1700000000);
        QDir().mkpath(local("dir"));
        QVERIFY(_vfs->createPlaceholder(item));
        QCOMPARE(readFile(local(item._file)), QByteArray(" "));
        QCOMPARE(FileSystem::getModTime(local(item._file)), 1700000000);
        QVERIFY(_vfs->isDehydratedPlaceholder(local(item._file)));

        // An existing placeholder the journal knows there is rewritten with the new time.
        SyncFileItem recorded = item;
        recorded._type = ItemTypeVirtualFile;
        // The record is made from the file on the disk, so the placeholder has to exist before
        // this line. It is what tells this placeholder from the one moved by the user further
        // down.
        QVERIFY(_journal->setFileRecord(recorded.toSyncJournalFileRecordWithInode(local(item._file))));
        QVERIFY(_vfs->createPlaceholder(fileItem(item._file, 1700000500)));
        QCOMPARE(readFile(local(item._file)), QByteArray(" "));
        QCOMPARE(FileSystem::getModTime(local(item._file)), 1700000500);

        // One it does not know there was moved there by the user, standing for another file:
        // it stays as it is.
        writeFile(local("moved.txt" + suffix), " ", 1600000000);
        QVERIFY(!_vfs->createPlaceholder(fileItem("moved.txt" + suffix, 1700000000)));
        QCOMPARE(FileSystem::getModTime(local("moved.txt" + suffix)), 1600000000);

        // A file that still is exactly what the item describes is replaced.
        writeFile(local("same.txt" + suffix), "12345", 1700000000);
        // Size 5 and time 1700000000 both match the file written above. With the same five bytes
        // but another time the file is kept, as the first row of
        // userFilesAtThePlaceholderNameSurvive() shows.
        QVERIFY(_vfs->createPlaceholder(fileItem("same.txt" + suffix, 1700000000, 5)));
        QCOMPARE(readFile(local("same.txt" + suffix)), QByteArray(" "));
    }

    // A crash right after a placeholder landed leaves it whole: its byte was on the disk before
    // its name. An empty file at the name would be kept as the user's own, and the file it
    // stands for never came.
    void placeholderSurvivesACrashWhole()
    {
        const QString image = _root->filePath(QStringLiteral("image"));
        CrashFsMount fs(image, _root->filePath(QStringLiteral("disk")));
        if (!fs.isMounted())
            QSKIP("no FUSE here");
        // init() started the plug-in on the plain folder. This test needs it on the mounted one,
        // and startVfs() has the plain path built in, so the steps are repeated here with another
        // localPath. The journal stays outside the mount and is not touched by the crash.
        _vfs.reset();
        _vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(_vfs);
        VfsSetupParams params;
        params.localPath = _root->filePath(QStringLiteral("disk")) + QLatin1Char('/');
        params.journal = _journal.get();
        _vfs->start(params);

        const QString name = "q3.pdf" + suffix;
        QVERIFY(_vfs->createPlaceholder(fileItem(name, 1700000000)));
        QVERIFY(fs.crash());
        // Dropped before the unmount, so that the plug-in no longer works on the folder when it
        // goes away.
        _vfs.reset();
        fs.unmount();
        // Read from the image and not through the mount, which is gone by now.
        QCOMPARE(readFile(image + QLatin1Char('/') + name), QByteArray(" "));
    }

    // A placeholder that cannot be written in full never shows at its name half made (empty):
    // the next run would have to keep such a file as the user's own. What was there stays.
    void placeholderWrittenHalfwayLeavesTheNameAsItWas_data()
    {
        QTest::addColumn<bool>("placeholderBefore");
        QTest::newRow("new placeholder") << false;
        QTest::newRow("placeholder rewritten") << true;
    }

    void placeholderWrittenHalfwayLeavesTheNameAsItWas()
    {
        QFETCH(bool, placeholderBefore);
        const QString name = "dir/q3.pdf" + suffix;
        QDir().mkpath(local("dir"));
        if (placeholderBefore) {
            QVERIFY(_vfs->createPlaceholder(fileItem(name, 1700000000)));
        }
        // No file may grow now: the placeholder's one byte cannot be written.
        struct rlimit saved{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again afterwards without special rights.
        struct rlimit none = saved;
        none.rlim_cur = 0;
        // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignored, the
        // write fails with an error instead, and that error is the case under test.
        const auto savedSignal = signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &none), 0);
        const auto result = _vfs->createPlaceholder(fileItem(name, 1700000500));
        // The limit holds for the whole process, including the journal and the test log. It is
        // lifted before the checks below, since a failing check returns from the test at once.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedSignal);

        if (placeholderBefore) {
            QCOMPARE(readFile(local(name)), QByteArray(" "));
            QCOMPARE(FileSystem::getModTime(local(name)), 1700000000);
        } else {
            QCOMPARE(readFile(local(name)), QByteArray("<missing>"));
        }
        // The list is cut by mid(): from 0 it keeps the one name, from 1 it is empty. Hidden files
        // are listed too, so a half-written helper file left in the folder would show up here.
        QCOMPARE(QDir(local("dir")).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("q3.pdf") + suffix}.mid(placeholderBefore ? 0 : 1));
        QVERIFY(!result);
    }

    // Something saved at the placeholder's name after the last look there and before the
    // placeholder is moved onto it is the user's: into an older placeholder, into a file that
    // looked as the item describes it, or as a new file where nothing was. It stays at its
    // name, whole, with nothing else left beside it, and the placeholder is not made (the next
    // run sees the change). Without such a save the placeholder takes the name. A link put in
    // place of the file is no file as looked at, even one that reads as it through the link
    // and by its own time: it stays too.
    void fileSavedAtThePlaceholderNameMeanwhileSurvives_data()
    {
        QTest::addColumn<QByteArray>("before"); // "<none>": nothing there
        QTest::addColumn<QByteArray>("change"); // "save", "link" or nothing
        // Two changes times three starting states make six rows; the link case below is the
        // seventh and has no counterpart that is left alone.
        for (const QByteArray change : {QByteArray("save"), QByteArray()}) {
            const char *what = change.isEmpty() ? "left alone" : "saved into meanwhile";
            QTest::addRow("older placeholder, %s", what) << QByteArray(" ") << change;
            QTest::addRow("file as the item describes it, %s", what) << QByteArray("12345") << change;
            QTest::addRow("nothing there, %s", what) << QByteArray("<none>") << change;
        }
        QTest::addRow("file as the item describes it, replaced by a link that reads as it")
            << QByteArray("12345") << QByteArray("link");
    }

    void fileSavedAtThePlaceholderNameMeanwhileSurvives()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, change);
        const QString name = "dir/q3.pdf" + suffix;
        QDir().mkpath(local("dir"));
        if (before != "<none>") {
            // The same time as in the item below, whose size is 5. So "12345" looks exactly as
            // described and may be replaced, and the only thing that can save the file is the
            // change made in the hook.
            writeFile(local(name), before, 1700000500);
        }
        if (before == " ") {
            // An older placeholder, which the journal knows at its name.
            SyncFileItem recorded = fileItem(name, 1700000500);
            recorded._type = ItemTypeVirtualFile;
            // Without this record the placeholder would count as moved there by the user and be
            // refused, and the row without a save could not succeed.
            QVERIFY(_journal->setFileRecord(recorded.toSyncJournalFileRecordWithInode(local(name))));
        }
        // What a link put there points at, outside the folder of the placeholder.
        const QString target = local("target.pdf");
        if (change == "link")
            writeFile(target, before, 1700000500);
        int changes = 0;
        // Runs inside createPlaceholder(), between the plug-in's last look at the name and the
        // move. Other paths are passed over, so the counter stands for this name alone.
        LandingHook hook(_vfs.get(), [&](const QString &path) {
            if (change.isEmpty() || path != local(name))
                return;
            ++changes;
            if (change == "save") {
                // Size and time both change, from at most 5 bytes to 15 and from 1700000500 to
                // 1700000900.
                writeFile(path, "saved meanwhile", 1700000900);
                return;
            }
            QFile::remove(path);
            QFile::link(target, path);
            const struct timespec times[2] = {{1700000500, 0}, {1700000500, 0}};
            // AT_SYMLINK_NOFOLLOW sets the time of the link itself. Without it the call would
            // change the target, and the link would keep the time of its creation, which would
            // already give it away. As it is, both the link and its target carry 1700000500.
            utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
        });
        QVERIFY(hook.connected);
        const auto result = _vfs->createPlaceholder(fileItem(name, 1700000500, 5));
        // Proves that the change really happened, and once. If the hook never ran for this name,
        // the checks below would test no race at all.
        QCOMPARE(changes, change.isEmpty() ? 0 : 1);
        // Holds for each row: either the placeholder, the saved file or the link has the name. A
        // link to an existing file is listed among the files as well.
        QCOMPARE(QDir(local("dir")).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("q3.pdf") + suffix});
        if (change.isEmpty()) {
            QVERIFY(result);
            QCOMPARE(readFile(local(name)), QByteArray(" "));
            QCOMPARE(FileSystem::getModTime(local(name)), 1700000500);
            return;
        }
        QVERIFY(!result);
        if (change == "link") {
            QCOMPARE(QFileInfo(local(name)).symLinkTarget(), target);
            // The content behind the link is untouched too: nothing was written through it.
            QCOMPARE(readFile(target), before);
            return;
        }
        QCOMPARE(readFile(local(name)), QByteArray("saved meanwhile"));
        QCOMPARE(FileSystem::getModTime(local(name)), 1700000900);
    }

    // A name too long for the kept name is noted beside the kept file. The file saved meanwhile
    // goes back to its name, and its note and the kept placeholder's go with it: nothing is left
    // hidden in the folder.
    void aLongNameSavedMeanwhileGoesBackWithoutNotes()
    {
        // 233 letters, 4 for ".pdf" and 13 for the suffix make 250 bytes. With the usual limit of
        // 255 for a file name, only 5 are left for anything added to it.
        const QString name = QString(233, QLatin1Char('n')) + QStringLiteral(".pdf") + suffix;
        QDir().mkpath(local("dir"));
        // Five bytes with the item's time, so the plug-in accepts the file for replacement and
        // gets as far as the move, where the hook steps in.
        writeFile(local("dir/" + name), "12345", 1700000500);
        LandingHook hook(_vfs.get(), [&](const QString &path) {
            if (path == local("dir/" + name))
                writeFile(path, "saved meanwhile", 1700000900);
        });
        QVERIFY(hook.connected);
        QVERIFY(!_vfs->createPlaceholder(fileItem("dir/" + name, 1700000500, 5)));
        QCOMPARE(readFile(local("dir/" + name)), QByteArray("saved meanwhile"));
        // Lists hidden files as well, as notes or kept files left behind would be.
        QCOMPARE(QDir(local("dir")).entryList(QDir::Files | QDir::Hidden), QStringList{name});
    }

    // The first two rows have a good name and the last a good time, so each row has one reason to
    // be refused and the expected text belongs to that reason.
    void createPlaceholderRefusals_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<QString>("error");
        QTest::newRow("no time") << "t.txt.halvik-drive" << qint64(0)
                                 << "Error updating metadata due to invalid modification time";
        QTest::newRow("negative time") << "t.txt.halvik-drive" << qint64(-5)
                                       << "Error updating metadata due to invalid modification time";
        QTest::newRow("no suffix") << "t.txt" << qint64(1700000000) << "vfs file isn't ending with suffix";
    }

    void createPlaceholderRefusals()
    {
        QFETCH(QString, name);
        QFETCH(qint64, modtime);
        QFETCH(QString, error);
        TestUtils::MessageCollector log;
        const auto result = _vfs->createPlaceholder(fileItem(name, modtime));
        QVERIFY(!result);
        QCOMPARE(result.error(), error);
        // A refusal leaves no file at the name.
        QVERIFY(!QFileInfo::exists(local(name)));
    }

    // Whatever the user keeps under a placeholder's name stays as it is.
    void userFilesAtThePlaceholderNameSurvive_data()
    {
        // The item always gets the size of the content. The first and last rows differ from it in
        // time. "empty file" and "one other byte" match it in both size and time and still have to
        // stay, so a match alone does not make such a short file replaceable.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("fileTime");
        QTest::newRow("changed five bytes") << QByteArray("12345") << qint64(1600000000);
        QTest::newRow("empty file") << QByteArray() << qint64(1700000000);
        QTest::newRow("one other byte") << QByteArray("x") << qint64(1700000000);
        QTest::newRow("one newline") << QByteArray("\n") << qint64(1600000000);
    }

    void userFilesAtThePlaceholderNameSurvive()
    {
        QFETCH(QByteArray, content);
        QFETCH(qint64, fileTime);
        const QString name = "notes.txt" + suffix;
        writeFile(local(name), content, fileTime);
        const auto result = _vfs->createPlaceholder(fileItem(name, 1700000000, content.size()));
        QVERIFY(!result);
        QCOMPARE(result.error(),
                 QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist"));
        QCOMPARE(readFile(local(name)), content);
        QCOMPARE(FileSystem::getModTime(local(name)), fileTime);
    }

    // The target has the size and time the item describes, so a look through the link would find a
    // file that may be replaced. The link itself has to count, and the target must keep its byte.
    void linkAtThePlaceholderNameIsNotFollowed()
    {
        QTemporaryDir outside;
        const QString target = outside.filePath("precious");
        writeFile(target, "x", 1700000000);
        QVERIFY(QFile::link(target, local("l" + suffix)));
        QVERIFY(!_vfs->createPlaceholder(fileItem("l" + suffix, 1700000000, 1)));
        QCOMPARE(readFile(target), QByteArray("x"));
    }

    // Names from the server never lead a placeholder out of the sync folder.
    void placeholdersStayInsideTheFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("parent") << "../escape.halvik-drive";
        // Enters "a" and then goes up twice, which ends one level above the sync folder. A check
        // for a leading ".." alone would let it pass.
        QTest::newRow("deeper parent") << "a/../../escape.halvik-drive";
        QTest::newRow("absolute") << "/escape.halvik-drive";
        QTest::newRow("through a linked folder") << "out/escape.halvik-drive";
    }

    void placeholdersStayInsideTheFolder()
    {
        QFETCH(QString, path);
        QTemporaryDir outside;
        QVERIFY(QFile::link(outside.path(), local("out")));
        // With "a" present, "a/../.." can really be resolved on the disk.
        QDir().mkpath(local("a"));
        writeFile(outside.filePath("escape"), "keep", 1700000000);

        const auto result = _vfs->createPlaceholder(fileItem(path, 1700000000));
        QVERIFY(!result);
        QVERIFY(result.error().contains(QStringLiteral("not inside the sync folder")));
        QVERIFY(!QFileInfo::exists(outside.filePath("escape.halvik-drive")));
        // The two places where an escape could land: the linked folder above, and here the parent
        // of the sync folder, which the ".." rows lead to.
        QVERIFY(!QFileInfo::exists(QFileInfo(_root->path()).dir().filePath("escape.halvik-drive")));

        // Dehydration neither writes nor removes anything outside.
        auto item = fileItem("out/escape", 1700000000);
        // Both the file and its placeholder lie behind the link, so success would write one file
        // outside and remove another.
        item.editDetails()._renameTarget = "out/escape" + suffix;
        QVERIFY(!_vfs->dehydratePlaceholder(item));
        QCOMPARE(readFile(outside.filePath("escape")), QByteArray("keep"));
    }

    // Items are handled in list order. The second has no valid time: the first placeholder is
    // already made and is not taken back, the third is never begun, and the error is that of the
    // second.
    void createPlaceholdersStopsAtTheFirstError()
    {
        const QList<SyncFileItemPtr> items{SyncFileItemPtr::create(fileItem("1" + suffix, 1700000000)),
                                           SyncFileItemPtr::create(fileItem("2" + suffix, 0)),
                                           SyncFileItemPtr::create(fileItem("3" + suffix, 1700000000))};
        const auto result = _vfs->createPlaceholders(items);
        QVERIFY(!result);
        QCOMPARE(result.error(), QStringLiteral("Error updating metadata due to invalid modification time"));
        QVERIFY(QFileInfo::exists(local("1" + suffix)));
        QVERIFY(!QFileInfo::exists(local("2" + suffix)));
        QVERIFY(!QFileInfo::exists(local("3" + suffix)));
        // An empty list is a success.
        QVERIFY(_vfs->createPlaceholders({}));
    }

    // The rule behind the rows: a file that is always local, by its own pin or its folder's,
    // leaves a placeholder stored as Unspecified, since an always-local one would ask for the
    // content again. Its own online-only pin moves along to the new name. Online-only taken from
    // the root needs no entry of its own.
    void dehydration_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("ownPin"); // -1: none stored
        QTest::addColumn<int>("folderPin");
        QTest::addColumn<int>("placeholderPin"); // raw state stored for the placeholder, -1: Inherited
        QTest::newRow("pinned always local") << "a.txt" << int(PinState::AlwaysLocal) << -1 << int(PinState::Unspecified);
        QTest::newRow("pinned online only") << "a.txt" << int(PinState::OnlineOnly) << -1 << int(PinState::OnlineOnly);
        QTest::newRow("in an always-local folder") << "f/a.txt" << -1 << int(PinState::AlwaysLocal) << int(PinState::Unspecified);
        // Without any stored state the root counts as always local.
        QTest::newRow("unpinned") << "a.txt" << -1 << -1 << int(PinState::Unspecified);
        QTest::newRow("root online only") << "a.txt" << -1 << int(PinState::OnlineOnly) << -1;
    }

    void dehydration()
    {
        QFETCH(QString, file);
        QFETCH(int, ownPin);
        QFETCH(int, folderPin);
        QFETCH(int, placeholderPin);
        writeFile(local(file), "hydrated content", 1700000000);
        if (ownPin >= 0) {
            QVERIFY(_vfs->setPinState(file, PinState(ownPin)));
        }
        if (folderPin >= 0) {
            // "f/a.txt" gives "f"; "a.txt" has no slash and gives the empty path, which stands for
            // the root.
            const QString folder = file.contains(QLatin1Char('/')) ? file.section(QLatin1Char('/'), 0, -2) : QString();
            QVERIFY(_vfs->setPinState(folder, PinState(folderPin)));
        }
        auto item = fileItem(file, 1700000300, 16);
        item._type = ItemTypeVirtualFileDehydration;
        // The previous size and time describe the file on the disk: "hydrated content" has 16
        // bytes and was written with 1700000000. The item's own time, 1700000300, is the one the
        // placeholder gets.
        item._previousSize = 16;
        item._previousModtime = 1700000000;
        item.editDetails()._renameTarget = file + suffix;

        QVERIFY(_vfs->dehydratePlaceholder(item));
        QCOMPARE(readFile(local(file + suffix)), QByteArray(" "));
        QCOMPARE(FileSystem::getModTime(local(file + suffix)), 1700000300);
        QVERIFY(!QFileInfo::exists(local(file)));
        // No pin may stay behind at the old name, where it would apply to a later file of that
        // name.
        QCOMPARE(rawPin(file), int(PinState::Inherited));
        QCOMPARE(rawPin(file + suffix), placeholderPin < 0 ? int(PinState::Inherited) : placeholderPin);
    }

    // A program saves into the file being made online only after the sync's last look at it,
    // before it is removed: the file stays with the change (the next run sends it up), and no
    // placeholder is left beside it. Without such a save the placeholder alone stays.
    void dehydrationKeepsAFileSavedMeanwhile_data()
    {
        QTest::addColumn<bool>("save");
        QTest::newRow("saved into meanwhile") << true;
        QTest::newRow("left alone") << false;
    }
    void dehydrationKeepsAFileSavedMeanwhile()
    {
        QFETCH(bool, save);
        writeFile(local("a.txt"), "hydrated content", 1700000000);
        auto item = fileItem("a.txt", 1700000300, 16);
        item._type = ItemTypeVirtualFileDehydration;
        item._previousSize = 16;
        item._previousModtime = 1700000000;
        item.editDetails()._renameTarget = "a.txt" + suffix;
        // Fires when the placeholder is about to take its name, while a.txt is still in place. The
        // save changes the size from 16 to 33 bytes and the time as well.
        LandingHook hook(_vfs.get(), [&](const QString &) {
            if (save) {
                writeFile(local("a.txt"), "hydrated content, saved meanwhile", 1700000900);
            }
        });
        QVERIFY(hook.connected);
        const auto result = _vfs->dehydratePlaceholder(item);
        // The patterns cover the file, its placeholder and hidden files named after it. They leave
        // out the journal database, which lies in the same folder.
        const QStringList entries = QDir(_root->path()).entryList({QStringLiteral("a.txt*"), QStringLiteral(".a.txt*")}, QDir::Files | QDir::Hidden);
        if (!save) {
            QVERIFY(result);
            QCOMPARE(entries, QStringList{QStringLiteral("a.txt") + suffix});
            return;
        }
        QVERIFY(!result);
        QCOMPARE(result.error(), QStringLiteral("File has changed since discovery"));
        QCOMPARE(readFile(local("a.txt")), QByteArray("hydrated content, saved meanwhile"));
        QCOMPARE(entries, QStringList{QStringLiteral("a.txt")});
    }

    void dehydrationLeavesTheFileWhenThePlaceholderCannotBeMade()
    {
        writeFile(local("a.txt"), "hydrated", 1700000000);
        // Four bytes with an older time do not match the item, so the placeholder is refused. The
        // hydrated file may be removed only once its placeholder stands; otherwise its content
        // would be gone with nothing in its place.
        writeFile(local("a.txt" + suffix), "mine", 1600000000);
        auto item = fileItem("a.txt", 1700000300, 8);
        item.editDetails()._renameTarget = "a.txt" + suffix;
        QVERIFY(!_vfs->dehydratePlaceholder(item));
        QCOMPARE(readFile(local("a.txt")), QByteArray("hydrated"));
        QCOMPARE(readFile(local("a.txt" + suffix)), QByteArray("mine"));
    }

    void metadataUpdates()
    {
        writeFile(local("m.txt"), "abc", 1600000000);
        // The item's default size of 10 does not fit the three bytes in the file; the update is
        // about the time.
        const auto ok = _vfs->updateMetadata(fileItem("m.txt", 1700000000), local("m.txt"), QString());
        QVERIFY(ok);
        QCOMPARE(*ok, Vfs::ConvertToPlaceholderResult::Ok);
        QCOMPARE(FileSystem::getModTime(local("m.txt")), 1700000000);

        const auto bad = _vfs->updateMetadata(fileItem("m.txt", 0), local("m.txt"), QString());
        QVERIFY(!bad);
        QCOMPARE(bad.error(), QStringLiteral("Error updating metadata due to invalid modification time"));
        // The refused call left the time set by the first one.
        QCOMPARE(FileSystem::getModTime(local("m.txt")), 1700000000);

        const auto mark = _vfs->updatePlaceholderMarkInSync(local("m.txt"), fileItem("m.txt", 1));
        QVERIFY(!mark);
        // A result without success but also without a message: callers cannot take an empty error
        // text for success here.
        QVERIFY(mark.error().isEmpty());
        const auto converted =
            _vfs->convertToPlaceholder(local("m.txt"), fileItem("m.txt", 1), QString(), Vfs::AllMetadata);
        QVERIFY(converted);
        QCOMPARE(*converted, Vfs::ConvertToPlaceholderResult::Ok);
    }

    void pinStatesAndAvailability()
    {
        // This test works on journal rows alone; neither "d" nor the placeholder exists on the
        // disk.
        QVERIFY(_journal->setFileRecord(journalRecord("d", ItemTypeDirectory)));
        QVERIFY(_journal->setFileRecord(journalRecord("d/x.halvik-drive", ItemTypeVirtualFile)));
        QVERIFY(_vfs->setPinState("d", PinState::OnlineOnly));
        // No pin was stored for this path, so the answer comes from its folder "d".
        const auto pin = _vfs->pinState("d/x.halvik-drive");
        QVERIFY(pin);
        QCOMPARE(*pin, PinState::OnlineOnly);

        const auto recursive = _vfs->availability("d", Vfs::AvailabilityRecursivity::RecursiveAvailability);
        const auto flat = _vfs->availability("d", Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        QVERIFY(recursive);
        QVERIFY(flat);
        QCOMPARE(*recursive, VfsItemAvailability::OnlineOnly);
        QCOMPARE(*flat, *recursive);
    }

    // The rows are added after init() has started the plug-in, so only the second start can clean
    // them up. Of the names ending in the suffix, those typed as a virtual file or as a virtual
    // file to be downloaded stay; a plain file and a folder go. Names without the suffix at their
    // end are left alone whatever their type.
    void startRemovesStaleRowsOfSuffixNames()
    {
        QVERIFY(_journal->setFileRecord(journalRecord("b.halvik-drive", ItemTypeFile)));
        QVERIFY(_journal->setFileRecord(journalRecord("c.halvik-drive", ItemTypeVirtualFile)));
        QVERIFY(_journal->setFileRecord(journalRecord("e.halvik-drive", ItemTypeVirtualFileDownload)));
        QVERIFY(_journal->setFileRecord(journalRecord("f.halvik-drive", ItemTypeDirectory)));
        QVERIFY(_journal->setFileRecord(journalRecord("f.halvik-drive/inner", ItemTypeFile)));
        QVERIFY(_journal->setFileRecord(journalRecord("d.txt", ItemTypeFile)));

        startVfs();

        // Asks for both a successful query and a valid record, so a query that merely succeeds
        // does not count as a row found.
        const auto has = [this](const char *path) {
            SyncJournalFileRecord rec;
            return _journal->getFileRecord(QByteArray(path), &rec) && rec.isValid();
        };
        QVERIFY(!has("b.halvik-drive"));
        QVERIFY(has("c.halvik-drive"));
        QVERIFY(has("e.halvik-drive"));
        QVERIFY(!has("f.halvik-drive"));
        QVERIFY(has("f.halvik-drive/inner")); // not deleted recursively
        QVERIFY(has("d.txt"));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSuffixVirtualFiles)
#include "test_suffix_virtual_files.moc"
