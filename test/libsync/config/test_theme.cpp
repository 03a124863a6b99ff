// The branding: names and texts, run-time overrides and their signals, icons
// from the compiled-in resources, image URLs, colours and dark mode.
#include "libsync/config/theme.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPalette>
#include <QtTest/QtTest>

using namespace FRW;

// Reaches the protected icon look-up.
class InspectableTheme : public BrimvaleTheme
{
public:
    using Theme::themeIcon;
    using Theme::themeImagePath;
};

class TestTheme : public QObject
{
    Q_OBJECT
    QTemporaryDir _registry;

private slots:
    void initTestCase()
    {
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(_registry.path()));
    }

    void namesAndFixedTexts()
    {
        Theme *t = Theme::instance();
        QCOMPARE(t->appName(), QStringLiteral("HalvikVudav"));
        QCOMPARE(t->appNameGUI(), QStringLiteral("Halvik Zizir"));
        QCOMPARE(t->configFileName(), QStringLiteral("halvik-vudav.cfg"));
        QCOMPARE(t->defaultClientFolder(), QStringLiteral("HalvikVudav"));
        QCOMPARE(t->version(), QStringLiteral("34.0.0beta4"));
        QCOMPARE(t->versionSuffix(), QStringLiteral("beta4"));
        QVERIFY(t->isBranded());
        QCOMPARE(t->newBigFolderSizeLimit(), qint64(500));
        QVERIFY(t->helpUrl().startsWith(QStringLiteral("https://")) && t->helpUrl().endsWith(QStringLiteral("/ops/")));
        QCOMPARE(t->conflictHelpUrl(), t->helpUrl() + QStringLiteral("conflicts.html"));
        QVERIFY(t->updateCheckUrl().endsWith(QStringLiteral("/update/")));
        QVERIFY(t->wizardUrlHint().startsWith(QStringLiteral("https://")));
        QCOMPARE(t->about(), QStringLiteral("Halvik Zizir Desktop Client Version 34.0.0beta4"));
        QVERIFY(t->aboutDetails().contains(QStringLiteral("<p>This release was supplied by Halvik Group.</p>")));
        QVERIFY(QRegularExpression(QStringLiteral("Built from Git revision <a href=\"[^\"]+/[0-9a-f]{40}\">[0-9a-f]{6}</a> on \\w{3} [ \\d]\\d \\d{4}, \\d\\d:\\d\\d:\\d\\d using Qt "))
                    .match(t->gitSHA1())
                    .hasMatch());
        QVERIFY(t->aboutInfo().contains(QStringLiteral("Using virtual files plugin: ")));
    }

    void versionSwitchOutput()
    {
        const QStringList lines = Theme::instance()->versionSwitchOutput().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 7); // six lines, each ended by a line feed
        QCOMPARE(lines.at(0), QStringLiteral("HalvikVudav version 34.0.0beta4"));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("Git revision ")));
        QCOMPARE(lines.at(2), QStringLiteral("Using Qt %1, built against Qt %2").arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
        QCOMPARE(lines.at(3), QStringLiteral("Using Qt platform plugin '%1'").arg(QGuiApplication::platformName()));
        QVERIFY(lines.at(4).startsWith(QStringLiteral("Using '")));
        QVERIFY(lines.at(5).startsWith(QStringLiteral("Running on ")));
        QVERIFY(lines.last().isEmpty());
    }

    void statusHeaderTexts()
    {
        Theme *t = Theme::instance();
        QCOMPARE(t->statusHeaderText(SyncResult::Problem), QStringLiteral("Sync was successful but some files were ignored"));
        QCOMPARE(t->statusHeaderText(SyncResult::Undefined), QStringLiteral("Sync status is unknown"));
        QCOMPARE(t->statusHeaderText(SyncResult::Paused), QStringLiteral("Sync is paused"));
        QCOMPARE(t->statusHeaderText(SyncResult::Status(10)), QString());
    }

    void initialOverrides()
    {
        Theme *t = Theme::instance();
        // The default branding asks the user for the server.
        QVERIFY(!t->forceOverrideServerUrl());
        QVERIFY(t->overrideServerUrl().isEmpty());
        QVERIFY(!t->multipleOverrideServers());
        QVERIFY(!t->isVfsEnabled());
        QVERIFY(!t->startLoginFlowAutomatically());
        QVERIFY(!t->forceBasicAuth());
        QVERIFY(!t->systrayUseMonoIcons());
    }

    void overrideServerUrl()
    {
        InspectableTheme t;
        QSignalSpy spy(&t, &Theme::overrideServerUrlChanged);
        t.setOverrideServerUrl(QStringLiteral("\"https://a.example\""));
        QCOMPARE(t.overrideServerUrl(), QStringLiteral("https://a.example"));
        QCOMPARE(spy.count(), 1);
        t.setOverrideServerUrl(QStringLiteral("https://a.example"));
        t.setOverrideServerUrl(QStringLiteral("\"https://a.example\""));
        QCOMPARE(spy.count(), 1);
        t.setOverrideServerUrl(QStringLiteral("\"https://b.example"));
        QCOMPARE(t.overrideServerUrl(), QStringLiteral("https://b.example"));
        t.setOverrideServerUrl(QStringLiteral("https://c.example\""));
        QCOMPARE(t.overrideServerUrl(), QStringLiteral("https://c.example"));
        QVERIFY(!t.multipleOverrideServers());

        t.setOverrideServerUrl(QStringLiteral("[{\"name\":\"One\",\"url\":\"https://one.example\"}]"));
        QVERIFY(t.multipleOverrideServers());
        t.setOverrideServerUrl(QStringLiteral("[]"));
        QVERIFY(!t.multipleOverrideServers());
        t.setOverrideServerUrl(QStringLiteral("{\"url\":\"x\"}"));
        QVERIFY(!t.multipleOverrideServers());
        TestUtils::MessageCollector log;
        t.setOverrideServerUrl(QStringLiteral("https://plain.example"));
        QVERIFY(!t.multipleOverrideServers());
        QVERIFY(log.contains(QStringLiteral("Parsing array of server urls from APPLICATION_SERVER_URL failed:")));
    }

    void switchSignals()
    {
        InspectableTheme t;
        QSignalSpy force(&t, &Theme::forceOverrideServerUrlChanged);
        QSignalSpy vfs(&t, &Theme::vfsEnabledChanged);
        QSignalSpy login(&t, &Theme::startLoginFlowAutomaticallyChanged);
        QSignalSpy mono(&t, &Theme::systrayUseMonoIconsChanged);
        // The current values emit nothing, changed ones one signal each.
        t.setForceOverrideServerUrl(false);
        t.setVfsEnabled(false);
        t.setStartLoginFlowAutomatically(false);
        QCOMPARE(force.count() + vfs.count() + login.count(), 0);
        t.setForceOverrideServerUrl(true);
        t.setVfsEnabled(true);
        t.setStartLoginFlowAutomatically(true);
        QCOMPARE(force.count() + vfs.count() + login.count(), 3);
        t.setSystrayUseMonoIcons(false);
        t.setSystrayUseMonoIcons(false);
        QCOMPARE(mono.count(), 2);
        t.setForceBasicAuth(true);
        QVERIFY(t.forceBasicAuth());
    }

    void iconsFromResources()
    {
        InspectableTheme t;
        for (const char *name : {"Brimvale-icon", "state-ok", "state-sync", "state-pause", "state-warning", "state-error", "state-offline",
                                 "ok", "sync", "pause", "warning", "error", "offline", "user-status-online", "user-status-away",
                                 "user-status-busy", "user-status-dnd", "user-status-invisible", "wizard_logo"})
            QVERIFY2(QFile::exists(Theme::themePrefix + QStringLiteral("colored/") + QLatin1String(name) + QStringLiteral(".svg")), name);
        QVERIFY(t.monoIconsAvailable());

        const QIcon icon = t.applicationIcon();
        QCOMPARE(icon.availableSizes(), (QList<QSize> {QSize(16, 16), QSize(32, 32), QSize(64, 64), QSize(128, 128), QSize(256, 256)}));
        const QImage image = icon.pixmap(64, 64).toImage();
        QCOMPARE(image.pixelColor(32, 6), QColor(QStringLiteral("#0082c9"))); // drawn, not blank
        QCOMPARE(t.applicationIcon().cacheKey(), icon.cacheKey()); // cached

        QCOMPARE(t.folderStateIcon(SyncResult::SetupError).cacheKey(), t.themeIcon(QStringLiteral("offline")).cacheKey());
        QCOMPARE(t.syncStateIcon(SyncResult::SetupError).cacheKey(), t.themeIcon(QStringLiteral("state-error")).cacheKey());
        QCOMPARE(t.folderStateIcon(SyncResult::Undefined).cacheKey(), t.themeIcon(QStringLiteral("warning")).cacheKey());
        QCOMPARE(t.folderStateIcon(SyncResult::Status(42)).cacheKey(), t.themeIcon(QStringLiteral("error")).cacheKey());
        // Tray requests without monochrome icons share the coloured entry.
        QCOMPARE(t.syncStateIcon(SyncResult::Success, true).cacheKey(), t.syncStateIcon(SyncResult::Success).cacheKey());
        t.setSystrayUseMonoIcons(true);
        QVERIFY(t.syncStateIcon(SyncResult::Success, true).cacheKey() != t.syncStateIcon(SyncResult::Success).cacheKey());

        // A missing image still gives a (transparent) icon.
        QVERIFY(!t.themeIcon(QStringLiteral("no-such-image")).isNull());
    }

    void trayFlavourFollowsTaskbar()
    {
        InspectableTheme t;
        QCOMPARE(t.systrayIconFlavor(false), QStringLiteral("colored"));
        QCOMPARE(t.systrayIconFlavor(true), QStringLiteral("white")); // no value: dark taskbar
        const QString subKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
        HKEY key = nullptr;
        QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(subKey.utf16()), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                 LSTATUS(ERROR_SUCCESS));
        auto setLight = [key](DWORD light) {
            RegSetValueExW(key, u"SystemUsesLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&light), sizeof(light));
        };
        setLight(1);
        QCOMPARE(t.systrayIconFlavor(true), QStringLiteral("black"));
        setLight(0);
        QCOMPARE(t.systrayIconFlavor(true), QStringLiteral("white"));
        RegCloseKey(key);
    }

    void imageUrls()
    {
        Theme *t = Theme::instance();
        QCOMPARE(t->stateOnlineImageSource(), QUrl(QStringLiteral("qrc:/client/theme/colored/state-ok.svg")));
        QCOMPARE(t->stateOfflineImageSource(), t->folderOffline());
        QCOMPARE(t->statusInvisibleImageSource(), QUrl(QStringLiteral("qrc:/client/theme/colored/user-status-invisible.svg")));
        QCOMPARE(t->syncStatusWarning().scheme(), QStringLiteral("qrc"));
        QVERIFY(!t->customMedia(Theme::fRSetupTop).isValid());
        QVERIFY(!t->wizardHeaderLogo().isNull());
        QVERIFY(!t->wizardHeaderBanner().isNull());
    }

    void hidpiFileNames()
    {
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("logo.png"));
        const QString at2x = dir.filePath(QStringLiteral("logo@2x.png"));
        QFile(plain).open(QIODevice::WriteOnly);
        QImage hidpi(4, 4, QImage::Format_ARGB32);
        hidpi.setDevicePixelRatio(2.0);
        QImage normal(4, 4, QImage::Format_ARGB32);
        QCOMPARE(Theme::hidpiFileName(plain, &hidpi), plain); // no @2x file yet
        QFile(at2x).open(QIODevice::WriteOnly);
        QCOMPARE(Theme::hidpiFileName(plain, &hidpi), at2x);
        QCOMPARE(Theme::hidpiFileName(plain, &normal), plain);
        QCOMPARE(Theme::hidpiFileName(dir.filePath(QStringLiteral("nodot")), &hidpi), dir.filePath(QStringLiteral("nodot")));
    }

    void colourDarkness_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<double>("darkness");
        QTest::addColumn<bool>("dark");
        QTest::newRow("black") << QColor(0, 0, 0) << 1.0 << true;
        QTest::newRow("white") << QColor(255, 255, 255) << 0.0 << false;
        QTest::newRow("grey 127") << QColor(127, 127, 127) << 1.0 - 127.0 / 255.0 << true;
        QTest::newRow("grey 128") << QColor(128, 128, 128) << 1.0 - 128.0 / 255.0 << false;
    }
    void colourDarkness()
    {
        QFETCH(QColor, color);
        QFETCH(double, darkness);
        QVERIFY(qAbs(Theme::getColorDarkness(color) - darkness) < 1e-9);
        QTEST(Theme::isDarkColor(color), "dark");
    }

    void linkColours()
    {
        QString text = QStringLiteral("see <a href=\"https://x\">x</a>");
        Theme::replaceLinkColorString(text, QColor(255, 0, 0));
        QCOMPARE(text, QStringLiteral("see <a style='color:#ff0000;' href=\"https://x\">x</a>"));
        Theme::replaceLinkColorString(text, QColor(0, 0, 255));
        QCOMPARE(text, QStringLiteral("see <a style='color:#0000ff;' href=\"https://x\">x</a>"));
        QString odd = QStringLiteral("<a style='color:#fff;' href=\"y\">");
        const QString before = odd;
        Theme::replaceLinkColorString(odd, QColor(0, 0, 255));
        QCOMPARE(odd, before);
        QCOMPARE(Theme::getBackgroundAwareLinkColor(QColor(0, 0, 0)), QColor(97, 147, 220));
        QCOMPARE(Theme::defaultColor(), QColor(QStringLiteral("#0082c9")));
    }

    void darkModeFollowsPalette()
    {
        InspectableTheme t;
        QGuiApplication::setPalette(QPalette(QColor(240, 240, 240)));
        QVERIFY(!t.darkMode());
        QCOMPARE(t.destructiveActionTextColor(), QColor(186, 26, 26));
        QSignalSpy spy(&t, &Theme::darkModeChanged);
        QGuiApplication::setPalette(t.darkPalette());
        QVERIFY(t.darkMode());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(t.destructiveActionTextColor(), QColor(255, 218, 214));
        const QVariantMap palette = t.systemPalette();
        QCOMPARE(palette.size(), 20);
        QCOMPARE(palette.value(QStringLiteral("window")).value<QColor>(), QColor(53, 53, 53));
        QCOMPARE(t.darkPalette().color(QPalette::Disabled, QPalette::Highlight), QColor(80, 80, 80));
        TestUtils::MessageCollector log;
        t.systemPaletteHasChanged();
        QVERIFY(log.contains(QStringLiteral("system palette changed")));
        QGuiApplication::setPalette(QPalette(QColor(240, 240, 240)));
        QCOMPARE(spy.count(), 2);
    }

    void colorAwareIcons()
    {
        QPalette light(QColor(240, 240, 240));
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::HighlightedText, Qt::white);
        QPalette dark = light;
        dark.setColor(QPalette::Base, Qt::black);
        const QString svg = Theme::themePrefix + QStringLiteral("black/state-ok.svg");
        const QImage onLight = Theme::createColorAwareIcon(svg, light).pixmap(64, 64).toImage();
        const QImage onDark = Theme::createColorAwareIcon(svg, dark).pixmap(64, 64).toImage();
        QCOMPARE(onLight.pixelColor(32, 6).rgb(), QColor(Qt::black).rgb());
        QCOMPARE(onDark.pixelColor(32, 6).rgb(), QColor(Qt::white).rgb());
    }
};

QTEST_MAIN(TestTheme)
#include "test_theme.moc"
