// When the incoming-call window is told to go, against the development server
// over loopback HTTP and with time moved by hand: the participants of the call
// are asked for 5 s after checking starts and every 5 s after, one request at
// a time; the own user among them or nobody left ends the ringing, and so does
// the one-minute limit. The server version picks the API and the id key, and
// the token stays one path segment whatever it holds.

#include "calltestutils.h"
#include "loopbackalice.h"

#include "devserver/callroutes.h"
#include "gui/tray/callstatechecker.h"
#include "libsync/network/ocsjobs.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using CallTest::ManualClock;

namespace {

struct Fixture : GuiTest::LoopbackAlice
{

    explicit Fixture(const QString &version = QStringLiteral("30.0.2"))
    {
        server.setVersion(version);
        connect();
        server.clearRequests();
    }

    QList<DevServer::RecordedRequest> callRequests() const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.requests()) {
            if (r.path.startsWith(QLatin1String("/ocs/v2.php/apps/vesk/"))) {
                out.append(r);
            }
        }
        return out;
    }
};

// The checker's request is answered and gone, so the next tick may send again.
bool idle(const CallStateChecker &checker)
{
    return checker.findChildren<JsonApiJob *>().isEmpty();
}

}

class TestCallStateChecker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Binding the token starts both timers; the first request goes out after
    // 5 s, not at once; then every 5 s while other users only are in the call,
    // until the minute is over.
    void ringsForAMinuteWhileOthersOnlyAreInTheCall()
    {
        ManualClock clock;
        Fixture f;
        f.server.calls()->setParticipants(QStringLiteral("tok123"), {QStringLiteral("bob"), QStringLiteral("carol")});
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(f.state.data());
        checker.setToken(QStringLiteral("tok123"));
        QVERIFY(checker.checking());

        clock.advance(4999);
        QCOMPARE(f.callRequests().size(), 0);
        clock.advance(1);
        QTRY_COMPARE(f.callRequests().size(), 1);
        const auto first = f.callRequests().first();
        QCOMPARE(first.method, QByteArray("GET"));
        QCOMPARE(first.path, QStringLiteral("/ocs/v2.php/apps/vesk/api/v4/call/tok123"));
        QCOMPARE(first.header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY(first.query.contains("format=json"));
        QTRY_COMPARE(first.status, 200);

        for (int tick = 2; tick <= 11; ++tick) {
            QTRY_VERIFY(f.callRequests().size() == tick - 1 && idle(checker));
            clock.advance(5000);
        }
        QTRY_VERIFY(f.callRequests().size() == 11 && idle(checker));
        QCOMPARE(stop.size(), 0);
        QCOMPARE(clock.now(), 55000);
        clock.advance(5000); // the minute is over
        QCOMPARE(stop.size(), 1);
        QVERIFY(!checker.checking());
        QTRY_VERIFY(idle(checker)); // a tick at the same moment may have gone first
        const qsizetype sent = f.callRequests().size();
        clock.advance(60000);
        QCoreApplication::processEvents();
        QCOMPARE(f.callRequests().size(), sent);
    }

    void endings_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("participants");
        QTest::addColumn<QString>("expectedPath");
        QTest::addColumn<bool>("stops");
        const QString v4 = QStringLiteral("/ocs/v2.php/apps/vesk/api/v4/call/tok");
        const QString v1 = QStringLiteral("/ocs/v2.php/apps/vesk/api/v1/call/tok");
        QTest::newRow("joined elsewhere, v4 actorId") << "22.0.0" << QStringList {"bob", "alice"} << v4 << true;
        QTest::newRow("joined elsewhere, v1 userId") << "21.0.9" << QStringList {"alice"} << v1 << true;
        QTest::newRow("abandoned") << "30.0.2" << QStringList {} << v4 << true;
        QTest::newRow("others only") << "30.0.2" << QStringList {"bob"} << v4 << false;
        QTest::newRow("id compared exactly") << "30.0.2" << QStringList {"Alice", "alice "} << v4 << false;
    }
    void endings()
    {
        QFETCH(QString, version);
        QFETCH(QStringList, participants);
        QFETCH(QString, expectedPath);
        QFETCH(bool, stops);
        ManualClock clock;
        Fixture f(version);
        f.server.calls()->setParticipants(QStringLiteral("tok"), participants);
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(f.state.data());
        checker.setToken(QStringLiteral("tok"));
        clock.advance(5000);
        QTRY_VERIFY(!f.callRequests().isEmpty() && idle(checker));
        QCOMPARE(f.callRequests().first().status, 200);
        QCOMPARE(f.callRequests().first().path, expectedPath);
        if (stops) {
            QTRY_COMPARE(stop.size(), 1);
            QVERIFY(!checker.checking());
        } else {
            QCOMPARE(stop.size(), 0);
            QVERIFY(checker.checking());
        }
    }

    // A failed reply (404, or the connection refused) keeps checking.
    void failedRepliesKeepChecking()
    {
        ManualClock clock;
        Fixture f;
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(f.state.data());
        checker.setToken(QStringLiteral("unknown"));
        clock.advance(5000);
        QTRY_VERIFY(!f.callRequests().isEmpty() && idle(checker));
        QCOMPARE(f.callRequests().first().status, 404);
        f.server.calls()->setParticipants(QStringLiteral("unknown"), {QStringLiteral("alice")});
        clock.advance(5000);
        QTRY_COMPARE(stop.size(), 1);
        QCOMPARE(f.callRequests().size(), 2);
    }

    // While a request is out, ticks send nothing; a reply held back by the server
    // is still evaluated after checking stopped, and may say stop once more.
    void oneRequestAtATime()
    {
        ManualClock clock;
        Fixture f;
        f.server.calls()->setParticipants(QStringLiteral("tok"), {QStringLiteral("alice")});
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/ocs/v2.php/apps/vesk/*"), -1));
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(f.state.data());
        checker.setToken(QStringLiteral("tok"));
        clock.advance(5000);
        QTRY_COMPARE(f.server.heldReplyCount(), 1);
        clock.advance(15000);
        QCoreApplication::processEvents();
        QCOMPARE(f.callRequests().size(), 1);
        checker.setChecking(false);
        f.server.releaseAllHeld();
        QTRY_COMPARE(stop.size(), 1);
    }

    // Setting checking, even to its value, restarts the minute; writing the
    // token or the account state does too.
    void checkingRestartsTheMinute()
    {
        ManualClock clock;
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        QSignalSpy checking(&checker, &CallStateChecker::checkingChanged);
        checker.setToken(QStringLiteral("tok")); // no account: ticks only log
        QCOMPARE(checking.size(), 2);
        clock.advance(50000);
        checker.setChecking(true);
        QCOMPARE(checking.size(), 3);
        clock.advance(50000);
        QCOMPARE(stop.size(), 0);
        checker.setAccountState(nullptr);
        clock.advance(59999);
        QCOMPARE(stop.size(), 0);
        clock.advance(1);
        QCOMPARE(stop.size(), 1);
        QVERIFY(!checker.checking());
    }

    // The token is one encoded segment: a "/" in it cannot reach another path
    // of the server, and "." or ".." are not sent at all.
    void tokenIsOneSegment_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("path");
        QTest::newRow("plain") << "abc123" << "ocs/v2.php/apps/vesk/api/v4/call/abc123";
        QTest::newRow("slash") << "a/b" << "ocs/v2.php/apps/vesk/api/v4/call/a%2Fb";
        QTest::newRow("climbing") << "../../../remote.php/dav/files/alice" << "ocs/v2.php/apps/vesk/api/v4/call/..%2F..%2F..%2Fremote.php%2Fdav%2Ffiles%2Falice";
        QTest::newRow("query") << "a?b#c" << "ocs/v2.php/apps/vesk/api/v4/call/a%3Fb%23c";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("empty") << "" << "";
    }
    void tokenIsOneSegment()
    {
        QFETCH(QString, token);
        QFETCH(QString, path);
        QCOMPARE(CallStateChecker::callStatePath(token, true), path);
    }

    // On the wire: a token with a slash reaches its own conversation; one that
    // climbs stays below the call path (the server refuses it) and changes nothing.
    void tokenWithASlashReachesTheCallOnTheWire()
    {
        ManualClock clock;
        Fixture f;
        f.server.calls()->setParticipants(QStringLiteral("team/room"), {QStringLiteral("alice")});
        f.server.calls()->setParticipants(QStringLiteral("team"), {});
        CallStateChecker checker;
        QSignalSpy stop(&checker, &CallStateChecker::stopNotifying);
        checker.setAccountState(f.state.data());
        checker.setToken(QStringLiteral("team/room"));
        clock.advance(5000);
        QTRY_COMPARE(stop.size(), 1);
        QCOMPARE(f.callRequests().size(), 1);
        QCOMPARE(f.callRequests().first().path, QStringLiteral("/ocs/v2.php/apps/vesk/api/v4/call/team/room"));
        QCOMPARE(f.callRequests().first().status, 200);

        f.server.clearRequests();
        checker.setToken(QStringLiteral("../../../remote.php/dav/files/alice"));
        clock.advance(5000);
        QTRY_VERIFY(f.server.requests().size() == 1 && idle(checker));
        QVERIFY(f.server.requests().first().path.startsWith(QLatin1String("/ocs/v2.php/apps/vesk/api/v4/call/")));
        QVERIFY(checker.checking());
        QCOMPARE(stop.size(), 1);
    }
};

HALVIK_TEST_MAIN(TestCallStateChecker)
#include "test_call_state_checker.moc"
