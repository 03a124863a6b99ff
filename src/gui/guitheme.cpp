/*
 * Supplies the program's icons, wizard pictures, colours and light or dark state through one
 * shared object. Icon requests pick a flavour (coloured, white or black), look in the cache, then
 * in the desktop's icon theme, and last in the pictures under Theme::themePrefix. Most colour
 * choices go through getColorDarkness and isDarkColor, applied to a palette or a given background.
 * darkMode is also the point where the palette watch gets installed, and the event filter reports
 * a switch as darkModeChanged.
 */
#include "gui/guitheme.h"
#include "common/utility.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QOperatingSystemVersion>
#include <QtCore/QRegularExpression>
#include <QtGui/QBitmap>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPaintDevice>
#include <QtGui/QScreen>
#include <QtSvg/QSvgRenderer>

namespace FRW {

Q_LOGGING_CATEGORY(lcGuiTheme, "brimvale.gui.theme", QtInfoMsg)

namespace {
    // Windows before 11 keeps its light/dark choice in the registry; the
    // later ones tell it through the style hints.
    bool olderThanWindows11()
    {
        // The type is tested as well, because comparing versions only means something within the
        // same operating system.
        const auto current = QOperatingSystemVersion::current();
        return current.type() == QOperatingSystemVersion::Windows && current < QOperatingSystemVersion::Windows11;
    }

