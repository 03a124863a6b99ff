/*
 * Checks a server for a newer version, tracks the outcome as a download state and starts a
 * downloaded installer after the user agrees. UpdaterScheduler triggers backgroundCheckForUpdate()
 * from its timers; the reply is parsed in slotVersionInfoArrived() and passed to
 * versionInfoArrived(), where a subclass such as PassiveUpdateNotifier compares versions and picks
 * the next state. State changes go through setDownloadState(), which also announces updates to the
 * user. Installing is a separate path that works from stored settings: confirmAndStartInstaller()
 * asks, then slotStartInstaller() verifies the file, launches it and quits the application.
 */
#include "gui/updater/frupdater.h"

#include "gui/updater/updatersettings_p.h"

#include "gui/folders/folderman.h"
#include "common/utility.h"
#include "gui/guiutility.h"
#include "libsync/network/accessmanager.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "platform/processstart.h"
#include "platform/wintrust.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QMessageBox>

#include <climits>

namespace FRW {

namespace {
    // A path inside a single-quoted PowerShell string: PowerShell ends such a
    // string at "'" and at the typographic quotes U+2018 to U+201B alike, so
    // each of them is doubled.
    QString powerShellQuoted(const QString &path)
    {
        QString out;
        out.reserve(path.size() + 4);
        for (const QChar c : path) {
            out.append(c);
            if (c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B))
                out.append(c);
        }
        // Separators are converted last, which leaves the doubled quotes alone: D:/it's/a.msi
        // becomes D:\it''s\a.msi on Windows.
        return QDir::toNativeSeparators(out);
    }

    // The HTML form of a value inside a single-quoted attribute and in text.
    QString htmlAttribute(const QString &value)
    {
        // The single quote is replaced after the general escaping, since the other order would
        // escape the ampersand of the entity inserted here a second time.
        return Utility::escape(value).replace(QLatin1Char('\''), QLatin1String("&#39;"));
    }
}

FRUpdater::FRUpdater(const QUrl &updateUrl)
    : _updateUrl(updateUrl)
    , _networkManager(new AccessManager(this))
    , _checkTimeout(new QTimer(this))
{
    connect(_checkTimeout, &QTimer::timeout, this, &FRUpdater::slotTimedOut);
}

void FRUpdater::setUpdateUrl(const QUrl &url)
{
    _updateUrl = url;
}

QNetworkAccessManager *FRUpdater::networkManager() const
{
    return _networkManager;
}

void FRUpdater::checkForUpdate()
{
    QNetworkReply *reply = _networkManager->get(QNetworkRequest(_updateUrl));
    _checkTimeout->start(checkTimeout);
    // Connecting after get() misses nothing, because the reply reports its end through the event
    // loop. For the same reason the Checking state set below comes before any result.
    connect(reply, &QNetworkReply::finished, this, &FRUpdater::slotVersionInfoArrived);
    setDownloadState(Checking);
}

void FRUpdater::slotTimedOut()
{
    setDownloadState(CheckFailed);
}

void FRUpdater::slotVersionInfoArrived()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // sender() is only set while a signal is being delivered, so a direct call of this slot ends
    // here.
    if (!reply)
        return;
    qCDebug(lcUpdater) << "received a reply";
    _checkTimeout->stop();
    // The reply is still emitting its signal, so it may only be deleted once control is back in
    // the event loop; until then its error and data can be read below.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcUpdater) << "Failed to reach version check url: " << reply->errorString();
        setDownloadState(CheckFailed);
        return;
    }
    bool ok = false;
    _updateInfo = UpdateInfo::parseString(QString::fromUtf8(reply->readAll()), &ok);
    if (ok) {
        // The subclass decides what the parsed information means and has to set the next state;
        // otherwise it would stay at Checking.
        versionInfoArrived(_updateInfo);
    } else {
        qCWarning(lcUpdater) << "Could not parse update information.";
        setDownloadState(CheckFailed);
    }
}

void FRUpdater::setDownloadState(DownloadState state)
{
    const int oldState = _downloadState;
    // Stored before the signals go out, because statusString() below and any slot that asks for
    // the status read the member, not the argument.
    _downloadState = state;
    Q_EMIT downloadStateChanged();
    // ReadyToInstall is announced each time it is set, ManualUpdateAvailable only when coming from
    // a different state. The message is plain text, so the version and address are not
    // HTML-escaped in it.
    if (state == ReadyToInstall || (state == ManualUpdateAvailable && oldState != ManualUpdateAvailable)) {
        Q_EMIT newUpdateAvailable(tr("Update Check"), statusString(Plain), QUrl(_updateInfo.web(), QUrl::TolerantMode));
    }
}

