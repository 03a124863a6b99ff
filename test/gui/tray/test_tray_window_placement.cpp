// Where tray windows and notifications go: the arithmetic over one screen,
// the taskbar edge from the registry, and the placement on a real X screen
// (1920 x 1080 with a 40 px taskbar at the bottom and a notification area in
// its right corner). Runs on a display of its own.

#include "../owndisplay.h"
#include "common/utility.h"
#include "gui/tray/systray.h"
#include "gui/tray/traywindowplacement.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QCursor>
#include <QtGui/QScreen>
#include <QtQuick/QQuickWindow>
#include <QtCore/QProcess>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>

using namespace FRW;
using TrayPlacement::Corner;
using TrayPlacement::Edge;

Q_DECLARE_METATYPE(FRW::TrayPlacement::ScreenGeometry)

namespace {
const QString stuckRects3 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
const QString stuckRects2 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");

// The taskbar settings value with the edge in byte 12 (the rest as Windows writes it: unknown here).
void writeTaskbarSetting(const QString &key, int byte12)
{
    QByteArray data(48, '\0');
    data[12] = char(byte12);
    HKEY handle = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(key.utf16()), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
        LONG(ERROR_SUCCESS));
    const QString name = QStringLiteral("Settings");
    RegSetValueExW(handle, reinterpret_cast<LPCWSTR>(name.utf16()), 0, REG_BINARY, reinterpret_cast<const BYTE *>(data.constData()),
        DWORD(data.size()));
    RegCloseKey(handle);
}

void clearTaskbarSettings()
{
    Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects3);
    Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, stuckRects2);
}

// The worked screen: 1920 x 1080, the lowest 40 px taken by the taskbar.
const TrayPlacement::ScreenGeometry fullHd{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QPoint(1800, 1060)};
}

class TestTrayWindowPlacement : public QObject
{
    Q_OBJECT

    QTemporaryDir _registry;
    QProcess _trayer;

private slots:
    void initTestCase()
    {
        qputenv("HALVIK_REGISTRY_DIR", _registry.path().toLocal8Bit());
    }

    void cleanupTestCase()
    {
        GuiTest::stopTrayer(_trayer);
    }

    void trayWindowPosition_data()
    {
        QTest::addColumn<int>("edge");
        QTest::addColumn<TrayPlacement::ScreenGeometry>("geometry");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("reference");
        QTest::addColumn<QPoint>("position");
        // Centred above the icon, then pulled left to 4 px inside the screen.
        QTest::newRow("bottom taskbar, icon near the right edge")
            << int(Edge::Bottom) << fullHd << QSize(400, 500) << QPoint(1800, 1035) << QPoint(1515, 535);
        // Beside the taskbar at the icon's height, pulled up to 4 px above the bottom.
        QTest::newRow("left taskbar")
            << int(Edge::Left) << TrayPlacement::ScreenGeometry{QRect(0, 0, 1920, 1080), QRect(48, 0, 1872, 1080), QPoint(24, 1000)}
            << QSize(400, 500) << QPoint(52, 1000) << QPoint(52, 575);
        QTest::newRow("top taskbar")
            << int(Edge::Top) << TrayPlacement::ScreenGeometry{QRect(0, 0, 1920, 1080), QRect(0, 40, 1920, 1040), QPoint(100, 20)}
            << QSize(400, 500) << QPoint(100, 44) << QPoint(4, 44);
        QTest::newRow("right taskbar")
            << int(Edge::Right) << TrayPlacement::ScreenGeometry{QRect(0, 0, 1920, 1080), QRect(0, 0, 1872, 1080), QPoint(1896, 300)}
            << QSize(400, 500) << QPoint(1867, 300) << QPoint(1467, 300);
        // Wider than the screen: the left edge stays 4 px inside, the rest overflows.
        QTest::newRow("wider than the screen")
            << int(Edge::Bottom) << TrayPlacement::ScreenGeometry{QRect(0, 0, 800, 600), QRect(0, 0, 800, 560), QPoint(100, 580)}
            << QSize(1000, 300) << QPoint(100, 555) << QPoint(4, 255);
    }

    void trayWindowPosition()
    {
        QFETCH(int, edge);
        QFETCH(TrayPlacement::ScreenGeometry, geometry);
        QFETCH(QSize, size);
        QTEST(TrayPlacement::windowReferencePoint(geometry, Edge(edge)), "reference");
        QTEST(TrayPlacement::windowPosition(geometry, Edge(edge), size), "position");
    }

    void notificationPosition_data()
    {
        QTest::addColumn<int>("edge");
        QTest::addColumn<QPoint>("tray");
        QTest::addColumn<int>("corner");
        QTest::addColumn<QPoint>("position");
        const QSize size(300, 100);
        const QRect a = fullHd.available;
        QTest::newRow("bottom taskbar, icon on the right")
            << int(Edge::Bottom) << QPoint(1800, 1060) << int(Corner::Default) << QPoint(a.right() - 20 - 300, a.bottom() - 20 - 100);
        QTest::newRow("bottom taskbar, icon on the left") << int(Edge::Bottom) << QPoint(100, 1060) << int(Corner::Default) << QPoint(20, a.bottom() - 20 - 100);
        QTest::newRow("right taskbar, icon low")
            << int(Edge::Right) << QPoint(1900, 900) << int(Corner::Default) << QPoint(a.right() - 20 - 300, a.bottom() - 20 - 100);
        QTest::newRow("right taskbar, icon high") << int(Edge::Right) << QPoint(1900, 100) << int(Corner::Default) << QPoint(a.right() - 20 - 300, 20);
        QTest::newRow("top left asked for") << int(Edge::Bottom) << QPoint(1800, 1060) << int(Corner::TopLeft) << QPoint(20, 20);
        QTest::newRow("top right asked for") << int(Edge::Bottom) << QPoint(1800, 1060) << int(Corner::TopRight) << QPoint(a.right() - 20 - 300, 20);
    }

