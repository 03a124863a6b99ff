#pragma once
// The branding of this build: names, versions, texts, URLs, feature switches,
// icons, colours and dark mode. One object for the whole process.

#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>

class QPaintDevice;

namespace FRW {

class REZIVIROR_EXPORT Theme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool branded READ isBranded CONSTANT)
    Q_PROPERTY(QString appNameGUI READ appNameGUI CONSTANT)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QUrl stateOnlineImageSource READ stateOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl stateOfflineImageSource READ stateOfflineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusOnlineImageSource READ statusOnlineImageSource CONSTANT)
    Q_PROPERTY(QUrl statusDoNotDisturbImageSource READ statusDoNotDisturbImageSource CONSTANT)
    Q_PROPERTY(QUrl statusAwayImageSource READ statusAwayImageSource CONSTANT)
    Q_PROPERTY(QUrl statusBusyImageSource READ statusBusyImageSource CONSTANT)
    Q_PROPERTY(QUrl statusInvisibleImageSource READ statusInvisibleImageSource CONSTANT)
    Q_PROPERTY(QIcon folderOfflineIcon READ folderOfflineIcon CONSTANT)
    Q_PROPERTY(QIcon applicationIcon READ applicationIcon CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString conflictHelpUrl READ conflictHelpUrl CONSTANT)
    Q_PROPERTY(QString overrideServerUrl READ overrideServerUrl WRITE setOverrideServerUrl NOTIFY overrideServerUrlChanged)
    Q_PROPERTY(bool forceOverrideServerUrl READ forceOverrideServerUrl WRITE setForceOverrideServerUrl NOTIFY forceOverrideServerUrlChanged)
    Q_PROPERTY(bool isVfsEnabled READ isVfsEnabled WRITE setVfsEnabled NOTIFY vfsEnabledChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically WRITE setStartLoginFlowAutomatically NOTIFY startLoginFlowAutomaticallyChanged)
    Q_PROPERTY(QColor wizardHeaderTitleColor READ wizardHeaderTitleColor CONSTANT)
    Q_PROPERTY(QColor wizardHeaderBackgroundColor READ wizardHeaderBackgroundColor CONSTANT)
    Q_PROPERTY(QString updateCheckUrl READ updateCheckUrl CONSTANT)
    Q_PROPERTY(QColor defaultColor READ defaultColor CONSTANT)
    Q_PROPERTY(QVariantMap systemPalette READ systemPalette NOTIFY systemPaletteChanged)
    Q_PROPERTY(bool darkMode READ darkMode NOTIFY darkModeChanged)

