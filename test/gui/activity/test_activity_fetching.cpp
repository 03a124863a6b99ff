// Fetching an account's server activities against the development server:
// the request on the wire, the placeholder row while it runs, the stops at
// 30 days and at 100 activities with the closing row, "since" paging, the
// refresh that adds only unseen activities, and the cases that fetch nothing.
#include "activitytestutils.h"
#include "guifixture.h"

#include "gui/activity/activitylistmodel.h"
#include "libsync/network/ocsjobs.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace GuiTest;
using namespace ActivityTest;

namespace {
// Used both to set faults and to look up requests, so the two cannot drift apart.
const QString activityPath = QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity");

// A plain file activity without previews or link. The times are written in whole seconds, as
// Qt::ISODate leaves out milliseconds.
QJsonObject activityJson(qint64 id, const QDateTime &when)
{
    return QJsonObject{{QStringLiteral("activity_id"), id}, {QStringLiteral("type"), QStringLiteral("file_changed")},
        {QStringLiteral("object_type"), QStringLiteral("files")}, {QStringLiteral("object_name"), QStringLiteral("/f%1.txt").arg(id)},
        {QStringLiteral("subject"), QStringLiteral("You changed f%1.txt").arg(id)}, {QStringLiteral("user"), QLatin1String(alice)},
        {QStringLiteral("datetime"), when.toString(Qt::ISODate)}};
}
}

// Each test gets a new server and clock from init(), prepares the server, and then calls connect()
// for the account and the model. Faults and disabled apps therefore have to be set before
// connect() when they should hold from the start.
class TestActivityFetching : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    std::shared_ptr<FakeClock> _clock;
    // Comes from the account manager and is set anew by connect(), so it is not to be used after
    // cleanup() has shut the manager down.
    AccountState *_state = nullptr;
    std::unique_ptr<ActivityListModel> _model;

    // Activities with the ids from first down to last, an hour apart, newest first.
    void serveActivities(qint64 first, qint64 last, int oldIndex = -1)
    {
        QJsonArray list;
        for (qint64 id = first; id >= last; --id) {
            const int index = int(first - id);
            // Entry 0 is dated now and entry 9 nine hours back. The entry at oldIndex is dated 31
            // days back instead, just past the limit of 30; the default of -1 matches no entry.
            const QDateTime when = index == oldIndex ? _clock->utc.addDays(-31) : _clock->utc.addSecs(-3600 * index);
            list.append(activityJson(id, when));
        }
        _server->server.setActivities(QLatin1String(alice), list);
    }

    // Within this class the name hides QObject::connect. The clock and the window check are set
    // before a test fetches, because the age limit and canFetchMore() depend on them.
    void connect()
    {
        _state = AccountManager::instance()->addAccount(webflowAccount(_server->url()));
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
        _model = std::make_unique<ActivityListModel>(_state);
        _model->setClock(_clock);
        _model->setWindowVisibleCheck([] { return true; });
    }

    // The server answers the next activity request only when the test releases it.
    void holdNextActivityReply()
    {
        _server->server.addFault(DevServer::Fault::heldBack("GET", activityPath));
    }

    // Runs one fetch step and waits for its reply to be taken in.
    void fetch(const std::function<void()> &start)
    {
        // The spy exists before the step starts, so a quick answer is not missed. The signal comes
        // after failed requests as well, which lets the tests for errors use this helper too.
        QSignalSpy done(_model.get(), &ActivityListModel::activityJobStatusCode);
        start();
        QVERIFY(done.wait(20000));
    }

    QList<QUrlQuery> activityQueries() const
    {
        QList<QUrlQuery> out;
        for (const auto &r : _server->requests("GET", activityPath)) {
            out.append(QUrlQuery(QString::fromLatin1(r.query)));
        }
        return out;
    }

    Activity rowAt(int row) const { return _model->data(_model->index(row), ActivityListModel::ActivityRole).value<Activity>(); }

