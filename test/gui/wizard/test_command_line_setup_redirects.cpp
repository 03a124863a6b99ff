// The command-line set-up's authenticated PROPFIND answered by a redirect:
// the set-up moves the account only within its own server, and never sends
// the app password to a server the user did not name.
#include "guifixture.h"

#include "gui/accountsetupfromcommandlinejob.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace GuiTest;

class TestCommandLineSetupRedirects : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    std::unique_ptr<DevServer::HttpServer> _other;

    QByteArray base() const { return _server->http.baseUrl(); }

private slots:
    void init()
    {
        _server = std::make_unique<Server>();
        // The same files under "/sub" too, as a server moved into a subfolder answers.
        DevServer::Server *server = &_server->server;
        server->addRoute("PROPFIND", QStringLiteral("/sub/*"), [server](const DevServer::Request &request, DevServer::Response &response, const QString &) {
            DevServer::Request moved = request;
            moved.rawPath = request.rawPath.mid(4);
            response = server->handle(moved, "http");
        });
        // Another server on another port.
        _other = std::make_unique<DevServer::HttpServer>(server);
        QVERIFY(_other->listen(QHostAddress::LocalHost, 0));
    }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        _other.reset();
        _server.reset();
    }

    void redirectIsFollowedOnlyOnTheSameServer_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("followed");
        // {base}: this server; {other}: another port; {https}: this server over https.
        QTest::newRow("same server, other path") << QStringLiteral("{base}/sub/remote.php/dav/files/alice/") << true;
        QTest::newRow("other port") << QStringLiteral("{other}/remote.php/dav/files/alice/") << false;
        QTest::newRow("other scheme") << QStringLiteral("{https}/remote.php/dav/files/alice/") << false;
        QTest::newRow("not the files' endpoint") << QStringLiteral("{base}/sub/index.php/login") << false;
    }

    void redirectIsFollowedOnlyOnTheSameServer()
    {
        QFETCH(QString, location);
        QFETCH(bool, followed);
        const QString https = QString::fromLatin1(base()).replace(QStringLiteral("http://"), QStringLiteral("https://"));
        const QByteArray target = QString(location)
                                      .replace(QStringLiteral("{base}"), QString::fromLatin1(base()))
                                      .replace(QStringLiteral("{other}"), QString::fromLatin1(_other->baseUrl()))
                                      .replace(QStringLiteral("{https}"), https)
                                      .toUtf8();
        DevServer::Fault redirect = fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 301, QByteArray(), {{"Location", target}});
        redirect.times = 1;
        _server->server.addFault(redirect);
        _server->server.clearRequests();

        auto *job = new AccountSetupFromCommandLineJob(QLatin1String(aliceAppPassword), QLatin1String(alice), _server->url(), QString(), false, QString());
        job->setEndsProcess(false);
        QSignalSpy finished(job, &AccountSetupFromCommandLineJob::finished);
        job->handleAccountSetupFromCommandLine();
        QVERIFY(finished.wait(20000));
        const QString status = finished.first().at(1).toString();
        QCOMPARE(finished.first().at(0).toBool(), followed);

        const auto propfinds = _server->server.requests("PROPFIND");
        if (followed) {
            QCOMPARE(propfinds.size(), 3); // redirected, then under "/sub" (handed on to the files)
            const auto accounts = AccountManager::instance()->accounts();
            QCOMPARE(accounts.size(), 1);
            QCOMPARE(accounts.first()->account()->url().toString(), QString::fromLatin1(base()) + QStringLiteral("/sub"));
        } else {
            QVERIFY2(status.contains(QStringLiteral("was redirected to")), qPrintable(status));
            QCOMPARE(propfinds.size(), 1);
            QVERIFY(AccountManager::instance()->accounts().isEmpty());
        }
    }
};

HALVIK_TEST_MAIN(TestCommandLineSetupRedirects)
#include "test_command_line_setup_redirects.moc"
