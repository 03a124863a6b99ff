#include "libsync/config/theme.h"
#include "common/plugin.h"
#include "common/utility.h"
#include "libsync/config/configfile.h"
#include "libsync/config/buildinfo_p.h"
#include "common/version.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QOperatingSystemVersion>
#include <QtCore/QRegularExpression>
#include <QtCore/QSysInfo>
#include <QtGui/QBitmap>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPaintDevice>
#include <QtGui/QScreen>
#include <QtNetwork/QSslSocket>
#include <QtSvg/QSvgRenderer>

namespace FRW {

Q_LOGGING_CATEGORY(lcTheme, "brimvale.gui.theme", QtInfoMsg)

namespace {
    const char makerName[] = "Halvik Group";
    // A branding that fixes its server names it here: the account wizard
    // then skips the server address. Empty, a new user types the address
    // (the "overrideServerUrl" setting still fixes one per installation).
    const char brandedServerUrl[] = "";
    // The hosts of this branding.
    const char statusPageUrl[] = "https://status.halvik-group.example/ops/";
    const char updateCheckUrlText[] = "https://download.halvik-group.example/update/";
    const char demoServerUrl[] = "https://demo.brimvale.example";

    // Windows before 11 keeps its light/dark choice in the registry; the
    // later ones tell it through the style hints.
    bool olderThanWindows11()
    {
        const auto current = QOperatingSystemVersion::current();
        return current.type() == QOperatingSystemVersion::Windows && current < QOperatingSystemVersion::Windows11;
    }

    QUrl imagePathToUrl(const QString &imagePath)
    {
        if (imagePath.startsWith(QLatin1Char(':'))) {
            QUrl url;
            url.setScheme(QStringLiteral("qrc"));
            url.setPath(imagePath.mid(1), QUrl::DecodedMode);
            return url;
        }
        return QUrl::fromLocalFile(imagePath);
    }

