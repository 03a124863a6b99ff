#pragma once
// The menu a click on the tray icon opens: one submenu per account (alert,
// status, local folder, assistant, search, apps, notifications with their
// actions, recent activity), then the global commands. Built in code, one
// at a time, filled lazily and deleted when it hides.

#include <QtCore/QRect>
#include <QtCore/QString>

class QMenu;
class QPoint;

namespace FRW {

class Systray;

// Builds and shows the popup; false when none was shown (a Wayland session
// opens the activities window instead).
bool showTrayAccountPopup(Systray *systray, const QRect &trayIconGeometry, int position);
void closeTrayAccountPopup();
// The windowing platform's name as the popup sees it; empty (the default)
// takes the application's. Menus cannot be placed beside the icon under
// Wayland, so there the activities window opens instead.
void setTrayPlatformName(const QString &name);
// The open popup, null when none is.
QMenu *currentTrayAccountPopupMenu();

// Where the menu opens: centred on the screen (position 1), or beside the
// tray icon on the side away from the nearest screen edge (below an icon at
// the top, above one at the bottom, beside one at a side), never over the
// icon's panel, kept inside the available area.
QPoint popupPositionNearTray(const QMenu *menu, const QRect &trayIconGeometry, int position);

// Fills an account's submenu (tests drive it without showing the popup).
void populateAccountMenu(QMenu *menu, int userIndex, bool refresh);

}
