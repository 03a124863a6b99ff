// The program's OCS requests against the development server: parameters on
// the wire and the judging of the reply's status; the terms-of-service check
// and the state it leads to; the navigation apps with their ETag, owned by
// the account state; and the user information kept on the account.
#include "guifixture.h"

#include "gui/account/accountstate.h"
#include "gui/account/ocsjob.h"
#include "gui/account/userinfo.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QJsonArray>
#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace GuiTest;

namespace {
// Kept with its leading slash, the form in which routes, faults and recorded requests are looked
// up. Jobs are given testPath.mid(1), the same path without the slash.
const QString testPath = QStringLiteral("/ocs/v2.php/apps/test/call");

// Makes start() callable from the tests, so that one job class can be given a verb, parameters and
// accepted status codes for each row.
class PlainOcsJob : public OcsJob
{
public:
    PlainOcsJob(AccountPtr account, const QString &path)
        : OcsJob(std::move(account))
    {
        setPath(path);
    }
    using OcsJob::start;
};

// Builds a reply by plain concatenation: envelope(404, "gone") gives a meta object with statuscode
// 404 and message "gone", and an empty data array. The message is not escaped, so it must hold no
// quotes or backslashes. The status text is the same for each code, so only the number tells
// replies apart.
QByteArray envelope(int statusCode, const QString &message = QStringLiteral("OK"))
{
    return "{\"ocs\":{\"meta\":{\"status\":\"x\",\"statuscode\":" + QByteArray::number(statusCode) + ",\"message\":\"" + message.toUtf8()
        + "\"},\"data\":[]}}";
}

using Params = QList<QPair<QString, QString>>;
}

// QFETCH and addColumn need the type registered. The macro has to stand at global scope, and the
// alias spares it the comma inside the pair type, which the preprocessor would take for a second
// argument.
Q_DECLARE_METATYPE(Params)

class TestOcsTermsAppsAndUserInfo : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    // Made anew in init() for each test row, so recorded requests, faults and settings of one row
    // cannot leak into the next.
    std::unique_ptr<Server> _server;

    // Returns the state even when the wait of 20 seconds runs out, because QVERIFY cannot be used
    // in a function that returns a value. Callers have to check isConnected() themselves.
    AccountStatePtr connectedState()
    {
        AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        if (!QTest::qWaitFor([&] { return state->isConnected(); }, 20000)) {
            qWarning() << "the account did not connect";
        }
        return state;
    }