    void notificationPosition()
    {
        QFETCH(int, edge);
        QFETCH(QPoint, tray);
        QFETCH(int, corner);
        TrayPlacement::ScreenGeometry geometry = fullHd;
        geometry.trayIcon = tray;
        QTEST(TrayPlacement::notificationPosition(geometry, Edge(edge), QSize(300, 100), 20, Corner(corner)), "position");
    }

    void taskbarEdgeFromTheRegistry_data()
    {
        QTest::addColumn<int>("rects3");  // -1: no key
        QTest::addColumn<int>("rects2");
        QTest::addColumn<int>("edge");
        QTest::newRow("no key") << -1 << -1 << int(Edge::Bottom);
        QTest::newRow("left") << 0 << -1 << int(Edge::Left);
        QTest::newRow("top") << 1 << -1 << int(Edge::Top);
        QTest::newRow("right") << 2 << -1 << int(Edge::Right);
        QTest::newRow("bottom") << 3 << -1 << int(Edge::Bottom);
        QTest::newRow("unknown byte") << 7 << -1 << int(Edge::Bottom);
        QTest::newRow("the newer key decides") << 1 << 2 << int(Edge::Top);
        QTest::newRow("only the older key") << -1 << 2 << int(Edge::Right);
    }

    void taskbarEdgeFromTheRegistry()
    {
        QFETCH(int, rects3);
        QFETCH(int, rects2);
        clearTaskbarSettings();
        if (rects3 >= 0) {
            writeTaskbarSetting(stuckRects3, rects3);
        }
        if (rects2 >= 0) {
            writeTaskbarSetting(stuckRects2, rects2);
        }
        QTEST(int(TrayPlacement::taskbarEdge()), "edge");
    }

    // A key whose "Settings" cannot be read reads as byte 0: the left edge.
    void unreadableSettingMeansLeft()
    {
        clearTaskbarSettings();
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, stuckRects3, QStringLiteral("Other"), REG_SZ, QStringLiteral("x")));
        QCOMPARE(TrayPlacement::taskbarEdge(), Edge::Left);
    }

    // Without a notification area, windows stay where the window system puts them.
    void withoutNotificationAreaPlacementsDoNothing()
    {
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        Systray tray;
        QVERIFY(tray.useNormalWindow());
        QQuickWindow window;
        window.resize(300, 200);
        window.setPosition(10, 10);
        tray.positionWindowAtTray(&window);
        tray.positionWindowAtScreenCenter(&window);
        tray.positionNotificationWindow(&window);
        QCOMPARE(window.position(), QPoint(10, 10));
        QCOMPARE(window.size(), QSize(300, 200));
    }

    // The worked case on a real screen: the registry says bottom, the cursor
    // stands in for the icon until it is embedded.
    void realScreenPlacesBesideTheIcon()
    {
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
        QCOMPARE(QProcess::execute(QStringLiteral("xprop"),
                     {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_WORKAREA"), QStringLiteral("32c"), QStringLiteral("-set"),
                         QStringLiteral("_NET_WORKAREA"), QStringLiteral("0, 0, 1920, 1040")}),
            0);
        QTRY_COMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 1920, 1040));
        clearTaskbarSettings();
        writeTaskbarSetting(stuckRects3, 3);

        Systray tray;
        QCursor::setPos(1800, 1060);
        QTRY_COMPARE(QCursor::pos(), QPoint(1800, 1060));
        QCOMPARE(tray.trayIconCenter(), QPoint(1800, 1060));
        QCOMPARE(tray.taskbarScreenEdge(), Systray::TaskBarPosition::Bottom);
        QCOMPARE(tray.computeWindowReferencePoint(), QPoint(1800, 1035));
        QCOMPARE(tray.computeWindowPosition(400, 500), QPoint(1515, 535));
    }

    // With a notification area in the taskbar's right corner, a notification
    // hangs 20 px from the available area's bottom right corner.
    void notificationBesideTheIconOnARealScreen()
    {
        QVERIFY(GuiTest::startTrayer(_trayer, {QStringLiteral("bottom"), 120, 40, /*docked*/ true}));
        clearTaskbarSettings();
        writeTaskbarSetting(stuckRects3, 3);

        Systray tray;
        tray.setIcon(QIcon(QStringLiteral(":/client/theme/colored/state-ok.svg")));
        tray.show();
        QTRY_VERIFY_WITH_TIMEOUT(tray.geometry().isValid(), GuiTest::trayerWaitMs);
        QVERIFY(!tray.useNormalWindow());
        // Embedded, the icon moves into the area's corner.
        QTRY_VERIFY_WITH_TIMEOUT(tray.geometry().center().x() > 960 && tray.geometry().center().y() > 1040, GuiTest::trayerWaitMs);

        QQuickWindow window;
        window.resize(300, 100);
        window.setPosition(10, 10);
        tray.positionNotificationWindow(&window);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(window.position(), QPoint(area.right() - 20 - 300, area.bottom() - 20 - 100));

        // A tray window goes above the icon, 4 px over the taskbar.
        tray.positionWindowAtTray(&window);
        QCOMPARE(window.position().y(), area.bottom() - 4 - 100);
        tray.hide();
    }
};


static int runTestTrayWindowPlacement(int argc, char **argv)
{
    // A display of our own, of the worked size.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_PLACEMENT_DISPLAY", QStringLiteral("1920x1080"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestTrayWindowPlacement test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestTrayWindowPlacement)

#include "test_tray_window_placement.moc"
