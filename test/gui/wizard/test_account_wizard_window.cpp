// The account wizard window on screen, driven by clicks and keys as a new
// user drives it, against the development server over loopback HTTP; and the
// launcher: one wizard at a time, its one result, sync scheduling off.
#include "wizardfixture.h"
#include "quickitems.h"

#include "gui/ferrowsetupwizard.h"
#include "testutils/testmain.h"

#include <QtQuick/QQuickWindow>

using namespace FRW;
using namespace WizardTest;
using namespace GuiTest;

namespace {

QQuickWindow *openWizard(Receiver *receiver, bool restart = false)
{
    FerrowSetupWizard::runWizard(receiver, "slotFerrowWizardDone(int)", nullptr, restart);
    FerrowSetupWizard *wizard = FerrowSetupWizard::current();
    if (!wizard || !wizard->window()) {
        return nullptr;
    }
    QQuickWindow *window = wizard->window();
    QTest::qWaitForWindowExposed(window);
    return window;
}

QString labelText(QQuickItem *root, const QString &name)
{
    QQuickItem *item = findItem(root, name);
    return item ? item->property("text").toString() : QString();
}

}

class TestAccountWizardWindow : public QObject
{
    Q_OBJECT

private slots:
    void newUserLogsInThroughTheWindow()
    {
        Fixture f;
        f.folderMan->setSyncEnabled(true);
        Receiver receiver;
        QQuickWindow *window = openWizard(&receiver);
        QVERIFY(window);
        QVERIFY(!f.folderMan->syncEnabled());
        QCOMPARE(window->size(), QSize(600, 420));
        QQuickItem *root = window->contentItem();
        QCOMPARE(labelText(root, QStringLiteral("serverPageTitle")), QStringLiteral("Log in to Halvik Zizir"));
        // On the server page the footer has no primary button: the page's own "Log in" submits.
        QVERIFY(!findItem(root, QStringLiteral("footerPrimaryButton")));
        QVERIFY(!findItem(root, QStringLiteral("footerBackButton")));

        // The product's server is given; the user logs in there.
        QQuickItem *field = findItem(root, QStringLiteral("serverUrlField"));
        QVERIFY(field);
        QCOMPARE(field->property("text").toString(), f.server.url().toString());
        QVERIFY(field->property("readOnly").toBool());
        click(window, findItem(root, QStringLiteral("serverLoginButton")));

        // The browser gets the login page; the user logs in there.
        const QUrl page = f.waitForLoginPage();
        QVERIFY(!page.isEmpty());
        QTRY_VERIFY(findItem(root, QStringLiteral("browserAuthPage")));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, QStringLiteral("copyLinkButton")) && findItem(root, QStringLiteral("copyLinkButton"))->isEnabled(), 20000);
        QVERIFY(f.grantLogin(page));

        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, QStringLiteral("syncOptionsPage")), 30000);
        QTRY_COMPARE(window->height(), 520);
        QCOMPARE(labelText(root, QStringLiteral("userDisplayName")), QStringLiteral("Alice A."));
        QCOMPARE(labelText(root, QStringLiteral("localSyncFolderLabel")), f.defaultFolder());
        QQuickItem *done = findItem(root, QStringLiteral("footerPrimaryButton"));
        QVERIFY(done);
        QCOMPARE(done->property("text").toString(), QStringLiteral("Done"));
        QTRY_VERIFY(done->isEnabled());
        click(window, done);

        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int> {1}, 30000);
        QTRY_VERIFY(!FerrowSetupWizard::current());
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        QByteArray stored;
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice"), account->id()), &stored),
            QKeychain::NoError, 10000);
        QCOMPARE(QString::fromUtf8(stored), account->credentials()->password());
        QCOMPARE(f.folderMan->map().size(), 1);
        const QString local = f.folderMan->map().first()->path();
        QCOMPARE(local, f.defaultFolder() + QLatin1Char('/'));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("hello.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        QFile file(local + QStringLiteral("up.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("up");
        file.close();
        QTRY_VERIFY_WITH_TIMEOUT(f.server.model.node(QLatin1String(alice), QStringLiteral("up.txt")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
    }

    void closingTheWindowReportsZeroOnce()
    {
        Fixture f;
        Receiver receiver;
        QQuickWindow *window = openWizard(&receiver);
        QVERIFY(window);
        QPointer<QQuickWindow> guard(window);
        window->close();
        QTRY_VERIFY(!guard);
        QTest::qWait(0);
        QCOMPARE(receiver.results, QList<int> {0});
        QVERIFY(!FerrowSetupWizard::current());
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
    }

    void escapeCancels()
    {
        Fixture f;
        Receiver receiver;
        QQuickWindow *window = openWizard(&receiver);
        QVERIFY(window);
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_COMPARE(receiver.results, QList<int> {0});
    }

    void oneWizardAtATime()
    {
        Fixture f;
        Receiver receiver;
        QQuickWindow *first = openWizard(&receiver);
        QVERIFY(first);
        FerrowSetupWizard *running = FerrowSetupWizard::current();

        // Without restart the open one comes to the front.
        f.folderMan->setSyncEnabled(true);
        QCOMPARE(openWizard(&receiver), first);
        QCOMPARE(FerrowSetupWizard::current(), running);
        QVERIFY(receiver.results.isEmpty());

        // With restart the open one ends with 0 and a new one opens.
        QPointer<QQuickWindow> oldWindow(first);
        QQuickWindow *second = openWizard(&receiver, true);
        QVERIFY(second);
        QVERIFY(second != first);
        QCOMPARE(receiver.results, QList<int> {0});
        QTRY_VERIFY(!oldWindow);
        QVERIFY(!f.folderMan->syncEnabled());
        FerrowSetupWizard::current()->finish(0);
        QCOMPARE(receiver.results, (QList<int> {0, 0}));
    }

    void loginLinkOpensTheWizardOnItsServer()
    {
        Fixture f;
        Receiver receiver;
        FerrowSetupWizard::runWizardForLoginFlow(&receiver, "slotFerrowWizardDone(int)", f.server.url(), nullptr);
        QVERIFY(FerrowSetupWizard::current());
        QVERIFY(!f.folderMan->syncEnabled());
        // The wizard starts by looking the server up: the login page opens.
        QVERIFY(!f.waitForLoginPage().isEmpty());
        QCOMPARE(FerrowSetupWizard::current()->controller()->serverUrl(), f.server.url().toString());
        FerrowSetupWizard::current()->finish(0);
        QCOMPARE(receiver.results, QList<int> {0});
    }
};

HALVIK_TEST_MAIN(TestAccountWizardWindow)
#include "test_account_wizard_window.moc"
