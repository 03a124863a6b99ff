// The folder watcher on real files: what it reports from the watching
// thread, what it leaves out, lock files, lost changes and its self-tests.
#include "gui/folders/folderwatcher.h"
#include "gui/folders/folderwatcher_win.h"

#include "platform/dirchanges.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <sys/stat.h>

using namespace FRW;

namespace {
void writeFile(const QString &path, const QByteArray &data = "data")
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write(data);
}

// A watcher on a temporary folder, with everything it reports.
struct Watched
{
    QTemporaryDir dir;
    QString root = dir.path();
    FolderWatcher watcher;
    QSignalSpy changed{&watcher, &FolderWatcher::pathChanged};
    QSignalSpy lost{&watcher, &FolderWatcher::lostChanges};

    Watched()
    {
        watcher.init(root);
        QTRY_VERIFY_WITH_TIMEOUT(watcher.isReady(), 10000);
    }
    QStringList paths() const
    {
        QStringList out;
        for (const auto &args : changed)
            out.append(args.first().toString());
        return out;
    }
    bool saw(const QString &relative) const { return paths().contains(root + QLatin1Char('/') + relative); }
};
}

class TestFolderWatcherChanges : public QObject
{
    Q_OBJECT

private slots:
    void reportsChangesBelowTheRoot()
    {
        Watched w;
        writeFile(w.root + "/a.txt");
        QTRY_VERIFY_WITH_TIMEOUT(w.saw("a.txt"), 10000);
        w.changed.clear();
        QTest::qWait(FolderWatcher::batchDebounceMs); // the same batch again within a second would be dropped
        writeFile(w.root + "/a.txt", "more");
        QTRY_VERIFY_WITH_TIMEOUT(w.saw("a.txt"), 10000);
        QVERIFY(QFile::rename(w.root + "/a.txt", w.root + "/b.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(w.saw("b.txt"), 10000);
        QVERIFY(QFile::remove(w.root + "/b.txt"));
        QDir().mkpath(w.root + "/new/sub");
        writeFile(w.root + "/new/sub/c.txt");
        writeFile(w.root + "/new/d.txt");
        QTRY_VERIFY_WITH_TIMEOUT(w.saw("new/sub/c.txt") && w.saw("new/d.txt") && w.saw("new"), 10000);
        QVERIFY(w.lost.isEmpty());
    }

    void folderAttributeChangesAreNotReported()
    {
        Watched w;
        QDir().mkpath(w.root + "/folder");
        QTRY_VERIFY_WITH_TIMEOUT(w.saw("folder"), 10000);
        w.changed.clear();
        QVERIFY(::chmod(QFile::encodeName(w.root + "/folder").constData(), 0700) == 0);
        // A file changed afterwards shows the folder's own change would have come first.
        writeFile(w.root + "/marker");
        QTRY_VERIFY_WITH_TIMEOUT(w.saw("marker"), 10000);
        QVERIFY(!w.saw("folder"));
    }

    void sameBatchWithinOneSecondOnce()
    {
        QTemporaryDir dir;
        FolderWatcher watcher;
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        watcher.init(dir.path());
        const QStringList batch = {dir.path() + "/x", dir.path() + "/y"};
        watcher.changeDetected(batch);
        watcher.changeDetected(batch);
        QCOMPARE(changed.size(), 2);
        watcher.changeDetected(QStringList{dir.path() + "/x"});
        QCOMPARE(changed.size(), 3);
        QTest::qWait(FolderWatcher::batchDebounceMs + 50);
        watcher.changeDetected(QStringList{dir.path() + "/x"});
        QCOMPARE(changed.size(), 4);
    }

    // An office lock file beside a document: the document is reported locked
    // 500 ms after the last lock change, and unlocked once the lock file goes.
    void officeLockFiles()
    {
        QTemporaryDir dir;
        FolderWatcher watcher;
        watcher.setWatchForFileUnlocking(true);
        QSignalSpy imposed(&watcher, &FolderWatcher::filesLockImposed);
        QSignalSpy found(&watcher, &FolderWatcher::lockedFilesFound);
        QSignalSpy released(&watcher, &FolderWatcher::filesLockReleased);
        watcher.init(dir.path());
        QTRY_VERIFY_WITH_TIMEOUT(watcher.isReady(), 10000);
        const QString document = dir.path() + "/report.docx";
        const QString lockFile = dir.path() + "/~$report.docx";
        writeFile(document);
        writeFile(lockFile);
        QElapsedTimer sinceLock;
        sinceLock.start();
        QVERIFY(imposed.wait(10000));
        QVERIFY(sinceLock.elapsed() >= FolderWatcher::lockDebounceMs);
        QCOMPARE(imposed.first().first().value<QSet<QString>>(), QSet<QString>{document});
        QCOMPARE(found.size(), 1);
        QVERIFY(released.isEmpty());
        QVERIFY(QFile::remove(lockFile));
        QVERIFY(released.wait(10000));
        QCOMPARE(released.first().first().value<QSet<QString>>(), QSet<QString>{document});
        QCOMPARE(imposed.size(), 1);
    }

    // More changes than the buffer holds: the whole tree is reported and changes count as lost.
    void overflowReportsTheWholeTree()
    {
        QTemporaryDir dir;
        QDir().mkpath(dir.path() + "/deep");
        writeFile(dir.path() + "/deep/kept.txt");
        platform::setChangeNotificationWatchLimit(1);
        FolderWatcher watcher;
        QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
        QSignalSpy lost(&watcher, &FolderWatcher::lostChanges);
        watcher.init(dir.path());
        QVERIFY(lost.wait(10000));
        platform::setChangeNotificationWatchLimit(0);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(changed.begin(), changed.end(),
                                     [&](const QList<QVariant> &a) { return a.first().toString() == dir.path() + "/deep/kept.txt"; }),
            10000);
    }

    // A missing root is retried; deleting the watcher ends its thread at once.
    void missingRootAndPromptStop()
    {
        QTemporaryDir parent;
        const QString root = parent.path() + "/later";
        {
            FolderWatcher watcher;
            QSignalSpy changed(&watcher, &FolderWatcher::pathChanged);
            watcher.init(root);
            QTest::qWait(200);
            QVERIFY(!watcher.isReady());
            QDir().mkpath(root);
            QTRY_VERIFY_WITH_TIMEOUT(watcher.isReady(), 10000); // the next attempt, 2 s later, finds it
            writeFile(root + "/f");
            QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 10000);
        }
        auto watcher = std::make_unique<FolderWatcher>();
        watcher->init(root);
        QTRY_VERIFY_WITH_TIMEOUT(watcher->isReady(), 10000);
        QElapsedTimer timer;
        timer.start();
        watcher.reset();
        QVERIFY2(timer.elapsed() < WatcherThread::retryPauseMs, qPrintable(QString::number(timer.elapsed())));
    }

