// The timing of an account's connection state on an injected clock and
// random source: the back-off after failed checks, the gradual reconnect
// after maintenance, the availability probe that cuts the back-off short,
// and the sign-in retry after a refused certificate.
#include "guifixture.h"

#include "gui/account/accountstate.h"
#include "libsync/account/creds/dummycredentials.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace GuiTest;

namespace {
// Time stands still until a test moves it, and single shots are noted but never run. Nothing
// therefore happens by itself after a delay: the test advances the clock and delivers the next
// result.
struct FakeClock : AccountStateClock
{
    qint64 now = 1000000;
    // Fixes the reconnect delay for the tests: 60000 + 12345 % 240000 gives 72345 ms.
    quint32 random = 12345;
    QList<int> shots;

    qint64 monotonicMsecs() const override { return now; }
    quint32 random32() override { return random; }
    void singleShot(int msec, QObject *, std::function<void()>) override { shots.append(msec); }
};

// The real state with the check itself counted instead of run: results are
// delivered by the test.
class CountedChecks : public AccountState
{
public:
    using AccountState::AccountState;
    int checks = 0;
    // Counts the request and produces no result, so the state changes only through what deliver()
    // hands in.
    void checkConnectivity() override { ++checks; }
    void deliver(ConnectionValidator::Status status) { slotConnectionValidatorResult(status, QStringList()); }
    // Runs the state's own check slot, which decides from the clock and the retry count whether
    // checkConnectivity() is called.
    void tick() { slotCheckConnection(); }
};
}

class TestAccountStateTiming : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    Server _server;
    // Shared with the state under test, so a change to the time made here is what the state reads
    // next.
    std::shared_ptr<FakeClock> _clock;
    QExplicitlySharedDataPointer<CountedChecks> _state;