    QImage invertedCopy(const QImage &image)
    {
        QImage copy = image.convertToFormat(QImage::Format_ARGB32);
        copy.invertPixels(QImage::InvertRgb);
        return copy;
    }
}

Theme *Theme::_instance = nullptr;
const QString Theme::themePrefix = QStringLiteral(":/client/theme/");

Theme *Theme::instance()
{
    if (!_instance) {
        _instance = new BrimvaleTheme;
        _instance->_mono = false;
    }
    return _instance;
}

Theme::Theme()
    : QObject(nullptr)
{
    // The dark palette, applied below Windows 11 in dark mode.
    const QColor white(255, 255, 255), red(255, 0, 0);
    auto set = [this](QPalette::ColorRole role, const QColor &c) { _darkPalette.setBrush(QPalette::All, role, QBrush(c)); };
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
    if (const QString branded = QString::fromLatin1(brandedServerUrl); !branded.isEmpty()) {
        _forceOverrideServerUrl = true;
        setOverrideServerUrl(branded);
    }
}

Theme::~Theme() = default;

BrimvaleTheme::BrimvaleTheme()
    : Theme()
{
}

BrimvaleTheme::~BrimvaleTheme() = default;

QString BrimvaleTheme::wizardUrlHint() const
{
    return QString::fromLatin1(demoServerUrl);
}

// ---- names ---------------------------------------------------------------

QString Theme::appName() const { return QStringLiteral("HalvikVudav"); }
QString Theme::appNameGUI() const { return QStringLiteral("Halvik Zizir"); }
QString Theme::configFileName() const { return QStringLiteral("halvik-vudav.cfg"); }
QString Theme::defaultClientFolder() const { return appName(); }
QString Theme::defaultServerFolder() const { return QStringLiteral("/"); }
QString Theme::quotaBaseFolder() const { return QStringLiteral("/"); }
QString Theme::version() const { return QStringLiteral(HALVIK_VERSION_STRING); }
QString Theme::versionSuffix() const { return QString::fromLatin1(BuildInfo::versionSuffix); }
QString Theme::customUserID() const { return {}; }
QString Theme::userIDHint() const { return {}; }
Theme::UserIDType Theme::userIDType() const { return UserIDUserName; }
QString Theme::forceConfigAuthType() const { return {}; }
QString Theme::enforcedLocale() const { return {}; }
QString Theme::wizardUrlHint() const { return {}; }
QString Theme::helpUrl() const { return QString::fromLatin1(statusPageUrl); }
QString Theme::updateCheckUrl() const { return QString::fromLatin1(updateCheckUrlText); }

QString Theme::conflictHelpUrl() const
{
    const QString help = helpUrl();
    if (help.isEmpty())
        return {};
    return Utility::trailingSlashPath(help) + QStringLiteral("conflicts.html");
}

bool Theme::isBranded() const
{
    return appNameGUI() != QLatin1String("Brimvale");
}

// ---- switches ------------------------------------------------------------

bool Theme::multiAccount() const { return true; }
bool Theme::singleSyncFolder() const { return false; }
bool Theme::linkSharing() const { return true; }
bool Theme::userGroupSharing() const { return true; }
bool Theme::forbidBadSSL() const { return false; }
bool Theme::forceSystemNetworkProxy() const { return false; }
bool Theme::enableStaplingOCSP() const { return false; }
bool Theme::doNotUseProxy() { return false; }
bool Theme::displayLegacyImportDialog() const { return true; }
bool Theme::wizardHideExternalStorageConfirmationCheckbox() const { return false; }
bool Theme::wizardHideFolderSizeLimitCheckbox() const { return false; }
bool Theme::wizardSelectiveSyncDefaultNothing() const { return false; }
bool Theme::disableVirtualFilesSyncFolder() const { return false; }
qint64 Theme::newBigFolderSizeLimit() const { return 500; }

bool Theme::enforceVirtualFilesSyncFolder() const
{
    return bestAvailableVfsMode() != Vfs::Off;
}

bool Theme::showVirtualFilesOption() const
{
    return ConfigFile().showExperimentalOptions() || bestAvailableVfsMode() == Vfs::WindowsCfApi;
}

// ---- texts ---------------------------------------------------------------

QString Theme::developerStringInfo() const
{
    return tr("%1 Desktop Client Version %2", "%1 is application name. %2 is the human version string.")
        .arg(QStringLiteral("Halvik Zizir"), QStringLiteral(HALVIK_VERSION_STRING));
}

QString Theme::about() const
{
    return developerStringInfo();
}

QString Theme::aboutDetails() const
{
    return about() + tr("<p>This release was supplied by %1.</p>").arg(QString::fromLatin1(makerName)) + gitSHA1();
}

QString Theme::aboutInfo() const
{
    return about() + tr("<p><small>Using virtual files plugin: %1</small></p>").arg(Vfs::modeToString(bestAvailableVfsMode()))
        + QStringLiteral("<br>%1").arg(QSysInfo::productType() + QStringLiteral("-") + QSysInfo::kernelVersion());
}

QString Theme::gitSHA1() const
{
    const QString revision = QString::fromLatin1(BuildInfo::gitRevision);
    const QString link = QString::fromLatin1(BuildInfo::commitUrlPrefix) + revision;
    return QCoreApplication::translate("brimvaleTheme::aboutInfo()",
                                       "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(link)
        .arg(revision.left(6))
        .arg(QString::fromLatin1(__DATE__))
        .arg(QString::fromLatin1(__TIME__))
        .arg(QString::fromLatin1(qVersion()))
        .arg(QSslSocket::sslLibraryVersionString());
}

QString Theme::versionSwitchOutput() const
{
    QString out;
    out += appName() + QStringLiteral(" version ") + version() + QLatin1Char('\n');
    out += QStringLiteral("Git revision ") + QString::fromLatin1(BuildInfo::gitRevision) + QLatin1Char('\n');
    // The Qt this program was compiled against, not a fixed number.
    out += QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(", built against Qt ")
        + QStringLiteral(QT_VERSION_STR) + QLatin1Char('\n');
    const QString platform = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) ? QGuiApplication::platformName() : QString();
    if (!platform.isEmpty())
        out += QStringLiteral("Using Qt platform plugin '") + platform + QStringLiteral("'\n");
    out += QStringLiteral("Using '") + QSslSocket::sslLibraryVersionString() + QStringLiteral("'\n");
    out += QStringLiteral("Running on ") + Utility::platformName() + QStringLiteral(", ") + QSysInfo::currentCpuArchitecture()
        + QLatin1Char('\n');
    return out;
}

QString Theme::statusHeaderText(SyncResult::Status status) const
{
    switch (status) {
    case SyncResult::Undefined:
        return QCoreApplication::translate("theme", "Sync status is unknown");
    case SyncResult::NotYetStarted:
        return QCoreApplication::translate("theme", "Waiting to start syncing");
    case SyncResult::SyncPrepare:
        return QCoreApplication::translate("theme", "Preparing to sync");
    case SyncResult::SyncRunning:
        return QCoreApplication::translate("theme", "Sync is running");
    case SyncResult::SyncAbortRequested:
        return QCoreApplication::translate("theme", "Stopping sync");
    case SyncResult::Success:
        return QCoreApplication::translate("theme", "Sync was successful");
    case SyncResult::Problem:
        return QCoreApplication::translate("theme", "Sync was successful but some files were ignored");
    case SyncResult::Error:
        return QCoreApplication::translate("theme", "Error occurred during sync");
    case SyncResult::SetupError:
        return QCoreApplication::translate("theme", "Error occurred during setup");
    case SyncResult::Paused:
        return QCoreApplication::translate("theme", "Sync is paused");
    }
    return {};
}

// ---- run-time overrides --------------------------------------------------

void Theme::setSystrayUseMonoIcons(bool mono)
{
    _mono = mono;
    emit systrayUseMonoIconsChanged(mono);
}

void Theme::setOverrideServerUrl(const QString &overrideServerUrl)
{
    QString value = overrideServerUrl;
    if (value.startsWith(QLatin1Char('"')))
        value.remove(0, 1);
    if (value.endsWith(QLatin1Char('"')))
        value.chop(1);
    if (value == _overrideServerUrl)
        return;
    _overrideServerUrl = value;
    updateMultipleOverrideServers();
    emit overrideServerUrlChanged();
}

void Theme::updateMultipleOverrideServers()
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(overrideServerUrl().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qDebug() << "Parsing array of server urls from APPLICATION_SERVER_URL failed:" << error.error << error.errorString();
    _multipleOverrideServers = doc.isArray() && !doc.array().isEmpty();
}

void Theme::setForceOverrideServerUrl(bool forceOverride)
{
    if (_forceOverrideServerUrl == forceOverride)
        return;
    _forceOverrideServerUrl = forceOverride;
    emit forceOverrideServerUrlChanged();
}

void Theme::setForceBasicAuth(bool forceBasicAuth)
{
    _forceBasicAuth = forceBasicAuth;
}

void Theme::setVfsEnabled(bool enabled)
{
    if (_isVfsEnabled == enabled)
        return;
    _isVfsEnabled = enabled;
    emit vfsEnabledChanged();
}

void Theme::setStartLoginFlowAutomatically(bool startLoginFlowAuto)
{
    if (_startLoginFlowAutomatically == startLoginFlowAuto)
        return;
    _startLoginFlowAutomatically = startLoginFlowAuto;
    emit startLoginFlowAutomaticallyChanged();
}

// ---- icons ---------------------------------------------------------------

QIcon Theme::themeIcon(const QString &name, bool sysTray) const
{
    const QString flavor = sysTray ? systrayIconFlavor(_mono) : QStringLiteral("colored");
    const QString key = name + QLatin1Char(',') + flavor;
    QIcon &cached = _iconCache[key];
    if (!cached.isNull())
        return cached;

    if (QIcon::hasThemeIcon(name)) {
        cached = QIcon::fromTheme(name);
        return cached;
    }

    QSvgRenderer renderer(themePrefix + flavor + QLatin1Char('/') + name + QStringLiteral(".svg"));
    const bool ubuntu = qEnvironmentVariable("DESKTOP_SESSION") == QLatin1String("ubuntu");
    for (int size : {16, 32, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            renderer.render(&painter);
        }
        QPixmap pixmap = QPixmap::fromImage(image);
        if (pixmap.isNull())
            continue;
        if (ubuntu) {
            const QBitmap whiteMask = pixmap.createMaskFromColor(Qt::white, Qt::MaskOutColor);
            QPainter painter(&pixmap);
            painter.setPen(QColor(223, 219, 210));
            painter.drawPixmap(pixmap.rect(), whiteMask, whiteMask.rect());
        }
        cached.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return cached;
}

QIcon Theme::applicationIcon() const
{
    return themeIcon(QStringLiteral("Brimvale-icon"));
}

QIcon Theme::folderOfflineIcon(bool sysTray) const
{
    return themeIcon(QStringLiteral("state-offline"), sysTray);
}

QIcon Theme::folderStateIcon(SyncResult::Status status) const
{
    QString name;
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        name = QStringLiteral("warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        name = QStringLiteral("sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        name = QStringLiteral("ok");
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        name = QStringLiteral("pause");
        break;
    case SyncResult::SetupError:
        name = QStringLiteral("offline");
        break;
    case SyncResult::Error:
    default:
        name = QStringLiteral("error");
        break;
    }
    return themeIcon(name);
}

QIcon Theme::syncStateIcon(SyncResult::Status status, bool sysTray) const
{
    QString name;
    switch (status) {
    case SyncResult::Undefined:
    case SyncResult::Problem:
        name = QStringLiteral("state-warning");
        break;
    case SyncResult::NotYetStarted:
    case SyncResult::SyncRunning:
        name = QStringLiteral("state-sync");
        break;
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
        name = QStringLiteral("state-ok");
        break;
    case SyncResult::SyncAbortRequested:
    case SyncResult::Paused:
        name = QStringLiteral("state-pause");
        break;
    case SyncResult::SetupError:
    case SyncResult::Error:
    default:
        name = QStringLiteral("state-error");
        break;
    }
    return themeIcon(name, sysTray);
}

QIcon Theme::uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const
{
    const QString path = themePrefix + (uiHasDarkBg ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return QIcon(QPixmap(path));
}

QIcon Theme::createColorAwareIcon(const QString &name)
{
    return createColorAwareIcon(name, QGuiApplication::palette());
}

QIcon Theme::createColorAwareIcon(const QString &name, const QPalette &palette)
{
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
    const QPixmap offPixmap = isDarkColor(palette.color(QPalette::Base)) ? invertedPixmap : plain;
    const QPixmap onPixmap = isDarkColor(palette.color(QPalette::HighlightedText)) ? plain : invertedPixmap;

    QIcon icon;
    for (auto mode : {QIcon::Normal, QIcon::Active, QIcon::Selected})
        icon.addPixmap(offPixmap, mode, QIcon::Off);
    for (auto mode : {QIcon::Normal, QIcon::Active, QIcon::Selected})
        icon.addPixmap(onPixmap, mode, QIcon::On);
    icon.addPixmap(offPixmap, QIcon::Disabled, QIcon::Off);
    icon.addPixmap(onPixmap, QIcon::Disabled, QIcon::On);
    return icon;
}

QPixmap Theme::createColorAwarePixmap(const QString &name)
{
    return createColorAwarePixmap(name, QGuiApplication::palette());
}

QPixmap Theme::createColorAwarePixmap(const QString &name, const QPalette &palette)
{
    const QImage image(name);
    const QImage inverted = invertedCopy(image);
    return QPixmap::fromImage(isDarkColor(palette.color(QPalette::Base)) ? inverted : image);
}

QString Theme::systrayIconFlavor(bool mono) const
{
    if (!mono)
        return QStringLiteral("colored");
    return Utility::hasDarkSystray() ? QStringLiteral("white") : QStringLiteral("black");
}

bool Theme::monoIconsAvailable() const
{
    return QDir(themePrefix + systrayIconFlavor(true) + QLatin1Char('/')).exists();
}

// ---- image paths and URLs ------------------------------------------------

QString Theme::themeImagePath(const QString &name, int size, bool sysTrayMenuIcon) const
{
    Q_UNUSED(size)
    Q_UNUSED(sysTrayMenuIcon)
    return themePrefix + QStringLiteral("colored/") + name + QStringLiteral(".svg");
}

bool Theme::isHidpi(QPaintDevice *dev)
{
    if (dev)
        return dev->devicePixelRatioF() > 1.0;
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen && screen->devicePixelRatio() > 1.0;
}

QString Theme::hidpiFileName(const QString &fileName, QPaintDevice *dev)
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

QString Theme::hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev)
{
    const QString path = themePrefix + (isDarkColor(backgroundColor) ? QStringLiteral("white/") : QStringLiteral("black/")) + iconName;
    return hidpiFileName(path, dev);
}

QUrl Theme::error() const { return imagePathToUrl(themeImagePath(QStringLiteral("error"))); }
QUrl Theme::folderOffline() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-offline"))); }
QUrl Theme::offline() const { return imagePathToUrl(themeImagePath(QStringLiteral("offline"))); }
QUrl Theme::ok() const { return imagePathToUrl(themeImagePath(QStringLiteral("ok"))); }
QUrl Theme::pause() const { return imagePathToUrl(themeImagePath(QStringLiteral("pause"))); }
QUrl Theme::sync() const { return imagePathToUrl(themeImagePath(QStringLiteral("sync"))); }
QUrl Theme::warning() const { return imagePathToUrl(themeImagePath(QStringLiteral("warning"))); }
QUrl Theme::stateOnlineImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-ok"))); }
QUrl Theme::stateOfflineImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-offline"), 16)); }
QUrl Theme::statusOnlineImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-online"), 16)); }
QUrl Theme::statusAwayImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-away"), 16)); }
QUrl Theme::statusBusyImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-busy"), 16)); }
QUrl Theme::statusDoNotDisturbImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-dnd"), 16)); }
QUrl Theme::statusInvisibleImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-invisible"), 64)); }
QUrl Theme::syncStatusOk() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-ok"), 16)); }
QUrl Theme::syncStatusError() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-error"), 16)); }
QUrl Theme::syncStatusRunning() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-sync"), 16)); }
QUrl Theme::syncStatusPause() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-pause"), 16)); }
QUrl Theme::syncStatusWarning() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-warning"), 16)); }

// ---- wizard images -------------------------------------------------------

QVariant Theme::customMedia(CustomMediaType type)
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
    const QString path = themePrefix + QStringLiteral("colored/%1.png").arg(key);
    if (!QFile::exists(path))
        return {};
    QPixmap pixmap(path);
    if (pixmap.isNull())
        return key;
    return pixmap;
}

QPixmap Theme::wizardApplicationLogo() const
{
    const QIcon icon(themePrefix + QStringLiteral("colored/wizard_logo.svg"));
    const QSize request = isHidpi() ? QSize(400, 200) : QSize(200, 100);
    return icon.pixmap(icon.actualSize(request));
}

QPixmap Theme::wizardHeaderLogo() const
{
    const QIcon icon(themePrefix + QStringLiteral("colored/wizard_logo.svg"));
    return icon.pixmap(icon.actualSize(QSize(128, 64)));
}

QPixmap Theme::wizardHeaderBanner() const
{
    const QColor color = wizardHeaderBackgroundColor();
    if (!color.isValid())
        return {};
    QSize size(750, 78);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const qreal ratio = screen->logicalDotsPerInch() / 96.0;
        if (ratio > 1.0)
            size *= ratio;
    }
    QPixmap banner(size);
    banner.fill(color);
    return banner;
}

