/*
 * Builds the parts from which a tray menu is put together: entries whose text is cut to a pixel
 * limit, and icons recoloured for the menu's palette. The add functions measure text with the
 * menu's own font, add the action or submenu, and put the full text in a tooltip when something
 * was cut. Icon functions first obtain a picture, from an SVG, an existing icon or a server's
 * reply, and then pass it through the tinting code. Server icons are stored after tinting in one
 * shared cache, under a key made of account, size, colours and URL.
 */
#include "gui/tray/traypopupentries.h"

#include "libsync/account/account.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/network/iconjob.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QMimeDatabase>
#include <QtCore/QPointer>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>

namespace FRW {

using namespace TrayPopupEntries;

namespace {
    QHash<QString, QIcon> &remoteAppIconCache()
    {
        static QHash<QString, QIcon> cache;
        return cache;
    }

    // A submenu's title gets 262 pixels against 280 for a plain entry.
    int widthLimit(bool submenu)
    {
        return submenu ? submenuTitleWidth : entryTextWidth;
    }

    // Expects the text before and after cutting. Eliding returns a text that fits unchanged, so a
    // plain comparison tells whether it was cut. The tooltip appears only in menus that show
    // tooltips, which preparePopupMenu() switches on.
    void setTooltipIfCut(QAction *action, const QString &shown, const QString &full)
    {
        if (shown != full) {
            action->setToolTip(full);
        }
    }

    // The SVG at its own proportions, centred in the target.
    QRectF fitRect(const QSize &natural, const QSize &target)
    {
        // Without a usable natural size there is no aspect to keep, so the drawing is stretched
        // over the whole target. Otherwise a 24 x 12 drawing in a 16 x 16 target becomes 16 x 8
        // and starts at (0, 4).
        if (!natural.isValid() || natural.isEmpty() || !target.isValid()) {
            return QRectF(QPointF(0, 0), target);
        }
        const QSizeF scaled = QSizeF(natural).scaled(target, Qt::KeepAspectRatio);
        return QRectF(QPointF((target.width() - scaled.width()) * 0.5, (target.height() - scaled.height()) * 0.5), scaled);
    }

    QImage renderSvg(QSvgRenderer &renderer, const QSize &size)
    {
        QImage image(size, QImage::Format_ARGB32);
        // A new QImage holds undefined pixels, so it must be cleared before painting; the borders
        // left by fitRect() stay transparent.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter, fitRect(renderer.defaultSize(), size));
        return image;
    }

