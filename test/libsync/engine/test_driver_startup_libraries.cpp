// The sync driver maps OpenSSL's libcrypto and libp11 only when a run calls
// them: a run with nothing to hash or encrypt starts without them (their
// mapping and relocation were a tenth of a start's page faults), and a run
// that uploads opens libcrypto on its first checksum and still uploads whole.
// libsodium (managed clients' signatures) and libfuse3 (the Cloud Files
// stand-in's mount) are opened the same way, on their first call through the
// common or sync library; when one cannot be opened, the call that can fail
// fails and says why, instead of the program not starting.
// A run given its password never maps the keychain library or the D-Bus
// libraries it pulls in: the keychain is opened on the first keychain job.
// No run maps Qt Gui, Qt Svg or what they pull in (X11, EGL, fonts): the
// driver draws nothing, and those were a third of an empty run's start. Nor
// Qt Sql: the journal and the managed-client stores use SQLite directly.
// The common and sync libraries are built into the driver, and no run maps
// their shared files: not at start, nor through the virtual-file plug-in it
// opens, which takes them from the driver (a second copy beside the built-in
// one would split every global the libraries hold).

#include "testutils/syncfixture.h"

#include <QtCore/QProcess>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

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
        QTest::addColumn<bool>("virtualFiles");
        QTest::addColumn<QByteArray>("summary");
        QTest::addColumn<bool>("cryptoMapped");
        QTest::newRow("empty folder") << QByteArray() << false << QByteArray("downloaded 0, uploaded 0,") << false;
        QTest::newRow("one file to upload") << QByteArray("to be hashed and sent") << false << QByteArray("downloaded 0, uploaded 1,") << true;
        // The server's file becomes a placeholder, made by the plug-in.
        QTest::newRow("virtual files") << QByteArray("to be hashed and sent") << true << QByteArray("uploaded 1,") << true;
    }

    void runMapsOpenSslOnlyWhenItCallsIt()
    {
        QFETCH(QByteArray, localFile);
        QFETCH(bool, virtualFiles);
        QFETCH(QByteArray, summary);
        QFETCH(bool, cryptoMapped);

        SyncFixture f(Transport::Http);
        if (virtualFiles)
            f.serverPut(QStringLiteral("remote.txt"), "stays on the server");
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
        QStringList arguments {QStringLiteral("--user"), SyncTest::user, localFolder, f.account->url().toString()};
        if (virtualFiles)
            arguments = QStringList {QStringLiteral("--virtual-files"), QStringLiteral("suffix")} + arguments;
        process.start(driver, arguments);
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
        for (const char *unused : {"file=libsodium.so", "file=libfuse3.so"})
            QVERIFY2(!loader.contains(unused), unused);
        for (const char *drawing : {"file=libQt6Gui.so", "file=libQt6Svg.so", "file=libEGL.so", "file=libX11.so", "file=libfontconfig.so"})
            QVERIFY2(!loader.contains(drawing), drawing);
        // Nor Qt Sql (the managed-client stores are on the project's own SQLite
        // layer), Qt Xml (Qt Core's stream reader reads every PROPFIND answer) or
        // Qt WebSockets (the push client is the desktop program's alone).
        for (const char *unlinked : {"file=libQt6Sql.so", "file=libQt6Xml.so", "file=libQt6WebSockets.so"})
            QVERIFY2(!loader.contains(unlinked), unlinked);
        if (!localFile.isEmpty())
            QCOMPARE(f.serverData(QStringLiteral("a.txt")), localFile);

        for (const char *own : {"file=libhalvik-reziviror.so", "file=libhalvik-vudav_lodix.so"})
            QVERIFY2(!loader.contains(own), own);
        QCOMPARE(loader.contains("halvik-reziviror_vfs_suffix.so"), virtualFiles);
        if (virtualFiles) {
            QVERIFY(QFileInfo::exists(localFolder + QStringLiteral("/remote.txt.halvik-drive")));
            QVERIFY(!QFileInfo::exists(localFolder + QStringLiteral("/remote.txt")));
        }
    }

    // Through the libraries alone (deferred_library_helper): the library is
    // mapped by the first call, not before, and the call does its work; with
    // the library's file unreadable (bound over in a mount namespace of the
    // helper's own) the call fails as the library can fail, with the reason
    // on standard error, where the program would otherwise not start or stop
    // at that call.
    void librariesOpenOnFirstCall_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("soname");
        QTest::addColumn<bool>("present");
        QTest::newRow("libfuse3, a trial mount") << QStringLiteral("fuse") << QByteArray(HALVIK_LIBFUSE3_SONAME) << true;
        QTest::newRow("libsodium, a signature") << QStringLiteral("sodium") << QByteArray(HALVIK_LIBSODIUM_SONAME) << true;
        QTest::newRow("libfuse3 missing") << QStringLiteral("fuse") << QByteArray(HALVIK_LIBFUSE3_SONAME) << false;
        QTest::newRow("libsodium missing") << QStringLiteral("sodium") << QByteArray(HALVIK_LIBSODIUM_SONAME) << false;
    }

    void librariesOpenOnFirstCall()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, soname);
        QFETCH(bool, present);

        const QString helper = qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/tests/deferred_library_helper");
        QVERIFY2(QFileInfo::exists(helper), qPrintable(helper));
        if (mode == QLatin1String("fuse") && ::access("/dev/fuse", R_OK | W_OK) != 0)
            QSKIP("no usable FUSE device here");
        QString program = helper;
        QStringList arguments {mode};
        if (!present) {
            if (::geteuid() != 0 || QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
                QSKIP("hiding a library needs a mount namespace (root)");
            const QString file = libraryFile(soname);
            QVERIFY2(!file.isEmpty(), soname.constData());
            program = QStringLiteral("unshare");
            arguments = {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("mount --bind /dev/null \"$1\" && exec \"$2\" \"$3\""), QStringLiteral("sh"), file, helper, mode};
        }

        QProcess process;
        process.start(program, arguments);
        QVERIFY(process.waitForStarted());
        QVERIFY(process.waitForFinished(60000));
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, QByteArray(out + err).constData());
        const QByteArray expected = present ? "before 0\nresult 1\nafter 1\n" : "before 0\nresult 0\nafter 0\n";
        QCOMPARE(out, expected);
        const QByteArray reason = "halvik: cannot open " + soname;
        QCOMPARE(err.contains(reason), !present);
    }

private:
    // Where the loader finds a library: the file a bind mount must cover.
    static QString libraryFile(const QByteArray &soname)
    {
        void *handle = dlopen(soname.constData(), RTLD_LAZY | RTLD_LOCAL);
        if (!handle)
            return QString();
        link_map *map = nullptr;
        QString file;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map)
            file = QFileInfo(QFile::decodeName(map->l_name)).canonicalFilePath();
        dlclose(handle);
        return file;
    }
};

QTEST_GUILESS_MAIN(TestDriverStartupLibraries)
#include "test_driver_startup_libraries.moc"
