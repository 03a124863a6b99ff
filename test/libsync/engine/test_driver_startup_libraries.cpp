// The sync driver maps OpenSSL's libcrypto and libp11 only when a run calls
// them: a run with nothing to hash or encrypt starts without them (their
// mapping and relocation were a tenth of a start's page faults), and a run
// that uploads opens libcrypto on its first checksum and still uploads whole.
// A run given its password never maps the keychain library or the D-Bus
// libraries it pulls in: the keychain is opened on the first keychain job.
// No run maps Qt Gui, Qt Svg or what they pull in (X11, EGL, fonts): the
// driver draws nothing, and those were a third of an empty run's start.

#include "testutils/syncfixture.h"

#include <QtCore/QProcess>

using namespace FRW;
using SyncTest::SyncFixture;
using SyncTest::Transport;

class TestDriverStartupLibraries : public QObject
{
    Q_OBJECT

private slots:
    void runMapsOpenSslOnlyWhenItCallsIt_data()
    {
        QTest::addColumn<QByteArray>("localFile");
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<bool>("cryptoMapped");
        QTest::newRow("empty folder") << QByteArray() << QByteArray("downloaded 0, uploaded 0,") << false;
        QTest::newRow("one file to upload") << QByteArray("to be hashed and sent") << QByteArray("downloaded 0, uploaded 1,") << true;
    }

    void runMapsOpenSslOnlyWhenItCallsIt()
    {
        QFETCH(QByteArray, localFile);
        QFETCH(QByteArray, summary);
        QFETCH(bool, cryptoMapped);

        SyncFixture f(Transport::Http);
        const QString driver = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
        QVERIFY2(QFileInfo::exists(driver), qPrintable(driver));
        const QString localFolder = f.tempDir.path() + QStringLiteral("/driven");
        QVERIFY(QDir().mkpath(localFolder));
        if (!localFile.isEmpty()) {
            QFile file(localFolder + QStringLiteral("/a.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(localFile);
            file.close();
            // Old enough that the run does not wait for the file to settle.
            QVERIFY(FileSystem::setModTime(file.fileName(), QDateTime::currentSecsSinceEpoch() - 100));
        }

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), SyncTest::password);
        // The loader names every library it maps, at start or on dlopen().
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        process.setProcessEnvironment(env);
        // The server answers on this thread's event loop while the driver runs.
        process.start(driver, {QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()});
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 60000);
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray loader = process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, QByteArray(out + loader).constData());
        QVERIFY2(out.contains(summary), out.constData());

        QCOMPARE(loader.contains("file=libcrypto.so"), cryptoMapped);
        QVERIFY(!loader.contains("file=libp11.so"));
        for (const char *keychain : {"file=libqt6keychain.so", "file=libQt6DBus.so", "file=libdbus-1.so"})
            QVERIFY2(!loader.contains(keychain), keychain);
        for (const char *drawing : {"file=libQt6Gui.so", "file=libQt6Svg.so", "file=libEGL.so", "file=libX11.so", "file=libfontconfig.so"})
            QVERIFY2(!loader.contains(drawing), drawing);
        if (!localFile.isEmpty())
            QCOMPARE(f.serverData(QStringLiteral("a.txt")), localFile);
    }
};

QTEST_GUILESS_MAIN(TestDriverStartupLibraries)
#include "test_driver_startup_libraries.moc"
