// The Info page against an updater stepped through its states by the test:
// "Restart & Update" and "Check Now" follow the download state, a valid
// subscription hides the channel controls for good, and the legal notice
// opens from its button.
#include "settingspagefixture.h"

#include "gui/settings/changelogsettings.h"
#include "gui/settings/infosettings.h"
#include "gui/settings/legalnotice.h"
#include "gui/settings/settingsswitch.h"
#include "gui/updater/frupdater.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "testutils/testmain.h"

#include <QtCore/QSettings>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

using namespace FRW;

namespace {
// An updater whose state the test sets; a check only records that it was asked.
class SteppingUpdater : public FRUpdater
{
public:
    // Names under ".invalid" are reserved and never resolve, so this address leads to no server.
    SteppingUpdater()
        : FRUpdater(QUrl(QStringLiteral("https://updates.invalid/")))
    {
    }
    // Starts at zero in each test, because init() makes a new updater.
    int checks = 0;
    bool handleStartup() override { return false; }
    // The state stays as it was; a test has to move it on with setDownloadState().
    void checkForUpdate() override { ++checks; }

protected:
    void versionInfoArrived(const UpdateInfo &) override { }
};
}

// Each test starts from cleared settings and a new updater, which is installed as the shared
// instance before a page is built. The tests then set the updater's state or click widgets found
// by object name, and read the result from the page. Pages live on the test's stack, so they are
// gone before cleanup() deletes the updater they worked with.
class TestInfoSettingsPage : public QObject
{
    Q_OBJECT

    SettingsPageTest::Settings _settings;
    // Owned by the test object: made in init(), deleted in cleanup().
    SteppingUpdater *_updater = nullptr;

    // Finds a widget by object name and type. The callers use the result unchecked, so the name
    // must exist on the page with that type.
    template <typename T = QWidget>
    static T *child(QWidget &page, const char *name)
    {
        return page.findChild<T *>(QLatin1String(name));
    }

private slots:
    void init()
    {
        // Keys written by one test, such as the subscription flag or the automatic check, must not
        // reach the next.
        _settings.clear();
        _updater = new SteppingUpdater;
        Updater::setInstanceForTesting(_updater);
    }
    void cleanup()
    {
        // The shared instance is taken away first, so that it never points to a deleted updater.
        // This also holds for the test that has already set it to null, as _updater still owns the
        // object.
        Updater::setInstanceForTesting(nullptr);
        delete _updater;
    }