public:
    enum CustomMediaType {
        fRSetupTop = 0,
        fRSetupSide = 1,
        fRSetupBottom = 2,
        fRSetupResultTop = 3,
    };
    Q_ENUM(CustomMediaType)

    enum UserIDType {
        UserIDUserName = 0,
        UserIDEmail = 1,
        UserIDCustom = 2,
    };
    Q_ENUM(UserIDType)

    static Theme *instance();
    ~Theme() override;

    // The resource prefix of every image: ":/client/theme/".
    static const QString themePrefix;

    // Names and fixed texts.
    QString appName() const;
    QString appNameGUI() const;
    QString configFileName() const;
    QString defaultClientFolder() const;
    QString defaultServerFolder() const;
    QString quotaBaseFolder() const;
    QString version() const;
    QString versionSuffix() const;
    QString customUserID() const;
    QString userIDHint() const;
    UserIDType userIDType() const;
    QString forceConfigAuthType() const;
    QString enforcedLocale() const;
    virtual QString wizardUrlHint() const;
    QString helpUrl() const;
    QString conflictHelpUrl() const;
    QString updateCheckUrl() const;
    bool isBranded() const;

    // Switches of this branding.
    bool multiAccount() const;
    bool singleSyncFolder() const;
    bool linkSharing() const;
    bool userGroupSharing() const;
    bool forbidBadSSL() const;
    bool forceSystemNetworkProxy() const;
    bool enableStaplingOCSP() const;
    static bool doNotUseProxy();
    bool displayLegacyImportDialog() const;
    bool wizardHideExternalStorageConfirmationCheckbox() const;
    bool wizardHideFolderSizeLimitCheckbox() const;
    bool wizardSelectiveSyncDefaultNothing() const;
    bool disableVirtualFilesSyncFolder() const;
    bool enforceVirtualFilesSyncFolder() const;
    bool showVirtualFilesOption() const;
    qint64 newBigFolderSizeLimit() const;

    // Texts.
    QString about() const;
    QString aboutDetails() const;
    QString aboutInfo() const;
    QString gitSHA1() const;
    QString versionSwitchOutput() const;
    QString statusHeaderText(SyncResult::Status status) const;

    // Run-time overrides.
    QString overrideServerUrl() const { return _overrideServerUrl; }
    bool forceOverrideServerUrl() const { return _forceOverrideServerUrl; }
    bool forceBasicAuth() const { return _forceBasicAuth; }
    bool multipleOverrideServers() const { return _multipleOverrideServers; }
    bool isVfsEnabled() const { return _isVfsEnabled; }
    bool startLoginFlowAutomatically() const { return _startLoginFlowAutomatically; }
    bool systrayUseMonoIcons() const { return _mono; }
    void setSystrayUseMonoIcons(bool mono);

    // Icons.
    QIcon applicationIcon() const;
    QIcon folderOfflineIcon(bool sysTray = false) const;
    QIcon folderStateIcon(SyncResult::Status status) const;
    QIcon syncStateIcon(SyncResult::Status status, bool sysTray = false) const;
    QIcon uiThemeIcon(const QString &iconName, bool uiHasDarkBg) const;
    static QIcon createColorAwareIcon(const QString &name);
    static QIcon createColorAwareIcon(const QString &name, const QPalette &palette);
    static QPixmap createColorAwarePixmap(const QString &name);
    static QPixmap createColorAwarePixmap(const QString &name, const QPalette &palette);
    QString systrayIconFlavor(bool mono) const;
    bool monoIconsAvailable() const;

    // Image paths and URLs.
    static QString hidpiFileName(const QString &fileName, QPaintDevice *dev = nullptr);
    static QString hidpiFileName(const QString &iconName, const QColor &backgroundColor, QPaintDevice *dev = nullptr);
    static bool isHidpi(QPaintDevice *dev = nullptr);
    QUrl error() const;
    QUrl folderOffline() const;
    QUrl offline() const;
    QUrl ok() const;
    QUrl pause() const;
    QUrl sync() const;
    QUrl warning() const;
    QUrl stateOnlineImageSource() const;
    QUrl stateOfflineImageSource() const;
    QUrl statusOnlineImageSource() const;
    QUrl statusAwayImageSource() const;
    QUrl statusBusyImageSource() const;
    QUrl statusDoNotDisturbImageSource() const;
    QUrl statusInvisibleImageSource() const;
    QUrl syncStatusOk() const;
    QUrl syncStatusError() const;
    QUrl syncStatusRunning() const;
    QUrl syncStatusPause() const;
    QUrl syncStatusWarning() const;

    // Wizard images.
    QVariant customMedia(CustomMediaType type);
    QPixmap wizardApplicationLogo() const;
    QPixmap wizardHeaderLogo() const;
    QPixmap wizardHeaderBanner() const;

    // Colours.
    static QColor defaultColor();
    QColor wizardHeaderBackgroundColor() const;
    QColor wizardHeaderTitleColor() const;
    QColor destructiveActionTextColor() const;
    Q_INVOKABLE static double getColorDarkness(const QColor &color);
    Q_INVOKABLE static bool isDarkColor(const QColor &color);
    static QColor getBackgroundAwareLinkColor(const QColor &backgroundColor);
    static QColor getBackgroundAwareLinkColor();
    static void replaceLinkColorString(QString &linkString, const QColor &newColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString, const QColor &backgroundColor);
    static void replaceLinkColorStringBackgroundAware(QString &linkString);

    // Dark mode and palette.
    bool darkMode() const;
    QVariantMap systemPalette() const;
    const QPalette &darkPalette() const { return _darkPalette; }

signals:
    void systrayUseMonoIconsChanged(bool mono);
    void systemPaletteChanged(const QPalette &palette);
    void darkModeChanged();
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void vfsEnabledChanged();
    void startLoginFlowAutomaticallyChanged();

public slots:
    void setOverrideServerUrl(const QString &overrideServerUrl);
    void setForceOverrideServerUrl(bool forceOverride);
    void setForceBasicAuth(bool forceBasicAuth);
    void setVfsEnabled(bool enabled);
    void setStartLoginFlowAutomatically(bool startLoginFlowAuto);
    void systemPaletteHasChanged();

protected:
    Theme();
    QIcon themeIcon(const QString &name, bool sysTray = false) const;
    QString themeImagePath(const QString &name, int size = -1, bool sysTrayMenuIcon = false) const;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString developerStringInfo() const;
    void updateMultipleOverrideServers();
    void connectToPaletteSignal() const;

    static Theme *_instance;

    QPalette _darkPalette;
    bool _mono = false;
    QString _overrideServerUrl;
    bool _forceOverrideServerUrl = false;
    bool _forceBasicAuth = false;
    bool _multipleOverrideServers = false;
    bool _isVfsEnabled = false;
    bool _startLoginFlowAutomatically = false;
    mutable QHash<QString, QIcon> _iconCache;
    mutable bool _paletteWatched = false;
    mutable int _lastDarkMode = -1;
};

// The branding that this build instantiates.
class REZIVIROR_EXPORT BrimvaleTheme : public Theme
{
    Q_OBJECT
public:
    BrimvaleTheme();
    ~BrimvaleTheme() override;
    QString wizardUrlHint() const override;
};

}
