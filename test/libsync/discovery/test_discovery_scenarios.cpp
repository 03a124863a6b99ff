// Discovery end to end against the development server in process: journal
// rows, a local tree and a server tree give an exact list of items (path,
// instruction, direction, type, error text) in the order they are reported.

#include "testutils/discoveryfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include "common/filesystembase.h"
#include "libsync/account/capabilities.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"

#include <QtCore/QVariantMap>
#include <QtTest/QTest>

#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace FRW;
using namespace DiscoveryTest;

using Setup = std::function<void(Fixture &)>;
Q_DECLARE_METATYPE(Setup)

namespace {
const QString alice = QStringLiteral("alice");
}

class TestDiscoveryScenarios : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void scenarios_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("expected");

        // Every row starts from this synced tree:
        //   a.txt, b.txt, docs/ (with docs/n.txt), photos/ (with photos/p.jpg)
        QTest::newRow("nothing changed") << Setup([](Fixture &) {}) << QStringList();

        QTest::newRow("new on either side") << Setup([](Fixture &f) {
            f.localFile(QStringLiteral("local-new.txt"), "l");
            f.serverFile(QStringLiteral("server-new.txt"), "s");
            f.localFile(QStringLiteral("docs/inner/deep.txt"), "d");
        }) << QStringList{
            // Entries of a folder come when it is analysed; a folder's own item
            // when its job is done, after everything inside it.
            QStringLiteral("local-new.txt|NEW|Up|File|"),
            QStringLiteral("server-new.txt|NEW|Down|File|"),
            QStringLiteral("docs/inner/deep.txt|NEW|Up|File|"),
            QStringLiteral("docs/inner|NEW|Up|Directory|"),
        };

        QTest::newRow("changed on either side") << Setup([](Fixture &f) {
            f.localFile(QStringLiteral("a.txt"), "changed locally", T0 + 10);
            f.serverFile(QStringLiteral("b.txt"), "changed on the server", T0 + 20);
        }) << QStringList{
            QStringLiteral("a.txt|SYNC|Up|File|"),
            QStringLiteral("b.txt|SYNC|Down|File|"),
        };

        // The journal's names are matched with the local listing's in one pass:
        // names that are not plain ASCII, or that sort differently as bytes,
        // still meet their own entries, beside entries only one side has.
        QTest::newRow("names of every kind beside new and deleted ones") << Setup([](Fixture &f) {
            f.syncedFile(QStringLiteral("b-1.txt"), "dash");
            f.syncedFile(QString::fromUtf8("\xc3\xa4.txt"), "umlaut");
            f.syncedFile(QString::fromUtf8("b\xc3\xa9.txt"), "accent");
            f.syncedFile(QStringLiteral("zz.txt"), "last");
            f.snapshot();
            QVERIFY(QFile::remove(f.local(QStringLiteral("b.txt"))));
            f.localFile(QString::fromUtf8("b\xc3\xa9-new.txt"), "new");
            f.localFile(QStringLiteral("c.txt"), "new");
        }) << QStringList{
            QStringLiteral("b.txt|REMOVE|Up|File|"),
            QString::fromUtf8("b\xc3\xa9-new.txt|NEW|Up|File|"),
            QStringLiteral("c.txt|NEW|Up|File|"),
        };

        QTest::newRow("deleted on either side") << Setup([](Fixture &f) {
            QVERIFY(QFile::remove(f.local(QStringLiteral("a.txt"))));
            QVERIFY(f.model.remove(alice, QStringLiteral("b.txt")).ok());
            QVERIFY(QDir(f.local(QStringLiteral("photos"))).removeRecursively());
        }) << QStringList{
            QStringLiteral("a.txt|REMOVE|Up|File|"),
            QStringLiteral("b.txt|REMOVE|Down|File|"),
            QStringLiteral("photos/p.jpg|REMOVE|Up|File|"),
            QStringLiteral("photos|REMOVE|Up|Directory|"),
        };

        QTest::newRow("server folder deleted, new local file inside goes to the trash") << Setup([](Fixture &f) {
            QVERIFY(f.model.remove(alice, QStringLiteral("photos")).ok());
            f.localFile(QStringLiteral("photos/new.jpg"), "n");
        }) << QStringList{
            // Decided before its type was looked at: the whole entry goes to the trash.
            QStringLiteral("photos/new.jpg|REMOVE|Down|Skip|"),
            QStringLiteral("photos/p.jpg|REMOVE|Down|File|"),
            QStringLiteral("photos|REMOVE|Down|Directory|"),
        };

        QTest::newRow("type changes") << Setup([](Fixture &f) {
            QVERIFY(QFile::remove(f.local(QStringLiteral("a.txt"))));
            f.localFile(QStringLiteral("a.txt/inside.txt"), "i");
            QVERIFY(f.model.remove(alice, QStringLiteral("b.txt")).ok());
            f.serverDirectory(QStringLiteral("b.txt"));
        }) << QStringList{
            QStringLiteral("a.txt/inside.txt|NEW|Up|File|"),
            QStringLiteral("a.txt|TYPE_CHANGE|Up|Directory|"),
            QStringLiteral("b.txt|TYPE_CHANGE|Down|Directory|"),
        };

        QTest::newRow("conflicts") << Setup([](Fixture &f) {
            f.localFile(QStringLiteral("a.txt"), "local edit", T0 + 5);
            f.serverFile(QStringLiteral("a.txt"), "server edit", T0 + 6);
            f.localFile(QStringLiteral("both-new.txt"), "one", T0 + 1);
            f.serverFile(QStringLiteral("both-new.txt"), "two", T0 + 2);
            f.localFile(QStringLiteral("same.txt"), "same", T0 + 3);
            f.serverFile(QStringLiteral("same.txt"), "same", T0 + 3);
            f.localDirectory(QStringLiteral("both-dir"));
            f.serverDirectory(QStringLiteral("both-dir"));
            f.localFile(QStringLiteral("nosum.txt"), "same", T0 + 4);
            f.serverFile(QStringLiteral("nosum.txt"), "same", T0 + 4);
            f.node(QStringLiteral("nosum.txt"))->checksum.clear();
        }) << QStringList{
            QStringLiteral("a.txt|CONFLICT|None|File|"),
            QStringLiteral("both-new.txt|CONFLICT|None|File|"),
            // Without a checksum on the server, equal size and time mean equal files.
            QStringLiteral("nosum.txt|UPDATE_METADATA|Down|File|"),
            // With one, only an earlier upload of this client proves it.
            QStringLiteral("same.txt|CONFLICT|None|File|"),
            QStringLiteral("both-dir|UPDATE_METADATA|Down|Directory|"),
        };

        QTest::newRow("permissions") << Setup([](Fixture &f) {
            f.syncedDirectory(QStringLiteral("ro"));
            f.syncedFile(QStringLiteral("ro/keep.txt"));
            f.syncedFile(QStringLiteral("ro/fixed.txt"));
            f.model.setPermissions(alice, QStringLiteral("ro"), QStringLiteral("GK"));
            f.model.setPermissions(alice, QStringLiteral("ro/keep.txt"), QStringLiteral("GW"));
            f.model.setPermissions(alice, QStringLiteral("ro/fixed.txt"), QStringLiteral("GD"));
            f.snapshot();
            f.localFile(QStringLiteral("ro/new.txt"), "n");
            f.localDirectory(QStringLiteral("ro/newdir"));
            QVERIFY(QFile::remove(f.local(QStringLiteral("ro/keep.txt"))));
            f.localFile(QStringLiteral("ro/fixed.txt"), "edited", T0 + 7);
        }) << QStringList{
            QStringLiteral("ro/fixed.txt|CONFLICT|Down|File|Not allowed to upload this file because it is read-only on the "
                           "server, restoring"),
            QStringLiteral("ro/keep.txt|NEW|Down|File|Not allowed to remove, restoring"),
            QStringLiteral("ro/new.txt|IGNORE|Up|File|Not allowed because you don't have permission to add files in that folder"),
            QStringLiteral("ro/newdir|NEW|Up|Directory|"),
        };

        QTest::newRow("exclusions and invalid names") << Setup([](Fixture &f) {
            f.excludes->addManualExclude(QStringLiteral("*.tmp"));
            QVERIFY(f.excludes->reloadExcludeFiles());
            f.localFile(QStringLiteral("scratch.tmp"), "t");
            f.localFile(QStringLiteral("bad:name.txt"), "b");
            f.localFile(QStringLiteral("ends-with-space "), "s");
            f.localFile(QStringLiteral(".hidden"), "h");
            f.localFile(QStringLiteral("forbidden.exe"), "x");
            f.configure = [](DiscoveryPhase &phase) {
                phase._checkWindowsFileNames = true;
                phase._skipHiddenFiles = true;
                phase._invalidFileNamePattern = QRegularExpression(QStringLiteral("[:]"));
            };
            QVariantMap caps;
            caps.insert(QStringLiteral("files"), QVariantMap{{QStringLiteral("forbidden_filename_extensions"), QStringList{QStringLiteral("exe")}}});
            f.account->setCapabilities(caps);
        }) << QStringList{
            QStringLiteral(".hidden|IGNORE|None|Skip|File/Folder is ignored because it's hidden."),
            QStringLiteral("bad:name.txt|IGNORE|None|Skip|File names containing the character \":\" are not supported on this "
                           "file system."),
            QStringLiteral("ends-with-space |IGNORE|None|Skip|Filename contains trailing spaces."),
            QStringLiteral("forbidden.exe|IGNORE|None|Skip|The filename is blacklisted on the server. Reason: the file has a "
                           "forbidden extension (.exe)."),
            QStringLiteral("scratch.tmp|IGNORE|None|Skip|File is listed on the ignore list."),
        };

        QTest::newRow("selective sync") << Setup([](Fixture &f) {
            f.syncedDirectory(QStringLiteral("sel"));
            f.syncedFile(QStringLiteral("sel/old.txt"));
            f.syncedFile(QStringLiteral("sel/edited.txt"));
            f.snapshot();
            f.localFile(QStringLiteral("sel/edited.txt"), "changed since", T0 + 3);
            QVERIFY(f.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("sel/")}));
        }) << QStringList{
            QStringLiteral("sel/edited.txt|IGNORE|None|File|Ignored because of the \"choose what to sync\" blacklist"),
            QStringLiteral("sel/old.txt|REMOVE|Down|File|"),
        };
    }

    void scenarios()
    {
        QFETCH(Setup, setup);
        QFETCH(QStringList, expected);
        Fixture f;
        baseTree(f);
        setup(f);
        QVERIFY(f.run());
        QCOMPARE(f.fatalErrors, QStringList());
        if (f.lines() != expected) {
            qWarning().noquote() << "actual:\n" << f.lines().join(QLatin1Char('\n'));
        }
        QCOMPARE(f.lines(), expected);
    }

    // Server moves are found by file id; the old path must be gone on the server.
    void serverRenames()
    {
        {
            // The old name sorts first: its removal is seen first and withdrawn.
            Fixture f;
            baseTree(f);
            QVERIFY(f.model.move(alice, QStringLiteral("a.txt"), QStringLiteral("z.txt"), false).ok());
            QVERIFY(f.run());
            QCOMPARE(f.lines(), QStringList{QStringLiteral("a.txt -> z.txt|RENAME|Down|File|")});
            QCOMPARE(f.server.requests("HEAD").size() + f.server.requests("PROPFIND").size(), 1); // the root listing only
        }
        {
            // The new name sorts first: the old path is checked on the server.
            Fixture f;
            baseTree(f);
            QVERIFY(f.model.move(alice, QStringLiteral("b.txt"), QStringLiteral("0.txt"), false).ok());
            f.server.clearRequests();
            QVERIFY(f.run());
            QCOMPARE(f.lines(), QStringList{QStringLiteral("b.txt -> 0.txt|RENAME|Down|File|")});
            QCOMPARE(f.server.requests("PROPFIND").size(), 2); // root listing + the check of b.txt
        }
        {
            // A copy, not a move: the old path still exists, so it is a download.
            Fixture f;
            baseTree(f);
            auto *old = f.node(QStringLiteral("b.txt"));
            f.serverFile(QStringLiteral("0.txt"), "content");
            auto *copy = f.node(QStringLiteral("0.txt"));
            copy->fileId = old->fileId; // the server lists the same id twice
            QVERIFY(f.run());
            QCOMPARE(f.lines(), QStringList{QStringLiteral("0.txt|NEW|Down|File|")});
        }
        {
            // A moved folder carries its content along.
            Fixture f;
            baseTree(f);
            QVERIFY(f.model.move(alice, QStringLiteral("photos"), QStringLiteral("album"), false).ok());
            QVERIFY(f.run());
            QCOMPARE(f.lines(), (QStringList{QStringLiteral("photos/p.jpg -> album/p.jpg|RENAME|Down|File|"),
                                    QStringLiteral("photos -> album|RENAME|Down|Directory|")}));
        }
    }

    // Local moves are found by inode, with the ETag check of the old path.
    void localRenames()
    {
        {
            Fixture f;
            baseTree(f);
            QVERIFY(QFile::rename(f.local(QStringLiteral("a.txt")), f.local(QStringLiteral("z.txt"))));
            QVERIFY(f.run());
            QCOMPARE(f.lines(), QStringList{QStringLiteral("a.txt -> z.txt|RENAME|Up|File|")});
        }
        {
            // New name first: the old path's ETag is asked for and matches.
            Fixture f;
            baseTree(f);
            QVERIFY(QFile::rename(f.local(QStringLiteral("b.txt")), f.local(QStringLiteral("0.txt"))));
            f.server.clearRequests();
            QVERIFY(f.run());
            QCOMPARE(f.lines(), QStringList{QStringLiteral("b.txt -> 0.txt|RENAME|Up|File|")});
            QCOMPARE(f.server.requests("PROPFIND").size(), 2);
        }
        {
            // The source changed on the server meanwhile: upload as new, the server's copy stays.
            Fixture f;
            baseTree(f);
            QVERIFY(QFile::rename(f.local(QStringLiteral("b.txt")), f.local(QStringLiteral("0.txt"))));
            f.serverFile(QStringLiteral("b.txt"), "changed on server", T0 + 9);
            QVERIFY(f.run());
            // The download is decided at once, the upload after the server's answer.
            QCOMPARE(f.lines(), (QStringList{QStringLiteral("b.txt|NEW|Down|File|"), QStringLiteral("0.txt|NEW|Up|File|")}));
        }
        {
            // Moved into a folder without C: uploaded as new, its source is not deleted.
            Fixture f;
            baseTree(f);
            f.model.setPermissions(alice, QStringLiteral("docs"), QStringLiteral("GDNVK"));
            f.synced.clear();
            f.synced << QStringLiteral("docs");
            f.snapshot();
            QVERIFY(QFile::rename(f.local(QStringLiteral("a.txt")), f.local(QStringLiteral("docs/a.txt"))));
            QVERIFY(f.run());
            // The removal of a.txt, seen first, is withdrawn: the next sync brings it back.
            QCOMPARE(f.lines(), (QStringList{QStringLiteral("docs/a.txt|IGNORE|Up|File|Not allowed because you don't have "
                                                            "permission to add files in that folder")}));
            QCOMPARE(f.item(QStringLiteral("a.txt"))->_instruction, LODIX_INSTRUCTION_NONE);
            SyncJournalFileRecord rec;
            QVERIFY(f.journal->getFileRecord(QStringLiteral("a.txt"), &rec));
            QVERIFY(!rec.isValid());
        }
        {
            // The same move seen from the other end: the source is processed
            // after the refused target, and is kept from being deleted.
            Fixture f;
            baseTree(f);
            f.model.setPermissions(alice, QStringLiteral("docs"), QStringLiteral("GDNVK"));
            f.synced.clear();
            f.synced << QStringLiteral("docs");
            f.snapshot();
            QVERIFY(QFile::rename(f.local(QStringLiteral("photos/p.jpg")), f.local(QStringLiteral("docs/p.jpg"))));
            QVERIFY(f.run());
            QCOMPARE(f.lines(), (QStringList{QStringLiteral("docs/p.jpg|IGNORE|Up|File|Not allowed because you don't have "
                                                            "permission to add files in that folder"),
                                    QStringLiteral("photos/p.jpg|NEW|Down|File|Moved to invalid target, restoring")}));
        }
        {
            // A moved folder.
            Fixture f;
            baseTree(f);
            QVERIFY(QFile::rename(f.local(QStringLiteral("photos")), f.local(QStringLiteral("album"))));
            QVERIFY(f.run());
            QCOMPARE(f.lines(), (QStringList{QStringLiteral("photos/p.jpg -> album/p.jpg|RENAME|Up|File|"),
                                    QStringLiteral("photos -> album|RENAME|Up|Directory|")}));
        }
    }

    // A local entry that cannot be examined is reported, never deleted on the server.
    void unreadableLocalEntryKeepsServerFile()
    {
        Fixture f;
        baseTree(f);
        markOffline(f.local(QStringLiteral("a.txt")));
        QVERIFY(f.run());
        QCOMPARE(f.lines(), QStringList{QStringLiteral("a.txt|IGNORE|None|Skip|Stat failed.")});
        // The folder that holds it is not removed either.
        Fixture g;
        baseTree(g);
        markOffline(g.local(QStringLiteral("photos/p.jpg")));
        QVERIFY(g.model.remove(alice, QStringLiteral("photos")).ok());
        QVERIFY(g.run());
        QCOMPARE(g.lines(), (QStringList{QStringLiteral("photos/p.jpg|IGNORE|None|Skip|Stat failed.")}));
    }

    // A file held open by another application without sharing is left alone
    // when the run would upload it, remove it or take it as new, and is
    // reported once; a newer server version still comes down (the download
    // checks the lock itself), and an unchanged file gives nothing to do.
    void lockedFiles_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("expected");
        const QString locked = QStringLiteral("|IGNORE|None|Skip|File is locked by another application.");

        QTest::newRow("new local file") << QStringLiteral("new.txt")
                                        << Setup([](Fixture &f) { f.localFile(QStringLiteral("new.txt"), "n"); })
                                        << QStringList{QStringLiteral("new.txt") + locked};
        QTest::newRow("changed locally") << QStringLiteral("a.txt")
                                         << Setup([](Fixture &f) { f.localFile(QStringLiteral("a.txt"), "edited", T0 + 10); })
                                         << QStringList{QStringLiteral("a.txt") + locked};
        QTest::newRow("deleted on the server") << QStringLiteral("a.txt")
                                               << Setup([](Fixture &f) { QVERIFY(f.model.remove(alice, QStringLiteral("a.txt")).ok()); })
                                               << QStringList{QStringLiteral("a.txt") + locked};
        QTest::newRow("server folder deleted") << QStringLiteral("photos/p.jpg")
                                               << Setup([](Fixture &f) { QVERIFY(f.model.remove(alice, QStringLiteral("photos")).ok()); })
                                               << QStringList{QStringLiteral("photos/p.jpg") + locked};
        QTest::newRow("newer server version") << QStringLiteral("a.txt")
                                              << Setup([](Fixture &f) { f.serverFile(QStringLiteral("a.txt"), "from the server", T0 + 20); })
                                              << QStringList{QStringLiteral("a.txt|SYNC|Down|File|")};
        QTest::newRow("unchanged, in a listed folder") << QStringLiteral("docs/n.txt")
                                                        << Setup([](Fixture &f) { f.serverFile(QStringLiteral("docs/other.txt"), "o"); })
                                                        << QStringList{QStringLiteral("docs/other.txt|NEW|Down|File|"),
                                                               QStringLiteral("docs|UPDATE_METADATA|Down|Directory|")};
        QTest::newRow("unchanged") << QStringLiteral("a.txt") << Setup([](Fixture &) {}) << QStringList();
    }

    void lockedFiles()
    {
        QFETCH(QString, held);
        QFETCH(Setup, setup);
        QFETCH(QStringList, expected);
        Fixture f;
        baseTree(f);
        setup(f);
        QStringList seen;
        f.configure = [&seen](DiscoveryPhase &phase) {
            QObject::connect(&phase, &DiscoveryPhase::seenLockedFile, &phase, [&seen](const QString &path) { seen.append(path); });
        };
        const QString longPath = FileSystem::longWinPath(f.local(held));
        HANDLE holder = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(holder != INVALID_HANDLE_VALUE);
        const bool ran = f.run();
        CloseHandle(holder);
        QVERIFY(ran);
        if (f.lines() != expected) {
            qWarning().noquote() << "actual:\n" << f.lines().join(QLatin1Char('\n'));
        }
        QCOMPARE(f.lines(), expected);
        const bool reported = !expected.isEmpty() && expected.first().endsWith(QLatin1String("locked by another application."));
        QCOMPARE(seen, reported ? QStringList{f.local(held)} : QStringList());
        if (reported) {
            // Once the application lets go, the next run takes the change as usual.
            QVERIFY(f.run());
            QVERIFY(!f.lines().isEmpty());
            QVERIFY(!f.lines().first().contains(QLatin1String("locked")));
        }
    }

    // A link is skipped as a link: its target, wherever it is, is never opened, not even
    // to look for another application's lock on it (which it once reported instead).
    void skippedLinkLeavesItsTargetUnopened()
    {
        Fixture f;
        baseTree(f);
        QTemporaryDir outside;
        const QString target = outside.filePath(QStringLiteral("target.txt"));
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("outside the folder") > 0);
        file.close();
        QVERIFY(QFile::link(target, f.local(QStringLiteral("link.txt"))));
        const QString longPath = FileSystem::longWinPath(target);
        HANDLE holder = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(holder != INVALID_HANDLE_VALUE);
        const int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(inotify >= 0 && inotify_add_watch(inotify, QFile::encodeName(outside.path()).constData(), IN_OPEN) >= 0);
        const bool ran = f.run();
        CloseHandle(holder);
        QVERIFY(ran);
        QCOMPARE(f.lines(), QStringList{QStringLiteral("link.txt|IGNORE|None|Skip|Symbolic links are not supported in syncing.")});
        QVERIFY(!TestUtils::InotifyEvents(inotify).named("target.txt"));
        ::close(inotify);
    }

private:
    // The reader cannot take an entry marked offline (its content lives
    // elsewhere); it stands here for any entry that cannot be examined.
    static void markOffline(const QString &path)
    {
        const QByteArray value = QByteArray::number(0x1000); // FILE_ATTRIBUTE_OFFLINE
        QVERIFY(::setxattr(QFile::encodeName(path).constData(), "user.halvik.attributes", value.constData(), size_t(value.size()), 0) == 0);
    }

    static void baseTree(Fixture &f)
    {
        f.syncedFile(QStringLiteral("a.txt"), "alpha");
        f.syncedFile(QStringLiteral("b.txt"), "bravo");
        f.syncedDirectory(QStringLiteral("docs"));
        f.syncedFile(QStringLiteral("docs/n.txt"), "notes");
        f.syncedDirectory(QStringLiteral("photos"));
        f.syncedFile(QStringLiteral("photos/p.jpg"), "jpeg");
        f.snapshot();
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDiscoveryScenarios)
#include "test_discovery_scenarios.moc"
