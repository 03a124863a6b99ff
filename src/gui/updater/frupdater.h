#pragma once
// The updaters that ask the update server: FRUpdater keeps the download state
// and its texts and guards each check with a watchdog; PassiveUpdateNotifier
// only announces a newer version; NSISUpdater downloads, verifies, records and
// starts the Windows installer and follows managed rollouts. UpdaterScheduler
// runs the periodic check and relays the announcements.

#include "gui/updater/updateinfo.h"
#include "gui/updater/updater.h"

#include "libsync/managed/managedupdaterollout.h"

#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <chrono>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;

namespace FRW {

class AccessManager;

class FRUpdater : public Updater
{
    Q_OBJECT
public:
    enum DownloadState {
        NotChecked = 0,
        Checking = 1,
        NoUpdate = 2,
        DownloadRunning = 3,
        ReadyToInstall = 4,
        DownloadError = 5,
        CheckFailed = 6,
        ManualUpdateAvailable = 7,
    };
    Q_ENUM(DownloadState)
    enum StatusFormat {
        Plain = 0,
        Html = 1, // the web address as a link
    };

    // Each check request is given this long before the state becomes CheckFailed
    // (again at every expiry until a reply arrives).
    static constexpr std::chrono::milliseconds checkTimeout{30000};

    // What starts an installer: the program and its arguments (an empty
    // program for a path that is neither ".exe" nor ".msi", case-sensitive).
    struct InstallerCommand
    {
        QString program;
        QStringList arguments;
    };
    static InstallerCommand installerCommand(const QString &installerPath, const QString &logPath, const QString &programPath);

    explicit FRUpdater(const QUrl &updateUrl);

    void setUpdateUrl(const QUrl &url);
    void checkForUpdate() override;
    int downloadState() const { return _downloadState; }
    void setDownloadState(DownloadState state);
    QString statusString(StatusFormat format = Plain) const;

    // Whether the running client is at least "Updater/updateTargetVersion".
    bool targetVersionReached() const;
    // Offers the downloaded installer in a prompt when it applies; always false.
    bool confirmAndStartInstaller();

Q_SIGNALS:
    void downloadStateChanged();
    void newUpdateAvailable(const QString &header, const QString &message, const QUrl &webUrl);
    void requestRestart();

public Q_SLOTS:
    // Starts the recorded installer and quits the application.
    virtual void slotStartInstaller();

protected Q_SLOTS:
    void backgroundCheckForUpdate() override;
    // Opens the web page of the last reply in the browser (http and https only).
    void slotOpenUpdateUrl();

private Q_SLOTS:
    void slotVersionInfoArrived();
    void slotTimedOut();

protected:
    // What a reply that was read means; the subclass sets the next state.
    virtual void versionInfoArrived(const UpdateInfo &info) = 0;
    // Right before an installer starts: whether the file on disk is still
    // trusted. The default asks for a good signature.
    virtual bool verifyInstallerBeforeStart(const QString &path);
    // True when the system trusts the file's signature (WinVerifyTrust).
    static bool verifyAuthenticode(const QString &path);

    QNetworkAccessManager *networkManager() const;
    UpdateInfo updateInfo() const { return _updateInfo; }
    void setUpdateInfo(const UpdateInfo &info) { _updateInfo = info; }
    // Set when slotStartInstaller got as far as quitting the application.
    bool installerStarted() const { return _installerStarted; }

private:
    QUrl _updateUrl;
    int _downloadState = NotChecked;
    AccessManager *_networkManager;
    QTimer *_checkTimeout;
    UpdateInfo _updateInfo;
    bool _installerStarted = false;
};

// Tells the user that a newer version exists and where to get it; never downloads.
class PassiveUpdateNotifier : public FRUpdater
{
    Q_OBJECT
public:
    explicit PassiveUpdateNotifier(const QUrl &updateUrl);
    bool handleStartup() override { return false; }

protected:
    void versionInfoArrived(const UpdateInfo &info) override;
};

// The Windows installer updater.
class NSISUpdater : public FRUpdater
{
    Q_OBJECT
public:
    // The facts the start-up hook decides on, and its decisions (by the row
    // of the decision table that applies).
    struct StartupFacts
    {
        bool checksDisabled = false; // skipUpdateCheck, or autoUpdateCheck off
        bool installerPresent = false;
        bool attempted = false;
        bool targetVersionReached = false;
        bool managedInstaller = false;
        bool managedRolloutVerified = false;
        bool managedSilentInstallerVerified = false;
        bool syncRunning = false;
    };
    enum class StartupAction {
        SkipByConfig = 1,
        NoInstaller = 2,
        ReportSuccess = 4,
        ReportFailure = 5,
        CleanExternalUpdate = 6,
        DeferUntilRevalidated = 7,
        PromptUser = 8,
        DeferWhileSyncing = 9,
        StartSilently = 10,
    };
    static StartupAction decideStartup(const StartupFacts &facts);