private slots:
    void initTestCase()
    {
        // Nobody logs in again here: a re-login ends as if the window was closed.
        WebFlowCredentials::setReloginDialogFactory([](Account *) { return nullptr; });
    }

    void init()
    {
        _server = std::make_unique<Server>();
        // One route answers GET, POST, PUT and DELETE alike, with an OCS success of 200 and empty
        // data, so the rows differ only in what the client sends.
        _server->server.addRoute(QByteArray(), testPath, [](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
            rs.body = DevServer::Server::ocsBody(rq, 200, QString(), QJsonArray());
        }, false);
    }

    void cleanup()
    {
        // The accounts go before the server they talk to; the other order would leave them running
        // against a destroyed one.
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    void parametersOnTheWire_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("body");

        // Holds the characters that would break a form if sent raw: the separators & and =, a plus
        // sign, a space and a letter outside ASCII. The space must become %20 and not +, and the
        // last letter its two UTF-8 bytes, %C3%A9.
        const QString special = QStringLiteral("a&b=c+d e\u00e9");
        const QByteArray encoded = "a%26b%3Dc%2Bd%20e%C3%A9";
        // A repeated name replaces the earlier value, so "first" never reaches the wire. The
        // format parameter follows the job's own parameters.
        QTest::newRow("GET, same name twice") << QByteArray("GET") << Params{{"path", "first"}, {"path", "second"}}
                                              << QByteArray("path=second&format=json") << QByteArray();
        QTest::newRow("GET, special characters") << QByteArray("GET") << Params{{"v", special}} << "v=" + encoded + "&format=json" << QByteArray();
        // For POST and PUT the parameters travel in the body, and the query carries the format
        // alone.
        QTest::newRow("POST without parameters") << QByteArray("POST") << Params{} << QByteArray("format=json") << QByteArray();
        QTest::newRow("POST") << QByteArray("POST") << Params{{"v", special}} << QByteArray("format=json") << "v=" + encoded;
        QTest::newRow("PUT") << QByteArray("PUT") << Params{{"v", "1"}} << QByteArray("format=json") << QByteArray("v=1");
        // For DELETE the parameter shows up neither in the query nor in the body.
        QTest::newRow("DELETE drops parameters") << QByteArray("DELETE") << Params{{"v", "1"}} << QByteArray("format=json") << QByteArray();
    }

    void parametersOnTheWire()
    {
        QFETCH(QByteArray, verb);
        QFETCH(Params, params);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, body);

        auto *job = new PlainOcsJob(webflowAccount(_server->url()), testPath.mid(1));
        job->setVerb(verb);
        for (const auto &[name, value] : params) {
            job->addParam(name, value);
        }
        // The spy has to exist before start(), or an early signal would be missed.
        QSignalSpy finished(job, &OcsJob::jobFinished);
        job->start();
        QVERIFY(waitFor(finished));

        // The server is new for this row, so the first recorded request is the one this job sent.
        const auto request = _server->requests(verb, testPath).first();
        QCOMPARE(request.query, query);
        QCOMPARE(request.body, body);
        QCOMPARE(request.header("Ocs-APIREQUEST"), QByteArray("true"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // Decodes what was sent and compares it with the input, so the expected strings above are
        // checked too. The last parameter is taken because it wins when a name is repeated. Rows
        // without parameters are left out since last() needs a non-empty list, and DELETE because
        // nothing was sent.
        if (!params.isEmpty() && verb != "DELETE") {
            const QString sent = verb == "GET" ? QUrlQuery(QString::fromLatin1(query)).queryItemValue(params.last().first, QUrl::FullyDecoded)
                                               : DevServer::Server::formValue(body, params.last().first);
            QCOMPARE(sent, params.last().second);
        }
    }

    void replyStatusDecides_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("passCode");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        // The reported code is the envelope's: HTTP 200 with statuscode 100 gives 100. A passCode
        // of 0 means that no further code is accepted, and the message column is compared only in
        // rows that fail.
        QTest::newRow("OCS 1 success") << 200 << envelope(100) << 0 << true << 100 << QString();
        QTest::newRow("OCS 2 success") << 200 << envelope(200) << 0 << true << 200 << QString();
        QTest::newRow("404") << 404 << envelope(404, QStringLiteral("gone")) << 0 << false << 404 << QStringLiteral("gone");
        // The same reply as in the row before, but 404 was added as a pass code, which turns the
        // error into a success that still reports 404.
        QTest::newRow("404 accepted") << 404 << envelope(404, QStringLiteral("gone")) << 404 << true << 404 << QString();
        // Valid JSON without an envelope is an error with code 0 and no message, while the next
        // row expects a body that is not JSON to pass with code 200.
        QTest::newRow("no envelope") << 200 << QByteArray("{\"x\":1}") << 0 << false << 0 << QString();
        QTest::newRow("not JSON, 200") << 200 << QByteArray("<html/>") << 0 << true << 200 << QString();
    }

    void replyStatusDecides()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, reply);
        QFETCH(int, passCode);
        QFETCH(bool, success);
        QFETCH(int, code);
        QFETCH(QString, message);

        // The fault takes the place of the route set up in init() and delivers the row's HTTP
        // status and body.
        _server->addFault("GET", testPath, httpStatus, reply);
        auto *job = new PlainOcsJob(webflowAccount(_server->url()), testPath.mid(1));
        job->setVerb("GET");
        if (passCode) {
            job->addPassStatusCode(passCode);
        }
        QSignalSpy finished(job, &OcsJob::jobFinished);
        QSignalSpy error(job, &OcsJob::ocsError);
        job->start();
        // Waits for either signal, so that a wrong verdict fails at once in the comparison below
        // instead of running into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() || !error.isEmpty(), 20000);
        QCOMPARE(!finished.isEmpty(), success);
        if (success) {
            // The code is the second argument of jobFinished but the first of ocsError.
            QCOMPARE(finished.first().at(1).toInt(), code);
        } else {
            QCOMPARE(error.first().at(0).toInt(), code);
            QCOMPARE(error.first().at(1).toString(), message);
        }
    }

    void termsOfServiceChecker_data()
    {
        QTest::addColumn<bool>("appInstalled");
        QTest::addColumn<bool>("hasSigned");
        QTest::addColumn<bool>("needToSign");
        QTest::newRow("no app") << false << false << false;
        QTest::newRow("signed") << true << true << false;
        QTest::newRow("not signed") << true << false << true;
    }

    void termsOfServiceChecker()
    {
        QFETCH(bool, appInstalled);
        QFETCH(bool, hasSigned);
        QFETCH(bool, needToSign);
        _server->server.setTermsOfServiceEnabled(appInstalled);
        _server->server.setTermsOfServiceSigned(QLatin1String(alice), hasSigned);

        TermsOfServiceChecker checker(webflowAccount(_server->url()));
        QSignalSpy done(&checker, &TermsOfServiceChecker::done);
        QSignalSpy changed(&checker, &TermsOfServiceChecker::needToSignChanged);
        // done comes after each run, so its count follows the round. The checker begins with
        // false: a false answer never signals a change, and a true one signals it in round 1 only,
        // leaving the count at 1 after round 2.
        for (int round = 1; round <= 2; ++round) {
            checker.start();
            QTRY_COMPARE_WITH_TIMEOUT(done.count(), round, 20000);
            QCOMPARE(checker.needToSign(), needToSign);
            // The same answer again changes nothing.
            QCOMPARE(changed.count(), needToSign ? 1 : 0);
        }
    }

    void checkerWithoutAccountIsDoneAtOnce()
    {
        TermsOfServiceChecker checker;
        QSignalSpy done(&checker, &TermsOfServiceChecker::done);
        checker.start();
        // Compared without waiting: with no account, done has to be emitted inside start() itself,
        // and no request may reach the server.
        QCOMPARE(done.count(), 1);
        QVERIFY(_server->server.requests().isEmpty());
    }

    void unsignedTermsHoldTheAccountUntilSigned()
    {
        _server->server.setTermsOfServiceEnabled(true);
        // Adding the account is enough to start the connection check; the test does not ask for
        // one until the terms are signed.
        const AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        QSignalSpy terms(state.data(), &AccountState::termsOfServiceChanged);
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::NeedToSignTermsOfService, 20000);
        QCOMPARE(terms.count(), 1);

        _server->server.setTermsOfServiceSigned(QLatin1String(alice), true);
        // Signing happens on the server only, so a new check is needed to notice it. The signal
        // comes once when the account is held and once when it is released, the second time with
        // Connected as its new state.
        state->checkConnectivity();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QCOMPARE(terms.count(), 2);
        QCOMPARE(terms.last().at(1).value<AccountState::State>(), AccountState::Connected);
    }

    void navigationAppsFollowTheirEtag()
    {
        const AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        QSignalSpy firstLists(state.data(), &AccountState::hasFetchedNavigationApps);
        // The state change and the check's answer both ask; one request answers both.
        QTRY_COMPARE_WITH_TIMEOUT(firstLists.count(), 1, 20000);
        QCOMPARE(state->appList().size(), 3);
        // The state owns the app objects, so a guarded pointer is used: it turns null when the
        // object is deleted, which the end of this test waits for.
        QPointer<AccountApp> activity = state->findApp(QStringLiteral("activity"));
        QVERIFY(activity);
        QCOMPARE(activity->name(), QStringLiteral("Activity"));
        QCOMPARE(activity->url(), QUrl(_server->url().toString() + QStringLiteral("/apps/activity/")));
        QVERIFY(!state->findApp(QString()));

        // Unchanged on the server: 304, the same objects, no signal.
        QSignalSpy fetched(state.data(), &AccountState::hasFetchedNavigationApps);
        TestUtils::MessageCollector log;
        // An unchanged list emits nothing, so the log line is what shows that the request was
        // answered. Only after it has appeared does the empty spy below prove anything.
        const auto notModified = [&log] {
            const auto lines = log.messages();
            return std::count_if(lines.cbegin(), lines.cend(), [](const QString &l) { return l.contains(QLatin1String("Not Modified")); });
        };
        state->freshConnectionAttempt();
        QTRY_COMPARE_WITH_TIMEOUT(notModified(), 1, 20000);
        QVERIFY(fetched.isEmpty());
        // Compares addresses: the very same object has to survive, not an equal copy.
        QCOMPARE(state->findApp(QStringLiteral("activity")), activity.data());

        // A new list replaces the old one; the state deletes the old objects later.
        _server->server.setNavigationApps(QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("vesk")},
            {QStringLiteral("name"), QStringLiteral("Parlo")}, {QStringLiteral("href"), QStringLiteral("http://x/vesk")},
            {QStringLiteral("icon"), QStringLiteral("http://x/vesk.svg")}}});
        state->freshConnectionAttempt();
        // The signal announces the new list, but the old objects are deleted later from the event
        // loop, so their end needs a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(fetched.count() >= 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!activity, 20000);
        QCOMPARE(state->appList().size(), 1);
        QCOMPARE(state->findApp(QStringLiteral("vesk"))->iconUrl(), QUrl(QStringLiteral("http://x/vesk.svg")));
    }

    void userInformation_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("credentialsAsked");
        QTest::addColumn<qint64>("used");

        // The used size is cut, not rounded: 123.9 becomes 123. The id "ALICE" is accepted for the
        // user alice, so case does not matter in that comparison.
        QTest::newRow("fractional quota") << QByteArray(R"({"id":"ALICE","display-name":"Alice B.","quota":{"quota":1000,"used":123.9}})")
                                          << QStringLiteral("Alice B.") << false << qint64(123);
        // An empty name does not overwrite the one the account already has.
        QTest::newRow("empty display name") << QByteArray(R"({"id":"alice","display-name":"","quota":{"quota":1000,"used":5}})")
                                            << QStringLiteral("Alice A.") << false << qint64(5);
        // A reply for a different user is rejected as a whole: credentials are asked for, and the
        // name and quota stay untouched. The -1 is a filler, as this branch never compares it.
        QTest::newRow("another user") << QByteArray(R"({"id":"bob","display-name":"Bob","quota":{"quota":1000,"used":5}})")
                                      << QStringLiteral("Alice A.") << true << qint64(-1);
    }

    void userInformation()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, displayName);
        QFETCH(bool, credentialsAsked);
        QFETCH(qint64, used);

        const AccountStatePtr state = connectedState();
        QVERIFY(state->isConnected());
        QCOMPARE(state->account()->davDisplayName(), QStringLiteral("Alice A."));

        const QByteArray reply = "{\"ocs\":{\"meta\":{\"statuscode\":100},\"data\":" + data + "}}";
        // Set only after the account has connected, so that the connection itself gets the
        // server's normal answers and the name "Alice A." is in place beforehand.
        _server->addFault("GET", QStringLiteral("/ocs/v1.php/cloud/user"), 200, reply);
        // Works on the raw state pointer, so it is declared after the state and destroyed before
        // it.
        UserInfo info(state.data(), false, false);
        QSignalSpy quota(&info, &UserInfo::quotaUpdated);
        QSignalSpy last(&info, &UserInfo::fetchedLastInfo);
        QSignalSpy asked(state->account().data(), &Account::credentialsAsked);
        // Activation starts the first fetch, so the spies have to be in place by now.
        info.setActive(true);

        if (credentialsAsked) {
            QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, 20000);
            QVERIFY(quota.isEmpty());
            QVERIFY(last.isEmpty());
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(last.count(), 1, 20000);
            QCOMPARE(quota.count(), 1);
            QCOMPARE(quota.first().at(1).toLongLong(), used);
            // The same quota again: no signal.
            info.slotFetchInfo();
            // The second fetchedLastInfo shows that the repeated fetch has ended; without that
            // wait an unchanged quota count would prove nothing.
            QTRY_COMPARE_WITH_TIMEOUT(last.count(), 2, 20000);
            QCOMPARE(quota.count(), 1);
        }
        QCOMPARE(state->account()->davDisplayName(), displayName);
    }
};

HALVIK_TEST_MAIN(TestOcsTermsAppsAndUserInfo)
#include "test_ocs_terms_apps_and_user_info.moc"
