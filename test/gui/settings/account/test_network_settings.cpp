// The connection settings of alice's account: a manual proxy written into the
// account, its settings group and the keychain; a manual proxy without host
// stored as none; bandwidth limits that reach the running folders; and the
// note that proxies do not apply to accounts on this machine.
#include "accountpagefixture.h"

#include "gui/settings/networksettings.h"
#include "gui/settings/settingsswitch.h"
#include "testutils/keychain.h"
#include "testutils/testmain.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSpinBox>

using namespace FRW;

namespace {
// Where recordMessage() collects texts; null means that nothing is recorded. It points to a test's
// local list, so it has to be cleared before that list goes.
QStringList *recordedMessages = nullptr;
QtMessageHandler previousHandler = nullptr;
// Passes each message on after recording it, so the test's normal output is not lost. The handler
// is a plain function and cannot capture, which is why its state lies in the two variables above.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (recordedMessages)
        recordedMessages->append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}
}

// Opens the connection settings on a freshly connected account and follows each input to where it
// is kept. Widgets are found by object name and worked with clicks and keys; the results are read
// from the account, the settings file, the keychain and, for limits, the messages of a running
// sync. init() only connects, so a test that needs a busy folder starts the run itself and must
// let it finish before cleanup() destroys the fixture. The host table uses only a static function.
class TestNetworkSettings : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;

    // Gives null if no widget has both this name and this type. The callers use the result
    // directly, so the warning is what names the missing widget when a test breaks off.
    template <typename T>
    static T *child(QWidget &page, const char *name)
    {
        auto *w = page.findChild<T *>(QLatin1String(name));
        if (!w)
            qWarning() << "no" << name;
        return w;
    }
    // Types at the cursor without clearing the field, so it suits fields that are still empty.
    // Return is what commits the value.
    static void type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

