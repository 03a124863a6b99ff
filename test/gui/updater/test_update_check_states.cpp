// The update check against the development server's update server over TLS:
// the request, the download states and their texts in both formats, the
// 30000 ms watchdog, the announcements, and opening the reply's web page.

#include "updaterfixture.h"

#include "testutils/testmain.h"
#include "testutils/testutils.h"


using namespace FRW;
using namespace UpdaterTest;

namespace {
// A passive updater whose reply record a test can set.
class Notifier : public PassiveUpdateNotifier
{
public:
    using PassiveUpdateNotifier::PassiveUpdateNotifier;
    using FRUpdater::setUpdateInfo;
    using FRUpdater::slotOpenUpdateUrl;
    using FRUpdater::backgroundCheckForUpdate;
};

// Fills only the two reply fields that the status texts and the web page need. The version and the
// download address are left as a new record has them.
UpdateInfo info(const QString &versionString, const QString &web)
{
    UpdateInfo i;
    i.setVersionString(versionString);
    i.setWeb(web);
    return i;
}

// Looks the timer up by type, among direct children only, so timers deeper in the object tree do
// not count. Gives null unless there is exactly one. If the updater gains a second timer, the
// caller's QVERIFY fails and no timer is picked by chance.
QTimer *watchdogOf(FRUpdater &updater)
{
    const auto timers = updater.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    return timers.size() == 1 ? timers.first() : nullptr;
}
}

// Tests build their own Notifier on Updater::updateUrl(), put it into a state with
// setDownloadState() or a real check, and read the outcome from its texts, its signals and the
// requests logged by the server in _f. QtTest runs init() before each test function and each data
// row, and the tests that count requests rely on that reset.
class TestUpdateCheckStates : public QObject
{
    Q_OBJECT

    Fixture _f;

private Q_SLOTS:
    void initTestCase() { _f.setUp(); }
    void init() { _f.reset(); }