// ---- colours -------------------------------------------------------------

QColor Theme::defaultColor() { return QColor(QStringLiteral("#0082c9")); }
QColor Theme::wizardHeaderBackgroundColor() const { return QColor(QStringLiteral("#0082c9")); }
QColor Theme::wizardHeaderTitleColor() const { return QColor(QStringLiteral("#ffffff")); }

QColor Theme::destructiveActionTextColor() const
{
    return darkMode() ? QColor(255, 218, 214) : QColor(186, 26, 26);
}

double Theme::getColorDarkness(const QColor &color)
{
    return 1.0 - (0.299 * color.red() + 0.587 * color.green() + 0.114 * color.blue()) / 255.0;
}

bool Theme::isDarkColor(const QColor &color)
{
    return getColorDarkness(color) > 0.5;
}

QColor Theme::getBackgroundAwareLinkColor(const QColor &backgroundColor)
{
    return isDarkColor(backgroundColor) ? QColor(97, 147, 220) : QGuiApplication::palette().color(QPalette::Link);
}

QColor Theme::getBackgroundAwareLinkColor()
{
    return getBackgroundAwareLinkColor(QGuiApplication::palette().color(QPalette::Base));
}

void Theme::replaceLinkColorString(QString &linkString, const QColor &newColor)
{
    static const QRegularExpression linkStart(QStringLiteral("(<a href|<a style='color:#([a-zA-Z0-9]{6});' href)"));
    linkString.replace(linkStart, QStringLiteral("<a style='color:%1;' href").arg(newColor.name()));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor)
{
    replaceLinkColorString(linkString, getBackgroundAwareLinkColor(backgroundColor));
}

