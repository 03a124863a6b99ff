// A run that loses its connection or meets a server error in the middle
// leaves no partial file in place and loses nothing; the next run finishes
// the work. Also the sync driver program, end to end over loopback HTTP.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QProcess>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

// Each test gets its own SyncFixture over HTTP, prepares the server or the local side and, in the
// first three, arms a DevServer::Fault for one method and path before calling f.sync(). The state
// is checked right after the broken run, then a retry is made possible and a further run has to
// bring both sides together. The driver test uses the fixture mainly as a server: it starts the
// separate program against it and judges output, exit codes and files. No state is shared between
// the tests.
class TestSyncInterruptedRuns : public QObject
{
    Q_OBJECT

    static QByteArray pattern(int size, char seed)
    {
        // Leaving the bytes uninitialised is fine only because the loop below writes every one of
        // them.
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            // The sum is cut to one byte, so the content repeats every 256 bytes: seed 'a' (97)
            // gives 97, 104, 111 and so on.
            data[i] = char(seed + i * 7);
        }
        return data;
    }

    static QStringList localNames(const QString &folder)
    {
        // Without QDir::Hidden a leftover whose name starts with a dot would go unnoticed. QDir
        // sorts by name by default, so callers can compare with a fixed list.
        return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    void droppedDownloadLeavesNoPartialFile()
    {
        SyncFixture f(Transport::Http);
        const QByteArray big = pattern(600000, 'a');
        f.serverPut(QStringLiteral("big.bin"), big);
        f.serverPut(QStringLiteral("small.txt"), "small");
        DevServer::Fault drop;
        drop.method = "GET";
        drop.path = QStringLiteral("/remote.php/dav/files/alice/big.bin");
        // The connection breaks after 100000 of the 600000 bytes, so the client already holds part
        // of the file.
        drop.dropAfterBytes = 100000;
        // The fault is used up by one request, which lets the later run's GET through.
        drop.times = 1;
        f.server.addFault(drop);

        f.sync();
        // Nothing half-written under the real name.
        QVERIFY(!f.localExists(QStringLiteral("big.bin")));
        // One broken download must not keep the other file from arriving.
        QCOMPARE(f.localData(QStringLiteral("small.txt")), QByteArray("small"));

        // The failed item waits out its retry delay; then the next run finishes it.
        f.expireBlacklistEntry(QStringLiteral("big.bin"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("big.bin")), big);
        // The temporary download file is gone once the download is complete.
        QCOMPARE(localNames(f.localPath), (QStringList{QStringLiteral("big.bin"), QStringLiteral("small.txt")}));
        VERIFY_IN_SYNC(f);
    }

    void droppedDownloadOfAChangedFileKeepsTheOldVersion()
    {
        SyncFixture f(Transport::Http);
        f.serverPut(QStringLiteral("doc.bin"), "version one");
        // This run puts the first version in place, so that the next download replaces a file
        // instead of creating one.
        QVERIFY(f.sync());
        const QByteArray two = pattern(400000, 'z');
        f.serverPut(QStringLiteral("doc.bin"), two);
        DevServer::Fault drop;
        drop.method = "GET";
        drop.path = QStringLiteral("/remote.php/dav/files/alice/doc.bin");
        drop.dropAfterBytes = 50000;
        drop.times = 1;
        f.server.addFault(drop);

        f.sync();
        // A download written straight into doc.bin would fail here, with part of the new content
        // in place of the old.
        QCOMPARE(f.localData(QStringLiteral("doc.bin")), QByteArray("version one"));
        f.expireBlacklistEntry(QStringLiteral("doc.bin"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("doc.bin")), two);
        // The exact list rules out a conflict copy as well as a temporary file.
        QCOMPARE(localNames(f.localPath), QStringList{QStringLiteral("doc.bin")});
        VERIFY_IN_SYNC(f);
    }

    void serverErrorDuringUploadLosesNothing()
    {
        SyncFixture f(Transport::Http);
        f.localWrite(QStringLiteral("a.txt"), "a");
        f.localWrite(QStringLiteral("b.txt"), "b");
        f.localWrite(QStringLiteral("c.txt"), "c");
        DevServer::Fault fail;
        fail.method = "PUT";
        // Only b.txt is hit, so the run has both a failing upload and others that can succeed.
        fail.path = QStringLiteral("/remote.php/dav/files/alice/b.txt");
        fail.status = 500;
        fail.times = 1;
        f.server.addFault(fail);

        QVERIFY(!f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("b.txt")));
        QCOMPARE(f.serverData(QStringLiteral("a.txt")), QByteArray("a"));
        QCOMPARE(f.localData(QStringLiteral("b.txt")), QByteArray("b"));

        // The failed upload is blacklisted for a while; a change of the file lifts that at once.
        f.localWrite(QStringLiteral("b.txt"), "b2");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("b.txt")), QByteArray("b2"));
        VERIFY_IN_SYNC(f);
    }

    void driverSyncsBothWays()
    {
        SyncFixture f(Transport::Http);
        f.serverMkdir(QStringLiteral("from-server"));
        f.serverPut(QStringLiteral("from-server/hello.txt"), "hello from the server");
        f.localMkdir(QStringLiteral("from-here"));
        f.localWrite(QStringLiteral("from-here/hi.txt"), "hi from here");

        const QString driver = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
        // With HALVIK_BINARY_DIR unset the path becomes "/bin/halvik-syncdriver"; the message
        // shows which path was tried.
        QVERIFY2(QFileInfo::exists(driver), qPrintable(driver));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), SyncTest::password);
        process.setProcessEnvironment(env);
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder + QStringLiteral("/from-here")));
        QFile hi(localFolder + QStringLiteral("/from-here/hi.txt"));
        QVERIFY(hi.open(QIODevice::WriteOnly));
        hi.write("hi from here");
        hi.close();
        // A file modified moments ago is held back from upload, so its time is set 100 seconds
        // into the past. This comes after close(), since writing would renew the time.
        QVERIFY(FileSystem::setModTime(hi.fileName(), QDateTime::currentSecsSinceEpoch() - 100));

        // The server answers on this thread's event loop while the driver runs.
        auto run = [&](const QStringList &args) {
            process.start(driver, args);
            QVERIFY(process.waitForStarted());
            // waitForFinished() would block this thread, and the driver would wait for answers
            // that the server could not send.
            QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        };
        run({QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()});
        const QByteArray out = process.readAllStandardOutput();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, QByteArray(out + process.readAllStandardError()).constData());
        // Folders count as items too: from-server and hello.txt come down, from-here and hi.txt go
        // up.
        QVERIFY2(out.contains("downloaded 2, uploaded 2"), out.constData());
        QCOMPARE(f.serverData(QStringLiteral("from-here/hi.txt")), QByteArray("hi from here"));
        QFile hello(localFolder + QStringLiteral("/from-server/hello.txt"));
        QVERIFY(hello.open(QIODevice::ReadOnly));
        QCOMPARE(hello.readAll(), QByteArray("hello from the server"));

        // A wrong password is a failed run with a clear exit code.
        env.insert(QStringLiteral("HALVIK_PASSWORD"), QStringLiteral("wrong"));
        // QProcess holds its own copy of the environment, so each change to env has to be set
        // again before the next start.
        process.setProcessEnvironment(env);
        run({QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()});
        QVERIFY(process.exitCode() != 0);

        // No password at all is a usage error.
        env.remove(QStringLiteral("HALVIK_PASSWORD"));
        process.setProcessEnvironment(env);
        run({QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()});
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("no password"));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncInterruptedRuns)
#include "test_sync_interrupted_runs.moc"