    QImage invertedCopy(const QImage &image)
    {
        // ARGB32 stores colour unmultiplied by alpha, so inverting RGB leaves transparency alone:
        // opaque black becomes opaque white and a clear pixel stays clear.
        QImage copy = image.convertToFormat(QImage::Format_ARGB32);
        copy.invertPixels(QImage::InvertRgb);
        return copy;
    }
}

QColor toQColor(const RgbColor &color)
{
    // An invalid colour stays invalid in both directions, so callers can still test isValid after
    // the conversion.
    return color.isValid() ? QColor(color.red(), color.green(), color.blue(), color.alpha()) : QColor();
}

RgbColor toRgbColor(const QColor &color)
{
    return color.isValid() ? RgbColor(color.red(), color.green(), color.blue(), color.alpha()) : RgbColor();
}

GuiTheme *GuiTheme::instance()
{
    // Created on first use and not deleted here, so it does not get torn down among the static
    // objects at exit, after the application is gone.
    static GuiTheme *theme = new GuiTheme;
    return theme;
}

GuiTheme::GuiTheme()
    : QObject(nullptr)
{
    // The dark palette, applied below Windows 11 in dark mode.
    const QColor white(255, 255, 255), red(255, 0, 0);
    auto set = [this](QPalette::ColorRole role, const QColor &c) { _darkPalette.setBrush(QPalette::All, role, QBrush(c)); };
    // Must run after the calls to set: QPalette::All includes the Disabled group, so a later set
    // for the same role would overwrite these greys.
    auto setDisabled = [this](QPalette::ColorRole role, const QColor &c) { _darkPalette.setBrush(QPalette::Disabled, role, QBrush(c)); };
    set(QPalette::WindowText, white);
    set(QPalette::Button, QColor(127, 127, 127));
    set(QPalette::Light, QColor(20, 20, 20));
    set(QPalette::Midlight, QColor(78, 78, 78));
    set(QPalette::Dark, QColor(191, 191, 191));
    set(QPalette::Mid, QColor(95, 95, 95));
    set(QPalette::Text, white);
    set(QPalette::BrightText, red);
    set(QPalette::ButtonText, white);
    set(QPalette::Base, QColor(42, 42, 42));
    set(QPalette::Window, QColor(53, 53, 53));
    set(QPalette::Shadow, QColor(20, 20, 20));
    set(QPalette::Highlight, QColor(42, 130, 218));
    set(QPalette::HighlightedText, white);
    set(QPalette::Link, QColor(42, 130, 218));
    set(QPalette::LinkVisited, QColor(42, 130, 218));
    set(QPalette::AlternateBase, QColor(66, 66, 66));
    set(QPalette::NoRole, QColor(127, 127, 127));
    set(QPalette::ToolTipBase, white);
    set(QPalette::ToolTipText, QColor(53, 53, 53));
    set(QPalette::PlaceholderText, QColor(44, 44, 44));
    // QPalette::Accent arrives with Qt 6.6; there is no accent role to fill here.
    setDisabled(QPalette::Text, QColor(127, 127, 127));
    setDisabled(QPalette::ButtonText, QColor(127, 127, 127));
    setDisabled(QPalette::Highlight, QColor(80, 80, 80));
    setDisabled(QPalette::HighlightedText, QColor(127, 127, 127));
    setDisabled(QPalette::WindowText, QColor(127, 127, 127));

    connectToPaletteSignal();

    connectToPaletteSignal();
}

GuiTheme::~GuiTheme() = default;

// ---- icons ---------------------------------------------------------------

QIcon GuiTheme::themeIcon(const QString &name, bool sysTray) const
{
    // Outside the tray the flavour is fixed; in the tray it follows the mono setting and the
    // tray's brightness. It is part of the key, so "state-ok,white" and "state-ok,colored" are
    // cached apart.
    const QString flavor = sysTray ? systrayIconFlavor(Theme::instance()->systrayUseMonoIcons()) : QStringLiteral("colored");
    const QString key = name + QLatin1Char(',') + flavor;
    // The subscript adds a null icon for a new key, which the next test recognises as not yet
    // loaded. The reference is filled in place, so nothing in between may insert into or clear the
    // cache.
    QIcon &cached = _iconCache[key];
    if (!cached.isNull())
        return cached;

    // An icon of the desktop's own theme wins over the shipped one, whatever flavour was worked
    // out above.
    if (QIcon::hasThemeIcon(name)) {
        cached = QIcon::fromTheme(name);
        return cached;
    }

    QSvgRenderer renderer(Theme::themePrefix + flavor + QLatin1Char('/') + name + QStringLiteral(".svg"));
    const bool ubuntu = qEnvironmentVariable("DESKTOP_SESSION") == QLatin1String("ubuntu");
    for (int size : {16, 32, 64, 128, 256}) {
        // A new QImage holds undefined pixels, hence the fill before the SVG is drawn over it.
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is converted; a painter still
            // active on it would leave the drawing unfinished.
            QPainter painter(&image);
            renderer.render(&painter);
        }
        QPixmap pixmap = QPixmap::fromImage(image);
        if (pixmap.isNull())
            continue;
        if (ubuntu) {
            // MaskOutColor marks the white pixels, and drawing a bitmap paints its marked pixels
            // in the pen colour, so under an Ubuntu session white turns into the light grey set as
            // pen.
            const QBitmap whiteMask = pixmap.createMaskFromColor(Qt::white, Qt::MaskOutColor);
            QPainter painter(&pixmap);
            painter.setPen(QColor(223, 219, 210));
            painter.drawPixmap(pixmap.rect(), whiteMask, whiteMask.rect());
        }
        cached.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return cached;
}

QIcon GuiTheme::applicationIcon() const
{
    return themeIcon(QStringLiteral("Brimvale-icon"));
}

QIcon GuiTheme::folderOfflineIcon(bool sysTray) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray);
}

namespace {

// The two sets of state pictures, a folder's and the program's (which the tray shows too).
enum class StateIcons { Folder, Program };

// The picture's name for a state. Both sets name their pictures alike, the program's with a
// prefix; a folder that could not be set up shows as offline, the program as failed.
QString stateIconName(SyncResult::Status status, StateIcons set)
{
    // The same state gives "pause" for a folder and "state-pause" for the program.
    const QString prefix = set == StateIcons::Program ? QStringLiteral("state-") : QString();
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        return prefix + QStringLiteral("warning");
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        return prefix + QStringLiteral("sync");
    // Preparation still shows the ok picture; the sync picture appears once the status is
    // SyncRunning.
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        return prefix + QStringLiteral("ok");
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        return prefix + QStringLiteral("pause");
    case SyncResult::SetupError:
        return set == StateIcons::Folder ? QStringLiteral("offline") : prefix + QStringLiteral("error");
    case SyncResult::Error:
        // Leaves the switch so that Error and a value outside the enumeration share the error
        // picture below.
        break;
    }
    return prefix + QStringLiteral("error");
}

}

QIcon GuiTheme::folderStateIcon(SyncResult::Status status) const
{
    return themeIcon(stateIconName(status, StateIcons::Folder));
}