private slots:
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        _f->connect();
    }
    void cleanup() { _f.reset(); }

    void manualProxyGoesIntoTheAccountAndTheKeychain()
    {
        const AccountPtr account = _f->state->account();
        NetworkSettings page(account);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The offset of 4 pixels hits the round indicator in the corner; the middle of a wide
        // button may lie outside its clickable part.
        QTest::mouseClick(child<QRadioButton>(page, "manualProxyRadioButton"), Qt::LeftButton, {}, QPoint(4, 4));
        QVERIFY(child<QWidget>(page, "manualSettings")->isVisible());
        // Typing alone saves nothing; Enter does.
        QTest::keyClicks(child<QLineEdit>(page, "hostLineEdit"), QStringLiteral("proxy.example"));
        QCOMPARE(account->proxyHostName(), QString());
        QTest::keyClick(child<QLineEdit>(page, "hostLineEdit"), Qt::Key_Return);
        QCOMPARE(account->proxyType(), QNetworkProxy::HttpProxy);
        auto *port = child<QSpinBox>(page, "portSpinBox");
        port->setFocus();
        // The new digits have to replace the old value; otherwise they would be added to it.
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("3128"));
        QTest::keyClick(port, Qt::Key_Return);
        QTest::mouseClick(child<SettingsSwitch>(page, "authRequiredcheckBox"), Qt::LeftButton);
        type(child<QLineEdit>(page, "userLineEdit"), QStringLiteral("proxyuser"));
        type(child<QLineEdit>(page, "passwordLineEdit"), QStringLiteral("proxy secret"));

        QCOMPARE(account->proxyHostName(), QStringLiteral("proxy.example"));
        QCOMPARE(account->proxyPort(), 3128);
        QVERIFY(account->proxyNeedsAuth());
        QCOMPARE(account->proxyUser(), QStringLiteral("proxyuser"));
        QCOMPARE(account->proxyPassword(), QStringLiteral("proxy secret"));
        const QByteArray settings = _f->program.settingsText();
        QVERIFY(settings.contains("networkProxyHostName=proxy.example"));
        QVERIFY(settings.contains("networkProxyPort=3128"));
        QVERIFY(settings.contains("networkProxyUser=proxyuser"));
        // The password may only go to the keychain, so the settings file must hold host, port and
        // user but not this text.
        QVERIFY(!settings.contains("proxy secret"));
        const QString key = QStringLiteral("%1@127.0.0.1:%2_proxy_password").arg(account->davUser()).arg(_f->server.url().port());
        QByteArray stored;
        // Writing to the keychain finishes later than the key press, so reading is repeated until
        // the entry is there.
        QTRY_COMPARE_WITH_TIMEOUT(TestUtils::Keychain::read(key, &stored), QKeychain::NoError, 10000);
        QCOMPARE(stored, QByteArray("proxy secret"));

        // A new page shows what was stored.
        NetworkSettings again(account);
        QVERIFY(child<QRadioButton>(again, "manualProxyRadioButton")->isChecked());
        QCOMPARE(child<QComboBox>(again, "typeComboBox")->currentText(), QStringLiteral("HTTP(S) proxy"));
        QCOMPARE(child<QSpinBox>(again, "portSpinBox")->value(), 3128);
    }

    void manualProxyWithoutHostIsStoredAsNone()
    {
        const AccountPtr account = _f->state->account();
        // Starts from the system's proxy, so that the later "none" must come from the click and
        // was not there before.
        account->setProxySettings(QNetworkProxy::DefaultProxy, QString(), 0, false, QString(), QString());
        {
            NetworkSettings page(account);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            QVERIFY(child<QRadioButton>(page, "systemProxyRadioButton")->isChecked());
            QTest::mouseClick(child<QRadioButton>(page, "manualProxyRadioButton"), Qt::LeftButton, {}, QPoint(4, 4));
            // Choosing manual takes effect at once, before a host can be typed. An empty host is
            // stored as no proxy, and the red border shows which field is missing.
            QCOMPARE(account->proxyType(), QNetworkProxy::NoProxy);
            QCOMPARE(child<QLineEdit>(page, "hostLineEdit")->styleSheet(), QStringLiteral("border: 1px solid red"));
            QVERIFY(child<QLabel>(page, "labelLocalhost")->isVisible());
        }
        NetworkSettings page(account);
        page.show();
        // The page is filled from what was stored, so it comes back as "no proxy" and not as
        // manual with an empty host.
        QVERIFY(child<QRadioButton>(page, "noProxyRadioButton")->isChecked());
    }

    void limitsReachTheRunningFolders()
    {
        const AccountPtr account = _f->state->account();
        // A run that waits for its download: the folder is busy and takes new limits at once.
        _f->put(QStringLiteral("film.bin"), QByteArray(4000, 'f'));
        // The reply is withheld until the test releases it, which stops the sync in the middle of
        // its download. The fault must be in place before the folder is scheduled.
        _f->server.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/film.bin"), -1));
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        _f->folderMan.scheduleFolder(_f->folder);
        // One held reply proves that the run has reached the download and is still busy when the
        // limit changes.
        QTRY_COMPARE_WITH_TIMEOUT(_f->server.server.heldReplyCount(), 1, 30000);

        QStringList messages;
        recordedMessages = &messages;
        previousHandler = qInstallMessageHandler(recordMessage);
        NetworkSettings page(account);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY(child<QRadioButton>(page, "noDownloadLimitRadioButton")->isChecked());
        QVERIFY(!child<QSpinBox>(page, "downloadSpinBox")->isVisible());
        QTest::mouseClick(child<QRadioButton>(page, "downloadLimitRadioButton"), Qt::LeftButton, {}, QPoint(4, 4));
        QVERIFY(child<QSpinBox>(page, "downloadSpinBox")->isVisible());
        auto *download = child<QSpinBox>(page, "downloadSpinBox");
        download->setFocus();
        download->selectAll();
        // No Return here: the limit follows each change of the value, so 1 and 12 may be applied
        // on the way to 120. The later check therefore looks for the final message among all of
        // them.
        QTest::keyClicks(download, QStringLiteral("120"));
        // Taken out before the comparisons, because a failing one leaves the function at once and
        // the handler would keep writing to a list that no longer exists.
        qInstallMessageHandler(previousHandler);
        recordedMessages = nullptr;

        QCOMPARE(account->downloadLimitSetting(), AccountNetworkTransferLimitSetting::ManualLimit);
        // The box and the account count in thousands: 120 here is the 120000 bytes per second that
        // the engine reports.
        QCOMPARE(account->downloadLimit(), 120u);
        QCOMPARE(account->uploadLimitSetting(), AccountNetworkTransferLimitSetting::NoLimit);
        const auto stored = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
        QCOMPARE(stored->value(account->id() + QStringLiteral("/networkDownloadLimit")).toInt(), 120);
        QCOMPARE(stored->value(account->id() + QStringLiteral("/networkDownloadLimitSetting")).toInt(), 1);
        // The running engine took the new limit (bytes per second, upload first).
        QVERIFY2(messages.contains(QStringLiteral("Network Limits (down/up)  0 120000")), qPrintable(messages.join(QLatin1Char('\n'))));
        // Cleared before the release, so that a further request for the file is not held again.
        // The run can then end, and the fixture is not destroyed under a busy folder.
        _f->server.server.clearFaults();
        _f->server.server.releaseAllHeld();
        QVERIFY(finished.wait(30000));
    }

    void localHosts_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("local");
        QTest::newRow("localhost") << "http://localhost:8080/" << true;
        QTest::newRow("IPv4 loopback") << "http://127.0.0.1/" << true;
        QTest::newRow("IPv4 loopback range") << "https://127.8.0.2/" << true;
        QTest::newRow("IPv6 loopback") << "https://[::1]:8443/" << true;
        QTest::newRow("remote") << "https://cloud.example.org/" << false;
    }
    void localHosts()
    {
        QFETCH(QString, url);
        QFETCH(bool, local);
        QCOMPARE(NetworkSettings::isLocalHost(QUrl(url).host()), local);
    }
};

HALVIK_TEST_MAIN(TestNetworkSettings)
#include "test_network_settings.moc"
