// The General page driven by clicks: each switch writes its key at once,
// loading writes nothing, server notifications govern the three rows below,
// and launch-at-log-in is the desktop's autostart entry (the per-user Run
// key's Linux form; the machine-wide one stays a registry value). The Windows version
// query moves the page and the settings defaults together.
#include "settingspagefixture.h"

#include "gui/settings/advancedsettings.h"
#include "gui/settings/generalsettings.h"
#include "gui/settings/settingsswitch.h"
#include "libsync/config/theme.h"
#include "platform/shellstartup.h"
#include "platform/versionhelpers.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtWidgets/QLabel>

using namespace FRW;

namespace {
const QString runKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");

QSettings run(const char *root)
{
    return QSettings(platform::registrySettingsPath(QLatin1String(root) + QLatin1Char('\\') + runKey), platform::registrySettingsFormat());
}

SettingsSwitch *toggle(QWidget &page, const char *name)
{
    auto *s = page.findChild<SettingsSwitch *>(QLatin1String(name));
    if (!s)
        qFatal("no switch %s", name);
    return s;
}
}

class TestGeneralSettingsPage : public QObject
{
    Q_OBJECT

    SettingsPageTest::Settings _settings;
    QTemporaryDir _configHome;

    QString autostartEntry() const { return _configHome.path() + QStringLiteral("/autostart/HalvikVudav.desktop"); }

private slots:
    void initTestCase() { qputenv("XDG_CONFIG_HOME", QFile::encodeName(_configHome.path())); }

    void init()
    {
        _settings.clear();
        QFile::remove(autostartEntry());
        run("HKEY_LOCAL_MACHINE").clear();
    }

    void loadingWritesNothingAndEachSwitchWritesAtOnce()
    {
        GeneralSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(_settings.text(), QByteArray());
        QVERIFY(toggle(page, "serverNotificationsCheckBox")->isChecked());

        const struct
        {
            const char *name;
            const char *key;
        } switches[] = {{"chatNotificationsCheckBox", "showChatNotifications"}, {"callNotificationsCheckBox", "showCallNotifications"},
            {"quotaWarningNotificationsCheckBox", "showQuotaWarningNotifications"}};
        for (const auto &s : switches) {
            QTest::mouseClick(toggle(page, s.name), Qt::LeftButton);
            QVERIFY2(_settings.text().contains(QByteArray(QByteArray(s.key) + "=false")), s.key);
        }
        // A reload after an account was added shows what is stored, writing nothing new.
        const QByteArray before = _settings.text();
        QMetaObject::invokeMethod(&page, "loadMiscSettings");
        QCOMPARE(_settings.text(), before);
        QVERIFY(!toggle(page, "chatNotificationsCheckBox")->isChecked());
    }

    void serverNotificationsOffDisablesTheDependentRowsKeepingValues()
    {
        ConfigFile().setShowCallNotifications(false);
        GeneralSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QTest::mouseClick(toggle(page, "serverNotificationsCheckBox"), Qt::LeftButton);
        QVERIFY(_settings.text().contains("optionalServerNotifications=false"));
        for (const char *name : {"chatNotifications", "callNotifications", "quotaWarningNotifications"}) {
            QVERIFY(!toggle(page, QByteArray(QByteArray(name) + "CheckBox").constData())->isEnabled());
            QVERIFY(!page.findChild<QLabel *>(QLatin1String(name) + QStringLiteral("Label"))->isEnabled());
        }
        QVERIFY(toggle(page, "chatNotificationsCheckBox")->isChecked());
        QVERIFY(!toggle(page, "callNotificationsCheckBox")->isChecked());
        ConfigFile cfg;
        QVERIFY(cfg.showChatNotifications());
        QVERIFY(!cfg.showCallNotifications());

        QTest::mouseClick(toggle(page, "serverNotificationsCheckBox"), Qt::LeftButton);
        QVERIFY(toggle(page, "quotaWarningNotificationsCheckBox")->isEnabled());
    }

    void autostartIsThePerUserAutostartEntry()
    {
        GeneralSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *autostart = toggle(page, "autostartCheckBox");
        QVERIFY(autostart->isEnabled());
        QVERIFY(!autostart->isChecked());

        QTest::mouseClick(autostart, Qt::LeftButton);
        QFile entry(autostartEntry());
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(entry.readAll().contains(QByteArray("\nExec=" + QFile::encodeName(QCoreApplication::applicationFilePath()) + '\n')));
        entry.close();
        QVERIFY(_settings.text().contains("launchOnSystemStartup=true"));

        QTest::mouseClick(autostart, Qt::LeftButton);
        QVERIFY(!QFile::exists(autostartEntry()));
        QVERIFY(_settings.text().contains("launchOnSystemStartup=false"));

        // A page opened while the entry exists shows it on.
        QVERIFY(platform::setRunAtLogonEntry(QStringLiteral("HalvikVudav"), QStringLiteral("Halvik Zizir"), QStringLiteral("/usr/bin/halvik-drive"), true));
        GeneralSettings again;
        QVERIFY(toggle(again, "autostartCheckBox")->isChecked());
    }

    void machineWideAutostartLocksTheSwitch()
    {
        run("HKEY_LOCAL_MACHINE").setValue(QStringLiteral("HalvikVudav"), QStringLiteral("C:\\halvik-drive.exe"));
        GeneralSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto *autostart = toggle(page, "autostartCheckBox");
        QVERIFY(autostart->isChecked());
        QVERIFY(!autostart->isEnabled());
        QCOMPARE(autostart->toolTip(), QStringLiteral("You cannot disable autostart because system-wide autostart is enabled."));
        QTest::mouseClick(autostart, Qt::LeftButton);
        QVERIFY(!QFile::exists(autostartEntry()));
        QCOMPARE(_settings.text(), QByteArray());
    }

    void windowsVersionMovesPageAndDefaultTogether_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<bool>("paneShown");
        QTest::newRow("Windows 8.1") << 6 << false;
        QTest::newRow("Windows 10") << 10 << true;
        QTest::newRow("not Windows") << 0 << false;
    }
    void windowsVersionMovesPageAndDefaultTogether()
    {
        QFETCH(int, major);
        QFETCH(bool, paneShown);
        platform::setWindowsVersionForTesting(major, major == 6 ? 3 : 0, 19045);
        AdvancedSettings page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(bool(IsWindows10OrGreater()), paneShown);
        QCOMPARE(ConfigFile().showInExplorerNavigationPane(), paneShown);
        QCOMPARE(toggle(page, "showInExplorerNavigationPaneCheckBox")->isVisible(), paneShown);
        QCOMPARE(page.findChild<QWidget *>(QStringLiteral("showInExplorerNavigationPaneSeparator"))->isVisible(), paneShown);
        QCOMPARE(toggle(page, "showInExplorerNavigationPaneCheckBox")->isChecked(), paneShown);
        platform::setWindowsVersionForTesting(0, 0, 0);
    }
};

HALVIK_TEST_MAIN(TestGeneralSettingsPage)
#include "test_general_settings_page.moc"
