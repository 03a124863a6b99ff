// A remote wipe ordered by the server: when the app password is refused the
// client asks "/index.php/core/wipe/check"; an order removes the account with
// its local data and keychain entries and is confirmed with the same token;
// any other answer keeps the account and asks the user to log in again.
#include "guifixture.h"

#include "gui/account/accountstate.h"
#include "gui/account/remotewipe.h"
#include "gui/creds/webflowcredentialsdialog.h"
#include "gui/guiutility.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

using namespace FRW;
using namespace GuiTest;

namespace {
const QString aliceDavRoot = QStringLiteral("/remote.php/dav/files/alice/");
const QString checkPath = QStringLiteral("/index.php/core/wipe/check");
const QString successPath = QStringLiteral("/index.php/core/wipe/success");

// Stands in for the folder manager: wipes one folder and reports as told.
class FolderWiper : public AccountFolderWiper
{
public:
    QString folder;
    bool reportSuccess = true;
    void slotWipeFolderForAccount(AccountState *accountState) override
    {
        const bool removed = QDir(folder).removeRecursively();
        emit wipeDone(accountState, removed && reportSuccess);
    }
};
}

class TestRemoteWipe : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;

    // A connected, saved account with a proxy password.
    void connectAccount(AccountStatePtr &state)
    {
        const AccountPtr account = webflowAccount(_server->url());
        account->setProxyPassword(QStringLiteral("proxy-secret"));
        state = AccountStatePtr(AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        QSignalSpy persisted(account->credentials(), &AbstractCredentials::credentialsPersisted);
        AccountManager::instance()->save();
        QVERIFY(waitFor(persisted));
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(proxyPasswordKey(account)), QKeychain::NoError, 20000);
    }

    static QString proxyPasswordKey(const AccountPtr &account) { return account->userIdAtHostWithPort() + QStringLiteral("_proxy_password"); }

    void refuseCredentials(const AccountStatePtr &state)
    {
        _server->addFault("PROPFIND", aliceDavRoot, 401, QByteArray(), {{"WWW-Authenticate", "Basic realm=\"Brimvale\""}});
        state->freshConnectionAttempt();
    }