    void selfTests()
    {
        Watched w;
        QSignalSpy unreliable(&w.watcher, &FolderWatcher::becameUnreliable);
        const QString testFile = w.root + "/.brimvalesync.log";
        w.watcher.beginNotificationTest(testFile);
        QTRY_VERIFY_WITH_TIMEOUT(w.saw(".brimvalesync.log"), 10000);
        // A test file whose change never comes: the verdict once the timeout
        // is over (a short one here; the first test's timer, still running on
        // the program's, finds no test left to fail).
        const auto timeout = std::chrono::milliseconds(200);
        w.watcher.setNotificationTestTimeout(timeout);
        QTemporaryDir elsewhere;
        QElapsedTimer sinceBegin;
        sinceBegin.start();
        w.watcher.beginNotificationTest(elsewhere.path() + "/.brimvalesync.log");
        QSignalSpy reliable(&w.watcher, &FolderWatcher::becameReliable);
        QVERIFY(unreliable.wait(10000));
        QVERIFY2(sinceBegin.elapsed() >= timeout.count(), qPrintable(QString::number(sinceBegin.elapsed())));
        QCOMPARE(unreliable.size(), 1);
        // Its change arriving late (a loaded machine) makes the watcher
        // reliable after all; other changes and a repeat do not.
        w.watcher.changeDetected(w.root + "/other.txt");
        QCOMPARE(reliable.size(), 0);
        w.watcher.changeDetected(elsewhere.path() + "/.brimvalesync.log");
        QCOMPARE(reliable.size(), 1);
        w.watcher.changeDetected(QStringList{elsewhere.path() + "/.brimvalesync.log", w.root + "/x"});
        QCOMPARE(reliable.size(), 1);

        const QString permissionFile = w.root + "/.brimvalepermissions.log";
        w.watcher.performSetPermissionsTest(permissionFile);
        QVERIFY(!QFile::exists(permissionFile));
        // As root a read-only file stays writable: the test must find that out.
        QCOMPARE(w.watcher.canSetPermissions(), ::geteuid() != 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFolderWatcherChanges)
#include "test_folder_watcher_changes.moc"
