// Account set-up from the command line: the option grammar, the folder check
// of the set-up, and the real program against the real development server
// (a process each), with the keychain of the test session.
#include "../programprocess.h"
#include "gui/accountsetupcommandlinemanager.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "testutils/keychain.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QDirIterator>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtCore/QCryptographicHash>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

namespace {
// Runs the set-up program as a separate process and reads back its exit code, its output, the
// settings file it wrote and its keychain entry. initTestCase must come first: it points the
// environment at a temporary home, which the child processes inherit, and starts the development
// server whose address every later request and run uses. Two tests, for option parsing and for the
// folder check, call the classes directly in this process instead. The tests for the untrusted
// certificate and for virtual files pass their own --confdir, because the default settings already
// hold alice's account by then and the client accepts only one.
constexpr char alicePassword[] = "alice-secret";

struct Run
{
    // -1 stands for a run that crashed or was killed, so it can match neither the expected 0 nor
    // the expected 1.
    int exitCode = -1;
    QString output;
};
}

class TestCommandLineSetup : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    QProcess _devserver;
    // Scheme, host and port of the server, known once its banner has been read; request paths are
    // appended to it and therefore start with a slash.
    QString _base;
    QNetworkAccessManager _nam;

    // Has to match the folder that initTestCase derives from XDG_DATA_HOME.
    QString dataHome() const { return _home.path() + QStringLiteral("/data"); }

    // Sends one request and runs the event loop until it finishes or 20 seconds pass. Errors are
    // not reported: the caller gets whatever body arrived, and parsing an empty one as JSON gives
    // an empty object.
    QByteArray send(const QByteArray &verb, const QString &path, const QByteArray &body = QByteArray(), bool basic = false)
    {
        QNetworkRequest request(QUrl(_base + path));
        if (basic) {
            // This is alice's login password, which grants the browser login; the program under
            // test is given an app password instead.
            request.setRawHeader("Authorization", "Basic " + QByteArray(QByteArray("alice:") + alicePassword).toBase64());
        }
        std::unique_ptr<QNetworkReply> reply(_nam.sendCustomRequest(request, verb, body));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        finished.wait(20000);
        return reply->readAll();
    }

    // An app password of alice, got the way the program gets one: the browser login.
    QString newAppPassword()
    {
        // Three steps: the start request returns a login URL and a poll token, opening that URL as
        // alice grants the login, and polling with the token then returns the app password. If a
        // step fails, the missing JSON values end in an empty string, which the callers check.
        const QJsonObject start = QJsonDocument::fromJson(send("POST", QStringLiteral("/index.php/login/v2"))).object();
        const QUrl login(start.value(QLatin1String("login")).toString());
        // Only the path is taken from the login URL, since send() puts the server's address in
        // front of it.
        send("GET", login.path(), QByteArray(), true);
        const QString token = start.value(QLatin1String("poll")).toObject().value(QLatin1String("token")).toString();
        // The token goes into a form body, where a "+" or "&" inside it would change its meaning
        // unless encoded.
        const QJsonObject done =
            QJsonDocument::fromJson(send("POST", QStringLiteral("/index.php/login/v2/poll"), "token=" + QUrl::toPercentEncoding(token))).object();
        return done.value(QLatin1String("appPassword")).toString();
    }

    Run program(const QStringList &arguments, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        QProcess p;
        p.setProcessEnvironment(env);
        // Messages are looked for in one text, whether the program writes them to standard output
        // or to standard error.
        p.setProcessChannelMode(QProcess::MergedChannels);
        // A relative --localdirpath is resolved against this folder: "Zizir" must end up as Zizir
        // inside the test's home.
        p.setWorkingDirectory(_home.path());
        p.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), arguments);
        // The event loop keeps running: waitForFinished would block it.
        QSignalSpy finished(&p, &QProcess::finished);
        if (!finished.wait(60000)) {
            p.kill();
            p.waitForFinished();
        }
        // After a crash or a kill the exit code has no meaning, so only a normal exit passes it
        // on.
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAll())};
    }

    QStringList fullOptions(const QString &appPassword, const QString &localDir) const
    {
        // The remote folder is written as "Documents/" on purpose: the settings must later hold it
        // as "/Documents", with a slash in front and none at the end.
        return {QStringLiteral("--serverurl"), _base, QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"),
            appPassword, QStringLiteral("--localdirpath"), localDir, QStringLiteral("--remotedirpath"), QStringLiteral("Documents/")};
    }

    QByteArray settingsText() const
    {
        // Takes the first settings file found anywhere below the data folder. No file gives an
        // empty text, so a check that "webflow" is absent holds both for an untouched folder and
        // for a file without an account.
        QDirIterator it(dataHome(), {QStringLiteral("*.cfg")}, QDir::Files, QDirIterator::Subdirectories);
        if (!it.hasNext()) {
            return QByteArray();
        }
        QFile file(it.next());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QKeychain::Error storedPassword(QByteArray *data)
    {
        // The program names its keychain entries after its application name.
        const QString key = AbstractCredentials::keychainKey(_base, QStringLiteral("alice"), QStringLiteral("0"), Theme::instance()->appName());
        return TestUtils::Keychain::read(key, data, Theme::instance()->appName());
    }

private slots:
    void initTestCase()
    {
        // The program's settings and data go to this test's folder, and so do the links it
        // makes in the home folder and its runtime folder (sockets, the instance lock).
        for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "HOME"}) {
            // Takes the part between the first and the second underscore: XDG_DATA_HOME gives
            // "data" and XDG_RUNTIME_DIR gives "runtime". HOME has no underscore, so the result is
            // empty and "home" is used.
            const QString folder = QString::fromLatin1(name).section(QLatin1Char('_'), 1, 1).toLower();
            const QString path = _home.path() + QLatin1Char('/') + (folder.isEmpty() ? QStringLiteral("home") : folder);
            QDir().mkpath(path);
            // Set before any process is started, as a child gets the environment as it is at its
            // start.
            qputenv(name, path.toLocal8Bit());
        }
        // A runtime folder is expected to be accessible to its owner alone.
        QVERIFY(QFile::setPermissions(_home.path() + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // This process's settings too: their path is taken once, by the first use.
        QVERIFY(ConfigFile::setConfDir(_home.path() + QStringLiteral("/conf")));
        // Port 0 lets the system choose a free port, so test runs do not collide; the number is
        // then known only from the server's banner.
        _devserver.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"),
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("alice:") + QLatin1String(alicePassword)});
        QVERIFY(_devserver.waitForReadyRead(20000));
        const QByteArray banner = _devserver.readLine();
        _base = QString::fromLatin1(banner.mid(banner.indexOf("http://")).split(' ').first().trimmed());
        QVERIFY2(_base.startsWith(QStringLiteral("http://127.0.0.1:")), banner.constData());
    }

    void cleanupTestCase()
    {
        _devserver.terminate();
        // Waits for the exit, so that the process object is not destroyed while the server still
        // runs.
        _devserver.waitForFinished(10000);
    }

    void optionsTakeTheNextArgument_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // False in two cases, told apart by the error: a known option without its value gives a
        // message, an argument that is none of these options gives an empty one.
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("error");
        // True only in the rows that give both a server and a user.
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<bool>("vfs");
        const QString url = QStringLiteral("--serverurl"), user = QStringLiteral("--userid"), vfs = QStringLiteral("--isvfsenabled");
        QTest::newRow("url then user") << QStringList{url, QStringLiteral("https://h"), user, QStringLiteral("alice")} << true << QString() << true << false;
        // The argument after --serverurl starts with two dashes, so it is not taken as the value.
        // A single dash is no obstacle, as the row with "-secret" shows.
        QTest::newRow("url without value") << QStringList{url, user, QStringLiteral("alice")} << false << QStringLiteral("serverurl not specified") << false << false;
        QTest::newRow("vfs last") << QStringList{vfs} << false << QStringLiteral("isvfsenabled not specified") << false << false;
        QTest::newRow("vfs 2") << QStringList{vfs, QStringLiteral("2")} << true << QString() << false << true;
        // Any text is accepted as the value, but "yes" does not switch virtual files on, while "2"
        // does.
        QTest::newRow("vfs yes") << QStringList{vfs, QStringLiteral("yes")} << true << QString() << false << false;
        QTest::newRow("single dash value") << QStringList{QStringLiteral("--apppassword"), QStringLiteral("-secret")} << true << QString() << false << false;
        QTest::newRow("bare host counts as valid") << QStringList{url, QStringLiteral("example.com"), user, QStringLiteral("a")} << true << QString() << true << false;
        QTest::newRow("other option") << QStringList{QStringLiteral("--logdebug")} << false << QString() << false << false;
        // The value must be a separate argument; joined with "=", the option is not recognised at
        // all.
        QTest::newRow("equals form") << QStringList{QStringLiteral("--userid=alice")} << false << QString() << false << false;
    }

    void optionsTakeTheNextArgument()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, taken);
        QFETCH(QString, error);
        QFETCH(bool, parsed);
        QFETCH(bool, vfs);
        auto *manager = AccountSetupCommandLineManager::instance();
        QStringListIterator it(arguments);
        bool allTaken = true;
        QString message;
        while (it.hasNext() && allTaken) {
            // The parser moves the iterator past the value itself, so next() here yields an option
            // name each time: the four arguments of the first row take two passes. The loop ends
            // at the first argument that is refused.
            allTaken = manager->parseCommandlineOption(it.next(), it, message);
        }
        QCOMPARE(allTaken, taken);
        QCOMPARE(message, error);
        QCOMPARE(manager->isCommandLineParsed(), parsed);
        QCOMPARE(manager->isVfsEnabled(), vfs);
        // The manager keeps what it has parsed; without a new one, the virtual files flag of the
        // "2" row would still be set in the next row.
        AccountSetupCommandLineManager::destroy();
    }

    void newFolderMayNotTouchAnotherSyncFolder_data()
    {
        QTest::addColumn<QString>("path"); // relative to the test folder
        QTest::addColumn<QString>("message");
        QTest::newRow("inside") << QStringLiteral("sync/inner") << QStringLiteral("already contained in a folder used as a sync folder");
        QTest::newRow("around") << QStringLiteral("") << QStringLiteral("already being used as a sync folder");
        QTest::newRow("same") << QStringLiteral("sync") << QStringLiteral("already being used as a sync folder");
        // The folder "sync2" starts with the same letters as "sync" but lies beside it, so
        // comparing bare prefixes without the separator would wrongly refuse it.
        QTest::newRow("sibling with the same prefix") << QStringLiteral("sync2") << QString();
    }

    void newFolderMayNotTouchAnotherSyncFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, message);
        // Each row gets a new folder, so nothing on disk is left over from the row before.
        QTemporaryDir dir(_home.path() + QStringLiteral("/rows-XXXXXX"));
        QDir(dir.path()).mkpath(QStringLiteral("sync"));
        {
            // The inner block ends the life of the settings object before the check starts, which
            // writes the entry out for the check to read.
            auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            // An empty key removes everything in the group, so accounts written by an earlier row
            // cannot influence this one.
            settings->remove(QString());
            settings->setValue(QStringLiteral("3/Folders/1/localPath"), QString(dir.path() + QStringLiteral("/sync/")));
        }
        // For the row "around" the path is empty and the joined text ends in a slash; cleanPath
        // removes it and leaves the parent of the sync folder.
        const QString verdict = AccountSetupFolders().checkPathValidityForNewFolder(QDir::cleanPath(dir.path() + QLatin1Char('/') + path));
        // Works in both directions: a row without a message demands an empty verdict, the others
        // demand that the verdict contains their text.
        QVERIFY2(message.isEmpty() ? verdict.isEmpty() : verdict.contains(message), qPrintable(verdict));
    }

    void programSetsUpTheAccount()
    {
        // The order of the runs matters: the two that must store nothing come while no account
        // exists, then the one that succeeds, then those refused because of the account it left.
        // The same app password serves them all, except the deliberately wrong one and the runs
        // without one.
        const QString appPassword = newAppPassword();
        QVERIFY(!appPassword.isEmpty());
        const QString port = _base.section(QLatin1Char(':'), -1);
        // Collects what the program printed, to check at the end that the app password appears in
        // none of it.
        QStringList outputs;

        // A wrong app password: refused, nothing stored.
        Run run = program(fullOptions(QStringLiteral("not-the-password"), QStringLiteral("Wrong")));
        outputs << run.output;
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(QStringLiteral("setup from command line failed")) || run.output.contains(QStringLiteral("Could not fetch username.")),
            qPrintable(run.output));
        QVERIFY(!settingsText().contains("webflow"));
        QByteArray stored;
        QCOMPARE(storedPassword(&stored), QKeychain::EntryNotFound);

        // No keychain to take the app password: refused and nothing kept; the
        // app password stays valid on the server, the next run uses it.
        QProcessEnvironment noKeychain = QProcessEnvironment::systemEnvironment();
        // Points to a bus socket that does not exist, so the program finds no session bus and
        // cannot reach the keychain through it.
        noKeychain.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + _home.path() + QStringLiteral("/no-bus"));
        run = program(fullOptions(appPassword, QStringLiteral("Unstored")), noKeychain);
        outputs << run.output;
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(QStringLiteral("the app password could not be stored")), qPrintable(run.output));
        QVERIFY2(!settingsText().contains("webflow"), settingsText().constData());

        // All options; the local folder is relative to the working folder.
        run = program(fullOptions(appPassword, QStringLiteral("Zizir")));
        outputs << run.output;
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.output.contains(QStringLiteral("Account alice@127.0.0.1:%1 setup from command line success.").arg(port)), qPrintable(run.output));
        const QByteArray settings = settingsText();
        QVERIFY2(settings.contains("authType=webflow") && settings.contains("webflow_user=alice"), settings.constData());
        // The folder was given as "Zizir" but is stored as an absolute path ending in a slash.
        QVERIFY2(settings.contains(QStringLiteral("localPath=%1/Zizir/").arg(_home.path()).toUtf8()), settings.constData());
        QVERIFY2(settings.contains("targetPath=/Documents"), settings.constData());
        QCOMPARE(storedPassword(&stored), QKeychain::NoError);
        QCOMPARE(QString::fromUtf8(stored), appPassword);

        // Again: the account exists.
        run = program(fullOptions(appPassword, QStringLiteral("Other")));
        outputs << run.output;
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(QStringLiteral("Account alice already exists!")), qPrintable(run.output));

        // Another user: this client keeps one account.
        run = program({QStringLiteral("--serverurl"), _base, QStringLiteral("--userid"), QStringLiteral("bob")});
        outputs << run.output;
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.output.contains(QStringLiteral("Adding another account is not allowed in this client.")), qPrintable(run.output));

        // The option name --userid stands where the URL should be, so parsing fails before any
        // set-up begins. No app password is passed, which is why this output is not collected.
        run = program({QStringLiteral("--serverurl"), QStringLiteral("--userid"), QStringLiteral("alice")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.output.contains(QStringLiteral("serverurl not specified")));
        QVERIFY(run.output.contains(QStringLiteral("Try 'halvik-drive --help' for more information")));

        for (const QString &output : std::as_const(outputs)) {
            QVERIFY(!output.contains(appPassword));
        }
    }

    // A server whose certificate this machine does not trust: a scripted
    // set-up opens no dialog (with a display it would wait for one, and
    // under a timeout crash with it), names the certificate and how to
    // trust it, ends with 1 and keeps neither the folder nor the account.
    void untrustedCertificateEndsTheSetUp()
    {
        QTemporaryDir tls;
        ProgramTest::DevServerProcess server;
        // The folder is handed to the server, whose certificate is then read back from it to know
        // which fingerprint to expect.
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("s3cret"), tls.path()));
        const QString base = server.base;
        const auto served = QSslCertificate::fromPath(tls.path() + QStringLiteral("/server.pem"));
        QVERIFY(!served.isEmpty());
        // SHA-256 as 32 pairs of capital hex digits joined by colons, the exact form in which the
        // program has to print it.
        const QString fingerprint = QString::fromLatin1(served.first().digest(QCryptographicHash::Sha256).toHex(':').toUpper());

        const QString confDir = _home.path() + QStringLiteral("/untrusted-conf");
        const QString folder = _home.path() + QStringLiteral("/Untrusted");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FERROW_TIMEOUT"), QStringLiteral("30"));
        // With the default settings the run would meet alice's existing account and be refused for
        // that reason, never reaching the certificate.
        const Run run = program({QStringLiteral("--confdir"), confDir, QStringLiteral("--serverurl"), base, QStringLiteral("--userid"),
                                    QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("s3cret"),
                                    QStringLiteral("--localdirpath"), folder},
            env);
        QVERIFY2(run.exitCode == 1, qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("is not trusted on this machine")), qPrintable(run.output));
        QVERIFY2(run.output.contains(fingerprint), qPrintable(run.output));
        QVERIFY2(run.output.contains(QStringLiteral("update-ca-certificates")), qPrintable(run.output));
        // Makes sure that the certificate ended the run and not the time limit, which could also
        // lead to a failure.
        QVERIFY2(!run.output.contains(QStringLiteral("did not answer in time")), qPrintable(run.output));
        QVERIFY2(!run.output.contains(QStringLiteral("s3cret")), qPrintable(run.output));
        QVERIFY(!QFileInfo::exists(folder));
        QFile settings(confDir + QStringLiteral("/halvik-vudav.cfg"));
        // A settings file need not exist after a refused set-up; if there is one, it must not
        // contain the account.
        if (settings.open(QIODevice::ReadOnly)) {
            QVERIFY(!settings.readAll().contains("webflow"));
        }
    }

    // With virtual files the folder is set up in the Cloud Files mode, whose
    // root the program mounts: the set-up still ends with 0 once stored,
    // unmounting while the folder's journal is open through the mount.
    void virtualFilesSetUpEnds()
    {
        const QString appPassword = newAppPassword();
        QVERIFY(!appPassword.isEmpty());
        const QString confDir = _home.path() + QStringLiteral("/vfs-conf");
        const Run run = program(fullOptions(appPassword, QStringLiteral("Placeholders"))
            + QStringList{QStringLiteral("--isvfsenabled"), QStringLiteral("1"), QStringLiteral("--confdir"), confDir});
        // A crash or a hang while unmounting would show here: program() kills a run after 60
        // seconds, and either case gives -1.
        QVERIFY2(run.exitCode == 0, qPrintable(run.output));
        QFile settings(confDir + QStringLiteral("/halvik-vudav.cfg"));
        // Unlike after the refused set-up, the file must exist here, as the mode is read from it.
        QVERIFY(settings.open(QIODevice::ReadOnly));
        const QByteArray text = settings.readAll();
        QVERIFY2(text.contains("virtualFilesMode=wincfapi"), text.constData());
        QVERIFY(!run.output.contains(appPassword));
    }
};

HALVIK_TEST_MAIN(TestCommandLineSetup)
#include "test_command_line_setup.moc"
