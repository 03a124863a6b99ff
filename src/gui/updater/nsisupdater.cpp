// NSISUpdater: deciding on a reply, downloading and verifying the installer,
// the managed rollout, and the start-up hook.
#include "gui/updater/frupdater.h"

#include "gui/updater/updatersettings_p.h"

#include "gui/folders/folderman.h"
#include "libsync/config/configfile.h"
#include "libsync/network/replyerrortexts.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryFile>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

namespace FRW {

namespace {
    // These are the event types passed as the first argument of managedUpdateEvent. Only the
    // failed one carries an error code; the other three are sent with 0.
    const QString updateCheckEvent = QStringLiteral("client.updateCheck");
    const QString updateDownloadedEvent = QStringLiteral("client.updateDownloaded");
    const QString updateAppliedEvent = QStringLiteral("client.updateApplied");
    const QString updateFailedEvent = QStringLiteral("client.updateFailed");

    // An installer's file name comes from a URL: it must be one plain segment
    // that names an installer, so that it cannot leave the settings folder.
    bool isPlainInstallerName(const QString &name)
    {
        // Any ".." is refused, not just a whole ".." segment, so "setup..1.exe" fails as well.
        if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QLatin1String("..")))
            return false;
        for (const QChar c : name) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return false;
        }
        // The comparison is case-sensitive, as in installerCommand: "Setup.msi" passes and
        // "Setup.MSI" does not. An empty name fails here too.
        return name.endsWith(QLatin1String(".exe")) || name.endsWith(QLatin1String(".msi"));
    }

    QString signaturePath(const QString &installer)
    {
        return installer + QLatin1String(UpdaterSettings::signatureSuffix);
    }

    QUrl signatureUrl(QUrl url)
    {
        // The suffix goes onto the path rather than the end of the whole address, so a query such
        // as "?x=1" stays a query behind the longer path.
        url.setPath(url.path() + QLatin1String(UpdaterSettings::signatureSuffix));
        return url;
    }

    // The SHA-256 of a whole file; empty when it does not open.
    QByteArray fileSha256(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // A read error also gives an empty result. Callers compare with a non-empty digest, so an
        // unreadable file can never match.
        if (!hash.addData(&file))
            return {};
        return hash.result();
    }

    // An installer and its detached signature are removed as a pair, so that a stale signature is
    // not left beside a later file of the same name. A missing file is no problem, since the
    // results are ignored.
    void removeInstallerFiles(const QString &installer)
    {
        QFile::remove(installer);
        QFile::remove(signaturePath(installer));
    }

    // Aborts a running request first, so that a finished signal the abort
    // delivers at once still meets its handler, then lets it go.
    void abortReply(QPointer<QNetworkReply> &pointer)
    {
        // The pointer is still set during abort(), so takeFinishedReply accepts the reply and the
        // handler runs its error path. The handler may already have cleared the pointer and
        // scheduled the deletion; doing both again does no harm.
        if (QNetworkReply *reply = pointer.data()) {
            reply->abort();
            reply->deleteLater();
        }
        pointer.clear();
    }

    // The finished sender when it is the current request (which is then
    // forgotten); any other sender is let go and null returned. Either way
    // the reply is deleted later.
    QNetworkReply *takeFinishedReply(QObject *sender, QPointer<QNetworkReply> &current)
    {
        auto *reply = qobject_cast<QNetworkReply *>(sender);
        if (!reply)
            return nullptr;
        reply->deleteLater();
        // A reply that has been replaced or dropped fails this comparison, so a late finished
        // signal cannot be taken for the result of the newer request.
        if (!current || reply != current)
            return nullptr;
        current.clear();
        return reply;
    }

    // Lets a request go without a word: its late signals reach nobody.
    void dropReply(QPointer<QNetworkReply> &pointer, QObject *receiver)
    {
        if (QNetworkReply *reply = pointer.data()) {
            // Disconnecting has to come before abort(), which can emit finished at once and would
            // otherwise run the receiver's failure handling.
            reply->disconnect(receiver);
            reply->abort();
            reply->deleteLater();
        }
        pointer.clear();
    }
}