    // Covers the three colours paletteTintedIcon() paints with. A colour added there has to be
    // added here too, or icons tinted for one palette would be reused under another.
    QString paletteCacheKey(const QPalette &palette)
    {
        return QStringLiteral("%1:%2:%3")
            .arg(palette.color(QPalette::Active, QPalette::Text).name(QColor::HexArgb),
                palette.color(QPalette::Active, QPalette::HighlightedText).name(QColor::HexArgb),
                palette.color(QPalette::Disabled, QPalette::Text).name(QColor::HexArgb));
    }
}

QString elidePopupText(const QWidget *widget, const QString &text, bool submenu)
{
    if (!widget || text.isEmpty()) {
        return text;
    }
    return QFontMetrics(widget->font()).elidedText(text, Qt::ElideRight, widthLimit(submenu));
}

QString joinPopupTwoPartText(const QString &title, const QString &suffix)
{
    return suffix.isEmpty() ? title : title + QStringLiteral(" - ") + suffix;
}

// Cuts the title alone so that the suffix stays readable. When the title or the suffix is empty,
// or there is no widget to take a font from, the joined text is handled as one piece.
QString elidePopupTwoPartText(const QWidget *widget, const QString &title, const QString &suffix, bool submenu)
{
    if (!widget || title.isEmpty() || suffix.isEmpty()) {
        return elidePopupText(widget, joinPopupTwoPartText(title, suffix), submenu);
    }
    const QFontMetrics metrics(widget->font());
    const QString tail = QStringLiteral(" - ") + suffix;
    // With a limit of 280 and a tail 60 pixels wide the title may take 220. A tail of 270 would
    // leave 10, so the title gets the minimum of 32 and the whole text becomes up to 302 wide,
    // more than the limit but still under the menu's 320.
    const int titleWidth = std::max(minimumTitleWidth, widthLimit(submenu) - metrics.horizontalAdvance(tail));
    return metrics.elidedText(title, Qt::ElideRight, titleWidth) + tail;
}

QAction *addPopupAction(QMenu *menu, const QIcon &icon, const QString &text)
{
    const QString shown = elidePopupText(menu, text, false);
    // A null icon takes the overload without an icon. The tinting functions return null icons for
    // pictures that failed to load, so such an entry still appears, with its text alone.
    QAction *action = icon.isNull() ? menu->addAction(shown) : menu->addAction(icon, shown);
    setTooltipIfCut(action, shown, text);
    return action;
}

QMenu *addPopupSubmenu(QMenu *menu, const QIcon &icon, const QString &title)
{
    const QString shown = elidePopupText(menu, title, true);
    QMenu *submenu = icon.isNull() ? menu->addMenu(shown) : menu->addMenu(icon, shown);
    // A submenu is represented in its parent by its menu action, so the tooltip has to be set on
    // that and not on the submenu itself.
    setTooltipIfCut(submenu->menuAction(), shown, title);
    return submenu;
}

QAction *addPopupSectionHeader(QMenu *menu, const QString &text)
{
    QAction *action = addPopupAction(menu, QIcon(), text);
    // Disabled, so the header can't be triggered like the entries below it.
    action->setEnabled(false);
    action->setIconVisibleInMenu(false);
    return action;
}

QAction *addPopupTwoPartAction(QMenu *menu, const QIcon &icon, const QString &title, const QString &suffix)
{
    const QString shown = elidePopupTwoPartText(menu, title, suffix, false);
    QAction *action = icon.isNull() ? menu->addAction(shown) : menu->addAction(icon, shown);
    setTooltipIfCut(action, shown, joinPopupTwoPartText(title, suffix));
    return action;
}

QMenu *addPopupTwoPartSubmenu(QMenu *menu, const QIcon &icon, const QString &title, const QString &suffix)
{
    const QString shown = elidePopupTwoPartText(menu, title, suffix, true);
    QMenu *submenu = icon.isNull() ? menu->addMenu(shown) : menu->addMenu(icon, shown);
    setTooltipIfCut(submenu->menuAction(), shown, joinPopupTwoPartText(title, suffix));
    return submenu;
}

void preparePopupMenu(QMenu *menu)
{
    menu->setFixedWidth(popupMenuWidth);
    menu->setToolTipsVisible(true);
}

void clearPopupMenu(QMenu *menu)
{
    // QMenu::clear() deletes the menu's own actions but not the submenus, which are child widgets
    // and would pile up with each refill. Nested submenus are deleted along with their parents, so
    // the direct children suffice. Pointers to the old submenus are invalid after this call.
    const auto submenus = menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly);
    menu->clear();
    qDeleteAll(submenus);
}

QPalette popupMenuPalette(const QWidget *widget)
{
    if (!widget || !widget->style()) {
        return QGuiApplication::palette();
    }
    // The menu's own palette follows the desktop's colour scheme; the
    // style's standard palette here is always the light one, which would
    // draw dark icons on a dark menu.
    return widget->palette();
}

QSize popupIconSize(const QWidget *widget)
{
    int side = 16;
    if (widget && widget->style()) {
        const int metric = widget->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, widget);
        // A style may answer with zero or less; 16 pixels then stay in force.
        if (metric > 0) {
            side = metric;
        }
    }
    return QSize(side, side);
}

QImage renderSvgFileImage(const QString &path, const QSize &size)
{
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return QImage();
    }
    return renderSvg(renderer, size);
}