void FRUpdater::backgroundCheckForUpdate()
{
    // A new check starts only from states in which nothing is under way or already found. Checking
    // and DownloadRunning fall to the default and are left to finish, so a timer tick cannot start
    // a second request beside them.
    switch (_downloadState) {
    case NotChecked:
    case NoUpdate:
    case DownloadError:
    case CheckFailed:
        qCInfo(lcUpdater) << "Checking for available update";
        checkForUpdate();
        break;
    case ReadyToInstall:
        qCInfo(lcUpdater) << "Update is downloaded, skip new check.";
        break;
    case ManualUpdateAvailable:
        qCInfo(lcUpdater) << "Update is only available through system, skip check.";
        break;
    default:
        break;
    }
}

QString FRUpdater::statusString(StatusFormat format) const
{
    const QString version = _updateInfo.versionString();
    const QString web = _updateInfo.web();
    const bool html = format == Html;

    switch (_downloadState) {
    case NotChecked:
        return tr("Update status is unknown: Did not check for new updates.");
    case Checking:
        return tr("Checking update server …");
    case DownloadRunning:
        return tr("Downloading %1 …").arg(html ? Utility::escape(version) : version);
    case ReadyToInstall:
        return tr("%1 available. Restart application to start the update.").arg(html ? Utility::escape(version) : version);
    case DownloadError:
        if (html)
            return tr("Could not download update. Please open <a href='%1'>%1</a> to download the update manually.").arg(htmlAttribute(web));
        return tr("Could not download update. Please open %1 to download the update manually.").arg(web);
    case CheckFailed:
        return tr("Could not check for new updates.");
    case ManualUpdateAvailable:
        if (html)
            return tr("New %1 is available. Please open <a href='%2'>%2</a> to download the update.").arg(Utility::escape(version), htmlAttribute(web));
        return tr("New %1 is available. Please open %2 to download the update.").arg(version, web);
    default:
        break;
    }
    // Reached in the states without a case above, such as NoUpdate. The channel is named only if
    // the server has a valid subscription.
    const ConfigFile config;
    if (config.serverHasValidSubscription())
        return tr("You are using the %1 update channel. Your installation is the latest version.").arg(config.currentUpdateChannel());
    return tr("No updates available. Your installation is the latest version.");
}

void FRUpdater::slotOpenUpdateUrl()
{
    Utility::openBrowser(QUrl(_updateInfo.web(), QUrl::TolerantMode), nullptr);
}

bool FRUpdater::targetVersionReached() const
{
    const QString target = UpdaterSettings::value(UpdaterSettings::updateTargetVersion).toString();
    // An equal version counts as reached, so confirmAndStartInstaller() stops offering an
    // installer once its target version is the one running.
    return currentVersionNumber() >= parseVersionNumber(target);
}