    void buttonsFollowTheDownloadState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("restartShown");
        QTest::addColumn<bool>("checkEnabled");
        // The loop counts through the enum, so it needs values without gaps, with NotChecked first
        // and ManualUpdateAvailable last. A state added in between gets its own row and is
        // expected to leave "Check Now" enabled unless it is listed as busy.
        for (int state = FRUpdater::NotChecked; state <= FRUpdater::ManualUpdateAvailable; ++state) {
            // ReadyToInstall appears in both columns: it alone shows the restart button, and it
            // also disables the check.
            const bool busy = state == FRUpdater::Checking || state == FRUpdater::DownloadRunning || state == FRUpdater::ReadyToInstall;
            QTest::addRow("state %d", state) << state << (state == FRUpdater::ReadyToInstall) << !busy;
        }
    }
    void buttonsFollowTheDownloadState()
    {
        QFETCH(int, state);
        QFETCH(bool, restartShown);
        QFETCH(bool, checkEnabled);
        InfoSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The state changes after the page is shown, so the page has to follow the updater while
        // open; reading the state once when built would not do. The checks come straight after,
        // without waiting for events.
        _updater->setDownloadState(FRUpdater::DownloadState(state));
        QCOMPARE(child(page, "restartButton")->isVisible(), restartShown);
        QCOMPARE(child(page, "updateButton")->isEnabled(), checkEnabled);
        QString status = _updater->statusString(FRUpdater::Html);
        // The page recolours the links in its status text. The expected string needs the same
        // change, made in place, or the HTML would differ.
        GuiTheme::replaceLinkColorStringBackgroundAware(status);
        QCOMPARE(child<QLabel>(page, "updateStateLabel")->text(), status);
    }

    void checkNowAsksTheUpdaterAndWaitsForItsState()
    {
        InfoSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *check = child<QPushButton>(page, "updateButton");
        QTest::mouseClick(check, Qt::LeftButton);
        QCOMPARE(_updater->checks, 1);
        // The updater has reported no state yet, so the page itself disabled the button on the
        // click. It stays off through Checking and comes back with NoUpdate.
        QVERIFY(!check->isEnabled());
        _updater->setDownloadState(FRUpdater::Checking);
        QVERIFY(!check->isEnabled());
        _updater->setDownloadState(FRUpdater::NoUpdate);
        QVERIFY(check->isEnabled());

        // The automatic-check switch writes the default connection's key.
        QTest::mouseClick(child(page, "autoCheckForUpdatesCheckBox"), Qt::LeftButton);
        QVERIFY(!ConfigFile().autoUpdateCheck(QString()));
    }

    void singleChannelOffersNothingToChange()
    {
        InfoSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *channels = child<QComboBox>(page, "updateChannel");
        QCOMPARE(channels->count(), 1);
        QCOMPARE(channels->itemText(0), QStringLiteral("stable"));
        auto *restore = child<QPushButton>(page, "restoreUpdateChannelButton");
        // The "&" marks the shortcut letter and stays part of text().
        QCOMPARE(restore->text(), QStringLiteral("Restore to &stable"));
        // The channel is already "stable", so there is nothing to restore.
        QVERIFY(!restore->isEnabled());
        // Loading the list again and again must not hide the box.
        for (int i = 0; i < 3; ++i)
            page.loadUpdateChannelsList();
        QVERIFY(child(page, "updateChannel")->isVisible());
    }

    void validSubscriptionHidesChannelControlsForGood()
    {
        // The flag has to be stored before the page is built, as the page reads it while loading
        // the channels.
        ConfigFile().setServerHasValidSubscription(true);
        InfoSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (const char *name : {"updateChannel", "updateChannelLabel", "restoreUpdateChannelButton"})
            QVERIFY2(!child(page, name)->isVisible(), name);
        // Only the end is compared, because the updater's own status text stands before it.
        QVERIFY(child<QLabel>(page, "updateStateLabel")
                    ->text()
                    .endsWith(QStringLiteral("<br/>Connected to an enterprise system. Update channel (stable) cannot be changed.")));
        // Even with the flag cleared and the list loaded again, this page keeps the controls
        // hidden.
        ConfigFile().setServerHasValidSubscription(false);
        page.loadUpdateChannelsList();
        QVERIFY(!child(page, "updateChannel")->isVisible());
    }

    void noUpdaterHidesTheUpdateGroup()
    {
        Updater::setInstanceForTesting(nullptr);
        // With this base URL and no test instance, Updater::instance() gives null. The test checks
        // that as well, so the hidden group is known to have this cause.
        Updater::setBaseUrlForTesting(QUrl(QStringLiteral("https://./")));
        InfoSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(!Updater::instance());
        QVERIFY(!child(page, "updatesGroupBox")->isVisible());
        // Put back to empty for the tests that follow.
        Updater::setBaseUrlForTesting(QUrl());
    }

    void legalNoticeOpensAndCloses()
    {
        InfoSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::mouseClick(child(page, "legalNoticeButton"), Qt::LeftButton);
        // A QPointer turns null when its object is deleted. That is how the last check sees that
        // closing the notice also destroys it.
        QPointer<LegalNotice> notice = page.findChild<LegalNotice *>();
        QVERIFY(notice);
        QTRY_VERIFY(notice->isVisible());
        QVERIFY(notice->isModal());
        QVERIFY(notice->findChild<QLabel *>(QStringLiteral("notice"))->text().contains(QStringLiteral("GNU General Public License")));
        QTest::mouseClick(notice->findChild<QPushButton *>(QStringLiteral("closeButton")), Qt::LeftButton);
        QTRY_VERIFY(!notice);
    }

    void releaseNotesUnfoldEarlierUpdatesAndWriteNothing()
    {
        // One release behind the newest notes, "Beta 3". The last comparison of this key shows
        // that neither opening the page nor unfolding it moves the record on.
        QSettings().setValue(QStringLiteral("halvik/releaseNotesAcknowledged"), QStringLiteral("Beta 2"));
        HalvikVudavChangelogSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Looks at the labels anew on each call and keeps the visible ones, so the same lambda
        // serves the folded and the unfolded page.
        auto versions = [&] {
            QStringList out;
            for (auto *label : page.findChildren<QLabel *>(QStringLiteral("halvikReleaseVersion"))) {
                if (label->isVisible())
                    out << label->text();
            }
            return out;
        };
        QCOMPARE(versions(), QStringList{QStringLiteral("Beta 3")});
        // The badge names the installed version as the Info page does.
        const QString installed = Theme::instance()->version();
        QCOMPARE(child<QLabel>(page, "halvikBetaBadge")->text(), QStringLiteral("Halvik Zizir ") + installed);
        InfoSettings info;
        // This page is never shown; its label must be filled in when it is built.
        QVERIFY2(child<QLabel>(info, "infoAndUpdatesLabel")->text().contains(installed), qPrintable(child<QLabel>(info, "infoAndUpdatesLabel")->text()));
        auto *button = page.findChild<QToolButton *>();
        QCOMPARE(button->text(), QStringLiteral("Show earlier updates"));
        QCOMPARE(button->arrowType(), Qt::RightArrow);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(versions(), (QStringList{QStringLiteral("Beta 3"), QStringLiteral("Beta 2")}));
        QCOMPARE(button->text(), QStringLiteral("Hide earlier updates"));
        QCOMPARE(button->arrowType(), Qt::DownArrow);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(versions(), QStringList{QStringLiteral("Beta 3")});
        QCOMPARE(QSettings().value(QStringLiteral("halvik/releaseNotesAcknowledged")).toString(), QStringLiteral("Beta 2"));

        // With a single entry there are no earlier updates to unfold, so the page has no button.
        HalvikVudavChangelogSettings single(nullptr, {releaseNotesEntries().first()});
        QVERIFY(!single.findChild<QToolButton *>());
    }
};

HALVIK_TEST_MAIN(TestInfoSettingsPage)
#include "test_info_settings_page.moc"
