// The user status: its value types, and the OCS connector against the
// development server (exact requests and bodies, parsed answers, signals,
// refused duplicates, errors).

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "libsync/network/ocsuserstatusconnector.h"
#include "libsync/config/theme.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace NetworkJobTest;
using OnlineStatus = UserStatus::OnlineStatus;

namespace {

// The tests append "/status", "/message", "/message/custom" or "/message/predefined" to this path.
// The list of predefined statuses lies beside it, not below it, so that test spells its path out.
const QString resource = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status");

// The account sets up its own connector with the capabilities, which fetches
// the status once; the tests start after that fetch, with no request recorded.
void setUserStatusCaps(Fixture &f, bool enabled = true, bool emoji = true, bool busy = true)
{
    // The spy has to exist before the capabilities are set, because setting them starts the
    // account's own fetch and the signal of that fetch is what ends the wait.
    QSignalSpy fetched(f.account.data(), &Account::userStatusChanged);
    f.account->setCapabilities(QVariantMap {{QStringLiteral("user_status"),
        QVariantMap {{QStringLiteral("enabled"), enabled}, {QStringLiteral("supports_emoji"), emoji}, {QStringLiteral("supports_busy"), busy}}}});
    if (enabled) {
        QVERIFY(fetched.wait(10000));
    }
    // Objects handed to deleteLater are destroyed here and now, so that no finished reply of this
    // first fetch is still a child of the access manager when settle() looks there. The recorded
    // requests are dropped last, so a test's own counts start at zero.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    f.server.clearRequests();
}

// A body that is not a JSON object comes back as an empty object, so a comparison with the
// expected members fails instead of crashing.
QJsonObject bodyOf(const DevServer::RecordedRequest &r)
{
    return QJsonDocument::fromJson(r.body).object();
}

// Returns copies in the order the server recorded them. Tests rely on that order when they take
// the first or last element, and the copies stay valid while the server records more.
QList<DevServer::RecordedRequest> ocsRequests(const Fixture &f)
{
    QList<DevServer::RecordedRequest> out;
    for (const auto &r : f.requests()) {
        if (r.path.startsWith(QLatin1String("/ocs/v2.php/apps/user_status"))) {
            out << r;
        }
    }
    return out;
}

// Runs the event loop until no request of the connector is outstanding: the server has
// answered each, and each answer has reached the connector, whose finished job took its
// reply along when it went (a reply lives under the account's access manager until then).
void settle(Fixture &f, int expectedRequests)
{
    // The count comes first for a reason: with no request recorded yet, "each one is answered"
    // holds for an empty list and the wait would end before anything was sent. It is a lower bound
    // only, so a test that needs an exact number compares the size itself afterwards. A status of
    // 0 marks a request still waiting for its answer.
    QTRY_VERIFY_WITH_TIMEOUT(ocsRequests(f).size() >= expectedRequests
            && std::all_of(f.requests().cbegin(), f.requests().cend(), [](const auto &r) { return r.status != 0; })
            && f.account->networkAccessManager()->findChildren<QNetworkReply *>().isEmpty(),
        20000);
}

}

