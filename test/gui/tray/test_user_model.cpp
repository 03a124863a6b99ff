// The tray's list of accounts: its roles, the selection restored from
// "lastSelectedAccount", and the removal question on the X display with the
// selection it leaves behind; team folders of the current account.
#include "guifixture.h"

#include "devserver/notificationroutes.h"
#include "gui/guiutility.h"
#include "gui/tray/usermodel.h"
#include "testutils/testmain.h"

#include <QtWidgets/QMessageBox>
#include <QtNetwork/QNetworkAccessManager>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

namespace {
// Row order matters: a model built after addAccounts(3) lists the names in just this order. The
// first name is the user the test server already has; the others are created on demand.
const QStringList users{QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("carol")};
}

// Each test adds accounts to the process-wide AccountManager, builds its own UserModel on the
// stack and checks what that model reports. The model is gone by the time cleanup() runs, so
// whatever must not reach the next test is the global state undone there: the accounts, the server
// and the URL launcher.
class TestUserModel : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    // Replaced by a new one in init(), so users, faults and team folders set by one test never
    // show in another.
    std::unique_ptr<Server> _server;

    // Row 0 logs in with the fixture's ready app password; for the others the user and an app
    // password such as "bob-app" must be on the server before the account uses them. At most three
    // accounts, the length of the name list. Call it before constructing the UserModel under test,
    // which then has its rows at once.
    void addAccounts(int count)
    {
        for (int i = 0; i < count; ++i) {
            const QString user = users.at(i);
            if (i > 0) {
                _server->model.addUser(user, user + QStringLiteral("-secret"), user);
                _server->model.addAppPassword(user, user + QStringLiteral("-app"));
            }
            AccountManager::instance()->addAccount(
                webflowAccount(_server->url(), user, i == 0 ? QString::fromLatin1(aliceAppPassword) : QString(user + QStringLiteral("-app"))));
        }
    }

    // Reads the names through the model's data() in row order, so comparing the result checks the
    // order of the rows as well as which ones are left.
    static QStringList names(const UserModel &model)
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row) {
            out.append(model.data(model.index(row), UserModel::NameRole).toString());
        }
        return out;
    }