NSISUpdater::NSISUpdater(const QUrl &updateUrl)
    : FRUpdater(updateUrl)
{
}

// Defined here and not in the header because the unique_ptr member needs the complete
// QTemporaryFile type to delete it, and the header only forward-declares that class.
NSISUpdater::~NSISUpdater() = default;

// With followRedirects, Qt follows a redirect only when it does not lead from https to http.
// Without it, a 3xx answer finishes as an ordinary reply, and the handler has to deal with the
// status itself.
QNetworkReply *NSISUpdater::getWithoutCredentials(const QUrl &url, bool followRedirects)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
        followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy);
    return networkManager()->get(request);
}

// ---- deciding on a reply ----

void NSISUpdater::versionInfoArrived(const UpdateInfo &info)
{
    const qint64 current = currentVersionNumber();
    const qint64 remote = parseVersionNumber(info.version());
    qCInfo(lcUpdater) << "Version info arrived:"
                      << "Your version:" << current << "Available version:" << remote << info.version()
                      << "Available version string:" << info.versionString() << "Web url:" << info.web()
                      << "Download url:" << info.downloadUrl();
    // An empty version is tested before the numbers are compared, so a reply that names no release
    // ends as NoUpdate whatever the empty text parses to.
    if (info.version().isEmpty()) {
        qCInfo(lcUpdater) << "No version information available at the moment";
        setDownloadState(NoUpdate);
    } else if (current < remote) {
        // Without a download address the user can only be told about the version. With one, the
        // empty digest passed to startDownload marks an ordinary download, which also drops any
        // managed rollout held so far.
        if (info.downloadUrl().isEmpty())
            showNewVersionDialog(info);
        else
            startDownload(QUrl(info.downloadUrl(), QUrl::TolerantMode), info.version(), info.versionString(), QByteArray());
    } else {
        qCInfo(lcUpdater) << "Client is on latest version!";
        setDownloadState(NoUpdate);
    }
}

// ---- download ----

bool NSISUpdater::signatureRequired(const QByteArray &expectedSha256) const
{
    // Every ordinary installer is signed; a managed package where its release says so.
    return expectedSha256.isEmpty() || (_managedRollout.isRequested() && _managedRollout.requiresAuthenticodeVerification());
}

// The digest and the signature are separate conditions. An ordinary installer needs the signature
// alone, a managed package needs its digest, and a managed package whose release asks for
// Authenticode needs both. The hash comes first, so a wrong file is turned down without a
// signature check.
bool NSISUpdater::installerTrusted(const QString &path, const QByteArray &expectedSha256) const
{
    if (!expectedSha256.isEmpty() && fileSha256(path) != expectedSha256)
        return false;
    return !signatureRequired(expectedSha256) || verifyAuthenticode(path);
}

// With onlyWhenRequested, an ordinary download just changes the state, and the event is sent only
// while a managed rollout is active. The digest mismatch passes false because an expected digest
// already implies a managed package.
void NSISUpdater::failDownload(int managedCode, bool onlyWhenRequested)
{
    setDownloadState(DownloadError);
    if (!onlyWhenRequested || _managedRollout.isRequested())
        reportManagedFailure(managedCode);
}

