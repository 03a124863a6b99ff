// The account wizard window on screen, driven by clicks and keys as a new
// user drives it, against the development server over loopback HTTP; and the
// launcher: one wizard at a time, its one result, sync scheduling off.
#include "wizardfixture.h"
#include "quickitems.h"

#include "gui/ferrowsetupwizard.h"
#include "gui/wizard/wizardplacement.h"
#include "testutils/testmain.h"

#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>

using namespace FRW;
using namespace WizardTest;
using namespace GuiTest;

namespace {

// Finds the window's items by object name, clicks them, then compares what the window shows with
// what the account manager, folder manager, keychain and server hold. openWizard launches through
// the static entry point and returns the window of whichever wizard is then current. The Receiver
// passed along collects the result codes in a list, so a missing or a doubled report both fail a
// comparison. Since the current wizard is shared by the whole process, a test that opens one also
// ends it, by Done, close, Escape or finish(). The placement rows need no window: they check plain
// rectangle arithmetic.
QQuickWindow *openWizard(Receiver *receiver, bool restart = false)
{
    FerrowSetupWizard::runWizard(receiver, "slotFerrowWizardDone(int)", nullptr, restart);
    FerrowSetupWizard *wizard = FerrowSetupWizard::current();
    // Null lets the caller's QVERIFY fail the test cleanly instead of crashing on a wizard or
    // window that never came up.
    if (!wizard || !wizard->window()) {
        return nullptr;
    }
    QQuickWindow *window = wizard->window();
    QTest::qWaitForWindowExposed(window);
    return window;
}

// A missing item gives an empty string, so a comparison with the expected text fails without a
// null pointer being followed.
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
    // On a 1000-pixel screen (a panel of 32 at the top) and a small one.
    void placementOnAScreen_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QPoint>("centred");
        QTest::addColumn<QPoint>("keptInside");
        const QRect tall(0, 32, 1600, 968);
        // Centring uses the height 520 passed by the test, not the frame's 420: x = (1600 - 600) /
        // 2 = 500 and y = 32 + (968 - 520) / 2 = 256. The frame at 0,0 lies under the panel, so
        // keeping it inside only moves y to 32.
        QTest::newRow("room for the taller page") << tall << QRect(0, 0, 600, 420) << QPoint(500, 256) << QPoint(0, 32);
        // The available area ends at y = 1000; 600 + 520 = 1120 passes it, so the top moves up to
        // 1000 - 520 = 480 and x stays.
        QTest::newRow("grown past the bottom") << tall << QRect(500, 600, 600, 520) << QPoint(500, 256) << QPoint(500, 480);
        QTest::newRow("inside stays") << tall << QRect(100, 300, 600, 520) << QPoint(500, 256) << QPoint(100, 300);
        QTest::newRow("past the right edge") << tall << QRect(1200, 100, 600, 420) << QPoint(500, 256) << QPoint(1000, 100);
        // Neither height fits into 400, and both 400 - 520 and 400 - 420 are negative; the top
        // edge wins, so y is 0 and the title stays reachable.
        QTest::newRow("screen lower than the window") << QRect(0, 0, 800, 400) << QRect(0, 50, 600, 420) << QPoint(100, 0) << QPoint(0, 0);
    }
    void placementOnAScreen()
    {
        QFETCH(QRect, available);
        QFETCH(QRect, frame);
        QTEST(WizardPlacement::centred(available, frame.size(), 520), "centred");
        QTEST(WizardPlacement::keptInside(available, frame), "keptInside");
    }

    void newUserLogsInThroughTheWindow()
    {
        Fixture f;
        // Switched on first, so that finding it off after the launch proves that the launch did
        // it.
        f.folderMan->setSyncEnabled(true);
        Receiver receiver;
        QQuickWindow *window = openWizard(&receiver);
        QVERIFY(window);
        QVERIFY(!f.folderMan->syncEnabled());
        QCOMPARE(window->size(), QSize(600, 420));
        // Placed by the program: centred on its screen, room for the taller page below.
        const QRect screen = window->screen()->availableGeometry();
        // (placed before its frame was known: within the frame's width of the middle)
        QVERIFY2(qAbs(window->frameGeometry().center().x() - screen.center().x()) <= 8, qPrintable(QStringLiteral("%1").arg(window->frameGeometry().x())));
        QVERIFY2(window->frameGeometry().top() > screen.top(), qPrintable(QStringLiteral("%1").arg(window->frameGeometry().top())));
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
        // The button may not exist yet, or exist but still be disabled; the macro evaluates the
        // whole expression again each time, and the null check has to come before isEnabled().
        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, QStringLiteral("copyLinkButton")) && findItem(root, QStringLiteral("copyLinkButton"))->isEnabled(), 20000);
        QVERIFY(f.grantLogin(page));

        QTRY_VERIFY_WITH_TIMEOUT(findItem(root, QStringLiteral("syncOptionsPage")), 30000);
        // The window grows from 420 to 520 here. Having been centred for 520 from the start, it
        // must still lie within the screen area taken at opening.
        QTRY_COMPARE(window->height(), 520);
        QVERIFY(screen.contains(window->frameGeometry()));
        QCOMPARE(labelText(root, QStringLiteral("userDisplayName")), QStringLiteral("Alice A."));
        QCOMPARE(labelText(root, QStringLiteral("localSyncFolderLabel")), f.defaultFolder());
        QQuickItem *done = findItem(root, QStringLiteral("footerPrimaryButton"));
        QVERIFY(done);
        QCOMPARE(done->property("text").toString(), QStringLiteral("Done"));
        QTRY_VERIFY(done->isEnabled());
        click(window, done);

        // The whole list is compared: one report, with the value 1. The wizard itself goes away a
        // little later, hence the second wait.
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results, QList<int> {1}, 30000);
        QTRY_VERIFY(!FerrowSetupWizard::current());
        const auto accounts = AccountManager::instance()->accounts();
        QCOMPARE(accounts.size(), 1);
        const AccountPtr account = accounts.first()->account();
        QByteArray stored;
        // The entry may be written after the result is reported, so the read is repeated until it
        // succeeds. The key is made from the account's URL, user and id, which is why the account
        // is fetched first.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(AbstractCredentials::keychainKey(account->url().toString(), QStringLiteral("alice"), account->id()), &stored),
            QKeychain::NoError, 10000);
        QCOMPARE(QString::fromUtf8(stored), account->credentials()->password());
        QCOMPARE(f.folderMan->map().size(), 1);
        const QString local = f.folderMan->map().first()->path();
        QCOMPARE(local, f.defaultFolder() + QLatin1Char('/'));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local + QStringLiteral("hello.txt")), 30000);
        // The first run has to be over before up.txt is written, so that a later run must pick the
        // file up by itself.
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
        // One more pass of the event loop, so that a second report still waiting in the queue
        // would show up in the list.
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
        // Key events go to the active window; being exposed is not enough for Escape to arrive.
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
        // Compared without waiting: the old wizard's 0 must have arrived by the time openWizard
        // returns. Its window may be destroyed later, so that check waits.
        QCOMPARE(receiver.results, QList<int> {0});
        QTRY_VERIFY(!oldWindow);
        QVERIFY(!f.folderMan->syncEnabled());
        FerrowSetupWizard::current()->finish(0);
        // Nothing runs the event loop after finish(), so the report has to be made within that
        // call.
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
