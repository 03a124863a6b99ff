/*
 * Supplies what a branding decides: names, feature switches, texts, image URLs and the server
 * address offered or imposed. instance() hands out one shared object, created on first use. Many
 * getters return constants, while a few values can be overridden at run time through setters,
 * which store the value and mostly announce it by a signal. An override address passes through
 * quote stripping and then a JSON check that tells a list of servers from a single address.
 */
#include "libsync/config/theme.h"
#include "common/plugin.h"
#include "common/utility.h"
#include "libsync/config/configfile.h"
#include "libsync/config/buildinfo_p.h"
#include "common/version.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSysInfo>
#include <QtNetwork/QSslSocket>

namespace FRW {

namespace {
    const char supplierName[] = "Halvik Group";
    // A branding that fixes its server names it here: the account wizard
    // then skips the server address. Empty, a new user types the address
    // (the "overrideServerUrl" setting still fixes one per installation).
    const char brandedServerUrl[] = "";
    // The hosts of this branding.
    const char statusPageUrl[] = "https://status.halvik-group.example/ops/";
    const char updateCheckUrlText[] = "https://download.halvik-group.example/update/";
    const char demoServerUrl[] = "https://demo.brimvale.example";

    QUrl imagePathToUrl(const QString &imagePath)
    {
        // A leading colon marks a Qt resource: ":/client/theme/colored/ok.svg" becomes
        // "qrc:/client/theme/colored/ok.svg". Other paths are taken as local files.
        if (imagePath.startsWith(QLatin1Char(':'))) {
            QUrl url;
            url.setScheme(QStringLiteral("qrc"));
            // DecodedMode takes the path literally, so a percent sign in it is not read as the
            // start of an escape.
            url.setPath(imagePath.mid(1), QUrl::DecodedMode);
            return url;
        }
        return QUrl::fromLocalFile(imagePath);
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
    // A branded address takes the same route as one set later, so it gets the same quote stripping
    // and list check. The force flag is written directly, as nothing can be connected to the
    // signals during construction.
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
    // This is only a suggestion for the wizard; it does not touch the override address.
    return QString::fromLatin1(demoServerUrl);
}

// ---- names ---------------------------------------------------------------

QString Theme::appName() const { return QStringLiteral("HalvikVudav"); }
QString Theme::appNameGUI() const { return QStringLiteral("Halvik Zizir"); }
QString Theme::configFileName() const { return QStringLiteral("halvik-vudav.cfg"); }
// The folder name follows appName(), so renaming the application also changes the default folder
// for new setups.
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
    // Without a help address there is no conflict page either; going on would return a bare file
    // name instead of a URL.
    if (help.isEmpty())
        return {};
    return Utility::trailingSlashPath(help) + QStringLiteral("conflicts.html");
}

bool Theme::isBranded() const
{
    // Branded means that the displayed name differs from the stock one, so a change to
    // appNameGUI() can flip this answer.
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
    // True as soon as some mode other than Off is available. The mode is asked for on each call,
    // so the answer can differ between systems.
    return bestAvailableVfsMode() != Vfs::Off;
}

bool Theme::showVirtualFilesOption() const
{
    // The setting is tested first, so the available mode is looked up only when experimental
    // options are hidden.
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
    // aboutDetails() and aboutInfo() both put this line in front of their own HTML, so a change
    // here shows up in both.
    return developerStringInfo();
}

QString Theme::aboutDetails() const
{
    return about() + tr("<p>This release was supplied by %1.</p>").arg(QString::fromLatin1(supplierName)) + gitSHA1();
}

QString Theme::aboutInfo() const
{
    return about() + tr("<p><small>Using virtual files plugin: %1</small></p>").arg(Vfs::modeToString(bestAvailableVfsMode()))
        + QStringLiteral("<br>%1").arg(QSysInfo::productType() + QStringLiteral("-") + QSysInfo::kernelVersion());
}

QString Theme::gitSHA1() const
{
    const QString revision = QString::fromLatin1(BuildInfo::gitRevision);
    // The link carries the full revision, while the visible text below shows only its first six
    // characters.
    const QString link = QString::fromLatin1(BuildInfo::commitUrlPrefix) + revision;
    // The first argument is the context under which translations are looked up, so altering it
    // would lose the existing ones. The arguments fill %1 to %6 in order. Date and time are those
    // of this file's compilation, so they stay unchanged in a build that does not recompile it.
    return QCoreApplication::translate("brimvaleTheme::aboutInfo()",
                                       "<p><small>Built from Git revision <a href=\"%1\">%2</a> on %3, %4 using Qt %5, %6</small></p>")
        .arg(link)
        .arg(revision.left(6))
        .arg(QString::fromLatin1(__DATE__))
        .arg(QString::fromLatin1(__TIME__))
        .arg(QString::fromLatin1(qVersion()))
        .arg(QSslSocket::sslLibraryVersionString());
}

QString Theme::versionSwitchOutput(const QString &platformName) const
{
    // The report is built from plain, untranslated lines, each with its own line break at the end.
    // It mixes facts fixed at build time, such as the revision, with ones asked of the running
    // system, such as the SSL library.
    QString out;
    out += appName() + QStringLiteral(" version ") + version() + QLatin1Char('\n');
    out += QStringLiteral("Git revision ") + QString::fromLatin1(BuildInfo::gitRevision) + QLatin1Char('\n');
    // The Qt this program was compiled against, not a fixed number.
    out += QStringLiteral("Using Qt ") + QString::fromLatin1(qVersion()) + QStringLiteral(", built against Qt ")
        + QStringLiteral(QT_VERSION_STR) + QLatin1Char('\n');
    // The caller supplies the plug-in name; when it is empty the line is left out rather than
    // printed with empty quotes.
    if (!platformName.isEmpty())
        out += QStringLiteral("Using Qt platform plugin '") + platformName + QStringLiteral("'\n");
    out += QStringLiteral("Using '") + QSslSocket::sslLibraryVersionString() + QStringLiteral("'\n");
    out += QStringLiteral("Running on ") + Utility::platformName() + QStringLiteral(", ") + QSysInfo::currentCpuArchitecture()
        + QLatin1Char('\n');
    return out;
}

QString Theme::statusHeaderText(SyncResult::Status status) const
{
    // There is no default case, so a compiler can warn when a new status lacks a text. A value
    // outside the enum falls through to the empty string at the end.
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
    // Ignored files do not make a run count as failed: the text still reports success, with a
    // reservation.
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
    // Unlike the setters that compare first, this one emits on every call, even when the value
    // stays the same.
    emit systrayUseMonoIconsChanged(mono);
}

void Theme::setOverrideServerUrl(const QString &overrideServerUrl)
{
    QString value = overrideServerUrl;
    // At most one quote is removed from each end, so "x" in quotes becomes x. A list such as
    // ["a","b"] begins and ends with brackets and keeps its inner quotes, which the JSON check
    // needs.
    if (value.startsWith(QLatin1Char('"')))
        value.remove(0, 1);
    if (value.endsWith(QLatin1Char('"')))
        value.chop(1);
    // The comparison comes after the stripping, so the quoted and the bare form of the same
    // address count as no change.
    if (value == _overrideServerUrl)
        return;
    _overrideServerUrl = value;
    // This reads the address just stored, so it has to follow the assignment. It precedes the
    // signal so that listeners find the address and the list flag in agreement.
    updateMultipleOverrideServers();
    emit overrideServerUrlChanged();
}

void Theme::updateMultipleOverrideServers()
{
    QJsonParseError error;
    // A plain address is not valid JSON, so for a single server the parse error and its log line
    // are the ordinary outcome; the document is then null and the flag becomes false.
    const QJsonDocument doc = QJsonDocument::fromJson(overrideServerUrl().toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qDebug() << "Parsing array of server urls from APPLICATION_SERVER_URL failed:" << error.error << error.errorString();
    // A list with one entry, ["a"], already sets the flag, while an empty list or a JSON object
    // does not.
    _multipleOverrideServers = doc.isArray() && !doc.array().isEmpty();
}

void Theme::setForceOverrideServerUrl(bool forceOverride)
{
    // Returning early keeps listeners from being told of a change that did not happen;
    // setVfsEnabled() and setStartLoginFlowAutomatically() follow the same rule.
    if (_forceOverrideServerUrl == forceOverride)
        return;
    _forceOverrideServerUrl = forceOverride;
    emit forceOverrideServerUrlChanged();
}

void Theme::setForceBasicAuth(bool forceBasicAuth)
{
    // No signal goes out here, so code that depends on this value has to ask for it again.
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

// ---- image paths and URLs ------------------------------------------------

QString Theme::themeImagePath(const QString &name, int size, bool sysTrayMenuIcon) const
{
    // The path depends on the name alone: "ok" gives ":/client/theme/colored/ok.svg" for every
    // size, so the 16 and 64 passed by the accessors below do not alter the result.
    Q_UNUSED(size)
    Q_UNUSED(sysTrayMenuIcon)
    return themePrefix + QStringLiteral("colored/") + name + QStringLiteral(".svg");
}

// Each accessor from here on names an image, lets themeImagePath() build the resource path and
// turns it into a qrc URL. The name must match an SVG in the resources, as nothing here checks
// that the file exists.
QUrl Theme::error() const { return imagePathToUrl(themeImagePath(QStringLiteral("error"))); }
QUrl Theme::folderOffline() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-offline"))); }
QUrl Theme::offline() const { return imagePathToUrl(themeImagePath(QStringLiteral("offline"))); }
QUrl Theme::ok() const { return imagePathToUrl(themeImagePath(QStringLiteral("ok"))); }
QUrl Theme::pause() const { return imagePathToUrl(themeImagePath(QStringLiteral("pause"))); }
QUrl Theme::sync() const { return imagePathToUrl(themeImagePath(QStringLiteral("sync"))); }
QUrl Theme::warning() const { return imagePathToUrl(themeImagePath(QStringLiteral("warning"))); }
QUrl Theme::stateOnlineImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-ok"))); }
// This is the same picture as folderOffline(), whereas offline() uses a separate one, so replacing
// "state-offline" changes both places.
QUrl Theme::stateOfflineImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-offline"), 16)); }
QUrl Theme::statusOnlineImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-online"), 16)); }
QUrl Theme::statusAwayImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-away"), 16)); }
QUrl Theme::statusBusyImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-busy"), 16)); }
QUrl Theme::statusDoNotDisturbImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-dnd"), 16)); }
QUrl Theme::statusInvisibleImageSource() const { return imagePathToUrl(themeImagePath(QStringLiteral("user-status-invisible"), 64)); }
// This shares its image with stateOnlineImageSource(); ok() uses a different file.
QUrl Theme::syncStatusOk() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-ok"), 16)); }
QUrl Theme::syncStatusError() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-error"), 16)); }
QUrl Theme::syncStatusRunning() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-sync"), 16)); }
QUrl Theme::syncStatusPause() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-pause"), 16)); }
QUrl Theme::syncStatusWarning() const { return imagePathToUrl(themeImagePath(QStringLiteral("state-warning"), 16)); }

}