// Ordinary and managed downloads share this path, and sha256 tells them apart. The member state is
// replaced before the address is checked, so a refusal already refers to the new release. The
// outcome is DownloadError, ReadyToInstall for a file already on disk, or DownloadRunning, after
// which slotDownloadFinished takes over.
void NSISUpdater::startDownload(const QUrl &url, const QString &version, const QString &versionString, const QByteArray &sha256)
{
    abortReply(_downloadReply);
    dropReply(_signatureReply, this);

    const QString fileName = url.fileName();
    _installerPath = ConfigFile().configPath() + fileName;
    _expectedPackageSha256 = sha256;

    // An ordinary download takes over from a managed one. The managed keys have to go as well, or
    // the start-up hook would treat the ordinary installer as managed and wait for a rollout that
    // is no longer held.
    if (sha256.isEmpty()) {
        abortReply(_manifestReply);
        _managedRollout = ManagedUpdateRollout();
        _managedRolloutVerified = false;
        auto settings = UpdaterSettings::open();
        settings->remove(QLatin1String(UpdaterSettings::managedInstaller));
        settings->remove(QLatin1String(UpdaterSettings::managedSilentInstallerVerified));
        settings->remove(QLatin1String(UpdaterSettings::managedReleaseId));
    }

    UpdateInfo info;
    info.setVersion(version);
    info.setVersionString(versionString);
    // The web address of the last server reply is carried over, because setUpdateInfo replaces the
    // whole record and slotOpenUpdateUrl still needs it.
    info.setWeb(updateInfo().web());
    info.setDownloadUrl(url.toString());
    setUpdateInfo(info);

    // The scheme is checked before anything is looked up or removed on disk, so a refused address
    // leaves existing installers alone.
    if (url.scheme() != QLatin1String("https")) {
        qCWarning(lcUpdater) << "Refusing to download an installer over" << url.scheme() << url.toString();
        failDownload(PackageFailed, true);
        return;
    }
    if (!isPlainInstallerName(fileName)) {
        qCWarning(lcUpdater) << "Refusing an installer whose file name is not a plain installer name:" << fileName;
        failDownload(PackageFailed, true);
        return;
    }

    if (QFileInfo::exists(_installerPath)) {
        // A file already at the installer path is used only when it passes the same checks as a download.
        if (installerTrusted(_installerPath, _expectedPackageSha256)) {
            setDownloadState(ReadyToInstall);
            // A managed package found on disk counts as verified in this process just like a fresh
            // download, so the flag and the settings are set here as well. Without them
            // slotStartInstaller would keep deferring it.
            if (!_expectedPackageSha256.isEmpty()) {
                _managedRolloutVerified = true;
                recordManagedPackage();
            }
            return;
        }
        qCInfo(lcUpdater) << "Replacing an installer that failed its verification:" << _installerPath;
        // The file must go before the new download ends, because QFile::copy in installDownload
        // does not overwrite an existing target.
        removeInstallerFiles(_installerPath);
    }

    // The download lies in the settings folder, the user's own, beside its signature while that is checked.
    _downloadFile = std::make_unique<QTemporaryFile>(ConfigFile().configPath() + QLatin1String("update-XXXXXX.download"));
    // The temporary file lives as long as its object, so a failed or already copied download
    // disappears when the next one replaces it or the updater is destroyed.
    _downloadFile->setAutoRemove(true);
    if (!_downloadFile->open()) {
        qCWarning(lcUpdater) << "Error while opening the temporary update file";
        failDownload(PackageFailed, true);
        return;
    }

    // Only an ordinary download follows redirects. A managed package has to come from the exact
    // address in its verified manifest.
    _downloadReply = getWithoutCredentials(url, sha256.isEmpty());
    connect(_downloadReply, &QIODevice::readyRead, this, &NSISUpdater::slotWriteFile);
    connect(_downloadReply, &QNetworkReply::finished, this, &NSISUpdater::slotDownloadFinished);
    setDownloadState(DownloadRunning);
}

void NSISUpdater::slotWriteFile()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // Data from a reply that is no longer current is ignored, so bytes of two downloads cannot mix
    // in one file.
    if (!reply || !_downloadReply || reply != _downloadReply || !_downloadFile || !_downloadFile->isOpen())
        return;
    _downloadFile->write(reply->readAll());
}

