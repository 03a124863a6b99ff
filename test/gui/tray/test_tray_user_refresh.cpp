// A tray user's refresh cycle against the development server over loopback
// HTTP with its push socket: polling every 60 s until the push client is
// ready, pushes of activities and notifications instead, polling again once
// push is disabled; activities only while a tray window is visible; the
// 15 s throttle of polled refreshes.
#include "guifixture.h"

#include "devserver/notificationroutes.h"
#include "devserver/pushserver.h"
#include "gui/tray/user.h"
#include "libsync/account/pushnotifications.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace GuiTest;
using namespace std::chrono_literals;

namespace {
const QString notificationsPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");
const QString activitiesPath = QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity");
}

class TestTrayUserRefresh : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    std::unique_ptr<DevServer::PushServer> _push;
    AccountStatePtr _state;
    bool _windowVisible = false;

    int fetches(const QString &path) const { return int(_server->requests("GET", path).size()); }

    // The account is added; it connects (and logs in to the push socket) on its own.
    void addAlice(bool withPush)
    {
        _server = std::make_unique<Server>();
        if (withPush) {
            _push = std::make_unique<DevServer::PushServer>(&_server->model);
            QVERIFY(_push->listen());
            _server->server.setPushServer(_push.get());
        }
        _state = AccountStatePtr(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
    }

private slots:
    void init()
    {
        _windowVisible = false;
        TrayUserHooks hooks;
        hooks.isAnyWindowVisible = [this] { return _windowVisible; };
        User::setTrayHooks(hooks);
    }

    void cleanup()
    {
        AccountManager::instance()->removeAccountState(_state.data());
        _state.reset();
        _server.reset();
        _push.reset();
        User::setTrayHooks(TrayUserHooks());
    }

    void pollingGivesWayToPushAndComesBack()
    {
        addAlice(true);
        const AccountPtr account = _state->account();
        // Made before the push client is ready: polling with the configured interval.
        QVERIFY(!account->pushNotifications());
        User user(_state);
        user.setNotificationRefreshInterval(60000ms);
        QVERIFY(user.isPollTimerActive());

        QTRY_VERIFY_WITH_TIMEOUT(account->pushNotifications() && account->pushNotifications()->isReady(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!user.isPollTimerActive(), 20000);

        // Pushes start the refreshes now; activities only with a window open.
        _windowVisible = true;
        QTRY_COMPARE_WITH_TIMEOUT(_push->authenticatedConnections(QLatin1String(alice)), 1, 20000);
        // The fetch that the push client's first announcement started is over.
        QTRY_VERIFY_WITH_TIMEOUT(fetches(notificationsPath) > 0 && !user.isNotificationFetchRunning(), 20000);
        int notificationFetches = fetches(notificationsPath);
        _server->server.notificationRoutes()->pushNotification(QLatin1String(alice));
        QTRY_VERIFY_WITH_TIMEOUT(fetches(notificationsPath) > notificationFetches, 20000);
        const int activityFetches = fetches(activitiesPath);
        _server->server.notificationRoutes()->pushActivity(QLatin1String(alice));
        QTRY_VERIFY_WITH_TIMEOUT(fetches(activitiesPath) > activityFetches, 20000);

        // A user made while pushes work starts no timer at all.
        User late(_state);
        late.setNotificationRefreshInterval(60000ms);
        QVERIFY(!late.isPollTimerActive());

        // The push socket refuses the login and every one after: polling resumes.
        _push->setAcceptLogins(false);
        account->pushNotifications()->setReconnectTimerInterval(10);
        QSignalSpy disabled(account.data(), &Account::pushNotificationsDisabled);
        _push->sendToUser(QLatin1String(alice), QStringLiteral("err: Invalid credentials"));
        QVERIFY(waitFor(disabled));
        QTRY_VERIFY_WITH_TIMEOUT(user.isPollTimerActive(), 20000);
        QVERIFY(late.isPollTimerActive());

        // And pushes no longer reach the user.
        notificationFetches = fetches(notificationsPath);
        emit account->pushNotifications()->notificationsChanged(account.data());
        QCOMPARE(fetches(notificationsPath), notificationFetches);
        QVERIFY(!user.isNotificationFetchRunning());
    }

    void activitiesOnlyWhileATrayWindowIsVisible()
    {
        addAlice(false);
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
        User user(_state);
        user.setNotificationRefreshInterval(60000ms);
        QVERIFY(user.isPollTimerActive());

        // No window: notifications are fetched, activities are not.
        user.slotRefresh();
        QTRY_COMPARE_WITH_TIMEOUT(fetches(notificationsPath), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!user.isNotificationFetchRunning(), 20000);
        user.slotRefreshActivityPreview();
        user.slotRefreshActivitiesInitial();
        QCOMPARE(fetches(activitiesPath), 0);

        // A second refresh within 15 s fetches nothing at all.
        _windowVisible = true;
        user.slotRefresh();
        QCOMPARE(fetches(notificationsPath), 1);
        QCOMPARE(fetches(activitiesPath), 0);

        // With the window open the activities come.
        user.slotRefreshActivityPreview();
        QTRY_COMPARE_WITH_TIMEOUT(fetches(activitiesPath), 1, 20000);
    }
};

HALVIK_TEST_MAIN(TestTrayUserRefresh)
#include "test_tray_user_refresh.moc"