bool FRUpdater::confirmAndStartInstaller()
{
    const QString installer = UpdaterSettings::value(UpdaterSettings::updateAvailable).toString();
    // A path may remain in the settings after its file was deleted or its update installed; in
    // either case there is nothing to ask the user.
    if (installer.isEmpty() || !QFileInfo::exists(installer) || targetVersionReached())
        return false;
    const QString appName = Theme::instance()->appNameGUI();
    auto *prompt = new QMessageBox(QMessageBox::Information, tr("New %1 update ready").arg(appName),
        tr("A new update for %1 is about to be installed. The updater may ask for additional privileges during the process. "
           "Your computer may reboot to complete the installation.")
            .arg(appName),
        QMessageBox::Ok | QMessageBox::Cancel, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    prompt->setObjectName(QStringLiteral("updatePrompt"));
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    // The prompt is opened without blocking, so the answer arrives here after the function has
    // returned. That is why it returns false even when a prompt is shown. The prompt deletes
    // itself on closing, and Cancel leaves the stored installer in place for a later call.
    connect(prompt, &QMessageBox::buttonClicked, this, [this, prompt](QAbstractButton *button) {
        if (prompt->standardButton(button) == QMessageBox::Ok)
            slotStartInstaller();
    });
    prompt->open();
    return false;
}

// Builds the command without running it. The file ending selects the form and is compared
// case-sensitively; for any other ending the returned program is empty, which the caller tests
// before launching.
FRUpdater::InstallerCommand FRUpdater::installerCommand(const QString &installerPath, const QString &logPath, const QString &programPath)
{
    if (installerPath.endsWith(QLatin1String(".exe")))
        return {installerPath, {QStringLiteral("/S"), QStringLiteral("/launch")}};
    if (installerPath.endsWith(QLatin1String(".msi"))) {
        // One substitution for all three, so that a path holding "%2" stays as it is.
        const QString command = QStringLiteral("&{msiexec /i '%1' /L*V '%2'| Out-Null ; &'%3'}")
                                    .arg(powerShellQuoted(installerPath), powerShellQuoted(logPath), powerShellQuoted(programPath));
        return {QStringLiteral("powershell.exe"), {QStringLiteral("-Command"), command}};
    }
    return {};
}

bool FRUpdater::verifyAuthenticode(const QString &path)
{
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    // WinVerifyTrust() gets a pointer into the string's own storage, so path must stay unmodified
    // until both calls below are done.
    file.pcwszFilePath = reinterpret_cast<LPCWSTR>(path.utf16());
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // Verifying leaves state data behind in the structure, which has to be released by a second
    // call with the close action, whatever the result was. The status is therefore taken from the
    // first call and kept across the second.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    data.dwUIContext = 0;
    data.pSignatureSettings = nullptr;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return status == 0;
}

bool FRUpdater::verifyInstallerBeforeStart(const QString &path)
{
    return verifyAuthenticode(path);
}

void FRUpdater::slotStartInstaller()
{
    const bool managed = UpdaterSettings::flag(UpdaterSettings::managedInstaller);
    // A managed installer does not interrupt a running sync. Returning here changes neither the
    // settings nor the state, so the installer can be offered again later. FolderMan may not
    // exist, hence the null test.
    if (managed && FolderMan::instance() && FolderMan::instance()->isAnySyncRunning()) {
        qCInfo(lcUpdater) << "Deferring a managed update while foreground file operations are active";
        return;
    }
    const QString installer = UpdaterSettings::value(UpdaterSettings::updateAvailable).toString();
    // The file is verified here, right before the launch, and not only when it was stored. A
    // failure is shown as DownloadError, whose status text sends the user to the manual download.
    if (!verifyInstallerBeforeStart(installer)) {
        qCWarning(lcUpdater) << "Refusing to start an installer that failed its verification:" << installer;
        setDownloadState(DownloadError);
        return;
    }
    {
        auto settings = UpdaterSettings::open();
        settings->setValue(QLatin1String(UpdaterSettings::autoUpdateAttempted), true);
        // Written out at once, before the installer is started and the application quits, so that
        // the next run finds the recorded attempt.
        settings->sync();
    }
    qCInfo(lcUpdater) << "Running updater" << installer;
    const InstallerCommand command = installerCommand(installer, ConfigFile().configPath() + QLatin1String(UpdaterSettings::installerLogName),
        QCoreApplication::applicationFilePath());
    if (!command.program.isEmpty())
        platform::startDetachedProcess(command.program, command.arguments);
    _installerStarted = true;
    QCoreApplication::quit();
}

// ---- PassiveUpdateNotifier ----

PassiveUpdateNotifier::PassiveUpdateNotifier(const QUrl &updateUrl)
    : FRUpdater(updateUrl)
{
}

void PassiveUpdateNotifier::versionInfoArrived(const UpdateInfo &info)
{
    const qint64 current = currentVersionNumber();
    const qint64 offered = parseVersionNumber(info.version());
    // An empty version means that the server offers nothing. An offer equal to or older than the
    // running version also ends as NoUpdate, so no downgrade is announced.
    if (info.version().isEmpty() || current >= offered) {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(NoUpdate);
    } else {
        qCInfo(lcUpdater) << "Client is on older version. We will update!";
        setDownloadState(ManualUpdateAvailable);
    }
}

// ---- UpdaterScheduler ----

namespace {
    // QTimer takes a 32-bit count of milliseconds; a longer interval is cut to that.
    std::chrono::milliseconds configuredInterval()
    {
        // INT_MAX milliseconds are about 24.8 days: a configured 30 days, or 2,592,000,000 ms, is
        // cut to 2,147,483,647.
        return std::min(ConfigFile().updateCheckInterval(), std::chrono::milliseconds(INT_MAX));
    }
}

UpdaterScheduler::UpdaterScheduler(QObject *parent)
    : QObject(parent)
{
    connect(&_checkTimer, &QTimer::timeout, this, &UpdaterScheduler::slotTimerFired);
    // The cast gives null if there is no updater or it is of another kind; then no announcements
    // are forwarded, but the timers below still run.
    if (auto *updater = qobject_cast<FRUpdater *>(Updater::instance())) {
        connect(updater, &FRUpdater::newUpdateAvailable, this, &UpdaterScheduler::updaterAnnouncement);
        connect(updater, &FRUpdater::requestRestart, this, &UpdaterScheduler::requestRestart);
    }
    // The single shot brings the first check forward, so that it does not wait for a whole
    // interval; the repeating timer runs independently of it.
    QTimer::singleShot(firstCheckDelay, this, &UpdaterScheduler::slotTimerFired);
    _checkTimer.start(configuredInterval());
}

void UpdaterScheduler::slotTimerFired()
{
    // The configuration is read again at each firing, so changes apply without a restart, though a
    // new interval is only noticed when the old one runs out. It comes before the skip test so
    // that the timer follows the setting even while checks are turned off. Setting an equal
    // interval is avoided because it would restart the running timer.
    const auto interval = configuredInterval();
    if (interval != _checkTimer.intervalAsDuration()) {
        _checkTimer.setInterval(interval);
        qCInfo(lcUpdater) << "Setting new update check interval " << interval.count();
    }
    const ConfigFile config;
    if (config.skipUpdateCheck() || !config.autoUpdateCheck()) {
        qCInfo(lcUpdater) << "Skipping update check because of config file";
        return;
    }
    if (Updater *updater = Updater::instance())
        updater->backgroundCheckForUpdate();
}

}