private slots:
    void initTestCase()
    {
        // The re-login window's browser stays closed.
        Utility::setUrlLauncher([](const QUrl &) { return true; });
    }

    void init() { _server = std::make_unique<Server>(); }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    void answerOfTheWipeCheck_data()
    {
        QTest::addColumn<bool>("ordered");
        QTest::addColumn<int>("faultStatus");
        QTest::addColumn<QByteArray>("faultBody");
        QTest::newRow("wipe ordered") << true << 0 << QByteArray();
        QTest::newRow("wipe false") << false << 0 << QByteArray();
        QTest::newRow("empty object") << true << 200 << QByteArray("{}");
        QTest::newRow("401") << true << 401 << QByteArray("{}");
    }

    void answerOfTheWipeCheck()
    {
        QFETCH(bool, ordered);
        QFETCH(int, faultStatus);
        QFETCH(QByteArray, faultBody);
        const bool wiped = ordered && faultStatus == 0;

        AccountStatePtr state;
        connectAccount(state);
        QVERIFY(!QTest::currentTestFailed());
        const AccountPtr account = state->account();
        if (ordered) {
            _server->server.requestRemoteWipe(QLatin1String(alice));
        }
        if (faultStatus) {
            _server->addFault("POST", checkPath, faultStatus, faultBody, {{"Content-Type", "application/json"}});
        }
        refuseCredentials(state);
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests("POST", checkPath).size(), 1, 20000);
        QCOMPARE(DevServer::Server::formValue(_server->requests("POST", checkPath).first().body, QStringLiteral("token")), QLatin1String(aliceAppPassword));

        if (wiped) {
            QTRY_VERIFY_WITH_TIMEOUT(AccountManager::instance()->accounts().isEmpty(), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(_server->requests("POST", successPath).size(), 1, 20000);
            // The same token, and the server took it as it was sent.
            QCOMPARE(DevServer::Server::formValue(_server->requests("POST", successPath).first().body, QStringLiteral("token")),
                QLatin1String(aliceAppPassword));
            QVERIFY(_server->server.remoteWipeConfirmed(QLatin1String(alice)));
            QVERIFY(!_folders.settingsText().contains("alice"));
            for (const QString &key : {AbstractCredentials::keychainKey(_server->url().toString(), QLatin1String(alice), account->id()),
                     AbstractCredentials::keychainKey(_server->url().toString(), QStringLiteral("alice_app-password"), account->id()),
                     proxyPasswordKey(account)}) {
                QTRY_COMPARE_WITH_TIMEOUT(readKeychain(key), QKeychain::EntryNotFound, 20000);
            }
        } else {
            // No order: the account stays, and the user is asked to log in again.
            QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::AskingCredentials, 20000);
            QVERIFY(!state->remoteWipe()->isChecking());
            QCOMPARE(AccountManager::instance()->accounts().size(), 1);
            QVERIFY(_server->requests("POST", successPath).isEmpty());
            QCOMPARE(readKeychain(proxyPasswordKey(account)), QKeychain::NoError);
        }
    }

    void wipeWaitsForTheFolders_data()
    {
        QTest::addColumn<bool>("allWiped");
        QTest::newRow("every folder wiped") << true;
        QTest::newRow("a folder left") << false;
    }

    // With a folder manager the account goes, and the server hears of it, only
    // when the local data is gone.
    void wipeWaitsForTheFolders()
    {
        QFETCH(bool, allWiped);
        QTemporaryDir folder;
        QFile(folder.filePath(QStringLiteral("file.txt"))).open(QIODevice::WriteOnly);
        FolderWiper wiper;
        wiper.folder = folder.path();
        wiper.reportSuccess = allWiped;
        TestUtils::MessageCollector log;

        AccountStatePtr state;
        connectAccount(state);
        QVERIFY(!QTest::currentTestFailed());
        _server->server.requestRemoteWipe(QLatin1String(alice));
        refuseCredentials(state);

        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder.path()), 20000);
        if (allWiped) {
            QTRY_VERIFY_WITH_TIMEOUT(AccountManager::instance()->accounts().isEmpty(), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(_server->requests("POST", successPath).size(), 1, 20000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("will not notify server about wipe success dataWiped=false isCurrentAccount=true")), 20000);
            QCOMPARE(AccountManager::instance()->accounts().size(), 1);
            QVERIFY(_server->requests("POST", successPath).isEmpty());
        }
    }

    // An answer that arrives after the account was removed changes nothing.
    void answerForARemovedAccountDoesNothing()
    {
        AccountStatePtr state;
        connectAccount(state);
        QVERIFY(!QTest::currentTestFailed());
        _server->server.requestRemoteWipe(QLatin1String(alice));
        _server->server.addFault(DevServer::Fault::heldBack("POST", checkPath, -1));
        refuseCredentials(state);
        QTRY_COMPARE_WITH_TIMEOUT(_server->server.heldReplyCount(), 1, 20000);

        AccountManager::instance()->removeAccountState(state.data());
        _server->server.releaseAllHeld();
        QTRY_VERIFY_WITH_TIMEOUT(!state->remoteWipe()->isChecking(), 20000);
        QVERIFY(_server->requests("POST", successPath).isEmpty());
        QVERIFY(!state->account()->isRemoteWipeRequested_HACK());
    }

    // The user signed out while the check ran: its answer asks nothing.
    void answerAfterTheUserSignedOutAsksNothing()
    {
        AccountStatePtr state;
        connectAccount(state);
        QVERIFY(!QTest::currentTestFailed());
        _server->server.addFault(DevServer::Fault::heldBack("POST", checkPath, -1));
        refuseCredentials(state);
        QTRY_COMPARE_WITH_TIMEOUT(_server->server.heldReplyCount(), 1, 20000);

        state->signOutByUi();
        _server->server.releaseAllHeld();
        QTRY_VERIFY_WITH_TIMEOUT(!state->remoteWipe()->isChecking(), 20000);
        QCOMPARE(state->state(), AccountState::SignedOut);
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
    }

    // The re-login window the check opened works with the account: it goes
    // with the account instead of polling for a deleted one.
    void reloginWindowGoesWithItsAccount()
    {
        AccountStatePtr state;
        connectAccount(state);
        QVERIFY(!QTest::currentTestFailed());
        refuseCredentials(state);
        QPointer<WebFlowCredentialsDialog> window = waitForWindow<WebFlowCredentialsDialog>();
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(!state->remoteWipe()->isChecking(), 20000);

        AccountManager::instance()->shutdown();
        state.reset();
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), 20000);
    }
};

HALVIK_TEST_MAIN(TestRemoteWipe)
#include "test_remote_wipe.moc"