QIcon GuiTheme::syncStateIcon(SyncResult::Status status, bool sysTray) const
{
    return themeIcon(stateIconName(status, StateIcons::Program), sysTray);
}

QIcon GuiTheme::uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const
{
    // iconName is used as given and must bring its file extension; white pictures go on dark
    // backgrounds, black ones on light.
    const QString path = Theme::themePrefix + (uiHasDarkBg ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return QIcon(QPixmap(path));
}

QIcon GuiTheme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, QGuiApplication::palette());
}

QIcon GuiTheme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
    // name is the path of an SVG file here, not an icon name as in themeIcon, and the result is
    // not cached.
    QSvgRenderer renderer(name);
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        renderer.render(&painter);
    }
    const QImage inverted = invertedCopy(image);
    const QPixmap plain = QPixmap::fromImage(image);
    const QPixmap invertedPixmap = QPixmap::fromImage(inverted);
    // Off has to stand out from the Base colour, while On follows the HighlightedText colour. With
    // a white Base and white HighlightedText, Off keeps the drawing as it is and On is inverted,
    // which suits artwork drawn dark.
    const QPixmap offPixmap = isDarkColor(palette.color(QPalette::Base)) ? invertedPixmap : plain;
    const QPixmap onPixmap = isDarkColor(palette.color(QPalette::HighlightedText)) ? plain : invertedPixmap;

    QIcon icon;
    for (auto mode : {QIcon::Normal, QIcon::Active, QIcon::Selected})
        icon.addPixmap(offPixmap, mode, QIcon::Off);
    for (auto mode : {QIcon::Normal, QIcon::Active, QIcon::Selected})
        icon.addPixmap(onPixmap, mode, QIcon::On);
    // Without its own pixmaps for Disabled, QIcon would generate greyed ones; these make a
    // disabled icon look like an enabled one.
    icon.addPixmap(offPixmap, QIcon::Disabled, QIcon::Off);
    icon.addPixmap(onPixmap, QIcon::Disabled, QIcon::On);
    return icon;
}

QPixmap GuiTheme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, QGuiApplication::palette());
}

QPixmap GuiTheme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    // A file that cannot be read gives a null image, which passes through the inversion and comes
    // out as a null pixmap.
    const QImage image(name);
    const QImage inverted = invertedCopy(image);
    return QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? inverted : image);
}

QString GuiTheme::systrayIconFlavor(bool mono) const
{
    if (!mono)
        return QStringLiteral("colored");
    return Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
}

bool GuiTheme::monoIconsAvailable() const
{
    // Looks for the folder of the flavour the tray needs now, so the answer can differ between a
    // dark and a light tray.
    return QDir(Theme::themePrefix + systrayIconFlavor(true) + QLatin1Char('/')).exists();
}

bool GuiTheme::isHidpi(QPaintDevice *dev)
{
    // Without a device the primary screen decides, and with no screen either the answer is false.
    if (dev)
        return dev->devicePixelRatioF() > 1.0;
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen && screen->devicePixelRatio() > 1.0;
}

QString GuiTheme::hidpiFileName(const QString &fileName, QPaintDevice *dev)
{
    if (!isHidpi(dev))
        return fileName;
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return fileName;
    QString at2x = fileName;
    at2x.insert(dot, QStringLiteral("@2x"));
    return QFile::exists(at2x) ? at2x : fileName;
}

