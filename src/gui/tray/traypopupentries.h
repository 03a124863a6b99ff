#pragma once
// The building blocks of the tray popup's entries: texts fitted to the
// popup's width with the full text as tooltip, section headers, theme icons
// tinted to the menu's palette, icons from URLs, the status text, and the
// server apps' icons fetched once and kept for the process's life.

#include "gui/account/accountstate.h"
#include "libsync/network/userstatusconnector.h"

#include <QtCore/QSize>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPalette>

class QAction;
class QMenu;
class QWidget;

namespace FRW {

namespace TrayPopupEntries {
    // Widths in pixels an entry's text and a submenu's title may take.
    constexpr int entryTextWidth = 280;
    constexpr int submenuTitleWidth = 262;
    // A two-part text's title keeps at least this much.
    constexpr int minimumTitleWidth = 32;
    constexpr int popupMenuWidth = 320;
}

QAction *addPopupAction(QMenu *menu, const QIcon &icon, const QString &text);
QMenu *addPopupSubmenu(QMenu *menu, const QIcon &icon, const QString &title);
QAction *addPopupSectionHeader(QMenu *menu, const QString &text);
QAction *addPopupTwoPartAction(QMenu *menu, const QIcon &icon, const QString &title, const QString &suffix);
QMenu *addPopupTwoPartSubmenu(QMenu *menu, const QIcon &icon, const QString &title, const QString &suffix);

QString elidePopupText(const QWidget *widget, const QString &text, bool submenu);
// The title is cut, " - " and the suffix are kept whole.
QString elidePopupTwoPartText(const QWidget *widget, const QString &title, const QString &suffix, bool submenu);
QString joinPopupTwoPartText(const QString &title, const QString &suffix);

// Fixed width, tooltips shown.
void preparePopupMenu(QMenu *menu);
// Removes the entries and deletes the direct child submenus.
void clearPopupMenu(QMenu *menu);

QPalette popupMenuPalette(const QWidget *widget);
QSize popupIconSize(const QWidget *widget);

// An SVG file rendered at the size, centred and keeping its aspect; null
// when the file is missing or not SVG.
QImage renderSvgFileImage(const QString &path, const QSize &size);
QImage tintImage(const QImage &image, const QColor &color);
QIcon popupThemeIcon(const QString &name, const QSize &size, const QPalette &palette);
QIcon popupBlackThemeIcon(const QString &name, const QSize &size, const QPalette &palette);
QIcon paletteTintedIcon(const QImage &image, const QPalette &palette);
QIcon retintIcon(const QIcon &icon, const QSize &size, const QPalette &palette);
QIcon iconFromImage(const QImage &image);
// Local files, resources and scheme-less paths; web addresses give a null icon.
QIcon iconFromUrl(const QUrl &url);
QIcon iconForSystemIconName(const QVariantMap &entry);

QString onlineStatusText(UserStatus::OnlineStatus status);
QString userStatusMenuText(UserStatus::OnlineStatus status, const QString &message);

bool isHttpUrl(const QUrl &url);
QImage decodeAppIconData(const QByteArray &data, const QSize &size);
QString remoteAppIconCacheKey(const AccountState *accountState, const QSize &size, const QPalette &palette, const QUrl &url);
// Sets the entry's icon from the cache now, or fetches it from the account's
// server and sets it when it arrives (and caches it).
void loadRemoteAppIcon(QAction *entry, const AccountStatePtr &accountState, const QUrl &iconUrl, const QSize &size,
    const QPalette &palette);
// Tests look into the cache.
bool hasCachedRemoteAppIcon(const QString &key);

}
