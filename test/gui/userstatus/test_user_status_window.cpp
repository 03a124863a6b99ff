// The user-status window and the tray's status page on screen, against the
// development server over loopback HTTP: what is offered and selected, what a
// click sends and when the window goes, the error texts, and the clear-after
// times as texts.

#include "quickitems.h"
#include "loopbackalice.h"

#include "devserver/callroutes.h"
#include "gui/tray/trayqml.h"
#include "gui/userstatus/userstatusqml.h"
#include "gui/userstatus/userstatusselectormodel.h"
#include "testutils/testmain.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using GuiTest::click;
using GuiTest::findItem;
using GuiTest::findItems;

namespace {



// A clock that stands still at the moment it is given. The clear-after texts change within one
// second (3600 s reads as one hour, 3601 s as two), so with a running clock the rows on such a
// boundary could tip over during a test.
class FixedNow : public DateTimeProvider
{
public:
    explicit FixedNow(QDateTime now)
        : _now(std::move(now))
    {
    }
    QDateTime currentDateTime() const override { return _now; }
    QDate currentDate() const override { return _now.date(); }

private:
    QDateTime _now;
};

// Lives for one test. The windows are created by its engine, so a test declares its window after
// the fixture; the window is then destroyed first, while engine, server and connector source still
// exist.
struct Fixture : GuiTest::LoopbackAlice
{
    QQmlEngine engine;

    explicit Fixture(bool busySupported = true)
    {
        // Set before connect(), so that the account meets the chosen busy support from its first
        // request on.
        server.calls()->setUserStatusEnabled(true, busySupported);
        connect();
        // The source is static, shared by the selector models of the whole process. Only index 0
        // leads to this account; any other index yields an empty pointer.
        UserStatusSelectorModel::setConnectorSource([this](int index) {
            return index == 0 ? state->account()->userStatusConnector() : std::shared_ptr<UserStatusConnector>();
        });
        registerUserStatusQmlTypes();
        prepareTrayQmlEngine(&engine);
        // The account's own first fetch is done before any window asks.
        (void)QTest::qWaitFor([this] { return server.requests().size() > 0 && heldOrAnswered(); }, 5000);
        // Drops what the connecting account sent, so the request counts in the tests start from
        // zero.
        server.clearRequests();
    }
    // The source's lambda captures this fixture. Left in place, it would reach into a destroyed
    // object as soon as a later model asked for a connector.
    ~Fixture()
    {
        UserStatusSelectorModel::setConnectorSource({});
    }

    // True when no recorded request still has status 0. An empty record also gives true, so
    // callers pair it with a check that a request has arrived at all.
    bool heldOrAnswered() const
    {
        for (const auto &r : server.requests()) {
            if (r.status == 0) {
                return false;
            }
        }
        return true;
    }

