// The drawing side of the branding: icons from the compiled-in resources, the
// wizard's pictures, colours, the palette and dark mode.
#include "gui/guitheme.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPalette>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

// Reaches the protected icon look-up.
class InspectableTheme : public GuiTheme
{
public:
    using GuiTheme::themeIcon;
};

// The icon tests compare cache keys: QIcon copies that share their data have the same key, so
// equal keys mean that two look-ups ended at the same cached icon, not just at similar pictures.
// Several tests change state that outlives them, namely the monochrome tray setting on the shared
// Theme instance and the application's palette, and set it back at their end.
class TestGuiTheme : public QObject
{
    Q_OBJECT
    QTemporaryDir _registry;

private slots:
    void initTestCase()
    {
        // Set before the first test so that the registry calls below work on a directory of this
        // run's own, where no taskbar value exists yet. The directory is a member because it has
        // to last as long as the tests.
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(_registry.path()));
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
        // 64 by 64 is one of the sizes listed above. The pixel at (32, 6) lies at the top centre,
        // where the picture has the brand colour; an image that failed to render would be
        // transparent there.
        const QImage image = icon.pixmap(64, 64).toImage();
        QCOMPARE(image.pixelColor(32, 6), QColor(QStringLiteral("#0082c9"))); // drawn, not blank
        QCOMPARE(t.applicationIcon().cacheKey(), icon.cacheKey()); // cached

        // For a folder that could not be set up, the folder's icon is "offline" while the
        // program's is "state-error".
        QCOMPARE(t.folderStateIcon(SyncResult::SetupError).cacheKey(), t.themeIcon(QStringLiteral("offline")).cacheKey());
        QCOMPARE(t.syncStateIcon(SyncResult::SetupError).cacheKey(), t.themeIcon(QStringLiteral("state-error")).cacheKey());
        QCOMPARE(t.folderStateIcon(SyncResult::Undefined).cacheKey(), t.themeIcon(QStringLiteral("warning")).cacheKey());
        // 42 is no enumerator of the status, so this takes the fallback, which is the error
        // picture.
        QCOMPARE(t.folderStateIcon(SyncResult::Status(42)).cacheKey(), t.themeIcon(QStringLiteral("error")).cacheKey());
        // Tray requests without monochrome icons share the coloured entry.
        QCOMPARE(t.syncStateIcon(SyncResult::Success, true).cacheKey(), t.syncStateIcon(SyncResult::Success).cacheKey());
        // The setting is made on the shared instance, yet it changes what the separate object t
        // returns. From here on the tray request gets an entry of its own.
        Theme::instance()->setSystrayUseMonoIcons(true);
        QVERIFY(t.syncStateIcon(SyncResult::Success, true).cacheKey() != t.syncStateIcon(SyncResult::Success).cacheKey());