private slots:
    void init() { _server = std::make_unique<Server>(); }

    void cleanup()
    {
        // A copy of the list, because the loop takes accounts out of the manager while it
        // iterates.
        const auto accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &state : accounts) {
            AccountManager::instance()->removeAccountState(state.data());
        }
        // The server goes after the accounts, which hold its URL.
        _server.reset();
        // A launcher set by a test may capture that test's locals by reference and must not
        // outlive it.
        Utility::setUrlLauncher(nullptr);
    }

    void rolesOfTheRows()
    {
        addAccounts(1);
        UserModel model;
        const auto roles = model.roleNames();
        const QList<QByteArray> expected{"name", "server", "serverHasUserStatus", "status", "statusIcon", "statusEmoji", "statusMessage",
            "desktopNotificationsAllowed", "avatar", "isCurrentUser", "isConnected", "id", "canLogout", "removeAccountText", "syncStatusIcon",
            "syncStatusOk", "recentActivities", "assistantEnabled", "trayNotifications", "accountAlert"};
        // Pins each role's number as well as its name. Qt::UserRole is 256, so "name" is 257,
        // "isCurrentUser" at index 9 is 266 and "accountAlert" at index 19 is 276.
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(roles.value(Qt::UserRole + 1 + i), expected.at(i));
        }
        // Catches a role added beyond the expected list, which the loop would not notice.
        QCOMPARE(roles.size(), 20);
        const QModelIndex row = model.index(0);
        QCOMPARE(model.data(row, 257).toString(), QStringLiteral("alice"));
        QCOMPARE(model.data(row, 258).toString(), _server->url().toString().remove(QStringLiteral("http://")));
        QCOMPARE(model.data(row, 266).toBool(), true);
        QCOMPARE(model.data(row, 268).toInt(), 0);
        QCOMPARE(model.data(row, 269).toBool(), true);
        QCOMPARE(model.data(row, 270).toString(), QStringLiteral("Remove account"));
        // 277 is one past the last role and 256 one before the first; both must give an invalid
        // value.
        QVERIFY(!model.data(row, 277).isValid());
        QVERIFY(!model.data(row, 256).isValid());
        QVERIFY(model.userStatusConnector(0));
        QVERIFY(!model.userStatusConnector(1));
    }

    void restoresTheLastSelectedAccount_data()
    {
        QTest::addColumn<unsigned>("stored");
        QTest::addColumn<int>("current");
        // The 1 is only a marker that the test swaps for the second account's real id; the 7 is
        // stored as it is and matches no account, so row 0 is selected.
        QTest::newRow("second account") << 1u << 1;
        QTest::newRow("no such account") << 7u << 0;
    }

    void restoresTheLastSelectedAccount()
    {
        QFETCH(unsigned, stored);
        QFETCH(int, current);
        addAccounts(2);
        const auto accounts = AccountManager::instance()->accounts();
        // Has to be written before the model is constructed, as the selection is restored by then.
        ConfigFile().setLastSelectedAccount(stored == 1u ? accounts.at(1)->account()->id().toUInt() : stored);
        UserModel model;
        QCOMPARE(model.currentUserId(), current);
        QCOMPARE(model.currentUser(), model.user(current));
        QCOMPARE(model.user(0)->isCurrentUser(), current == 0);
        QCOMPARE(model.user(1)->isCurrentUser(), current == 1);
        // The fallback is written back too: a stored 7 ends up as the id of the account in row 0.
        QCOMPARE(ConfigFile().lastSelectedAccount(), accounts.at(current)->account()->id().toUInt());

        // The current row again emits nothing; -1 empties the selection once.
        QSignalSpy changed(&model, &UserModel::currentUserChanged);
        model.setCurrentUserId(current);
        QCOMPARE(changed.size(), 0);
        model.setCurrentUserId(-1);
        model.setCurrentUserId(-1);
        QCOMPARE(changed.size(), 1);
        QVERIFY(!model.currentUser());
    }

    void removalLeavesTheRightSelection_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("removed");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<int>("expectedCurrent");
        QTest::addColumn<QStringList>("expectedNames");
        QTest::newRow("current row 2 of 3") << 2 << 2 << true << 1 << QStringList{users.at(0), users.at(1)};
        // The selection follows the user, not the row: carol is current in row 2, and with alice
        // gone she is still current, now in row 1.
        QTest::newRow("row 0 while row 2 is current") << 2 << 0 << true << 1 << QStringList{users.at(1), users.at(2)};
        QTest::newRow("row 2 while row 0 is current") << 0 << 2 << true << 0 << QStringList{users.at(0), users.at(1)};
        QTest::newRow("current row 0 of 3") << 0 << 0 << true << 0 << QStringList{users.at(1), users.at(2)};
        QTest::newRow("declined") << 1 << 1 << false << 1 << users;
    }

    void removalLeavesTheRightSelection()
    {
        QFETCH(int, current);
        QFETCH(int, removed);
        QFETCH(bool, confirm);
        QFETCH(int, expectedCurrent);
        QFETCH(QStringList, expectedNames);
        addAccounts(3);
        UserModel model;
        QCOMPARE(names(model), users);
        model.setCurrentUserId(current);
        // Turns null when the User is deleted, which may happen only on a later turn of the event
        // loop.
        QPointer<User> removedUser = model.user(removed);
        QString text;
        // The hook returns true even when the test declines, so the outcome rests on the button
        // clicked in the box.
        model.setRemovalQuestion([&](QMessageBox *box) {
            // The box on the display, answered with a click.
            QTimer::singleShot(0, box, [&, box] {
                QTRY_VERIFY(box->isVisible());
                text = box->text();
                auto *button = box->findChild<QPushButton *>(confirm ? QStringLiteral("removeConnectionButton") : QStringLiteral("cancelButton"));
                QVERIFY(button);
                QTest::mouseClick(button, Qt::LeftButton);
            });
            box->exec();
            return true;
        });
        QSignalSpy count(&model, &UserModel::countChanged);
        model.removeAccount(removed);
        // Also proves that the question was asked, since the text stays empty if the hook never
        // ran.
        QVERIFY(text.contains(QStringLiteral("<i>%1</i>").arg(users.at(removed))));
        QCOMPARE(names(model), expectedNames);
        QCOMPARE(model.currentUserId(), expectedCurrent);
        QCOMPARE(AccountManager::instance()->accounts().size(), expectedNames.size());
        QCOMPARE(count.size(), confirm ? 1 : 0);
        if (confirm) {
            QTRY_VERIFY(removedUser.isNull());
            // The user now in row 1 still refreshes its own row.
            QSignalSpy rows(&model, &UserModel::dataChanged);
            // With carol moved from row 2 to row 1, a row number remembered from before the
            // removal would show up here as 2.
            emit model.user(1)->statusChanged();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows.first().at(0).toModelIndex().row(), 1);
        }
    }

    void removingTheLastRowEmptiesTheSelection()
    {
        addAccounts(1);
        UserModel model;
        model.setRemovalQuestion([](QMessageBox *box) {
            // click() works on the button directly, so there is no wait for the box to become
            // visible.
            QTimer::singleShot(0, box, [box] { box->findChild<QPushButton *>(QStringLiteral("removeConnectionButton"))->click(); });
            box->exec();
            return true;
        });
        model.removeAccount(0);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.currentUserId(), -1);
        QVERIFY(!model.currentActivityModel());
    }

    void teamFoldersOfTheCurrentAccount()
    {
        // Four entries go in and three are expected: "/" is dropped, "Shared//Team A" becomes
        // "Shared/Team A" with parent "Shared", and the result is sorted by path, putting Archive
        // before Projects.
        _server->server.notificationRoutes()->setTeamFolders(QLatin1String(alice),
            {QStringLiteral("Projects"), QStringLiteral("Shared//Team A"), QStringLiteral("Archive"), QStringLiteral("/")});
        addAccounts(1);
        UserModel model;
        User *user = model.currentUser();
        QVERIFY(user);
        QTRY_COMPARE_WITH_TIMEOUT(user->groupFolders().size(), 3, 20000);
        QStringList paths, parents, namesOf;
        for (const QVariant &entry : user->groupFolders()) {
            const auto info = entry.value<TrayFolderInfo>();
            QVERIFY(info.isGroupFolder());
            paths.append(info._fullPath);
            parents.append(info._parentPath);
            namesOf.append(info._name);
        }
        QCOMPARE(paths, QStringList({QStringLiteral("Archive"), QStringLiteral("Projects"), QStringLiteral("Shared/Team A")}));
        QCOMPARE(namesOf, QStringList({QStringLiteral("Archive"), QStringLiteral("Projects"), QStringLiteral("Team A")}));
        QCOMPARE(parents, QStringList({QString(), QString(), QStringLiteral("Shared")}));

        // The same list again changes nothing; a 404 empties it once.
        QSignalSpy changed(user, &User::groupFoldersChanged);
        // The job has handled its reply once the access manager reports it finished.
        QSignalSpy answered(user->account()->networkAccessManager(), &QNetworkAccessManager::finished);
        user->slotFetchGroupFolders();
        // Without this wait the check for zero signals would pass before the reply had arrived.
        QVERIFY(waitFor(answered));
        QCOMPARE(changed.size(), 0);
        _server->addFault("GET", QStringLiteral("/index.php/apps/groupfolders/folders"), 404, "gone");
        user->slotFetchGroupFolders();
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 20000);
        QVERIFY(user->groupFolders().isEmpty());

        // Without a sync folder, a team folder opens in the browser... only with a folder at all.
        QList<QUrl> opened;
        // Records the URL instead of starting a browser, so an unwanted launch shows up as an
        // entry in the list.
        Utility::setUrlLauncher([&](const QUrl &url) {
            opened.append(url);
            return true;
        });
        model.openCurrentAccountFolderFromTrayInfo(QStringLiteral("Projects"));
        QVERIFY(opened.isEmpty());
    }
};

HALVIK_TEST_MAIN(TestUserModel)
#include "test_user_model.moc"