    // Narrows the record to one HTTP method and the user-status paths, so other traffic of the
    // connected account does not disturb the counts.
    QList<DevServer::RecordedRequest> statusRequests(const QByteArray &method) const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.requests(method)) {
            if (r.path.startsWith(QLatin1String("/ocs/v2.php/apps/user_status/"))) {
                out.append(r);
            }
        }
        return out;
    }

    // Sets the status on the server as another device would.
    void setServerStatus(UserStatus::OnlineStatus status)
    {
        auto connector = state->account()->userStatusConnector();
        // Starts from the status the connector holds and changes only its state; message and clear
        // time go back as they were.
        UserStatus s = connector->userStatus();
        s.setState(status);
        // The spy has to exist before the call, or a confirmation could pass unseen and the wait
        // would time out.
        QSignalSpy set(connector.get(), &UserStatusConnector::userStatusSet);
        QVERIFY(connector->setUserStatus(s));
        QVERIFY(set.wait());
        // This PUT belongs to the setup and must not show up in a test's own counts.
        server.clearRequests();
    }

    // Returns a shown window whose model has both its status and the predefined statuses, or null
    // when creating, exposing or loading fails. The caller takes ownership. It needs a non-empty
    // predefined list, so it does not suit a test in which that fetch is meant to fail.
    QQuickWindow *openWindow()
    {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qml/src/gui/userstatus/UserStatusWindow.qml")));
        // The index is passed at creation because the window's model needs it to find its
        // connector; 0 is the one the fixture's source answers.
        QObject *object = component.createWithInitialProperties({{QStringLiteral("userIndex"), 0}});
        if (!object) {
            qWarning() << component.errors();
            return nullptr;
        }
        auto *window = qobject_cast<QQuickWindow *>(object);
        window->show();
        if (!QTest::qWaitForWindowExposed(window)) {
            return nullptr;
        }
        auto *model = statusModel(window);
        if (!QTest::qWaitFor([model] { return model->userStatusLoaded() && !model->predefinedStatuses().isEmpty(); }, 10000)) {
            return nullptr;
        }
        return window;
    }

    // The QML property is read as a plain QObject and then cast, so a property of another type
    // gives null. Static, so a test that builds its window without openWindow() can use it too.
    static UserStatusSelectorModel *statusModel(QQuickWindow *window)
    {
        return qobject_cast<UserStatusSelectorModel *>(window->property("statusModel").value<QObject *>());
    }
};

}