        // A missing image still gives a (transparent) icon.
        QVERIFY(!t.themeIcon(QStringLiteral("no-such-image")).isNull());
        // Put back because the setting is shared with the tests that follow.
        Theme::instance()->setSystrayUseMonoIcons(false);
    }

    // Every state's picture, a folder's and the program's: the two sets differ only where a
    // folder could not be set up.
    void stateIcons_data()
    {
        QTest::addColumn<SyncResult::Status>("status");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("program");
        // Names each row after its enumerator, so Paused gives a row "Paused". valueToKey()
        // returns null for a value outside the enum, which is why the row for 42 is written
        // without this helper.
        const auto row = [](SyncResult::Status status, const char *folder, const char *program) {
            QTest::newRow(QMetaEnum::fromType<SyncResult::Status>().valueToKey(status)) << status << QString::fromLatin1(folder) << QString::fromLatin1(program);
        };
        row(SyncResult::Undefined, "warning", "state-warning");
        row(SyncResult::NotYetStarted, "sync", "state-sync");
        // Preparing a run still shows "ok"; the sync picture belongs to a run not yet started and
        // to one in progress.
        row(SyncResult::SyncPrepare, "ok", "state-ok");
        row(SyncResult::SyncRunning, "sync", "state-sync");
        row(SyncResult::SyncAbortRequested, "pause", "state-pause");
        row(SyncResult::Success, "ok", "state-ok");
        row(SyncResult::Problem, "warning", "state-warning");
        row(SyncResult::Error, "error", "state-error");
        row(SyncResult::SetupError, "offline", "state-error");
        row(SyncResult::Paused, "pause", "state-pause");
        QTest::newRow("unknown") << SyncResult::Status(42) << QStringLiteral("error") << QStringLiteral("state-error");
    }
    void stateIcons()
    {
        QFETCH(SyncResult::Status, status);
        QFETCH(QString, folder);
        QFETCH(QString, program);
        InspectableTheme t;
        QCOMPARE(t.folderStateIcon(status).cacheKey(), t.themeIcon(folder).cacheKey());
        QCOMPARE(t.syncStateIcon(status).cacheKey(), t.themeIcon(program).cacheKey());
        // The tray flag is passed on both sides, so the program's picture name has to hold for the
        // tray as well.
        QCOMPARE(t.syncStateIcon(status, true).cacheKey(), t.themeIcon(program, true).cacheKey());
    }

    // The argument says whether monochrome icons are wanted. Without them the flavour is "colored"
    // whatever the taskbar; with them it contrasts with the taskbar, white on dark and black on
    // light.
    void trayFlavourFollowsTaskbar()
    {
        InspectableTheme t;
        QCOMPARE(t.systrayIconFlavor(false), QStringLiteral("colored"));
        QCOMPARE(t.systrayIconFlavor(true), QStringLiteral("white")); // no value: dark taskbar
        const QString subKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
        HKEY key = nullptr;
        // Creates the key, or opens it if it exists. The path is passed as the string's own UTF-16
        // data, so subKey has to stay alive during the call.
        QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(subKey.utf16()), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                 LSTATUS(ERROR_SUCCESS));
        // Captures the key by value, so it has to be defined after the call above has filled the
        // handle in.
        auto setLight = [key](DWORD light) {
            RegSetValueExW(key, u"SystemUsesLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&light), sizeof(light));
        };
        setLight(1);
        QCOMPARE(t.systrayIconFlavor(true), QStringLiteral("black"));
        setLight(0);
        // The same object answers differently after each write, so the value is read on every call
        // and not kept.
        QCOMPARE(t.systrayIconFlavor(true), QStringLiteral("white"));
        RegCloseKey(key);
    }

    void wizardImages()
    {
        GuiTheme *t = GuiTheme::instance();
        // There is no custom picture for the top, and the logo and banner below still have to be
        // there without one.
        QVERIFY(!t->customMedia(GuiTheme::fRSetupTop).isValid());
        QVERIFY(!t->wizardHeaderLogo().isNull());
        QVERIFY(!t->wizardHeaderBanner().isNull());
        QCOMPARE(t->wizardHeaderBackgroundColor(), QColor(QStringLiteral("#0082c9")));
    }

    void hidpiFileNames()
    {
        QTemporaryDir dir;
        const QString plain = dir.filePath(QStringLiteral("logo.png"));
        const QString at2x = dir.filePath(QStringLiteral("logo@2x.png"));
        // Only the file's existence matters: opening for writing creates it empty, and the
        // temporary closes it at the end of the statement.
        QFile(plain).open(QIODevice::WriteOnly);
        QImage hidpi(4, 4, QImage::Format_ARGB32);
        hidpi.setDevicePixelRatio(2.0);
        QImage normal(4, 4, QImage::Format_ARGB32);
        // The order matters: the same call is made before and after the @2x file is created, and
        // its answer changes from the plain name to the @2x one.
        QCOMPARE(GuiTheme::hidpiFileName(plain, &hidpi), plain); // no @2x file yet
        QFile(at2x).open(QIODevice::WriteOnly);
        QCOMPARE(GuiTheme::hidpiFileName(plain, &hidpi), at2x);
        // An image with a pixel ratio of 1 keeps the plain name even though the @2x file now
        // exists.
        QCOMPARE(GuiTheme::hidpiFileName(plain, &normal), plain);
        // Without a suffix there is no dot to put "@2x" before, so the name comes back unchanged.
        QCOMPARE(GuiTheme::hidpiFileName(dir.filePath(QStringLiteral("nodot")), &hidpi), dir.filePath(QStringLiteral("nodot")));
    }

    void colourDarkness_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<double>("darkness");
        QTest::addColumn<bool>("dark");
        QTest::newRow("black") << QColor(0, 0, 0) << 1.0 << true;
        QTest::newRow("white") << QColor(255, 255, 255) << 0.0 << false;
        // For a grey the darkness is 1 - value / 255. 127 gives about 0.502 and 128 about 0.498,
        // so these two rows sit on either side of the 0.5 limit between dark and light.
        QTest::newRow("grey 127") << QColor(127, 127, 127) << 1.0 - 127.0 / 255.0 << true;
        QTest::newRow("grey 128") << QColor(128, 128, 128) << 1.0 - 128.0 / 255.0 << false;
    }
    void colourDarkness()
    {
        QFETCH(QColor, color);
        QFETCH(double, darkness);
        QVERIFY(qAbs(GuiTheme::getColorDarkness(color) - darkness) < 1e-9);
        // QTEST fetches the "dark" column itself, so it needs no QFETCH.
        QTEST(GuiTheme::isDarkColor(color), "dark");
    }

    void linkColours()
    {
        QString text = QStringLiteral("see <a href=\"https://x\">x</a>");
        // The style goes in directly after "<a ", before the href.
        GuiTheme::replaceLinkColorString(text, QColor(255, 0, 0));
        QCOMPARE(text, QStringLiteral("see <a style='color:#ff0000;' href=\"https://x\">x</a>"));
        // A second call replaces the colour written by the first and does not add another style
        // attribute, so a text can be recoloured again and again.
        GuiTheme::replaceLinkColorString(text, QColor(0, 0, 255));
        QCOMPARE(text, QStringLiteral("see <a style='color:#0000ff;' href=\"https://x\">x</a>"));
        QString odd = QStringLiteral("<a style='color:#fff;' href=\"y\">");
        const QString before = odd;
        GuiTheme::replaceLinkColorString(odd, QColor(0, 0, 255));
        // A link whose style has the short three-digit colour is left alone: its colour is not
        // replaced, and no second style is put beside it.
        QCOMPARE(odd, before);
        QCOMPARE(GuiTheme::getBackgroundAwareLinkColor(QColor(0, 0, 0)), QColor(97, 147, 220));
        QCOMPARE(GuiTheme::defaultColor(), QColor(QStringLiteral("#0082c9")));
    }

    void darkModeFollowsPalette()
    {
        InspectableTheme t;
        // A palette made from a single light button colour derives its other roles from it, which
        // gives the test a known light start whatever the desktop uses.
        QGuiApplication::setPalette(QPalette(QColor(240, 240, 240)));
        QVERIFY(!t.darkMode());
        QCOMPARE(t.destructiveActionTextColor(), QColor(186, 26, 26));
        // Created after the light palette is set, so the count begins with the change to dark. The
        // counts are read without running an event loop, so the signal has to arrive within
        // setPalette().
        QSignalSpy spy(&t, &GuiTheme::darkModeChanged);
        QGuiApplication::setPalette(t.darkPalette());
        QVERIFY(t.darkMode());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(t.destructiveActionTextColor(), QColor(255, 218, 214));
        const QVariantMap palette = t.systemPalette();
        QCOMPARE(palette.size(), 20);
        QCOMPARE(palette.value(QStringLiteral("window")).value<QColor>(), QColor(53, 53, 53));
        QCOMPARE(t.darkPalette().color(QPalette::Disabled, QPalette::Highlight), QColor(80, 80, 80));
        // Has to exist before the call, as it can only hold messages logged during its lifetime.
        TestUtils::MessageCollector log;
        t.systemPaletteHasChanged();
        QVERIFY(log.contains(QStringLiteral("system palette changed")));
        QGuiApplication::setPalette(QPalette(QColor(240, 240, 240)));
        // One signal for the change to dark and one for the change back. The direct call to
        // systemPaletteHasChanged() in between added none, since the mode had not changed.
        QCOMPARE(spy.count(), 2);
    }

    void colorAwareIcons()
    {
        // The two palettes differ only in their Base colour, so a different result can only come
        // from that.
        QPalette light(QColor(240, 240, 240));
        light.setColor(QPalette::Base, Qt::white);
        light.setColor(QPalette::HighlightedText, Qt::white);
        QPalette dark = light;
        dark.setColor(QPalette::Base, Qt::black);
        const QString svg = Theme::themePrefix + QStringLiteral("black/state-ok.svg");
        const QImage onLight = GuiTheme::createColorAwareIcon(svg, light).pixmap(64, 64).toImage();
        const QImage onDark = GuiTheme::createColorAwareIcon(svg, dark).pixmap(64, 64).toImage();
        // The source picture is the black one: it stays black on a white base and turns white on a
        // black base. rgb() leaves the alpha out, so only the colour is compared.
        QCOMPARE(onLight.pixelColor(32, 6).rgb(), QColor(Qt::black).rgb());
        QCOMPARE(onDark.pixelColor(32, 6).rgb(), QColor(Qt::white).rgb());
    }

    // What the account's accent does with the server's colour (not its formula's numbers): a
    // dark colour marks the account as it is; a light one keeps its hue and saturation and
    // becomes darker, to a middle tone that stands out on a light background.
    void accountColours_data()
    {
        // There is no column for the expected accent; the test derives what must hold from the
        // server's colour.
        QTest::addColumn<QColor>("server");
        QTest::newRow("dark") << QColor(QStringLiteral("#101010"));
        QTest::newRow("default") << QColor(QStringLiteral("#0082c9"));
        QTest::newRow("dark red") << QColor(139, 0, 0);
        QTest::newRow("white") << QColor(Qt::white);
        QTest::newRow("light grey") << QColor(192, 192, 192);
        QTest::newRow("yellow") << QColor(Qt::yellow);
        QTest::newRow("cyan") << QColor(Qt::cyan);
        QTest::newRow("pastel pink") << QColor(255, 209, 220);
    }
    void accountColours()
    {
        QFETCH(QColor, server);
        const QColor accent = GuiTheme::accentColor(server);
        // A dark colour must come back exactly, and the looser checks below would fail for it, as
        // they ask for a darker result.
        if (GuiTheme::isDarkColor(server)) {
            QCOMPARE(accent, server);
            return;
        }
        // Hue and saturation go through a round trip to 8-bit components.
        QVERIFY2(qAbs(accent.hsvHue() - server.hsvHue()) <= 2, qPrintable(accent.name()));
        // White and light grey have no hue, and hsvHue() gives -1 for them; a grey accent gives -1
        // too, a difference of 0.
        QVERIFY2(qAbs(accent.hsvSaturation() - server.hsvSaturation()) <= 3, qPrintable(accent.name()));
        QVERIFY2(accent.value() < server.value(), qPrintable(accent.name()));
        // The bound is a little below the 0.5 at which a colour counts as dark, so an accent may
        // still be slightly light. For a grey, 0.45 means a value of at most 140.
        QVERIFY2(GuiTheme::getColorDarkness(accent) >= 0.45, qPrintable(accent.name()));
    }

    // The lighter a light colour, the more its accent is darkened (up to rounding).
    void lighterColoursAreDarkenedMore()
    {
        // No accent may be brighter than its colour, so 1.0 is a start that the first light grey
        // can only go below.
        double lastRatio = 1.0;
        // Greys 0 to 127 count as dark and are skipped. The first one measured is 128, so the
        // division below never meets a value of zero.
        for (int g = 0; g <= 255; ++g) {
            const QColor grey(g, g, g);
            if (GuiTheme::isDarkColor(grey)) {
                continue;
            }
            const double ratio = GuiTheme::accentColor(grey).valueF() / grey.valueF();
            // Each ratio is compared with the one before it. The allowance of 0.01 covers the
            // rounding of components to whole 8-bit steps, which can push a ratio up slightly from
            // one grey to the next.
            QVERIFY2(ratio < 1.0 && ratio <= lastRatio + 0.01, qPrintable(QString::number(g)));
            lastRatio = ratio;
        }
    }

    void libraryColoursConvert()
    {
        // The fourth component is the alpha, which must survive in both directions, as must the
        // invalid state of a default-made colour.
        QCOMPARE(toQColor(RgbColor(1, 2, 3, 4)), QColor(1, 2, 3, 4));
        QVERIFY(!toQColor(RgbColor()).isValid());
        QCOMPARE(toRgbColor(QColor(1, 2, 3, 4)), RgbColor(1, 2, 3, 4));
        QVERIFY(!toRgbColor(QColor()).isValid());
        // The library reads every hex notation as QColor does, to 8 bits a component.
        for (const char *name : {"#0082c9", "#f0a", "#80102030", "#fff000800", "#ffff00008000", "#0082c", "red", ""}) {
            const QString text = QString::fromLatin1(name);
            // QColor decides what is expected, except that the library takes no colour names:
            // "red" is valid for QColor but must be invalid here. "#0082c", with five digits, and
            // the empty text are invalid for both. rgba() takes the alpha into the comparison,
            // which matters for "#80102030", whose first pair of digits is the alpha.
            if (QColor(text).isValid() && text.startsWith(QLatin1Char('#')))
                QCOMPARE(toQColor(RgbColor::fromName(text)).rgba(), QColor(text).rgba());
            else
                QVERIFY2(!RgbColor::fromName(text).isValid(), name);
        }
    }
};

HALVIK_TEST_MAIN(TestGuiTheme)
#include "test_gui_theme.moc"