private slots:
    void init()
    {
        _server = std::make_unique<Server>();
        _clock = std::make_shared<FakeClock>();
        // The present replaces the fake's fixed date. Activities are dated from the same clock the
        // model reads, so their ages are exact.
        _clock->utc = QDateTime::currentDateTimeUtc();
    }

    void cleanup()
    {
        // The model goes before the manager shuts down, since it was made from the account state,
        // and the server goes last.
        _model.reset();
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    void firstRequestShowsThePlaceholderWhileItRuns()
    {
        serveActivities(30, 21);
        connect();
        holdNextActivityReply();

        _model->slotRefreshActivityInitial();
        // A held reply proves that the request has arrived and is still open, so the checks below
        // see the model in the middle of its fetch.
        QTRY_COMPARE_WITH_TIMEOUT(_server->server.heldReplyCount(), 1, 20000);
        const auto request = _server->requests("GET", activityPath).first();
        QCOMPARE(request.query, QByteArray("previews=true&since=0&limit=50&format=json"));
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
        QCOMPARE(_model->rowCount(), 1);
        QCOMPARE(rowAt(0)._id, ActivityListModel::fetchingActivityId);
        QCOMPARE(rowAt(0)._objectType, QStringLiteral("dummy_fetching_activity"));
        QCOMPARE(_model->data(_model->index(0), ActivityListModel::ActionTextRole).toString(), QStringLiteral("Fetching activities \u2026"));
        QVERIFY(_model->currentlyFetching());
        QVERIFY(!_model->canFetchMore(QModelIndex()));

        // The reply is released inside fetch(), after its spy was made. Ten rows afterwards, not
        // eleven, show that the placeholder has gone.
        fetch([&] { _server->server.releaseHeld(); });
        QCOMPARE(_model->rowCount(), 10);
        QCOMPARE(rowAt(0)._id, 30);
        QCOMPARE(rowAt(9)._id, 21);
        QVERIFY(!_model->currentlyFetching());
        // A second initial refresh does nothing once activities are in.
        _model->slotRefreshActivityInitial();
        QCOMPARE(_server->requests("GET", activityPath).size(), 1);

        // The next page starts after the last one seen; the empty answer ends fetching.
        QVERIFY(_model->canFetchMore(QModelIndex()));
        // The oldest id seen is 21, so the page asked for starts below it. The server has nothing
        // there, and the empty answer leaves ten rows.
        fetch([&] { _model->fetchMore(QModelIndex()); });
        QCOMPARE(activityQueries().last().queryItemValue(QStringLiteral("since")), QStringLiteral("21"));
        QCOMPARE(_model->rowCount(), 10);
        QVERIFY(!_model->canFetchMore(QModelIndex()));
    }

    void anOldActivityEndsThePageWithTheClosingRow()
    {
        // Ids 1050 down to 1001 fill one page of 50, and index 19 is id 1031, the old one. It is
        // still listed, so rows 0 to 19 are activities and row 20 is the closing row: 21 in all.
        serveActivities(1050, 1001, 19);
        connect();
        // The closing row links to the Activity app, so the account has to know its apps before
        // the fetch.
        QTRY_VERIFY_WITH_TIMEOUT(_state->findApp(QStringLiteral("activity")), 20000);
        fetch([&] { _model->slotRefreshActivity(); });

        QCOMPARE(_model->rowCount(), 21);
        QCOMPARE(rowAt(19)._id, 1031);
        const Activity more = rowAt(20);
        QCOMPARE(more._id, ActivityListModel::moreActivitiesId);
        QCOMPARE(more._type, Activity::DummyMoreActivitiesAvailableType);
        QCOMPARE(more._subject, QStringLiteral("For more activities please open the Activity app."));
        QCOMPARE(more._link, _state->findApp(QStringLiteral("activity"))->url());
        QVERIFY(!_model->canFetchMore(QModelIndex()));
    }

    void fetchingStopsAtOneHundredActivities()
    {
        // 120 activities are more than the limit, so it is the limit that ends fetching and not
        // the end of the list. The first page brings 200 to 151, the second 150 to 101.
        serveActivities(200, 81);
        connect();
        fetch([&] { _model->slotRefreshActivity(); });
        QCOMPARE(_model->rowCount(), 50);
        fetch([&] { _model->fetchMore(QModelIndex()); });
        QCOMPARE(activityQueries().last().queryItemValue(QStringLiteral("since")), QStringLiteral("151"));
        // The hundredth id ends it: 100 rows and the closing row.
        QCOMPARE(_model->rowCount(), 101);
        QCOMPARE(rowAt(99)._id, 101);
        QCOMPARE(rowAt(100)._id, ActivityListModel::moreActivitiesId);
        QVERIFY(!_model->canFetchMore(QModelIndex()));

        // A refresh starts from the newest again and adds only what is new:
        // nothing while the server has nothing new.
        fetch([&] { _model->slotRefreshActivity(); });
        QCOMPARE(activityQueries().last().queryItemValue(QStringLiteral("since")), QStringLiteral("0"));
        QCOMPARE(_model->rowCount(), 101);
        // One new activity: past the limit already, it ends the page with a second closing row.
        serveActivities(201, 81);
        // The page now begins with 201, the one id not yet listed. New rows go to the end: the
        // first closing row stays at row 100, the activity follows at 101 and another closing row
        // at 102.
        fetch([&] { _model->slotRefreshActivity(); });
        QCOMPARE(_model->rowCount(), 103);
        QCOMPARE(rowAt(101)._id, 201);
        QCOMPARE(rowAt(102)._id, ActivityListModel::moreActivitiesId);
    }

    void nothingIsFetchedWhenItCannotBe()
    {
        // Switched off before connect(), so the account does not find the app when the refresh
        // below asks for it.
        _server->server.setActivityAppEnabled(false);
        serveActivities(10, 1);
        connect();
        _model->slotRefreshActivity();
        QVERIFY(!_model->currentlyFetching());
        QVERIFY(!_model->canFetchMore(QModelIndex()));
        QCOMPARE(_server->requests("GET", activityPath).size(), 0);
        QCOMPARE(_model->rowCount(), 0);

        // No visible window: views pull nothing.
        ActivityListModel hidden(_state);
        hidden.setWindowVisibleCheck([] { return false; });
        QVERIFY(!hidden.canFetchMore(QModelIndex()));
    }

    void aFailedRequestEndsFetchingWithItsStatus()
    {
        serveActivities(10, 1);
        connect();
        _server->addFault("GET", activityPath, 500);
        QSignalSpy status(_model.get(), &ActivityListModel::activityJobStatusCode);
        fetch([&] { _model->slotRefreshActivity(); });
        // The HTTP status is passed on unchanged, and after a failure the views are not offered
        // another page.
        QCOMPARE(status.first().first().toInt(), 500);
        QCOMPARE(_model->rowCount(), 0);
        QVERIFY(!_model->canFetchMore(QModelIndex()));
    }

    void aReplyAfterTheAccountStateWasClearedIsIgnored()
    {
        serveActivities(10, 1);
        connect();
        holdNextActivityReply();
        QSignalSpy status(_model.get(), &ActivityListModel::activityJobStatusCode);
        _model->slotRefreshActivity();
        QTRY_COMPARE_WITH_TIMEOUT(_server->server.heldReplyCount(), 1, 20000);
        // The running job is a child of the model. The spy on it tells when the reply has come in,
        // because the model's own signal is expected to stay silent here.
        auto *job = _model->findChild<JsonApiJob *>();
        QVERIFY(job);
        QSignalSpy received(job, &JsonApiJob::jsonReceived);
        // The account state is cleared while the request is still open. The late reply must then
        // change nothing: no status is sent, the placeholder stays as the one row and the model
        // still counts as fetching.
        _model->setAccountState(nullptr);
        _server->server.releaseHeld();
        QVERIFY(received.wait(20000));
        QCOMPARE(status.count(), 0);
        QCOMPARE(_model->rowCount(), 1);
        QVERIFY(_model->currentlyFetching());
    }
};

HALVIK_TEST_MAIN(TestActivityFetching)
#include "test_activity_fetching.moc"
