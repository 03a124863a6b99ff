/*
 * Computes the top left corner of tray windows and notifications from a ScreenGeometry, the
 * taskbar's edge and the window's size. Both position functions work in two steps: a reference
 * point is taken from the available area, then the window is laid against that point and passed
 * through clampWindowRect with the whole screen as the limit. A notification may also ask for a
 * corner, which replaces both the edge and the tray point in each step. Nothing is kept between
 * calls, and only taskbarEdge consults the system.
 */
#include "gui/tray/traywindowplacement.h"

#include "common/utility.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QVariant>

namespace FRW {
Q_DECLARE_LOGGING_CATEGORY(lcSystray)
}

namespace FRW::TrayPlacement {

namespace {
    const QString stuckRects3 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
    const QString stuckRects2 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");

    // A corner asked for moves the edge and the tray point; the points come
    // from the area's size, not from its corner coordinates.
    void applyCorner(Corner corner, const QRect &area, Edge *edge, QPoint *tray)
    {
        // Default writes to neither pointer, so the caller's own edge and icon point stay in
        // force. For an area of 1920 by 1040, BottomRight gives Edge::Bottom and the point (1920,
        // 1040).
        switch (corner) {
        case Corner::TopLeft:
            *edge = Edge::Top;
            *tray = QPoint(0, 0);
            break;
        case Corner::TopRight:
            *edge = Edge::Top;
            *tray = QPoint(area.width(), 0);
            break;
        case Corner::BottomLeft:
            *edge = Edge::Bottom;
            *tray = QPoint(0, area.height());
            break;
        case Corner::BottomRight:
            *edge = Edge::Bottom;
            *tray = QPoint(area.width(), area.height());
            break;
        case Corner::Default:
            break;
        }
    }
}

Edge edgeFromSetting(const QVariant &byte12)
{
    // The setting's numbering differs from Edge's own: 0 is Left here but Bottom in the enum, so a
    // plain cast would pick the wrong side.
    switch (byte12.toInt()) {
    case 0:
        return Edge::Left;
    case 1:
        return Edge::Top;
    case 2:
        return Edge::Right;
    default:
        return Edge::Bottom;
    }
}

Edge taskbarEdge()
{
    QString key = stuckRects3;
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key)) {
        key = stuckRects2;
        if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key)) {
            return Edge::Bottom;
        }
    }
    return edgeFromSetting(Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("Settings")));
}

QRect clampWindowRect(const QRect &screen, int margin, const QPoint &topLeft, const QPoint &bottomRight)
{
    const QRect rect(topLeft, bottomRight);
    QPoint shift(0, 0);
    if (rect.left() < screen.left()) {
        // Each axis takes one branch at most, so a rectangle sticking out on both sides is aligned
        // by its left edge. The margin only counts once the rectangle has left the screen; one
        // that just touches the border stays put.
        shift.setX(margin + screen.left() - rect.left());
    } else if (rect.right() > screen.right()) {
        // With screen.right() 1919, margin 4 and rect.right() 2000 the shift is -85, which puts
        // the right side at 1915.
        shift.setX(screen.right() - margin - rect.right());
    }
    if (rect.top() < screen.top()) {
        shift.setY(margin + screen.top() - rect.top());
    } else if (rect.bottom() > screen.bottom()) {
        shift.setY(screen.bottom() - margin - rect.bottom());
    }
    return rect.translated(shift);
}

QPoint windowReferencePoint(const ScreenGeometry &geometry, Edge edge)
{
    const QRect &area = geometry.available;
    const QPoint &tray = geometry.trayIcon;
    qCDebug(lcSystray) << "screenRect:" << area << "taskbarScreenEdge:" << int(edge) << "trayIconCenter:" << tray;
    // The icon supplies the coordinate along the taskbar, the available area the one across it.
    switch (edge) {
    case Edge::Bottom:
        return {tray.x(), area.bottom() - trayWindowMargin};
    case Edge::Left:
        return {area.left() + trayWindowMargin, tray.y()};
    case Edge::Top:
        return {tray.x(), area.top() + trayWindowMargin};
    case Edge::Right:
        return {area.right() - trayWindowMargin, tray.y()};
    }
    return {};
}