// The checks run from cheap to costly: transport error, redirect, complete length, digest, then
// the signature, which needs a second request. Each failure ends the download, and nothing reaches
// the installer path before installDownload.
void NSISUpdater::slotDownloadFinished()
{
    QNetworkReply *reply = takeFinishedReply(sender(), _downloadReply);
    if (!reply)
        return;

    // A redirect that is not followed brought no installer either.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || (status >= 300 && status < 400)) {
        qCWarning(lcUpdater) << "Installer download failed:" << status << reply->errorString();
        failDownload(PackageFailed, true);
        return;
    }
    // Bytes that arrived after the last readyRead are still in the reply and have to be written
    // before the length is judged.
    if (_downloadFile->isOpen())
        _downloadFile->write(reply->readAll());
    if (replyBodyCutShort(*reply, _downloadFile->size())) {
        qCWarning(lcUpdater) << "Installer download broke off after" << _downloadFile->size() << "bytes";
        failDownload(PackageFailed, true);
        return;
    }
    // Closing flushes buffered data. The digest and signature checks open the file by name and
    // would otherwise see a shorter file. The closed temporary file stays on disk until its object
    // goes.
    _downloadFile->close();

    if (!_expectedPackageSha256.isEmpty()) {
        const QByteArray digest = fileSha256(_downloadFile->fileName());
        if (digest.isEmpty() || digest != _expectedPackageSha256) {
            qCWarning(lcUpdater) << "The downloaded package does not have the expected SHA-256";
            failDownload(PackageDigestMismatch, false);
            return;
        }
    }
    // Only a managed package whose release does not ask for a signature gets here, with its digest
    // already matched. The empty signature tells installDownload to write no signature file.
    if (!signatureRequired(_expectedPackageSha256)) {
        installDownload(QByteArray());
        return;
    }
    // The detached signature lies beside the installer on the server.
    _signatureReply = getWithoutCredentials(signatureUrl(reply->request().url()), _expectedPackageSha256.isEmpty());
    connect(_signatureReply, &QNetworkReply::finished, this, &NSISUpdater::slotSignatureArrived);
}

void NSISUpdater::slotSignatureArrived()
{
    QNetworkReply *reply = takeFinishedReply(sender(), _signatureReply);
    if (!reply)
        return;

    const QByteArray signature = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    bool trusted = false;
    // A failed request and an empty body are treated alike: without a signature the installer
    // stays untrusted and is refused.
    if (signature.isEmpty()) {
        qCWarning(lcUpdater) << "Could not fetch the installer's signature:" << reply->errorString();
    } else {
        const QString tempSignature = signaturePath(_downloadFile->fileName());
        QFile file(tempSignature);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(signature) == signature.size()) {
            // The signature must be closed, and so written out, before the verification reads from
            // disk.
            file.close();
            trusted = verifyAuthenticode(_downloadFile->fileName());
        }
        // Nothing removes this file automatically, unlike the download itself, so it is deleted
        // here after either verdict.
        QFile::remove(tempSignature);
        if (!trusted)
            qCWarning(lcUpdater) << "The downloaded installer is not signed by a trusted key";
    }
    if (!trusted) {
        failDownload(PackageNotTrusted, true);
        return;
    }
    installDownload(signature);
}

void NSISUpdater::installDownload(const QByteArray &signature)
{
    // The previously recorded installer usually has another file name, so it would stay behind in
    // the settings folder once updateAvailable points to the new one.
    const QString previous = UpdaterSettings::value(UpdaterSettings::updateAvailable).toString();
    if (!previous.isEmpty() && QFileInfo::exists(previous))
        removeInstallerFiles(previous);

    bool copied = QFile::copy(_downloadFile->fileName(), _installerPath);
    if (copied && !signature.isEmpty()) {
        QFile file(signaturePath(_installerPath));
        copied = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(signature) == signature.size();
    }
    // A failure of either copy removes both files, so the next startDownload does not find half a
    // pair at the installer path.
    if (!copied) {
        qCWarning(lcUpdater) << "Could not copy the installer to" << _installerPath;
        removeInstallerFiles(_installerPath);
        failDownload(PackageFailed, true);
        return;
    }

    setDownloadState(ReadyToInstall);
    qCInfo(lcUpdater) << "Downloaded" << updateInfo().downloadUrl() << "to" << _installerPath;
    {
        // These keys outlive the process: handleStartup reads them at the next start to find the
        // installer and to judge whether its version was reached.
        auto settings = UpdaterSettings::open();
        settings->setValue(QLatin1String(UpdaterSettings::updateTargetVersion), updateInfo().version());
        settings->setValue(QLatin1String(UpdaterSettings::updateTargetVersionString), updateInfo().versionString());
        settings->setValue(QLatin1String(UpdaterSettings::updateAvailable), _installerPath);
    }
    if (_managedRollout.isRequested()) {
        _managedRolloutVerified = true;
        recordManagedPackage();
    }
}