void Theme::replaceLinkColorStringBackgroundAware(QString &linkString)
{
    replaceLinkColorStringBackgroundAware(linkString, QGuiApplication::palette().color(QPalette::Base));
}

// ---- dark mode -----------------------------------------------------------

void Theme::connectToPaletteSignal() const
{
    // Qt 6.4 has no colour-scheme signal; a change of the application palette
    // is how a switch between light and dark reaches the program.
    if (_paletteWatched)
        return;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return;
    app->installEventFilter(const_cast<Theme *>(this));
    _paletteWatched = true;
}

bool Theme::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        const int now = darkMode() ? 1 : 0;
        if (now != _lastDarkMode) {
            _lastDarkMode = now;
            emit darkModeChanged();
        }
    }
    return QObject::eventFilter(watched, event);
}

bool Theme::darkMode() const
{
    connectToPaletteSignal();
    if (olderThanWindows11()) {
        static const QString personalize = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
        if (Utility::registryKeyExists(HKEY_CURRENT_USER, personalize)) {
            const QVariant light = Utility::registryGetKeyValue(HKEY_CURRENT_USER, personalize, QStringLiteral("AppsUseLightTheme"));
            if (light.isValid() && !light.toBool())
                return true;
        }
    }
    // The colour scheme of the style hints arrives with Qt 6.5; the palette's
    // window colour tells the same here.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const bool dark = isDarkColor(QGuiApplication::palette().color(QPalette::Window));
    if (_lastDarkMode < 0)
        _lastDarkMode = dark ? 1 : 0;
    return dark;
}

QVariantMap Theme::systemPalette() const
{
    QPalette palette = QGuiApplication::palette();
    if (darkMode() && olderThanWindows11()) {
        palette = _darkPalette;
        QGuiApplication::setPalette(_darkPalette);
    }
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

void Theme::systemPaletteHasChanged()
{
    qCInfo(lcTheme) << "system palette changed";
    if (darkMode() && olderThanWindows11())
        QGuiApplication::setPalette(_darkPalette);
}

}