QPoint windowPosition(const ScreenGeometry &geometry, Edge edge, const QSize &size)
{
    const QPoint reference = windowReferencePoint(geometry, edge);
    const int width = size.width();
    const int height = size.height();
    QPoint corner;
    switch (edge) {
    case Edge::Bottom:
        // Centred on the icon and standing on the reference point. For an icon at x 1800, a
        // reference y of 1035 and a 400 by 600 window the corner is (1600, 435).
        corner = {reference.x() - width / 2, reference.y() - height};
        break;
    case Edge::Left:
        corner = reference;
        break;
    case Edge::Top:
        corner = {reference.x() - width / 2, reference.y()};
        break;
    case Edge::Right:
        corner = {reference.x() - width, reference.y()};
        break;
    }
    const QRect rect = clampWindowRect(geometry.screen, trayWindowMargin, corner, corner + QPoint(width, height));
    qCDebug(lcSystray) << "taskbarScreenEdge:" << int(edge) << "screenRect:" << geometry.screen << "windowRect (reference)"
                       << QRect(corner, corner + QPoint(width, height)) << "windowRect (adjusted)" << rect;
    return rect.topLeft();
}

QPoint notificationReferencePoint(const ScreenGeometry &geometry, Edge edge, int spacing, Corner corner)
{
    const QRect &area = geometry.available;
    QPoint tray = geometry.trayIcon;
    applyCorner(corner, area, &edge, &tray);
    qCDebug(lcSystray) << "screenRect:" << area << "taskbarScreenEdge:" << int(edge) << "trayIconCenter:" << tray;
    // Only the half of the area in which the icon lies matters, so notifications sit in a corner
    // and not beside the icon.
    const QPoint centre = area.center();
    const int left = area.left() + spacing;
    const int right = area.right() - spacing;
    const int top = area.top() + spacing;
    const int bottom = area.bottom() - spacing;
    switch (edge) {
    case Edge::Bottom:
        return {tray.x() < centre.x() ? left : right, bottom};
    case Edge::Left:
        return {left, tray.y() < centre.y() ? top : bottom};
    case Edge::Top:
        return {tray.x() < centre.x() ? left : right, top};
    case Edge::Right:
        return {right, tray.y() < centre.y() ? top : bottom};
    }
    return {};
}

QPoint notificationPosition(const ScreenGeometry &geometry, Edge edge, const QSize &size, int spacing, Corner corner)
{
    const QPoint reference = notificationReferencePoint(geometry, edge, spacing, corner);
    // The side of the window that touches the reference point is chosen over
    // the whole screen.
    QPoint tray = geometry.trayIcon;
    // The reference point was computed from the unmodified edge, which applyCorner changed only in
    // that function's copy; the same corner has to be applied here or the two steps would
    // disagree.
    applyCorner(corner, geometry.screen, &edge, &tray);
    const QPoint centre = geometry.screen.center();
    const int width = size.width();
    const int height = size.height();
    QPoint topLeft;
    switch (edge) {
    case Edge::Bottom:
        // A reference point of (1899, 1019) at the right and a 300 by 100 window give (1599, 919).
        topLeft = tray.x() < centre.x() ? QPoint(reference.x(), reference.y() - height) : QPoint(reference.x() - width, reference.y() - height);
        break;
    case Edge::Left:
        topLeft = tray.y() < centre.y() ? reference : QPoint(reference.x(), reference.y() - height);
        break;
    case Edge::Top:
        topLeft = tray.x() < centre.x() ? reference : QPoint(reference.x() - width, reference.y());
        break;
    case Edge::Right:
        topLeft = tray.y() < centre.y() ? QPoint(reference.x() - width, reference.y()) : QPoint(reference.x() - width, reference.y() - height);
        break;
    }
    const QRect rect = clampWindowRect(geometry.screen, spacing, topLeft, topLeft + QPoint(width, height));
    qCDebug(lcSystray) << "taskbarScreenEdge:" << int(edge) << "screenRect:" << geometry.screen << "windowRect (reference)"
                       << QRect(topLeft, topLeft + QPoint(width, height)) << "windowRect (adjusted)" << rect << "referencePoint"
                       << reference;
    return rect.topLeft();
}

}