QString GuiTheme::hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev)
{
    const QString path = Theme::themePrefix + (isDarkColor(backgroundColor) ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return hidpiFileName(path, dev);
}

// ---- wizard images -------------------------------------------------------

QVariant GuiTheme::customMedia(CustomMediaType type)
{
    QString key;
    switch (type) {
    case fRSetupTop:
        key = QStringLiteral("fRSetupTop");
        break;
    case fRSetupSide:
        key = QStringLiteral("fRSetupSide");
        break;
    case fRSetupBottom:
        key = QStringLiteral("fRSetupBottom");
        break;
    case fRSetupResultTop:
        key = QStringLiteral("fRSetupResultTop");
        break;
    }
    const QString path = Theme::themePrefix + QStringLiteral("colored/%1.png").arg(key);
    // Three outcomes are possible: an invalid QVariant when the file is missing, the key as a
    // string when it exists but cannot be loaded, and otherwise the pixmap. Callers have to check
    // the type they get.
    if (!QFile::exists(path))
        return {};
    QPixmap pixmap(path);
    if (pixmap.isNull())
        return key;
    return pixmap;
}

QPixmap GuiTheme::wizardApplicationLogo() const
{
    const QIcon icon(Theme::themePrefix + QStringLiteral("colored/wizard_logo.svg"));
    const QSize request = isHidpi() ? QSize(400, 200) : QSize(200, 100);
    // actualSize first cuts the request down to what the icon can deliver, so the pixmap may be
    // smaller than asked for.
    return icon.pixmap(icon.actualSize(request));
}

QPixmap GuiTheme::wizardHeaderLogo() const
{
    const QIcon icon(Theme::themePrefix + QStringLiteral("colored/wizard_logo.svg"));
    return icon.pixmap(icon.actualSize(QSize(128, 64)));
}

QPixmap GuiTheme::wizardHeaderBanner() const
{
    const QColor color = wizardHeaderBackgroundColor();
    if (!color.isValid())
        return {};
    QSize size(750, 78);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // 96 dots per inch counts as unscaled. At 144 the ratio is 1.5 and the banner becomes 1125
        // by 117; a ratio of 1 or less keeps 750 by 78.
        const qreal ratio = screen->logicalDotsPerInch() / 96.0;
        if (ratio > 1.0)
            size *= ratio;
    }
    QPixmap banner(size);
    banner.fill(color);
    return banner;
}

// ---- colours -------------------------------------------------------------

QColor GuiTheme::defaultColor() { return toQColor(Theme::defaultColor()); }
QColor GuiTheme::wizardHeaderBackgroundColor() const { return QColor(QStringLiteral("#0082c9")); }
QColor GuiTheme::wizardHeaderTitleColor() const { return QColor(QStringLiteral("#ffffff")); }

QColor GuiTheme::destructiveActionTextColor() const
{
    // A pale red for dark mode and a deep red for light mode, so the text contrasts with either
    // background.
    return darkMode() ? QColor(255, 218, 214) : QColor(186, 26, 26);
}

double GuiTheme::getColorDarkness(const QColor &color)
{
    // The weights add up to 1, so the result runs from about 0 for white to 1 for black. Pure
    // green gives 0.413 and pure blue 0.886; alpha is ignored.
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

bool GuiTheme::isDarkColor(const QColor &color)
{
    // Exactly one half counts as light. An invalid colour has zero components and therefore counts
    // as dark.
    return getColorDarkness(color) > 0.5;
}

QColor GuiTheme::accentColor(const QColor &serverColor)
{
    const auto darkness = getColorDarkness(serverColor);
    if (isDarkColor(serverColor)) {
        return serverColor;
    }
    // Only light colours get here, so n runs from 4 to 8 and the factor from 141 to 189: the
    // lighter the colour, the more it is darkened. Pure green gives 0.587 * 8 = 4.696, n = 4 and
    // factor 141, which takes its 255 down to about 181.
    const int n = static_cast<int>((1.0 - darkness) * 8.0);
    return serverColor.darker(n * n + 125);
}

QColor GuiTheme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    // On a dark background a fixed light blue replaces the palette's link colour, which is used
    // only for light backgrounds.
    return isDarkColor(backgroundColor) ? QColor(97, 147, 220) : QGuiApplication::palette().color(QPalette::Link);
}

QColor GuiTheme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().color(QPalette::Base));
}

void GuiTheme::replaceLinkColorString(QString &linkString, const QColor &newColor)
{
    // Matches a plain link as well as one that already has the style written below, so a second
    // call swaps the colour instead of adding another style. That works because name() returns the
    // form "#6193dc", a hash and six characters, which the pattern expects; changing either string
    // means changing both.
    static const QRegularExpression linkStart(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    linkString.replace(linkStart, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
}

void GuiTheme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor(backgroundColor));
}

void GuiTheme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorStringBackgroundAware(linkString, QGuiApplication::palette().color(QPalette::Base));
}

// ---- dark mode -----------------------------------------------------------