    // The states are written as plain numbers, so the rows also pin the numeric value of each
    // state. An empty html column means that both formats give the same text, and statusTexts()
    // then compares with plain.
    void statusTexts_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<QString>("html");
        const QString same;
        QTest::newRow("not checked") << 0 << "Update status is unknown: Did not check for new updates." << same;
        QTest::newRow("checking") << 1 << QString::fromUtf8("Checking update server …") << same;
        QTest::newRow("no update") << 2 << "No updates available. Your installation is the latest version." << same;
        QTest::newRow("download running") << 3 << QString::fromUtf8("Downloading Zizir 35 …") << same;
        QTest::newRow("ready") << 4 << "Zizir 35 available. Restart application to start the update." << same;
        // In HTML the address appears twice, once as the link target and once as the link text.
        // The plain form has it once.
        QTest::newRow("download error") << 5 << "Could not download update. Please open https://h.example/get to download the update manually."
                                        << "Could not download update. Please open <a href='https://h.example/get'>https://h.example/get</a> "
                                           "to download the update manually.";
        QTest::newRow("check failed") << 6 << "Could not check for new updates." << same;
        QTest::newRow("manual") << 7 << "New Zizir 35 is available. Please open https://h.example/get to download the update."
                                << "New Zizir 35 is available. Please open <a href='https://h.example/get'>https://h.example/get</a> "
                                   "to download the update.";
        // A number that matches no state falls back to the sentence of state 2.
        QTest::newRow("outside the enum") << 42 << "No updates available. Your installation is the latest version." << same;
    }

    void statusTexts()
    {
        QFETCH(int, state);
        QFETCH(QString, plain);
        QFETCH(QString, html);
        Notifier updater(Updater::updateUrl());
        updater.setUpdateInfo(info(QStringLiteral("Zizir 35"), QStringLiteral("https://h.example/get")));
        updater.setDownloadState(FRUpdater::DownloadState(state));
        QCOMPARE(updater.statusString(FRUpdater::Plain), plain);
        QCOMPARE(updater.statusString(FRUpdater::Html), html.isEmpty() ? plain : html);
    }

    // With a valid subscription the NoUpdate text names the update channel in place of "No updates
    // available".
    void subscriptionNamesTheChannel()
    {
        ConfigFile().setServerHasValidSubscription(true);
        Notifier updater(Updater::updateUrl());
        updater.setDownloadState(FRUpdater::NoUpdate);
        // The text is taken while the subscription is on, and the setting is switched back before
        // comparing. QCOMPARE leaves the function when it fails, so comparing first could end the
        // test with the subscription still on.
        const QString text = updater.statusString();
        ConfigFile().setServerHasValidSubscription(false);
        QCOMPARE(text, QStringLiteral("You are using the %1 update channel. Your installation is the latest version.").arg(ConfigFile().currentUpdateChannel()));
    }

    // Version string and web address come from the server and are put into markup. Unescaped, the
    // quote after "h.example/" would end the href value and turn onmouseover into an attribute of
    // its own. As &#39; it stays inside the value, and the link text shows the same escaped
    // characters.
    void htmlTextsEscapeTheReply()
    {
        Notifier updater(Updater::updateUrl());
        updater.setUpdateInfo(info(QStringLiteral("<b>35</b>"), QStringLiteral("https://h.example/' onmouseover='x\"<&")));
        updater.setDownloadState(FRUpdater::ManualUpdateAvailable);
        QCOMPARE(updater.statusString(FRUpdater::Html),
            QStringLiteral("New &lt;b&gt;35&lt;/b&gt; is available. Please open <a href='https://h.example/&#39; onmouseover=&#39;x&quot;&lt;&amp;'>"
                           "https://h.example/&#39; onmouseover=&#39;x&quot;&lt;&amp;</a> to download the update."));
        // The tray message is plain text and keeps the reply as it came.
        QCOMPARE(updater.statusString(FRUpdater::Plain),
            QStringLiteral("New <b>35</b> is available. Please open https://h.example/' onmouseover='x\"<& to download the update."));
    }

    void checkAsksTheUpdateUrlAndReadsTheReply_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("announcements");
        QTest::newRow("newer") << "34.0.0.1" << int(FRUpdater::ManualUpdateAvailable) << 1;
        QTest::newRow("equal") << "34.0.0.0" << int(FRUpdater::NoUpdate) << 0;
        QTest::newRow("older") << "33.9.0.0" << int(FRUpdater::NoUpdate) << 0;
        // An empty version is read as number 0, which is below the client's, so a reply without a
        // version ends as "no update" and not as a failed check.
        QTest::newRow("no version") << "" << int(FRUpdater::NoUpdate) << 0;
    }

    void checkAsksTheUpdateUrlAndReadsTheReply()
    {
        QFETCH(QString, version);
        QFETCH(int, state);
        QFETCH(int, announcements);
        _f.offer(version, QStringLiteral("Zizir ") + version, QStringLiteral("https://h.example/get"), QUrl());
        Notifier updater(Updater::updateUrl());
        // Both spies have to be connected before checkForUpdate(), because the change to Checking
        // happens inside that call.
        QSignalSpy announced(&updater, &FRUpdater::newUpdateAvailable);
        QSignalSpy changed(&updater, &FRUpdater::downloadStateChanged);

        updater.checkForUpdate();
        // The state is already Checking when the call returns. The reply can be read only once the
        // event loop runs, which happens while waiting in the next line.
        QCOMPARE(updater.downloadState(), int(FRUpdater::Checking));
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), state);
        // One change to Checking and one to the final state, whatever the reply says.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(announced.size(), announcements);
        // Without an announcement the spy is empty and at(0) would be out of range. The arguments
        // are title, message and web address, in that order.
        if (announcements) {
            QCOMPARE(announced.at(0).at(0).toString(), QStringLiteral("Update Check"));
            QCOMPARE(announced.at(0).at(1).toString(),
                QStringLiteral("New Zizir %1 is available. Please open https://h.example/get to download the update.").arg(version));
            QCOMPARE(announced.at(0).at(2).toUrl(), QUrl(QStringLiteral("https://h.example/get")));
        }
        const auto requests = _f.server.requests("GET");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).path, QStringLiteral("/update/"));
        // Only the two ends of the query are compared. The items between them include operating
        // system and processor details that differ from machine to machine.
        QVERIFY(requests.at(0).query.endsWith("&msi=true"));
        QVERIFY(requests.at(0).query.startsWith("version=34.0.0.0&platform=win32&"));
        // No credentials of any kind go to the update server.
        QVERIFY(requests.at(0).header("Authorization").isEmpty());
        QVERIFY(requests.at(0).header("Cookie").isEmpty());
    }

    // ReadyToInstall is announced on each call, even if the state was the same before, so two
    // calls give 2. ManualUpdateAvailable is announced only when the state changes to it: the
    // first call gives 3 and the repeat adds nothing.
    void announcesReadyEveryTimeAndManualOnce()
    {
        Notifier updater(Updater::updateUrl());
        QSignalSpy announced(&updater, &FRUpdater::newUpdateAvailable);
        updater.setDownloadState(FRUpdater::ReadyToInstall);
        updater.setDownloadState(FRUpdater::ReadyToInstall);
        QCOMPARE(announced.size(), 2);
        updater.setDownloadState(FRUpdater::ManualUpdateAvailable);
        updater.setDownloadState(FRUpdater::ManualUpdateAvailable);
        QCOMPARE(announced.size(), 3);
        // Going to NoUpdate in between makes the next ManualUpdateAvailable a change again, so the
        // count rises from 3 to 4.
        updater.setDownloadState(FRUpdater::NoUpdate);
        updater.setDownloadState(FRUpdater::ManualUpdateAvailable);
        QCOMPARE(announced.size(), 4);
    }

    // The first row fails on the HTTP status, the other two arrive with status 200 and fail in
    // parsing. All of them end in CheckFailed and differ in the warning and in what is left of the
    // earlier reply.
    void failedChecks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("warning");
        QTest::newRow("server error") << 500 << QByteArray("oops") << "Failed to reach version check url: ";
        QTest::newRow("not an update document") << 200 << QByteArray("<html><body>hi</body></html>") << "Could not parse update information.";
        QTest::newRow("not XML") << 200 << QByteArray("{\"version\":1}") << "Could not parse update information.";
    }

    void failedChecks()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, warning);
        Notifier updater(Updater::updateUrl());
        // Stands for the reply of an earlier check, so that the end of the test can tell whether a
        // failure kept or replaced it.
        updater.setUpdateInfo(info(QStringLiteral("Zizir 35"), QStringLiteral("https://h.example/get")));
        _f.server.addFault(DevServer::Fault{"GET", QStringLiteral("/update/"), status, body});
        // The collector has to exist before the check starts, or the warning would be missed.
        TestUtils::MessageCollector log;
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(updater.downloadState(), int(FRUpdater::CheckFailed));
        // The warning is searched as a part of the messages, so the "server error" row can stop
        // before the error details that follow the colon.
        QVERIFY(!log.messages().filter(warning).isEmpty());
        // A network error keeps the last reply; an unreadable one replaces it by the empty record.
        updater.setDownloadState(FRUpdater::ManualUpdateAvailable);
        QCOMPARE(updater.statusString().contains(QStringLiteral("Zizir 35")), status != 200);
    }

    // Holds the reply back on the server, lets the watchdog expire several times, then releases
    // the reply. A CheckFailed set by the watchdog is therefore not final: the request stays open
    // and its reply still decides the state.
    void watchdogFailsTheCheckUntilTheReplyComes()
    {
        // The offered version is newer than the client, so the late reply leads to a state that
        // the watchdog cannot produce.
        _f.offer(QStringLiteral("34.0.0.1"), QStringLiteral("Zizir 34.0.0.1"), QStringLiteral("https://h.example/"), QUrl());
        _f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/update/"), -1));
        Notifier updater(Updater::updateUrl());
        QTimer *watchdog = watchdogOf(updater);
        QVERIFY(watchdog);
        // The timer exists from construction on but runs only during a check.
        QVERIFY(!watchdog->isActive());

        updater.checkForUpdate();
        QVERIFY(watchdog->isActive());
        QCOMPARE(watchdog->intervalAsDuration(), std::chrono::milliseconds(30000));
        // A repeating timer, so it goes on expiring until something stops it.
        QVERIFY(!watchdog->isSingleShot());
        // Waits until the request has reached the server and is held there. Only then is it
        // certain that the following expiries meet an unanswered check.
        QTRY_COMPARE(_f.server.heldReplyCount(), 1);

        // Expiries, sped up: each one fails the check again.
        QSignalSpy changed(&updater, &FRUpdater::downloadStateChanged);
        // Changing the interval of a running QTimer restarts it with the new value, so the first
        // expiry comes after about 1 ms and not after 30000 ms.
        watchdog->setInterval(1);
        // The first change leads from Checking to CheckFailed. A second one can only come from
        // another expiry in CheckFailed, so the signal is sent although the state stays the same.
        QTRY_VERIFY(changed.size() >= 2);
        QCOMPARE(updater.downloadState(), int(FRUpdater::CheckFailed));

        // The late reply stops the watchdog and is read as usual.
        _f.server.releaseHeld(0);
        QTRY_COMPARE(updater.downloadState(), int(FRUpdater::ManualUpdateAvailable));
        QVERIFY(!watchdog->isActive());
    }

    // A background check starts when nothing is in progress and no update has been found, which
    // includes both error states, so a failure is tried again. It does nothing during a check or a
    // download, or when an update is ready or has to be fetched by hand.
    void backgroundCheckAsksOnlyFromSomeStates_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("asks");
        QTest::newRow("not checked") << int(FRUpdater::NotChecked) << true;
        QTest::newRow("no update") << int(FRUpdater::NoUpdate) << true;
        QTest::newRow("download error") << int(FRUpdater::DownloadError) << true;
        QTest::newRow("check failed") << int(FRUpdater::CheckFailed) << true;
        QTest::newRow("ready") << int(FRUpdater::ReadyToInstall) << false;
        QTest::newRow("manual") << int(FRUpdater::ManualUpdateAvailable) << false;
        QTest::newRow("checking") << int(FRUpdater::Checking) << false;
        QTest::newRow("downloading") << int(FRUpdater::DownloadRunning) << false;
    }

    void backgroundCheckAsksOnlyFromSomeStates()
    {
        QFETCH(int, state);
        QFETCH(bool, asks);
        Notifier updater(Updater::updateUrl());
        updater.setDownloadState(FRUpdater::DownloadState(state));
        updater.backgroundCheckForUpdate();
        // A check that starts shows as Checking at once. Otherwise the state has to be the one set
        // before.
        QCOMPARE(updater.downloadState(), asks ? int(FRUpdater::Checking) : state);
        if (asks) {
            QVERIFY(settles(updater));
            QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
        }
    }

    // The new address is requested exactly as given. The usual items such as version and platform
    // are not added to its query again, so they have to be part of any address passed to
    // setUpdateUrl().
    void nextCheckAsksTheNewUrl()
    {
        Notifier updater(Updater::updateUrl());
        QUrl other = Updater::updateUrl();
        other.setQuery(QStringLiteral("channel=beta"));
        updater.setUpdateUrl(other);
        updater.checkForUpdate();
        QVERIFY(settles(updater));
        QCOMPARE(_f.gets(), QStringList{QStringLiteral("/update/?channel=beta")});
    }

    // Only http and https addresses reach the browser, and the case of the scheme does not matter.
    // QUrl reads the drive letter of the "program" row as the scheme "c", so that path is refused
    // just like the file and javascript rows.
    void webPageOpensOnlyInTheBrowser_data()
    {
        QTest::addColumn<QString>("web");
        QTest::addColumn<bool>("opens");
        QTest::newRow("https") << "https://h.example/get" << true;
        QTest::newRow("HTTP in capitals") << "HTTP://h.example/get" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("program") << "C:/Windows/system32/calc.exe" << false;
        QTest::newRow("none") << "" << false;
    }

    void webPageOpensOnlyInTheBrowser()
    {
        QFETCH(QString, web);
        QFETCH(bool, opens);
        // Has to exist before slotOpenUpdateUrl() is called, since it collects the addresses that
        // the slot opens.
        BrowserRecorder browser;
        Notifier updater(Updater::updateUrl());
        updater.setUpdateInfo(info(QString(), web));
        updater.slotOpenUpdateUrl();
        QCOMPARE(browser.opened.size(), opens ? 1 : 0);
        if (opens)
            QCOMPARE(browser.opened.at(0), QUrl(web));
    }
};

HALVIK_TEST_MAIN(TestUpdateCheckStates)
#include "test_update_check_states.moc"