void NSISUpdater::recordManagedPackage()
{
    {
        auto settings = UpdaterSettings::open();
        settings->setValue(QLatin1String(UpdaterSettings::managedInstaller), true);
        // Only the Silent mode sets this flag. With any other mode, decideStartup goes to the
        // prompt.
        settings->setValue(QLatin1String(UpdaterSettings::managedSilentInstallerVerified),
            _managedRollout.installationMode() == ManagedUpdateRollout::Silent);
        settings->setValue(QLatin1String(UpdaterSettings::managedReleaseId), _managedRollout.releaseId());
        // The settings are synced before the event goes out, so a listener that reacts to it finds
        // the record already written.
        settings->sync();
    }
    Q_EMIT managedUpdateEvent(updateDownloadedEvent, _managedRollout.releaseId(), 0);
}

void NSISUpdater::reportManagedFailure(int errorCode)
{
    Q_EMIT managedUpdateEvent(updateFailedEvent, _managedRollout.releaseId(), errorCode);
}

// The installer path has to be read before the keys are removed, since updateAvailable is the only
// record of it. The keys are removed even when a file could not be deleted, so the next start sees
// no installer. Running requests and the rollout in memory are not touched.
void NSISUpdater::wipeUpdateData()
{
    auto settings = UpdaterSettings::open();
    const QString installer = settings->value(QLatin1String(UpdaterSettings::updateAvailable)).toString();
    if (!installer.isEmpty()) {
        if (QFile::remove(installer))
            qCInfo(lcUpdater) << "Removed updater file:" << installer;
        else
            qCWarning(lcUpdater) << "Failed to remove updater file:" << installer;
        QFile::remove(signaturePath(installer));
    }
    const QString log = ConfigFile().configPath() + QLatin1String(UpdaterSettings::installerLogName);
    if (QFileInfo::exists(log)) {
        if (QFile::remove(log))
            qCInfo(lcUpdater) << "Removed msi log file:" << log;
        else
            qCWarning(lcUpdater) << "Failed to remove msi log file:" << log;
    }
    for (const char *key : {UpdaterSettings::updateAvailable, UpdaterSettings::updateTargetVersion, UpdaterSettings::updateTargetVersionString,
             UpdaterSettings::autoUpdateAttempted, UpdaterSettings::managedInstaller, UpdaterSettings::managedSilentInstallerVerified,
             UpdaterSettings::managedReleaseId}) {
        settings->remove(QLatin1String(key));
    }
}

// ---- managed rollout ----

void NSISUpdater::applyManagedPolicy(const QByteArray &policy, const QString &deviceId)
{
    // The old requests are ended while _managedRollout still holds the old release, so a failure
    // reported during the abort carries that release's id and not the new one.
    abortReply(_manifestReply);
    abortReply(_downloadReply);
    dropReply(_signatureReply, this);

    const QJsonObject payload = QJsonDocument::fromJson(policy).object();
    _managedRollout = ManagedUpdateRollout::fromPolicy(payload, deviceId, updateUrl(), currentVersionNumber(), _managedReleaseKeys);
    // Verification never carries over from one policy to the next: a package already on disk
    // cannot start until startDownload has checked it against the new rollout.
    _managedRolloutVerified = false;
    _expectedPackageSha256.clear();

    if (!_managedRollout.isRequested()) {
        // A policy that orders nothing withdraws a managed installer, while an ordinary one stays,
        // since its flag is not set.
        if (UpdaterSettings::flag(UpdaterSettings::managedInstaller))
            wipeUpdateData();
        return;
    }
    Q_EMIT managedUpdateEvent(updateCheckEvent, _managedRollout.releaseId(), 0);
    if (!_managedRollout.isValid()) {
        qCWarning(lcUpdater) << _managedRollout.error();
        // A package left from an earlier policy is removed too, so that an invalid order does not
        // leave it waiting to be installed.
        if (UpdaterSettings::flag(UpdaterSettings::managedInstaller))
            wipeUpdateData();
        reportManagedFailure(RolloutInvalid);
        return;
    }
    QUrl manifestUrl = _managedRollout.manifestUrl();
    QUrlQuery query(manifestUrl);
    // Removing the item first leaves exactly one deviceId: for device "b", "?deviceId=a&x=1"
    // becomes "?x=1&deviceId=b".
    query.removeAllQueryItems(QStringLiteral("deviceId"));
    query.addQueryItem(QStringLiteral("deviceId"), _managedRollout.deviceId());
    manifestUrl.setQuery(query);
    _manifestReply = getWithoutCredentials(manifestUrl, false);
    connect(_manifestReply, &QNetworkReply::finished, this, &NSISUpdater::slotManagedManifestArrived);
}