// Keeps the shape of a picture and replaces its colours. An invalid colour returns the picture as
// it was.
QImage tintImage(const QImage &image, const QColor &color)
{
    if (image.isNull() || !color.isValid()) {
        return image;
    }
    QImage tinted(image.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(color);
    QPainter painter(&tinted);
    // DestinationIn keeps the fill colour but multiplies its opacity by the picture's alpha: a
    // pixel with alpha 128 ends as the tint at about half opacity, and a transparent one vanishes.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    painter.drawImage(0, 0, image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    return tinted;
}

QIcon paletteTintedIcon(const QImage &image, const QPalette &palette)
{
    if (image.isNull()) {
        return QIcon();
    }
    struct ModeColour
    {
        QIcon::Mode mode;
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
    };
    // The selected entry is drawn on the highlight, hence its own text colour. Setting a pixmap
    // for each mode keeps Qt from deriving, for instance, a greyed one by itself.
    static const ModeColour modes[] = {{QIcon::Normal, QPalette::Active, QPalette::Text},
        {QIcon::Active, QPalette::Active, QPalette::Text}, {QIcon::Selected, QPalette::Active, QPalette::HighlightedText},
        {QIcon::Disabled, QPalette::Disabled, QPalette::Text}};
    QIcon icon;
    for (const ModeColour &m : modes) {
        icon.addPixmap(QPixmap::fromImage(tintImage(image, palette.color(m.group, m.role))), m.mode, QIcon::Off);
    }
    return icon;
}

QIcon retintIcon(const QIcon &icon, const QSize &size, const QPalette &palette)
{
    if (icon.isNull()) {
        return QIcon();
    }
    // The icon's normal pixmap serves as the mask for the new colours, so whatever colours it had
    // are lost.
    return paletteTintedIcon(icon.pixmap(size, QIcon::Normal, QIcon::Off).toImage(), palette);
}

QIcon popupThemeIcon(const QString &name, const QSize &size, const QPalette &palette)
{
    return paletteTintedIcon(renderSvgFileImage(QStringLiteral(":/client/theme/%1").arg(name), size), palette);
}

QIcon popupBlackThemeIcon(const QString &name, const QSize &size, const QPalette &palette)
{
    return paletteTintedIcon(renderSvgFileImage(QStringLiteral(":/client/theme/black/%1").arg(name), size), palette);
}

QIcon iconFromImage(const QImage &image)
{
    return image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image));
}

QIcon iconFromUrl(const QUrl &url)
{
    if (url.isEmpty()) {
        return QIcon();
    }
    if (url.isLocalFile()) {
        return QIcon(url.toLocalFile());
    }
    if (url.scheme() == QLatin1String("qrc")) {
        // Qt opens resources by a path beginning with a colon: "qrc:/client/a.svg" becomes
        // ":/client/a.svg". Decoding turns "%20" back into the space that the resource's name
        // contains.
        return QIcon(QLatin1Char(':') + url.path(QUrl::FullyDecoded));
    }
    if (url.scheme().isEmpty()) {
        return QIcon(url.toString());
    }
    return QIcon();
}

QIcon iconForSystemIconName(const QVariantMap &entry)
{
    const QString name = entry.value(QStringLiteral("systemIconName")).toString();
    // Stays in use when the name is absent or matches none of those below.
    QString file = QStringLiteral(":/client/theme/black/activity.svg");
    if (name == QLatin1String("bell")) {
        file = QStringLiteral(":/client/theme/black/bell.svg");
    } else if (name == QLatin1String("exclamationmark.triangle")) {
        file = QStringLiteral(":/client/theme/warning.svg");
    } else if (name == QLatin1String("trash")) {
        file = QStringLiteral(":/client/theme/delete.svg");
    } else if (name == QLatin1String("pencil")) {
        file = QStringLiteral(":/client/theme/change.svg");
    } else if (name == QLatin1String("message")) {
        file = QStringLiteral(":/client/theme/black/comment.svg");
    } else if (name == QLatin1String("calendar")) {
        file = QStringLiteral(":/client/theme/black/calendar.svg");
    }
    return GuiTheme::createColorAwareIcon(file, QGuiApplication::palette());
}

