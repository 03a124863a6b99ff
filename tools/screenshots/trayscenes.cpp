#include "trayscenes.h"

#include "gui/ferrowgui.h"
#include "gui/folders/folderman.h"
#include "gui/settings/releasenotes.h"
#include "gui/tray/systray.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/propagation/progressdispatcher.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolTip>

#include <iostream>

using namespace FRW;

namespace {

bool settleTrayScene(const std::function<bool()> &ready, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!ready() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // A few more turns, so that what was just shown is drawn.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return ready();
}

FerrowGui *gui = nullptr;

// trayer in the top right corner of the screen, and the program's tray in it.
Systray *trayInArea()
{
    static QProcess trayer;
    if (!gui) {
        trayer.start(QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"), QStringLiteral("--widthtype"),
                QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("96"), QStringLiteral("--heighttype"), QStringLiteral("pixel"),
                QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true"), QStringLiteral("--tint"),
                QStringLiteral("0x2b3136"), QStringLiteral("--transparent"), QStringLiteral("true"), QStringLiteral("--alpha"), QStringLiteral("0")});
        if (!trayer.waitForStarted() || !settleTrayScene([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
            std::cerr << "no notification area (is trayer installed?)" << std::endl;
            return nullptr;
        }
        // The release notice belongs to a real start, not to the pictures.
        acknowledgeReleaseNotes();
        gui = new FerrowGui(qApp);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { trayer.terminate(); trayer.waitForFinished(); });
    }
    Systray *tray = Systray::instance();
    // Embedded, the icon moves into the area in the right corner.
    const int middle = QGuiApplication::primaryScreen()->geometry().center().x();
    if (!settleTrayScene([tray, middle] { return tray->geometry().isValid() && tray->geometry().center().x() > middle; })) {
        std::cerr << "the icon did not appear in the notification area" << std::endl;
        return nullptr;
    }
    return tray;
}

// The corner of the screen that holds the notification area and what is
// shown below it (the tooltip or the menu).
bool grabCorner(const QString &file, const QRect &shown)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen->geometry();
    QRect corner(QPoint(area.right() - 359, 0), QPoint(area.right(), 89));
    if (shown.isValid()) {
        corner = corner.united(shown.adjusted(-12, 0, 0, 12));
    }
    corner = corner.intersected(area);
    const QPixmap picture = screen->grabWindow(0, corner.x(), corner.y(), corner.width(), corner.height());
    const bool saved = picture.save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

QRect tooltipGeometry()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        if (widget->inherits("QTipLabel") && widget->isVisible()) {
            return widget->frameGeometry();
        }
    }
    return {};
}

struct TrayState
{
    QIcon icon;
    QString tooltip;
};

// What the controller shows for a state (the texts come from the folder
// manager's summary where it makes them).
TrayState stateFor(const QString &name)
{
    GuiTheme *theme = GuiTheme::instance();
    if (name == QLatin1String("tray-syncing")) {
        static ProgressInfo progress;
        progress._status = ProgressInfo::Propagation;
        for (int i = 0; i < 10; ++i) {
            SyncFileItem item;
            item._file = QStringLiteral("f%1").arg(i);
            item._type = ItemTypeFile;
            item._instruction = LODIX_INSTRUCTION_NEW;
            item._direction = SyncFileItem::Up;
            progress.adjustTotalsForFile(item);
            if (i < 3) {
                progress.setProgressComplete(item);
            }
        }
        return {theme->syncStateIcon(SyncResult::SyncRunning, true),
            FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, false, &progress)};
    }
    if (name == QLatin1String("tray-waiting")) {
        // A change noticed in a folder, its run after the settle wait.
        return {theme->syncStateIcon(SyncResult::NotYetStarted, true),
            FolderMan::trayTooltipStatusString(SyncResult::NotYetStarted, false, false, nullptr)};
    }
    if (name == QLatin1String("tray-paused")) {
        return {theme->syncStateIcon(SyncResult::Paused, true),
            QCoreApplication::translate("FRW::FerrowGui", "Account synchronization is disabled")};
    }
    if (name == QLatin1String("tray-problem")) {
        return {theme->syncStateIcon(SyncResult::Problem, true), FolderMan::trayTooltipStatusString(SyncResult::Success, true, false, nullptr)};
    }
    if (name == QLatin1String("tray-untracked-changes")) {
        // A synced folder whose watcher failed: the folder manager's summary is a warning.
        return {theme->syncStateIcon(SyncResult::Problem, true), FolderMan::trayTooltipStatusString(SyncResult::Problem, false, false, nullptr)};
    }
    if (name == QLatin1String("tray-error")) {
        // An error has no text of its own; paused it says so.
        return {theme->syncStateIcon(SyncResult::Error, true), FolderMan::trayTooltipStatusString(SyncResult::Error, false, true, nullptr)};
    }
    // Offline: as the controller computes it without an account.
    gui->slotComputeOverallSyncStatus();
    return {Systray::instance()->icon(), Systray::instance()->toolTip()};
}