void NSISUpdater::slotManagedManifestArrived()
{
    QNetworkReply *reply = takeFinishedReply(sender(), _manifestReply);
    if (!reply)
        return;
    const QByteArray body = reply->readAll();
    const bool failed = reply->error() != QNetworkReply::NoError;

    if (failed) {
        qCWarning(lcUpdater) << "Managed update manifest request failed:" << reply->errorString();
        reportManagedFailure(ManifestFailed);
        return;
    }
    // The package address, version and digest are used only after this check has passed. A
    // manifest that fails it is reported with the same code, 1002, as a failed request.
    if (!_managedRollout.verifyManifest(body)) {
        qCWarning(lcUpdater) << _managedRollout.error();
        reportManagedFailure(ManifestFailed);
        return;
    }
    // The version serves as both the comparable and the displayed text. The digest makes
    // startDownload take the managed path.
    startDownload(_managedRollout.packageUrl(), _managedRollout.version(), _managedRollout.version(), _managedRollout.packageSha256());
}

// ---- start-up and installer start ----

NSISUpdater::StartupAction NSISUpdater::decideStartup(const StartupFacts &facts)
{
    if (facts.checksDisabled)
        return StartupAction::SkipByConfig;
    // This comes before the attempt is judged, so an attempt whose installer file has vanished is
    // reported neither as success nor as failure.
    if (!facts.installerPresent)
        return StartupAction::NoInstaller;
    if (facts.attempted)
        return facts.targetVersionReached ? StartupAction::ReportSuccess : StartupAction::ReportFailure;
    if (facts.targetVersionReached)
        return StartupAction::CleanExternalUpdate;
    if (facts.managedInstaller && !facts.managedRolloutVerified)
        return StartupAction::DeferUntilRevalidated;
    // An ordinary installer ends here, because startDownload removes the silent flag for it. Only
    // managed silent packages reach the sync test below.
    if (!facts.managedSilentInstallerVerified)
        return StartupAction::PromptUser;
    if (facts.syncRunning)
        return StartupAction::DeferWhileSyncing;
    return StartupAction::StartSilently;
}