// Each test that talks to the server builds its own Fixture, so no stored status, fault or
// recorded request carries over to the next. The connector under test is a second one beside the
// account's own, which is why setUserStatusCaps() first lets the account's fetch finish.
class TestUserStatus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Days and weeks end at local midnight, so clearAtTimes() needs a fixed zone without clock
        // changes. This slot runs before the other tests, which keeps the results independent of
        // the machine's zone and language.
        qputenv("TZ", "UTC");
        QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    }

    void valueTypes()
    {
        const UserStatus def;
        QCOMPARE(def.state(), OnlineStatus::Online);
        QVERIFY(!def.messagePredefined());
        QVERIFY(def.id().isEmpty() && def.message().isEmpty() && def.icon().isEmpty());
        QVERIFY(!def.clearAt());
        QCOMPARE(def.stateIcon(), Theme::instance()->statusOnlineImageSource());

        // Offline and Invisible are different states with one icon between them. Setting the same
        // object to Away afterwards shows that the icon follows the current state and is not fixed
        // at the first call.
        UserStatus offline;
        offline.setState(OnlineStatus::Offline);
        UserStatus invisible;
        invisible.setState(OnlineStatus::Invisible);
        QCOMPARE(offline.stateIcon(), invisible.stateIcon());
        QCOMPARE(offline.stateIcon(), Theme::instance()->statusInvisibleImageSource());
        invisible.setState(OnlineStatus::Away);
        QCOMPARE(invisible.stateIcon(), Theme::instance()->statusAwayImageSource());

        const UserStatus copy = def;
        QVERIFY(!copy.clearAt());
        // The type says which member counts, here _timestamp in seconds since 1970. Read as a
        // signed 32-bit number, 4102444800 would become -192522496.
        ClearAt c;
        c._type = ClearAtType::Timestamp;
        c._timestamp = 4102444800ull; // 2100-01-01: past 2038
        // The blanks around the message survive, because the value type stores the text as given.
        // Trimming belongs to the reading of the server's JSON, as the first row of
        // readingTheCurrentStatus_data() shows.
        UserStatus withClear(QStringLiteral("id"), QStringLiteral(" msg "), QStringLiteral("x"), OnlineStatus::Busy, true, c);
        QCOMPARE(withClear.message(), QStringLiteral(" msg "));
        QCOMPARE(withClear.clearAt()->_timestamp, 4102444800ull);
        // The empty braces stand for an absent time. That differs from a default ClearAt, which is
        // present and means a period of 0 seconds.
        withClear.setClearAt({});
        QVERIFY(!withClear.clearAt());

        // Other tests set nothing but _period and rely on Period being the default type.
        const ClearAt defClear;
        QCOMPARE(defClear._type, ClearAtType::Period);
        QCOMPARE(defClear._period, 0);
        QCOMPARE(defClear._timestamp, 0ull);
        QVERIFY(defClear._endof.isEmpty());

        // The types travel in variants and queued signals.
        QVERIFY(QMetaType::fromName("UserStatus").isValid() || QMetaType::fromType<UserStatus>().isValid());
        // QSignalSpy also keeps signal arguments as variants, so the tests below that unpack a
        // UserStatus from a spy depend on this round trip.
        const QVariant v = QVariant::fromValue(withClear);
        QCOMPARE(v.value<UserStatus>().state(), OnlineStatus::Busy);
    }

    void readingTheCurrentStatus_data()
    {
        // The columns are declared in the order in which each row streams its values, and QFETCH
        // finds them by these names, so a new column touches all three places.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<bool>("predefined");
        QTest::addColumn<qint64>("clearAt"); // -1: absent

        QTest::newRow("upper-case dnd, trimmed texts") << QByteArray(R"({"ocs":{"data":{"status":"DND","message":"  Busy day ","icon":" 🔥 ","messageIsPredefined":false,"clearAt":null}}})")
                                                      << int(OnlineStatus::DoNotDisturb) << "Busy day" << "🔥" << false << qint64(-1);
        // An empty word, an unknown word and a "data" that is an array instead of an object end
        // alike: Online, with empty texts and no clear-at time. None of them counts as an error
        // here.
        QTest::newRow("empty status") << QByteArray(R"({"ocs":{"data":{"status":""}}})") << int(OnlineStatus::Online) << "" << "" << false << qint64(-1);
        QTest::newRow("unknown word") << QByteArray(R"({"ocs":{"data":{"status":"sleeping"}}})") << int(OnlineStatus::Online) << "" << "" << false << qint64(-1);
        QTest::newRow("no data object") << QByteArray(R"({"ocs":{"data":[]}})") << int(OnlineStatus::Online) << "" << "" << false << qint64(-1);
        // Only a JSON boolean sets the flag. The string "true" is not converted, so the expected
        // value is false although the text says otherwise.
        QTest::newRow("predefined, string true is not true") << QByteArray(R"({"ocs":{"data":{"status":"away","messageIsPredefined":"true"}}})")
                                                            << int(OnlineStatus::Away) << "" << "" << false << qint64(-1);
        QTest::newRow("clear-at past 2038 stays 64-bit") << QByteArray(R"({"ocs":{"data":{"status":"invisible","messageIsPredefined":true,"clearAt":4102444800}}})")
                                                        << int(OnlineStatus::Invisible) << "" << "" << true << qint64(4102444800);
    }

    void readingTheCurrentStatus()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, state);
        QFETCH(QString, message);
        QFETCH(QString, icon);
        QFETCH(bool, predefined);
        QFETCH(qint64, clearAt);
        // The reader is static and needs neither account nor server, so each row goes straight
        // from JSON text to the value type.
        const UserStatus s = OcsUserStatusConnector::jsonToUserStatus(QJsonDocument::fromJson(json));
        QCOMPARE(int(s.state()), state);
        QCOMPARE(s.message(), message);
        QCOMPARE(s.icon(), icon);
        QCOMPARE(s.messagePredefined(), predefined);
        // An absent time must leave the optional empty, not hold a ClearAt of 0, which is why -1
        // leads to a check of its own.
        if (clearAt < 0) {
            QVERIFY(!s.clearAt());
        } else {
            QVERIFY(s.clearAt());
            QCOMPARE(s.clearAt()->_type, ClearAtType::Timestamp);
            QCOMPARE(s.clearAt()->_timestamp, quint64(clearAt));
        }
    }

    void clearAtTimes()
    {
        ClearAt period;
        period._period = 3600;
        // A period is counted from the moment of the call, and the clock may tick in between. The
        // result therefore has to lie between two readings: with 1000 before and 1001 after, both
        // 4600 and 4601 are right.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const quint64 t = OcsUserStatusConnector::clearAtToTimestamp(period);
        QVERIFY(t >= quint64(before + 3600) && t <= quint64(QDateTime::currentSecsSinceEpoch() + 3600));

        ClearAt week;
        week._type = ClearAtType::EndOf;
        week._endof = QStringLiteral("week");
        const QDate today = QDate::currentDate();
        // Qt counts Monday as 1 and Sunday as 7, so 8 minus the weekday reaches the next Monday: 5
        // days from a Wednesday, 1 from a Sunday. On a Monday it gives 7, so the week ends a full
        // week later and not on the same day.
        const QDate nextMonday = today.addDays(8 - today.dayOfWeek());
        QCOMPARE(nextMonday.dayOfWeek(), 1);
        QVERIFY(nextMonday > today);
        QCOMPARE(OcsUserStatusConnector::clearAtToTimestamp(week), quint64(nextMonday.startOfDay().toSecsSinceEpoch()));

        // The copy keeps the EndOf type, and only the word changes. The end of a day is the first
        // second of the next one.
        ClearAt day = week;
        day._endof = QStringLiteral("day");
        QCOMPARE(OcsUserStatusConnector::clearAtToTimestamp(day), quint64(today.addDays(1).startOfDay().toSecsSinceEpoch()));

        ClearAt fixed;
        fixed._type = ClearAtType::Timestamp;
        fixed._timestamp = 4102444800ull;
        // A fixed time passes through unchanged, and an absent one turns into 0.
        QCOMPARE(OcsUserStatusConnector::clearAtToTimestamp(fixed), 4102444800ull);
        QCOMPARE(OcsUserStatusConnector::clearAtToTimestamp(Optional<ClearAt>()), 0ull);
    }

    void fetchRequestAndSignals()
    {
        Fixture f;
        setUserStatusCaps(f);
        OcsUserStatusConnector connector(f.account);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        QSignalSpy changed(&connector, &UserStatusConnector::serverUserStatusChanged);

        // Presence on the server first, so that the fetch sees a change.
        UserStatus away;
        // Away differs from the presence a new connector assumes, so the set sends a presence
        // request as well as the message. The accepted message then triggers a fetch, which makes
        // three.
        away.setState(OnlineStatus::Away);
        away.setMessage(QStringLiteral("Back soon"));
        away.setIcon(QStringLiteral("☕"));
        QVERIFY(connector.setUserStatus(away));
        settle(f, 3); // presence, message, follow-up fetch
        f.server.clearRequests();
        // The follow-up fetch has already emitted its signal, so the spies are emptied along with
        // the recorded requests. What they hold from here on comes from the explicit fetch alone.
        fetched.clear();
        changed.clear();

        connector.fetchUserStatus();
        connector.fetchUserStatus(); // refused: the first is still running
        QVERIFY(waitFor(fetched));
        // Waiting until nothing is outstanding gives a wrongly sent second GET the time to show up
        // before the requests are counted.
        settle(f, 1);
        const auto reqs = ocsRequests(f);
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("GET"));
        QCOMPARE(reqs[0].path, resource);
        QCOMPARE(reqs[0].query, QByteArray("format=json"));
        QCOMPARE(reqs[0].header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(fetched.size(), 1);
        const auto status = fetched[0][0].value<UserStatus>();
        QCOMPARE(status.state(), OnlineStatus::Away);
        QCOMPARE(status.message(), QStringLiteral("Back soon"));
        QCOMPARE(status.icon(), QStringLiteral("☕"));
        // The fetched status is also stored in the connector, so callers can read it without
        // listening to the signal.
        QCOMPARE(connector.userStatus().message(), QStringLiteral("Back soon"));
        QVERIFY(changed.isEmpty()); // the presence was already known
        QVERIFY(connector.supportsBusyStatus());
    }

    void setCustomMessageAndPresence()
    {
        Fixture f;
        setUserStatusCaps(f);
        OcsUserStatusConnector connector(f.account);
        QSignalSpy set(&connector, &UserStatusConnector::userStatusSet);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        QSignalSpy changed(&connector, &UserStatusConnector::serverUserStatusChanged);

        UserStatus status;
        status.setState(OnlineStatus::DoNotDisturb);
        status.setMessage(QStringLiteral("Focus"));
        QVERIFY(connector.setUserStatus(status));
        // The refusal must also send nothing. The count of three requests below confirms it, as a
        // second set would add more.
        QVERIFY(!connector.setUserStatus(status)); // both requests still run
        settle(f, 3);

        const auto reqs = ocsRequests(f);
        QCOMPARE(reqs.size(), 3);
        // Presence and message are sent without waiting for each other, so they are found by path
        // and not by position. The fetch cannot be mistaken for the presence request: its path
        // ends in "_status", not "/status".
        const auto presence = std::find_if(reqs.cbegin(), reqs.cend(), [](const auto &r) { return r.path.endsWith(QLatin1String("/status")); });
        const auto message = std::find_if(reqs.cbegin(), reqs.cend(), [](const auto &r) { return r.path.endsWith(QLatin1String("/message/custom")); });
        QVERIFY(presence != reqs.cend() && message != reqs.cend());
        QCOMPARE(presence->method, QByteArray("PUT"));
        QCOMPARE(presence->path, resource + QStringLiteral("/status"));
        QCOMPARE(presence->header("Content-Type"), QByteArray("application/json"));
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of the macro's arguments.
        QCOMPARE(bodyOf(*presence), (QJsonObject {{QStringLiteral("statusType"), QStringLiteral("dnd")}}));
        QCOMPARE(message->method, QByteArray("PUT"));
        // An empty icon and an absent clear-at time go out as JSON null.
        QCOMPARE(bodyOf(*message), (QJsonObject {{QStringLiteral("statusIcon"), QJsonValue::Null}, {QStringLiteral("message"), QStringLiteral("Focus")},
            {QStringLiteral("clearAt"), QJsonValue::Null}}));
        // The accepted message is followed by a fresh fetch.
        QCOMPARE(reqs.last().method, QByteArray("GET"));
        QCOMPARE(reqs.last().path, resource);
        // One signal for each accepted PUT, the presence and the message.
        QCOMPARE(set.size(), 2);
        QVERIFY(waitFor(fetched));
        QCOMPARE(connector.userStatus().state(), OnlineStatus::DoNotDisturb);
        QCOMPARE(connector.userStatus().message(), QStringLiteral("Focus"));
        // The presence moved from Online to DoNotDisturb once. The fetch afterwards brings the
        // same presence and must not report it again.
        QCOMPARE(changed.size(), 1);
    }

    void setPredefinedMessageWithKnownPresence()
    {
        Fixture f;
        setUserStatusCaps(f);
        OcsUserStatusConnector connector(f.account);

        ClearAt c;
        c._period = 3600;
        // The true flag selects the predefined route, which sends the id and the time but needs no
        // text. Online is what the connector already assumes, so no presence request goes out.
        UserStatus status(QStringLiteral("meeting"), QString(), QString(), OnlineStatus::Online, true, c);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QVERIFY(connector.setUserStatus(status));
        settle(f, 2);
        const auto reqs = ocsRequests(f);
        QCOMPARE(reqs.size(), 2); // message and the follow-up fetch; no presence request
        QCOMPARE(reqs[0].path, resource + QStringLiteral("/message/predefined"));
        const QJsonObject body = bodyOf(reqs[0]);
        QCOMPARE(body.value(QStringLiteral("messageId")).toString(), QStringLiteral("meeting"));
        const qint64 clearAt = body.value(QStringLiteral("clearAt")).toInteger();
        // The server gets a point in time, not a duration: the connector adds the 3600 seconds to
        // the current time before it sends.
        QVERIFY(clearAt >= before + 3600 && clearAt <= QDateTime::currentSecsSinceEpoch() + 3600);
        // The text was left empty in the request and comes back from the server, so it appears
        // only after the follow-up fetch has been read.
        QTRY_COMPARE(connector.userStatus().message(), QStringLiteral("In a meeting"));
        QVERIFY(connector.userStatus().messagePredefined());
        QCOMPARE(connector.userStatus().clearAt()->_timestamp, quint64(clearAt));

        // A fixed time past 2038 goes out unchanged, not wrapped to 32 bits.
        f.server.clearRequests();
        // The period of 3600 is still set in c. The type alone decides that the timestamp is used
        // now.
        c._type = ClearAtType::Timestamp;
        c._timestamp = 4102444800ull;
        status.setClearAt(c);
        QVERIFY(connector.setUserStatus(status));
        settle(f, 2);
        // The presence is still known, so the first recorded request is the message itself.
        QCOMPARE(bodyOf(ocsRequests(f).at(0)).value(QStringLiteral("clearAt")).toInteger(), qint64(4102444800));
        QTRY_COMPARE(connector.userStatus().clearAt()->_timestamp, 4102444800ull);
    }

    void setFromTheSetSignalIsRefused()
    {
        Fixture f;
        setUserStatusCaps(f);
        OcsUserStatusConnector connector(f.account);
        QList<bool> results;
        // The slot runs inside the signal, while the finished job still exists, and that job makes
        // the connector refuse. Were the call accepted, each success would start the next set from
        // this slot and the chain would not end by itself.
        connect(&connector, &UserStatusConnector::userStatusSet, this, [&] {
            UserStatus again;
            again.setMessage(QStringLiteral("again"));
            results << connector.setUserStatus(again);
        });
        UserStatus status;
        status.setMessage(QStringLiteral("first"));
        QVERIFY(connector.setUserStatus(status));
        settle(f, 2);
        // One entry means one signal: the presence was Online already, so only the message was
        // sent.
        QCOMPARE(results, QList<bool>({false}));
        // Once the finished job is gone, a new set goes through.
        UserStatus later;
        later.setMessage(QStringLiteral("later"));
        // The slot must be gone before the next set, or it would run again on that success and try
        // another one.
        disconnect(&connector, &UserStatusConnector::userStatusSet, this, nullptr);
        QVERIFY(connector.setUserStatus(later));
        // The requests were not cleared in between, so the total is four: a message and a fetch
        // for each of the two accepted sets.
        settle(f, 4);
    }

    void predefinedStatuses()
    {
        Fixture f;
        setUserStatusCaps(f);
        OcsUserStatusConnector connector(f.account);
        QSignalSpy spy(&connector, &UserStatusConnector::predefinedStatusesFetched);
        connector.fetchPredefinedStatuses();
        QVERIFY(waitFor(spy));
        QCOMPARE(ocsRequests(f).at(0).path, QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/predefined_statuses"));
        const auto list = spy[0][0].value<QList<UserStatus>>();
        QCOMPARE(list.size(), 3);
        QCOMPARE(list[0].id(), QStringLiteral("meeting"));
        QVERIFY(list[0].messagePredefined());
        // The three entries cover a period, no time at all and an end of week, so each is checked
        // for its own member of ClearAt.
        QCOMPARE(list[0].clearAt()->_type, ClearAtType::Period);
        QCOMPARE(list[0].clearAt()->_period, 3600);
        QVERIFY(!list[1].clearAt());
        QCOMPARE(list[2].clearAt()->_type, ClearAtType::EndOf);
        QCOMPARE(list[2].clearAt()->_endof, QStringLiteral("week"));

        // Defaults for missing members; non-objects are skipped.
        const auto parsed = OcsUserStatusConnector::jsonToPredefinedStatuses(QJsonDocument::fromJson(
            R"([{"clearAt":{"type":"unknown"}}, 5, {"id":"x","clearAt":{"time":1800}}])").array());
        // The array has three elements, and the bare number 5 yields no entry. An unknown or
        // missing type is read as a period, with 0 seconds if no time is given and 1800 in the
        // last element.
        QCOMPARE(parsed.size(), 2);
        QCOMPARE(parsed[0].id(), QStringLiteral("no-id"));
        QCOMPARE(parsed[0].message(), QStringLiteral("No message"));
        QCOMPARE(parsed[0].icon(), QStringLiteral("no-icon"));
        QCOMPARE(parsed[0].clearAt()->_type, ClearAtType::Period);
        QCOMPARE(parsed[0].clearAt()->_period, 0);
        QCOMPARE(parsed[1].clearAt()->_period, 1800);
    }

    void clearingKeepsThePresence()
    {
        Fixture f;
        setUserStatusCaps(f);
        OcsUserStatusConnector connector(f.account);
        UserStatus status;
        status.setState(OnlineStatus::Away);
        status.setMessage(QStringLiteral("Lunch"));
        status.setIcon(QStringLiteral("🍝"));
        QVERIFY(connector.setUserStatus(status));
        settle(f, 3);
        // The message has to be stored locally before it is cleared, otherwise the empty text at
        // the end would prove nothing.
        QTRY_COMPARE(connector.userStatus().message(), QStringLiteral("Lunch"));
        f.server.clearRequests();

        // These spies start after the setup, whose own fetch would otherwise be counted in the
        // last check.
        QSignalSpy cleared(&connector, &UserStatusConnector::messageCleared);
        QSignalSpy fetched(&connector, &UserStatusConnector::userStatusFetched);
        connector.clearMessage();
        QVERIFY(waitFor(cleared));
        const auto reqs = ocsRequests(f);
        QCOMPARE(reqs.size(), 1);
        QCOMPARE(reqs[0].method, QByteArray("DELETE"));
        QCOMPARE(reqs[0].path, resource + QStringLiteral("/message"));
        QCOMPARE(connector.userStatus().state(), OnlineStatus::Away);
        QVERIFY(connector.userStatus().message().isEmpty());
        QVERIFY(connector.userStatus().icon().isEmpty());
        // No fetch follows a clear. The connector empties its stored message and icon itself and
        // leaves the presence as it was.
        QVERIFY(fetched.isEmpty());
    }

    void errors()
    {
        {
            Fixture f; // no user-status API
            OcsUserStatusConnector connector(f.account);
            QSignalSpy err(&connector, &UserStatusConnector::error);
            connector.fetchUserStatus();
            connector.fetchPredefinedStatuses();
            QVERIFY(!connector.setUserStatus(UserStatus()));
            // The event loop has not run since the calls, so the three errors were emitted
            // directly from within them.
            QCOMPARE(err.size(), 3);
            for (const auto &e : err) {
                QCOMPARE(e[0].value<UserStatusConnector::Error>(), UserStatusConnector::UserStatusNotSupported);
            }
            // A request that was started by mistake would need the event loop to reach the server.
            // This short wait gives it that chance before the list is expected to be empty.
            QTest::qWait(20);
            QVERIFY(ocsRequests(f).isEmpty());
        }
        {
            Fixture f; // no emojis: the message is refused, the presence still goes out
            setUserStatusCaps(f, true, false, false);
            OcsUserStatusConnector connector(f.account);
            QVERIFY(!connector.supportsBusyStatus());
            QSignalSpy err(&connector, &UserStatusConnector::error);
            UserStatus status;
            status.setState(OnlineStatus::Busy);
            status.setMessage(QStringLiteral("x"));
            // The result is true because one of the two parts, the presence, was sent. The refused
            // message shows up only as an error, emitted before the call returns.
            QVERIFY(connector.setUserStatus(status));
            QCOMPARE(err.size(), 1);
            QCOMPARE(err[0][0].value<UserStatusConnector::Error>(), UserStatusConnector::EmojisNotSupported);
            settle(f, 1);
            // Without an accepted message there is no follow-up fetch. Busy itself goes out
            // although supportsBusyStatus() is false.
            QCOMPARE(ocsRequests(f).size(), 1);
            QCOMPARE(bodyOf(ocsRequests(f)[0]), (QJsonObject {{QStringLiteral("statusType"), QStringLiteral("busy")}}));
        }
        {
            Fixture f; // server failures
            setUserStatusCaps(f);
            // The fault is added after the capabilities are set, because the account's own fetch
            // has to succeed first. The wildcard makes the GET, PUT and DELETE requests below
            // fail.
            f.server.addFault(DevServer::Fault {QByteArray(), QStringLiteral("/ocs/v2.php/apps/user_status/*"), 500});
            OcsUserStatusConnector connector(f.account);
            QSignalSpy err(&connector, &UserStatusConnector::error);
            connector.fetchUserStatus();
            connector.fetchPredefinedStatuses();
            connector.clearMessage();
            UserStatus status;
            status.setMessage(QStringLiteral("x"));
            // True means that the request was sent, not that the server took it. The failure
            // arrives later as the fourth error.
            QVERIFY(connector.setUserStatus(status));
            QTRY_COMPARE_WITH_TIMEOUT(err.size(), 4, 20000);
            QList<UserStatusConnector::Error> kinds;
            for (const auto &e : err) {
                kinds << e[0].value<UserStatusConnector::Error>();
            }
            // The answers may arrive in any order. Sorting by enum value makes the comparison
            // stable, so the expected list has to follow the order of the enum.
            std::sort(kinds.begin(), kinds.end());
            QCOMPARE(kinds, (QList<UserStatusConnector::Error> {UserStatusConnector::CouldNotFetchUserStatus,
                UserStatusConnector::CouldNotFetchPredefinedUserStatuses, UserStatusConnector::CouldNotSetUserStatus,
                UserStatusConnector::CouldNotClearMessage}));
            QCOMPARE(connector.userStatus().message(), QString());
        }
    }

    void serverRefusesBadBodies()
    {
        // The development server checks what it is sent, like the real one.
        Fixture f;
        // The request is built by hand because the connector turns each clear-at time into a
        // number or null and could not send this body. The headers match a proper request, which
        // leaves the text "tomorrow" as the reason for the 400.
        QNetworkAccessManager nam;
        QNetworkRequest req(f.url(resource + QStringLiteral("/message/custom?format=json")));
        req.setRawHeader("OCS-APIREQUEST", "true");
        req.setRawHeader("Authorization", "Basic " + QByteArray("alice:alice-secret").toBase64());
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = nam.put(req, QByteArray(R"({"message":"x","clearAt":"tomorrow"})"));
        QVERIFY(AccountTest::waitForReply(reply));
        QCOMPARE(AccountTest::httpStatus(reply), 400);
        delete reply;
    }
};

HALVIK_TEST_GUI_MAIN(TestUserStatus)
#include "test_user_status.moc"