// A window the tray made, saved once it is on the screen.
bool saveTrayWindow(QObject *object, const QString &file)
{
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window || !settleTrayScene([window] { return window->isExposed(); })) {
        return false;
    }
    const bool saved = window->grabWindow().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

bool captureTokenDiscovery(Systray *tray, const QString &file)
{
    tray->createEncryptionTokenDiscoveryDialog();
    const bool saved = saveTrayWindow(tray->tokenDiscoveryDialog(), file);
    tray->destroyEncryptionTokenDiscoveryDialog();
    return saved;
}

// The window an edit-locally link opens, as the tray makes it in its engine.
bool captureEditLocallyLoading(Systray *tray, const QString &file)
{
    tray->createEditFileLocallyLoadingDialog(QStringLiteral("Quarterly report 2027.odt"));
    const bool saved = saveTrayWindow(tray->editLocallyLoadingDialog(), file);
    tray->destroyEditFileLocallyLoadingDialog();
    return saved;
}

}

QStringList traySceneNames()
{
    return {QStringLiteral("tray-offline"), QStringLiteral("tray-waiting"), QStringLiteral("tray-syncing"), QStringLiteral("tray-paused"), QStringLiteral("tray-problem"),
        QStringLiteral("tray-untracked-changes"), QStringLiteral("tray-error"), QStringLiteral("tray-menu"), QStringLiteral("token-discovery"), QStringLiteral("edit-locally-loading")};
}

bool captureTrayScene(const QString &name, const QString &file)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::cout << "skipped " << qPrintable(name) << " (needs the X display)" << std::endl;
        return true;
    }
    Systray *tray = trayInArea();
    if (!tray) {
        return false;
    }
    if (name == QLatin1String("token-discovery")) {
        return captureTokenDiscovery(tray, file);
    }
    if (name == QLatin1String("edit-locally-loading")) {
        return captureEditLocallyLoading(tray, file);
    }
    if (name == QLatin1String("tray-menu")) {
        QMenu *menu = tray->contextMenu();
        menu->popup(tray->geometry().bottomLeft() + QPoint(-160, 4));
        settleTrayScene([menu] { return menu->isVisible(); });
        const bool saved = grabCorner(file, menu->geometry());
        menu->close();
        return saved;
    }
    const TrayState state = stateFor(name);
    tray->setIcon(state.icon);
    tray->setToolTip(state.tooltip);
    const QPoint below = tray->geometry().bottomLeft() + QPoint(-120, 8);
    QToolTip::hideText();
    settleTrayScene([] { return !QToolTip::isVisible(); });
    if (!state.tooltip.trimmed().isEmpty()) {
        // A tooltip that was just hidden may swallow the next one: show until it is up.
        settleTrayScene([&] {
            if (!QToolTip::isVisible() || QToolTip::text() != state.tooltip) {
                QToolTip::showText(below, state.tooltip);
            }
            return QToolTip::isVisible() && QToolTip::text() == state.tooltip;
        });
    }
    const bool saved = grabCorner(file, tooltipGeometry());
    QToolTip::hideText();
    return saved;
}

Systray *trayInNotificationArea()
{
    return QGuiApplication::platformName() == QLatin1String("xcb") ? trayInArea() : nullptr;
}

bool settleScene(const std::function<bool()> &ready, int timeoutMs)
{
    return settleTrayScene(ready, timeoutMs);
}
