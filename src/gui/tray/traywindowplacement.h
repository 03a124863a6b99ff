#pragma once
// Where a tray window or a notification goes: beside the notification-area
// icon on the taskbar's edge, moved back onto the screen when it would leave
// it. Pure geometry over one screen (device-independent pixels); the taskbar
// edge is read from the registry on every placement.

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>

namespace FRW::TrayPlacement {

// Same values as Systray::TaskBarPosition and Systray::NotificationPosition.
enum class Edge { Bottom = 0, Left = 1, Top = 2, Right = 3 };
enum class Corner { Default = 0, TopLeft = 1, TopRight = 2, BottomLeft = 3, BottomRight = 4 };

// Distance of a tray window from the available area's edge.
constexpr int trayWindowMargin = 4;
// Distance of a notification from the edge while the icon's place is known.
constexpr int notificationSpacing = 20;
// Notifications hang from the top right corner on GNOME, where icons have no place.
constexpr int fallbackNotificationSpacing = 0;

struct ScreenGeometry
{
    QRect screen;     // the whole screen, taskbar included
    QRect available;  // without the taskbar and other reserved areas
    QPoint trayIcon;  // centre of the tray icon, else the mouse cursor
};

// The taskbar's edge as the taskbar settings value's byte 12 gives it (0 Left,
// 1 Top, 2 Right, anything else Bottom); an empty value reads as 0.
Edge edgeFromSetting(const QVariant &byte12);
// StuckRects3, else StuckRects2 under HKEY_CURRENT_USER; Bottom without either.
Edge taskbarEdge();

// The rectangle between the corners, moved inside the screen with margin to
// spare; off the left (top) side it is only moved right (down).
QRect clampWindowRect(const QRect &screen, int margin, const QPoint &topLeft, const QPoint &bottomRight);

QPoint windowReferencePoint(const ScreenGeometry &geometry, Edge edge);
QPoint windowPosition(const ScreenGeometry &geometry, Edge edge, const QSize &size);

QPoint notificationReferencePoint(const ScreenGeometry &geometry, Edge edge, int spacing, Corner corner);
QPoint notificationPosition(const ScreenGeometry &geometry, Edge edge, const QSize &size, int spacing, Corner corner);

}
