/*
 * Serves the fixed values of the branding and a few run-time overrides from one shared object,
 * reached through Theme::instance(). C++ callers use the getters directly, while Qt's property
 * system reads some of them by name. A writable property pairs a setter slot with a change signal,
 * and its getter returns the private member as it stands. The constructor is protected, so outside
 * code cannot create a plain Theme; the derived BrimvaleTheme has a public one and replaces the
 * wizard's URL hint.
 */
#pragma once
// The branding of this build: names, versions, texts, URLs, image paths and
// feature switches. One object for the whole process. What draws (icons,
// colours, palette, dark mode) is the program's: see src/gui/guitheme.h.

#include "libsync/config/rgbcolor.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

namespace FRW {

// A binding does not watch a property marked CONSTANT, so its getter must return the same value
// for the object's whole life. A value that starts to change at run time needs a NOTIFY signal, as
// overrideServerUrl has, or bindings keep showing the old one.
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
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString helpUrl READ helpUrl CONSTANT)
    Q_PROPERTY(QString conflictHelpUrl READ conflictHelpUrl CONSTANT)
    Q_PROPERTY(QString overrideServerUrl READ overrideServerUrl WRITE setOverrideServerUrl NOTIFY overrideServerUrlChanged)
    Q_PROPERTY(bool forceOverrideServerUrl READ forceOverrideServerUrl WRITE setForceOverrideServerUrl NOTIFY forceOverrideServerUrlChanged)
    Q_PROPERTY(bool isVfsEnabled READ isVfsEnabled WRITE setVfsEnabled NOTIFY vfsEnabledChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically WRITE setStartLoginFlowAutomatically NOTIFY startLoginFlowAutomaticallyChanged)
    Q_PROPERTY(QString updateCheckUrl READ updateCheckUrl CONSTANT)

public:
    enum UserIDType {
        UserIDUserName = 0,
        UserIDEmail = 1,
        UserIDCustom = 2,
    };
    // Registers the enumerators with the meta-object, so that a value can be converted to its name
    // and back at run time.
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
    // Returns text, not a switch, unlike forceOverrideServerUrl() and forceBasicAuth(), so it
    // cannot be tested as a bool.
    QString forceConfigAuthType() const;
    QString enforcedLocale() const;
    // The only text getter a derived branding can replace; the others are not virtual, and
    // redefining one would go unnoticed by callers holding a Theme pointer. Called from Theme's
    // own constructor, it would still run Theme's version.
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
    // Static, unlike the switches around it: the answer cannot depend on the state of the object
    // and needs no instance.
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
    // platformName: the Qt platform plugin of a program that draws, empty otherwise.
    QString versionSwitchOutput(const QString &platformName = QString()) const;
    QString statusHeaderText(SyncResult::Status status) const;

    // Run-time overrides.
    QString overrideServerUrl() const { return _overrideServerUrl; }
    bool forceOverrideServerUrl() const { return _forceOverrideServerUrl; }
    bool forceBasicAuth() const { return _forceBasicAuth; }
    // Has neither a property nor a setter of its own, so code that depends on it has to ask again
    // after the override URL changes.
    bool multipleOverrideServers() const { return _multipleOverrideServers; }
    bool isVfsEnabled() const { return _isVfsEnabled; }
    bool startLoginFlowAutomatically() const { return _startLoginFlowAutomatically; }
    bool systrayUseMonoIcons() const { return _mono; }
    // Not a slot and not tied to a property; a listener follows the value through
    // systrayUseMonoIconsChanged.
    void setSystrayUseMonoIcons(bool mono);

    // Image paths and URLs (resources the program compiles in).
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

    // The branding's colour, as the program's drawing and the accounts (until
    // their server names one) take it.
    static RgbColor defaultColor() { return RgbColor(0x00, 0x82, 0xc9); }

signals:
    // Carries the new value, while the signals below carry none: their receivers read the getter
    // again, so a member must hold its new value before its signal is emitted.
    void systrayUseMonoIconsChanged(bool mono);
    void overrideServerUrlChanged();
    void forceOverrideServerUrlChanged();
    void vfsEnabledChanged();
    void startLoginFlowAutomaticallyChanged();

public slots:
    void setOverrideServerUrl(const QString &overrideServerUrl);
    void setForceOverrideServerUrl(bool forceOverride);
    // No property or change signal belongs to this one, so code that keeps a copy of
    // forceBasicAuth() is not told when it changes.
    void setForceBasicAuth(bool forceBasicAuth);
    void setVfsEnabled(bool enabled);
    void setStartLoginFlowAutomatically(bool startLoginFlowAuto);

protected:
    Theme();
    QString themeImagePath(const QString &name, int size = -1, bool sysTrayMenuIcon = false) const;

private:
    QString developerStringInfo() const;
    void updateMultipleOverrideServers();

    // A raw pointer shared by the whole process; the object it points to is not destroyed merely
    // because the program's statics are.
    static Theme *_instance;

    // The initialisers below give each override a defined start, off or empty, for any constructor
    // that does not set it. Without them the bool members would hold indeterminate values.
    bool _mono = false;
    QString _overrideServerUrl;
    bool _forceOverrideServerUrl = false;
    bool _forceBasicAuth = false;
    bool _multipleOverrideServers = false;
    bool _isVfsEnabled = false;
    bool _startLoginFlowAutomatically = false;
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