// Tests that talk to the server each build a new Fixture, so requests and statuses do not carry
// over between them. The clear-after tests build the model directly and need neither server nor
// window.
class TestUserStatusWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void busyShownOnlyWithSupport_data()
    {
        QTest::addColumn<bool>("supported");
        QTest::newRow("supported") << true;
        QTest::newRow("not supported") << false;
    }
    void busyShownOnlyWithSupport()
    {
        QFETCH(bool, supported);
        Fixture f(supported);
        std::unique_ptr<QQuickWindow> window(f.openWindow());
        QVERIFY(window);
        // The false makes findItem return the item even while it is hidden, which the "not
        // supported" row needs: the button exists there but is not visible.
        QCOMPARE(findItem(window->contentItem(), QStringLiteral("statusBusy"), false)->isVisible(), supported);
        QVERIFY(findItem(window->contentItem(), QStringLiteral("statusAway"))->isVisible());
        QCOMPARE(window->title(), QStringLiteral("Online status"));
        QCOMPARE(window->width(), 560);
    }

    void offlineSelectsInvisible()
    {
        Fixture f;
        // Done before the window opens, so Offline reaches the selection through loading and not
        // through a click.
        f.setServerStatus(UserStatus::OnlineStatus::Offline);
        std::unique_ptr<QQuickWindow> window(f.openWindow());
        QVERIFY(window);
        QVERIFY(findItem(window->contentItem(), QStringLiteral("statusInvisible"))->property("selected").toBool());
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("statusOnline"))->property("selected").toBool());
    }

    // An online status is sent at once; the window stays open after the
    // server confirms. Clicking the current one sends nothing.
    void onlineStatusSendsAtOnceAndStaysOpen()
    {
        Fixture f;
        std::unique_ptr<QQuickWindow> window(f.openWindow());
        QVERIFY(window);
        auto *model = Fixture::statusModel(window.get());
        // Counts on the new account being online already, which makes this a click on the current
        // status.
        click(window.get(), findItem(window->contentItem(), QStringLiteral("statusOnline")));
        QCoreApplication::processEvents();
        QCOMPARE(f.statusRequests("PUT").size(), 0);

        // Created after the first click, so it counts only what the Away click causes.
        QSignalSpy finished(model, &UserStatusSelectorModel::finished);
        click(window.get(), findItem(window->contentItem(), QStringLiteral("statusAway")));
        // Both halves are needed: before the PUT arrives there may be no open request, and
        // heldOrAnswered() alone would already be true.
        QTRY_VERIFY(!f.statusRequests("PUT").isEmpty() && f.heldOrAnswered());
        const auto put = f.statusRequests("PUT").first();
        QCOMPARE(put.path, QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status/status"));
        // The quotes are part of the search, so only a complete JSON string matches.
        QVERIFY(put.body.contains("\"away\""));
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("statusAway"))->property("selected").toBool());
        QCOMPARE(finished.size(), 0);
        QVERIFY(window->isVisible());
    }

    void setStatusMessageClosesOnceConfirmed()
    {
        Fixture f;
        std::unique_ptr<QQuickWindow> window(f.openWindow());
        QVERIFY(window);
        QQuickItem *field = findItem(window->contentItem(), QStringLiteral("statusMessageField"));
        field->forceActiveFocus();
        QVERIFY(GuiTest::typeText(window.get(), QStringLiteral("Out for lunch")));
        // The clear-after choice by keys: two steps down from "Don't clear" is one hour.
        QQuickItem *combo = findItem(window->contentItem(), QStringLiteral("clearAfterCombo"));
        // Focus has to leave the message field first, so that the arrow keys change the choice and
        // not the text cursor.
        combo->forceActiveFocus();
        QVERIFY(GuiTest::pressKey(window.get(), Qt::Key_Down, Qt::NoModifier, combo));
        QVERIFY(GuiTest::pressKey(window.get(), Qt::Key_Down, Qt::NoModifier, combo));
        // Waits until the choice has reached the model; only then may the button send it. The
        // model words the period itself, hence "1 hour(s)" where the list entry reads "1 hour".
        QTRY_COMPARE(Fixture::statusModel(window.get())->clearAtDisplayString(), QStringLiteral("1 hour(s)"));
        click(window.get(), findItem(window->contentItem(), QStringLiteral("setStatusButton")));
        QTRY_VERIFY(!window->isVisible());
        const auto puts = f.statusRequests("PUT");
        // Message and clear time travel in one request, and no separate request for the online
        // status goes with it.
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().path, QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/user_status/message/custom"));
        QVERIFY(puts.first().body.contains("Out for lunch"));
        QVERIFY(puts.first().body.contains("clearAt"));
    }

    void clearStatusMessageClosesOnceConfirmed()
    {
        Fixture f;
        std::unique_ptr<QQuickWindow> window(f.openWindow());
        QVERIFY(window);
        click(window.get(), findItem(window->contentItem(), QStringLiteral("clearStatusButton")));
        QTRY_VERIFY(!window->isVisible());
        // The window hides only after the answer, so by now the request is on record and needs no
        // further wait.
        QCOMPARE(f.statusRequests("DELETE").size(), 1);
    }

    void predefinedStatusFillsTheField()
    {
        Fixture f;
        std::unique_ptr<QQuickWindow> window(f.openWindow());
        QVERIFY(window);
        // Until the column has laid its rows out they all stand at the top,
        // the last one above the others, and a click there reaches that one.
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("predefinedStatus2")));
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("predefinedStatus2"))->y()
            > findItem(window->contentItem(), QStringLiteral("predefinedStatus0"))->y());
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("predefinedStatus0"))->isEnabled());
        click(window.get(), findItem(window->contentItem(), QStringLiteral("predefinedStatus0")));
        // The click fills field, selection and clear time directly, so these are plain compares
        // without a retry. Text and hour both come from the first predefined entry.
        QCOMPARE(findItem(window->contentItem(), QStringLiteral("statusMessageField"))->property("text").toString(), QStringLiteral("In a meeting"));
        QVERIFY(findItem(window->contentItem(), QStringLiteral("predefinedStatus0"))->property("selected").toBool());
        QCOMPARE(Fixture::statusModel(window.get())->clearAtDisplayString(), QStringLiteral("1 hour(s)"));
    }

    // Each row names the request that is made to fail and the control that triggers it. An empty
    // action means that opening the window is enough, as with the predefined statuses.
    void errorTexts_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("action"); // what the test clicks after opening
        QTest::addColumn<QString>("text");
        const QString base = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1/");
        QTest::newRow("set") << QByteArray("PUT") << base + QStringLiteral("user_status/status") << "statusAway"
                             << "Could not set status. Make sure you are connected to the server.";
        QTest::newRow("clear") << QByteArray("DELETE") << base + QStringLiteral("user_status/message") << "clearStatusButton"
                               << "Could not clear status message. Make sure you are connected to the server.";
        QTest::newRow("predefined") << QByteArray("GET") << base + QStringLiteral("predefined_statuses") << ""
                                    << "Could not fetch predefined statuses. Make sure you are connected to the server.";
    }
    void errorTexts()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QString, action);
        QFETCH(QString, text);
        Fixture f;
        // Added after the fixture has connected, so the account's own first fetch still succeeds
        // and the fault meets only what the window asks for.
        f.server.addFault(GuiTest::fault(method, path, 500));
        // Built here rather than with openWindow(), which would wait in vain for predefined
        // statuses in the row where that fetch fails.
        QQmlComponent component(&f.engine, QUrl(QStringLiteral("qrc:/qml/src/gui/userstatus/UserStatusWindow.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.createWithInitialProperties({{QStringLiteral("userIndex"), 0}})));
        QVERIFY(window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto *model = Fixture::statusModel(window.get());
        QTRY_VERIFY(model->userStatusLoaded());
        if (!action.isEmpty()) {
            click(window.get(), findItem(window->contentItem(), action));
        }
        // Looked up while it may still be hidden; the box appears only once the failed answer is
        // in.
        QQuickItem *box = findItem(window->contentItem(), QStringLiteral("errorBox"), false);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(model->errorMessage(), text);
        QCOMPARE(findItem(box, QStringLiteral("errorMessage"))->property("text").toString(), text);
        // A failure keeps the window open, unlike a confirmed clear, so the user can read the text
        // and try again.
        QVERIFY(window->isVisible());
    }

    // The expected texts round up to whole units: 90 s is 1.5 minutes and reads as 2, 3601 s is
    // just over an hour and reads as 2 hours. Below 60 s, and for a time already past, there is
    // one common text.
    void clearAtTexts_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("value"); // period or timestamp offset from now
        QTest::addColumn<QString>("endof");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << -1 << qint64(0) << "" << "Don't clear";
        QTest::newRow("59 s") << 0 << qint64(59) << "" << "Less than a minute";
        QTest::newRow("90 s") << 0 << qint64(90) << "" << "2 minute(s)";
        QTest::newRow("3600 s") << 0 << qint64(3600) << "" << "1 hour(s)";
        QTest::newRow("3601 s") << 0 << qint64(3601) << "" << "2 hour(s)";
        QTest::newRow("86400 s") << 0 << qint64(86400) << "" << "1 day(s)";
        QTest::newRow("end of day") << 1 << qint64(0) << "day" << "Today";
        QTest::newRow("end of week") << 1 << qint64(0) << "week" << "This week";
        QTest::newRow("timestamp in 2 h") << 2 << qint64(7200) << "" << "2 hour(s)";
        QTest::newRow("timestamp past") << 2 << qint64(-500) << "" << "Less than a minute";
    }
    void clearAtTexts()
    {
        QFETCH(int, type);
        QFETCH(qint64, value);
        QFETCH(QString, endof);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000);
        Optional<ClearAt> clearAt;
        // A type of -1 leaves the optional empty, which stands for "Don't clear".
        if (type >= 0) {
            ClearAt c;
            // The numbers in the table are the enumerator values: 0 uses the period, 1 the end of
            // a day or week, 2 the timestamp. Reordering the enum would change what the rows test.
            c._type = ClearAtType(type);
            c._period = qint32(value);
            // All fields are filled whatever the type, so the model must choose by _type. The sum
            // is signed and only the result is cast: -500 gives 1799999500, a valid time 500 s
            // before now.
            c._timestamp = quint64(now.toSecsSinceEpoch() + value);
            c._endof = endof;
            clearAt = c;
        }
        UserStatus status;
        status.setClearAt(clearAt);
        UserStatusSelectorModel model(status, std::make_unique<FixedNow>(now));
        // One call is handed a status, the other reads the model's own; for the same status both
        // must agree.
        QCOMPARE(model.clearAtReadable(status), text);
        QCOMPARE(model.clearAtDisplayString(), text);
    }

    void clearStagesInOrder()
    {
        UserStatusSelectorModel model;
        QStringList texts;
        for (const QVariant &entry : model.clearStageTypes()) {
            texts.append(entry.toMap().value(QStringLiteral("display")).toString());
        }
        // The order matters beyond looks: the window test reaches "1 hour" by two key presses from
        // the first entry.
        QCOMPARE(texts, (QStringList {"Don't clear", "30 minutes", "1 hour", "4 hours", "Today", "This week"}));
        QVERIFY(!model.busyStatusSupported());
        // Unbound: edits change nothing.
        model.setUserStatusMessage(QStringLiteral("x"));
        QCOMPARE(model.userStatusMessage(), QString());
    }

    // The tray's status page in a small window: the current status closes it
    // without a request, another one is sent and closes it once confirmed, and
    // "Status message" switches to the message view.
    void drawerPage()
    {
        // Without busy support, so the page has to hide its busy button.
        Fixture f(false);
        QQmlComponent component(&f.engine);
        // The page only signals that it is finished and this window does not close on it, so a
        // counter records the signals.
        component.setData(R"QML(
import QtQuick
import QtQuick.Controls
import "qrc:/qml/src/gui/userstatus"
ApplicationWindow {
    id: drawerWindow
    width: 400; height: 560; visible: true
    property int finishedCount: 0
    UserStatusSelectorPage {
        objectName: "page"
        anchors.fill: parent
        userIndex: 0
        onFinished: drawerWindow.finishedCount += 1
    }
}
)QML", QUrl(QStringLiteral("qrc:/test/DrawerTest.qml")));
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QQuickItem *page = findItem(window->contentItem(), QStringLiteral("page"));
        // Here the page holds the model, not the window, so Fixture::statusModel() does not apply.
        auto *model = qobject_cast<UserStatusSelectorModel *>(page->property("statusModel").value<QObject *>());
        QTRY_VERIFY(model->userStatusLoaded());
        QVERIFY(!findItem(window->contentItem(), QStringLiteral("drawerStatusBusy"), false)->isVisible());

        QQuickItem *online = findItem(window->contentItem(), QStringLiteral("drawerStatusOnline"));
        click(window.get(), online);
        QTRY_COMPARE(window->property("finishedCount").toInt(), 1);
        QCOMPARE(f.statusRequests("PUT").size(), 0);

        // The state and the (unchanged) message go out; each confirmation says "finished",
        // and the first one closes the drawer.
        click(window.get(), findItem(window->contentItem(), QStringLiteral("drawerStatusDoNotDisturb")));
        // One signal came from the Online click, so 2 means at least one confirmation. The second
        // confirmation may already have made it 3, hence no exact compare.
        QTRY_VERIFY(window->property("finishedCount").toInt() >= 2);
        // The state has to go out before the message, since the first PUT is the one checked for
        // it.
        QVERIFY(f.statusRequests("PUT").first().body.contains("\"dnd\""));

        click(window.get(), findItem(window->contentItem(), QStringLiteral("drawerStatusMessageButton")));
        QTRY_COMPARE(page->property("mode").toString(), QStringLiteral("statusMessage"));
        QTRY_VERIFY(findItem(window->contentItem(), QStringLiteral("drawerMessageField"))->isVisible());
    }
};

// The tests show real windows, so this is not the guiless main used for the models. The moc
// include below is needed because the Q_OBJECT class is defined in a .cpp file.
HALVIK_TEST_MAIN(TestUserStatusWindow)
#include "test_user_status_window.moc"