// Gathers the facts, lets decideStartup choose and carries the choice out. True tells that an
// installer was started and the program is ending; every other outcome lets the start go on.
bool NSISUpdater::handleStartup()
{
    const ConfigFile config;
    const QString installer = UpdaterSettings::value(UpdaterSettings::updateAvailable).toString();
    StartupFacts facts;
    facts.checksDisabled = config.skipUpdateCheck() || !config.autoUpdateCheck();
    facts.installerPresent = !installer.isEmpty() && QFileInfo::exists(installer);
    facts.attempted = UpdaterSettings::flag(UpdaterSettings::autoUpdateAttempted);
    facts.targetVersionReached = targetVersionReached();
    facts.managedInstaller = UpdaterSettings::flag(UpdaterSettings::managedInstaller);
    // This comes from memory, not from the settings, so it is false in a new process until the
    // policy and manifest have been verified again. The persisted managed flag alone never starts
    // a package.
    facts.managedRolloutVerified = _managedRolloutVerified;
    facts.managedSilentInstallerVerified = UpdaterSettings::flag(UpdaterSettings::managedSilentInstallerVerified);
    // Before the folder manager exists no sync can be running.
    facts.syncRunning = FolderMan::instance() && FolderMan::instance()->isAnySyncRunning();

    const StartupAction action = decideStartup(facts);
    if (action != StartupAction::SkipByConfig && action != StartupAction::NoInstaller)
        qCInfo(lcUpdater) << "An updater file is available";
    // Read before the switch because wipeUpdateData removes this key.
    const QString releaseId = UpdaterSettings::value(UpdaterSettings::managedReleaseId).toString();

    switch (action) {
    case StartupAction::SkipByConfig:
        qCInfo(lcUpdater) << "Skipping installation of update due to config settings";
        return false;
    case StartupAction::NoInstaller:
        return false;
    case StartupAction::ReportSuccess:
        qCInfo(lcUpdater) << "The requested update attempt has succeeded" << currentVersionNumber();
        if (facts.managedInstaller)
            Q_EMIT managedUpdateEvent(updateAppliedEvent, releaseId, 0);
        wipeUpdateData();
        return false;
    case StartupAction::ReportFailure:
        qCInfo(lcUpdater) << "The requested update attempt has failed" << UpdaterSettings::value(UpdaterSettings::updateTargetVersion).toString();
        // Unlike after a success, this branch wipes nothing itself, so the dialog can still read
        // the recorded update.
        showUpdateFailedDialog(UpdaterSettings::value(UpdaterSettings::updateTargetVersionString).toString());
        if (facts.managedInstaller)
            Q_EMIT managedUpdateEvent(updateFailedEvent, releaseId, PackageFailed);
        return false;
    case StartupAction::CleanExternalUpdate:
        qCInfo(lcUpdater) << "Detected externally installed update - cleaning leftover msi and log files.";
        wipeUpdateData();
        return false;
    case StartupAction::DeferUntilRevalidated:
        qCInfo(lcUpdater) << "Deferring a persisted managed update until the signed policy is revalidated";
        return false;
    case StartupAction::PromptUser:
        qCInfo(lcUpdater) << "Triggering an update";
        return confirmAndStartInstaller();
    case StartupAction::DeferWhileSyncing:
        qCInfo(lcUpdater) << "Deferring a managed silent update while foreground file operations are active";
        return false;
    case StartupAction::StartSilently:
        qCInfo(lcUpdater) << "Triggering a verified managed silent update";
        slotStartInstaller();
        // Only an installer that was started ends the program.
        return installerStarted();
    }
    return false;
}

// Every start of an installer passes this gate, also one from the prompt or the user interface. A
// managed package needs a rollout verified in this process and an open maintenance window. A
// deferral only logs, so the file and its keys stay for a later call.
void NSISUpdater::slotStartInstaller()
{
    if (!UpdaterSettings::flag(UpdaterSettings::managedInstaller)) {
        FRUpdater::slotStartInstaller();
    } else if (!_managedRolloutVerified) {
        qCInfo(lcUpdater) << "Deferring a managed update until its signed policy is revalidated";
    } else if (_managedRollout.isWithinMaintenanceWindow()) {
        FRUpdater::slotStartInstaller();
    } else {
        qCInfo(lcUpdater) << "Deferring a managed update until its maintenance window";
    }
}

bool NSISUpdater::verifyInstallerBeforeStart(const QString &path)
{
    // A managed package is checked against the digest of the rollout verified
    // in this process; every installer against its signature where one is required.
    const bool managed = UpdaterSettings::flag(UpdaterSettings::managedInstaller);
    const QByteArray digest = managed ? _managedRollout.packageSha256() : QByteArray();
    // A managed package without a digest is refused explicitly, because installerTrusted skips the
    // hash comparison when the expected digest is empty. The file is hashed again here since it
    // may have changed on disk after the download.
    const bool trusted = !path.isEmpty() && QFileInfo::exists(path) && (!managed || !digest.isEmpty()) && installerTrusted(path, digest);
    // A rejected installer is wiped along with its keys, so the next start finds nothing to
    // install instead of offering the same file again.
    if (!trusted)
        wipeUpdateData();
    return trusted;
}

}