    // Managed failure codes.
    enum ManagedError {
        RolloutInvalid = 1001,
        ManifestFailed = 1002,
        PackageFailed = 1003,
        PackageDigestMismatch = 1004,
        PackageNotTrusted = 1005,
    };

    explicit NSISUpdater(const QUrl &updateUrl);
    ~NSISUpdater() override;

    bool handleStartup() override;

    // Fetches an installer into the settings folder; an empty sha256 makes an
    // ordinary download, else a managed package with that digest (32 bytes).
    void startDownload(const QUrl &url, const QString &version, const QString &versionString, const QByteArray &sha256);
    // Removes the installer, its signature, the installer log and every "Updater" key.
    void wipeUpdateData();
    void reportManagedFailure(int errorCode);

    // Follows the release that a verified device policy orders (or withdraws).
    void applyManagedPolicy(const QByteArray &policy, const QString &deviceId);
    // The release keys rollouts are checked against; empty (the default): the built-in set.
    void setManagedReleaseKeys(const QJsonObject &keys) { _managedReleaseKeys = keys; }

    void showNewVersionDialog(const UpdateInfo &info);
    void showUpdateFailedDialog(const QString &targetVersion);

Q_SIGNALS:
    void managedUpdateEvent(const QString &eventType, const QString &releaseId, int errorCode);

public Q_SLOTS:
    void slotStartInstaller() override;

private Q_SLOTS:
    void slotDownloadFinished();
    void slotWriteFile();
    void slotManagedManifestArrived();
    void slotSignatureArrived();

protected:
    void versionInfoArrived(const UpdateInfo &info) override;
    bool verifyInstallerBeforeStart(const QString &path) override;

private:
    bool signatureRequired(const QByteArray &expectedSha256) const;
    // The digest (when one is expected) and the signature (where required) of an installer on disk.
    bool installerTrusted(const QString &path, const QByteArray &expectedSha256) const;
    void failDownload(int managedCode, bool onlyWhenRequested);
    void installDownload(const QByteArray &signature);
    void recordManagedPackage();
    QNetworkReply *getWithoutCredentials(const QUrl &url, bool followRedirects);

    std::unique_ptr<QTemporaryFile> _downloadFile;
    QString _installerPath;
    QByteArray _expectedPackageSha256;
    QPointer<QNetworkReply> _downloadReply;
    ManagedUpdateRollout _managedRollout;
    bool _managedRolloutVerified = false;
    QPointer<QNetworkReply> _manifestReply;
    QPointer<QNetworkReply> _signatureReply;
    QJsonObject _managedReleaseKeys;
};

// Runs the update check shortly after start and then at the configured
// interval, and relays the updater's announcements.
class UpdaterScheduler : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds firstCheckDelay{3000};

    explicit UpdaterScheduler(QObject *parent);

    // The period of the checks after the first one.
    std::chrono::milliseconds checkInterval() const { return _checkTimer.intervalAsDuration(); }

Q_SIGNALS:
    void updaterAnnouncement(const QString &title, const QString &msg, const QUrl &webUrl);
    void requestRestart();

private Q_SLOTS:
    void slotTimerFired();

private:
    QTimer _checkTimer;
};

}