QString onlineStatusText(UserStatus::OnlineStatus status)
{
    switch (status) {
    case UserStatus::OnlineStatus::DoNotDisturb:
        return QCoreApplication::translate("UserStatusSetStatusView", "Do not disturb");
    case UserStatus::OnlineStatus::Away:
        return QCoreApplication::translate("UserStatusSetStatusView", "Away");
    case UserStatus::OnlineStatus::Busy:
        return QCoreApplication::translate("UserStatusSetStatusView", "Busy");
    case UserStatus::OnlineStatus::Offline:
        return QCoreApplication::translate("FRW::SyncStatusSummary", "Offline");
    case UserStatus::OnlineStatus::Invisible:
        return QCoreApplication::translate("UserStatusSetStatusView", "Invisible");
    case UserStatus::OnlineStatus::Online:
    // A value outside the enumeration reads as online.
    default:
        return QCoreApplication::translate("UserStatusSetStatusView", "Online");
    }
}

QString userStatusMenuText(UserStatus::OnlineStatus status, const QString &message)
{
    // A message of nothing but spaces counts as no message, so the status text is shown instead.
    const QString trimmed = message.trimmed();
    return trimmed.isEmpty() ? onlineStatusText(status) : trimmed;
}

bool isHttpUrl(const QUrl &url)
{
    // QUrl stores schemes in lower case, so an exact comparison also accepts "HTTPS".
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

QImage decodeAppIconData(const QByteArray &data, const QSize &size)
{
    if (data.isEmpty()) {
        return QImage();
    }
    // The type is found from the bytes themselves, because SVG needs its own renderer and the
    // caller passes no content type.
    const QMimeType type = QMimeDatabase().mimeTypeForData(data);
    if (type.isValid() && type.inherits(QStringLiteral("image/svg+xml"))) {
        QSvgRenderer renderer;
        if (!renderer.load(data)) {
            return QImage();
        }
        return renderSvg(renderer, size);
    }
    QImage image = QImage::fromData(data);
    if (!image.isNull() && size.isValid()) {
        // Unlike the SVG branch, which always returns the full size, this may return a smaller
        // picture: 100 x 50 scaled for 16 x 16 gives 16 x 8.
        image = image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

// The account's id is part of the key because the same URL may give different pictures on
// different accounts. An empty key means there is no account to ask.
QString remoteAppIconCacheKey(const AccountState *accountState, const QSize &size, const QPalette &palette, const QUrl &url)
{
    if (!accountState || !accountState->account()) {
        return QString();
    }
    return QStringLiteral("%1:%2x%3:%4:%5")
        .arg(accountState->account()->id())
        .arg(size.width())
        .arg(size.height())
        .arg(paletteCacheKey(palette), url.toString());
}

bool hasCachedRemoteAppIcon(const QString &key)
{
    return remoteAppIconCache().contains(key);
}

void loadRemoteAppIcon(QAction *entry, const AccountStatePtr &accountState, const QUrl &iconUrl, const QSize &size,
    const QPalette &palette)
{
    if (!entry || !accountState || !accountState->account() || !isHttpUrl(iconUrl)) {
        return;
    }
    const QString key = remoteAppIconCacheKey(accountState.data(), size, palette, iconUrl);
    if (key.isEmpty()) {
        return;
    }
    if (const auto cached = remoteAppIconCache().constFind(key); cached != remoteAppIconCache().cend()) {
        entry->setIcon(*cached);
        return;
    }
    auto *job = new IconJob(accountState->account(), iconUrl, entry);
    // Key, size and palette are captured by value, so the icon is stored under the very colours it
    // is tinted with, even if the desktop's palette changes during the fetch. With the entry as
    // context, the handler no longer runs once the entry is deleted.
    QObject::connect(job, &IconJob::jobFinished, entry, [guard = QPointer<QAction>(entry), key, size, palette](const QByteArray &data) {
        const QImage image = decodeAppIconData(data, size);
        // Data that can't be decoded leaves the entry's icon as it is and is not cached, so a
        // later call asks the server again.
        if (image.isNull()) {
            return;
        }
        const QIcon icon = paletteTintedIcon(image, palette);
        remoteAppIconCache().insert(key, icon);
        if (guard) {
            guard->setIcon(icon);
        }
    });
}

}