void GuiTheme::connectToPaletteSignal() const
{
    // Qt 6.4 has no colour-scheme signal; a change of the application palette
    // is how a switch between light and dark reaches the program.
    if (_paletteWatched)
        return;
    // Before the application object exists nothing is installed and the flag stays false, so the
    // next call from darkMode tries again. The flag then keeps the filter from being installed
    // repeatedly.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    // The cast is needed because darkMode is const and calls this, while installEventFilter takes
    // a non-const object.
    app->installEventFilter(const_cast<GuiTheme *>(this));
    _paletteWatched = true;
}

bool GuiTheme::eventFilter(QObject *watched, QEvent *event)
{
    // The filter sees every event of the application object, so the type is tested before the
    // costlier darkMode call.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        const int now = darkMode() ? 1 : 0;
        // Palette changes that keep the mode emit nothing. When darkMode answers from the palette
        // it fills an unset _lastDarkMode itself, so the first reading serves as the baseline and
        // is not reported as a switch.
        if (now != _lastDarkMode) {
            // Stored before the signal: a slot that sets the palette leads back into this filter,
            // which must then find the new value and stay quiet.
            _lastDarkMode = now;
            emit darkModeChanged();
        }
    }
    // The base version returns false, so the application still handles the event itself.
    return QObject::eventFilter(watched, event);
}

bool GuiTheme::darkMode() const
{
    // Retried on each call, so a theme object built before the application still gets its watch
    // later.
    connectToPaletteSignal();
    if (olderThanWindows11()) {
        static const QString personalize = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
        if (Utility::registryKeyExists(HKEY_CURRENT_USER, personalize)) {
            const QVariant light = Utility::registryGetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("AppsUseLightTheme"));
            // Only a stored value of false settles the matter here. A missing key, a missing value
            // or a light setting goes on to the palette test below.
            if (light.isValid() && !light.toBool())
                return true;
        }
    }
    // The colour scheme of the style hints arrives with Qt 6.5; the palette's
    // window colour tells the same here.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const bool dark = isDarkColor(QGuiApplication::palette().color(QPalette::Window));
    // Records the baseline once, and only while it is unset; later updates are left to
    // eventFilter, which would miss a switch if this line kept the value current.
    if (_lastDarkMode < 0)
        _lastDarkMode = dark ? 1 : 0;
    return dark;
}

QVariantMap GuiTheme::systemPalette() const
{
    // More than a getter: in dark mode below Windows 11 it also installs _darkPalette for the
    // whole application, so the map it returns and the widgets use the same colours.
    QPalette palette = QGuiApplication::palette();
    if (darkMode() && olderThanWindows11()) {
        palette = _darkPalette;
        QGuiApplication::setPalette(_darkPalette);
    }
    // The keys are the names QML looks up in the returned map; a role missing from this table is
    // undefined there.
    const struct {
        const char *key;
        QPalette::ColorRole role;
    } roles[] = {
        {"base", QPalette::Base}, {"alternateBase", QPalette::AlternateBase}, {"text", QPalette::Text},
        {"toolTipBase", QPalette::ToolTipBase}, {"toolTipText", QPalette::ToolTipText}, {"brightText", QPalette::BrightText},
        {"buttonText", QPalette::ButtonText}, {"button", QPalette::Button}, {"highlightedText", QPalette::HighlightedText},
        {"placeholderText", QPalette::PlaceholderText}, {"windowText", QPalette::WindowText}, {"window", QPalette::Window},
        {"dark", QPalette::Dark}, {"highlight", QPalette::Highlight}, {"light", QPalette::Light}, {"link", QPalette::Link},
        {"midlight", QPalette::Midlight}, {"mid", QPalette::Mid}, {"linkVisited", QPalette::LinkVisited}, {"shadow", QPalette::Shadow},
    };
    QVariantMap map;
    for (const auto &entry : roles)
        map.insert(QString::fromLatin1(entry.key), QVariant::fromValue(palette.color(entry.role)));
    return map;
}

void GuiTheme::systemPaletteHasChanged()
{
    qCInfo(lcGuiTheme) << "system palette changed";
    // Puts _darkPalette back after a system change on the Windows versions that need it; elsewhere
    // the palette Qt provides is left as it is.
    if (darkMode() && olderThanWindows11())
        QGuiApplication::setPalette(_darkPalette);
}

}