private slots:
    // A new clock and a new state for each test, since the retry count and a running reconnect
    // wait would otherwise carry over. Waiting for the first check keeps it from being counted
    // later in the test.
    void init()
    {
        _clock = std::make_shared<FakeClock>();
        auto account = Account::create();
        account->setUrl(_server.url());
        account->setCredentials(new DummyCredentials);
        _state = QExplicitlySharedDataPointer<CountedChecks>(new CountedChecks(account, _clock));
        // The first check on the next turn of the loop.
        QTRY_COMPARE(_state->checks, 1);
    }

    void cleanup() { _state.reset(); }

    // The wait is 62000 ms times the retry count, with the count held between 1 and 8: 0 gives
    // 62000, 3 gives 186000, and 8 as well as 100 give 496000. The largest int is in the table
    // because multiplying before limiting the count would overflow.
    void backoffGrowsWithFailuresUpToItsLimit_data()
    {
        QTest::addColumn<int>("retryCount");
        QTest::addColumn<int>("msec");
        const QList<QPair<int, int>> rows{{0, 62000}, {1, 62000}, {2, 124000}, {3, 186000}, {4, 248000}, {5, 310000}, {6, 372000},
            {7, 434000}, {8, 496000}, {100, 496000}, {std::numeric_limits<int>::max(), 496000}};
        for (const auto &[retry, msec] : rows) {
            QTest::addRow("%d", retry) << retry << msec;
        }
    }

    void backoffGrowsWithFailuresUpToItsLimit()
    {
        QFETCH(int, retryCount);
        QFETCH(int, msec);
        QCOMPARE(AccountState::backoffIntervalMsec(retryCount), msec);
    }

    // The delay is 60000 plus the remainder of the random value divided by 240000, which spans
    // 60000 to 299999 ms. The value 240000 wraps round to the shortest delay, and the largest
    // quint32 leaves 167295 and so gives 227295 ms.
    void reconnectDelayComesFromOneRandomValue_data()
    {
        QTest::addColumn<quint32>("random");
        QTest::addColumn<int>("msec");
        QTest::newRow("0") << quint32(0) << 60000;
        QTest::newRow("spread - 1") << quint32(239999) << 299999;
        QTest::newRow("spread") << quint32(240000) << 60000;
        QTest::newRow("max") << std::numeric_limits<quint32>::max() << 60000 + int(std::numeric_limits<quint32>::max() % 240000);
    }

    void reconnectDelayComesFromOneRandomValue()
    {
        QFETCH(quint32, random);
        QFETCH(int, msec);
        QCOMPARE(AccountState::reconnectDelayMsec(random), msec);
    }

    void failedChecksWaitForTheBackoff()
    {
        // The clock does not move between the three failures, so the wait of 186000 ms for a count
        // of 3 runs from the start time.
        for (int i = 0; i < 3; ++i) {
            _state->deliver(ConnectionValidator::Timeout);
        }
        QCOMPARE(_state->state(), AccountState::NetworkError);
        QCOMPARE(_state->retryCount(), 3);
        const int checks = _state->checks;

        // One millisecond before the end the tick must not check; at exactly 186000 ms it must.
        _clock->now += 186000 - 1;
        _state->tick();
        QCOMPARE(_state->checks, checks);
        _clock->now += 1;
        _state->tick();
        QCOMPARE(_state->checks, checks + 1);

        // A connection resets the count.
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(_state->retryCount(), 0);
    }

    // A 204 of the availability probe checks at once, whatever the back-off says.
    void availableServerEndsTheBackoff()
    {
        // Five failures mean a back-off of 310000 ms. The clock is never advanced here, so the
        // additional check can only come from the probe.
        for (int i = 0; i < 5; ++i) {
            _state->deliver(ConnectionValidator::StatusNotFound);
        }
        const int checks = _state->checks;
        // The slot is called by its name through the meta-object system, and the call returns
        // false if no such slot exists, which QVERIFY reports.
        QVERIFY(QMetaObject::invokeMethod(_state.data(), "slotCheckServerAvailibility"));
        QTRY_COMPARE_WITH_TIMEOUT(_state->checks, checks + 1, 20000);
        QCOMPARE(_state->retryCount(), 0);
        QCOMPARE(_server.requests("GET", QStringLiteral("/index.php/204")).size(), 1);
    }

    void reconnectAfterMaintenanceWaitsForTheDelay_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("stateBefore");
        QTest::newRow("service unavailable") << int(ConnectionValidator::ServiceUnavailable) << int(AccountState::ServiceUnavailable);
        QTest::newRow("redirect") << int(ConnectionValidator::StatusRedirect) << int(AccountState::RedirectDetected);
        QTest::newRow("maintenance") << int(ConnectionValidator::MaintenanceMode) << int(AccountState::MaintenanceMode);
    }

    // A server that answers again after maintenance is not taken as connected until the delay has
    // passed; until then the former state stays. With the fixed random value the delay is 72345
    // ms.
    void reconnectAfterMaintenanceWaitsForTheDelay()
    {
        QFETCH(int, before);
        QFETCH(int, stateBefore);
        const int delay = AccountState::reconnectDelayMsec(_clock->random);

        _state->deliver(ConnectionValidator::Status(before));
        QCOMPARE(int(_state->state()), stateBefore);

        _clock->now += 5000;
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(int(_state->state()), stateBefore);
        // The state plans its own new check for 100 ms after the delay, here 72445 ms, so that it
        // falls after the end of the wait.
        QCOMPARE(_clock->shots, QList<int>{delay + 100});

        // The clock now stands 72344 ms after the maintenance answer, one short of the delay. The
        // second Connected result during the same wait plans no further shot.
        _clock->now += delay - 5000 - 1;
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(int(_state->state()), stateBefore);
        QCOMPARE(_clock->shots.size(), 1);

        // Another maintenance answer starts the wait anew.
        _state->deliver(ConnectionValidator::MaintenanceMode);
        // This step would complete the first delay, so staying in maintenance shows that the wait
        // was restarted. The restarted wait plans a shot of its own, the second one.
        _clock->now += 1;
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(_state->state(), AccountState::MaintenanceMode);
        QCOMPARE(_clock->shots.size(), 2);

        _clock->now += delay;
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(_state->state(), AccountState::Connected);
    }

    // Signed out after a refused certificate, the timer signs in again;
    // results in between change nothing.
    void signedOutBySslErrorRetriesSignIn()
    {
        _state->deliver(ConnectionValidator::SslError);
        QCOMPARE(_state->state(), AccountState::SignedOut);
        _state->deliver(ConnectionValidator::Timeout);
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(_state->state(), AccountState::SignedOut);
        QCOMPARE(_state->retryCount(), 0);

        const int checks = _state->checks;
        _state->tick();
        QCOMPARE(_state->state(), AccountState::Disconnected);
        QCOMPARE(_state->checks, checks + 1);
    }

    // Three results give two signals: entering the state and leaving it are announced, while the
    // repeated result in between is not. The second argument of the signal is the new state.
    void termsOfServiceChangesAreAnnounced()
    {
        QSignalSpy spy(_state.data(), &AccountState::termsOfServiceChanged);
        _state->deliver(ConnectionValidator::NeedToSignTermsOfService);
        _state->deliver(ConnectionValidator::NeedToSignTermsOfService);
        _state->deliver(ConnectionValidator::Connected);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(1).value<AccountState::State>(), AccountState::NeedToSignTermsOfService);
        QCOMPARE(spy.at(1).at(1).value<AccountState::State>(), AccountState::Connected);
    }
};

HALVIK_TEST_MAIN(TestAccountStateTiming)
#include "test_account_state_timing.moc"
