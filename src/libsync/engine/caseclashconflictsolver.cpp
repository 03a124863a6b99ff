/*
 * Renames a case-clashing item on the server to a name the user picked, then clears up the
 * conflict locally. solveConflict() checks the name and starts a chain of asynchronous requests,
 * where each reply handler starts the next step: a PROPFIND that must find the new name free, a
 * PROPFIND for the item's size and time, the MOVE, and last the clean-up of journal and local
 * copy. checkIfAllowedToRename() runs apart from that chain and reports through allowedToRename
 * and errorString. The steps share _newFilename, _serverSize and _serverModtime, so one object
 * should carry one rename at a time.
 */
#include "libsync/engine/caseclashconflictsolver.h"

#include "common/filesystembase.h"
#include "common/remotepermissions.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>

#include <functional>

namespace FRW {

Q_LOGGING_CATEGORY(lcCaseClashConflictSolver, "brimvale.sync.caseclash.solver", QtInfoMsg)

namespace {

    // One WebDAV MOVE of the clashing item that never replaces what already
    // holds the new name.
    class CaseClashMoveJob : public AbstractNetworkJob
    {
    public:
        CaseClashMoveJob(const AccountPtr &account, const QString &path, const QString &destination, QObject *parent)
            : AbstractNetworkJob(account, path, parent)
            , _destination(destination)
        {
        }

        // The callback gets the reply as it is and has to check it for an error itself.
        std::function<void(QNetworkReply *)> onFinished;

        void start() override
        {
            QNetworkRequest request;
            // The path is percent-encoded for the header while "/" stays a separator: "/Docs/a
            // b.txt" is sent as "/Docs/a%20b.txt".
            request.setRawHeader("Destination", QUrl::toPercentEncoding(_destination, "/"));
            // The name was free when it was checked, but another client may take it before the
            // MOVE arrives. With "F" the server then answers with an error, which
            // onMoveJobFinished() reports as a failure, and the other file stays.
            request.setRawHeader("Overwrite", "F");
            sendRequest("MOVE", makeDavUrl(path()), request);
            AbstractNetworkJob::start();
        }

    private:
        bool finished() override
        {
            if (onFinished) {
                onFinished(reply());
            }
            return true;
        }

        QString _destination;
    };

    // Gives 0 without a reply or when no HTTP answer came, such as after a lost connection, so a
    // comparison with 404 does not take that for "not found".
    int httpStatus(QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    // Joins a folder's remote path and a relative path with one "/" between them.
    QString joinRemotePath(const QString &remoteSyncPath, const QString &relativePath)
    {
        // A sync folder at the server root adds no prefix: "/" with "a/b.txt" gives "a/b.txt",
        // while "/Docs" gives "/Docs/a/b.txt".
        if (remoteSyncPath == QLatin1String("/")) {
            return relativePath;
        }
        return remoteSyncPath + QLatin1Char('/') + relativePath;
    }
}

CaseClashConflictSolver::CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
    const QString &remoteSyncPath, const QString &localSyncPath, AccountPtr account, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _targetFilePath(targetFilePath)
    , _conflictFilePath(conflictFilePath)
    , _remoteSyncPath(remoteSyncPath)
    , _localSyncPath(localSyncPath)
    , _journal(journal)
{
}

bool CaseClashConflictSolver::isValidNewPath(const QString &newFilename)
{
    if (newFilename.isEmpty()) {
        return false;
    }
    // split() keeps empty parts, so a leading, trailing or doubled "/" is refused as well: "/a",
    // "a/" and "a//b" each contain an empty part.
    const auto parts = newFilename.split(QLatin1Char('/'));
    for (const auto &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..") || part.contains(QLatin1Char('\\'))
            || part.contains(QChar(0))) {
            return false;
        }
    }
    return true;
}

QString CaseClashConflictSolver::remoteNewFilename() const
{
    const auto result = joinRemotePath(_remoteSyncPath, _newFilename);
    qCDebug(lcCaseClashConflictSolver) << result << _remoteSyncPath << _newFilename;
    return result;
}

QString CaseClashConflictSolver::remoteTargetFilePath() const
{
    return joinRemotePath(_remoteSyncPath, relativeLocalPath(_targetFilePath));
}

// Cuts by length without comparing the prefix, so localPath must lie under _localSyncPath. The
// loop makes a trailing "/" of the sync path irrelevant: with "/Sync" or "/Sync/", the path
// "/Sync/d/a.txt" becomes "d/a.txt".
QString CaseClashConflictSolver::relativeLocalPath(const QString &localPath) const
{
    QString relative = localPath.mid(_localSyncPath.size());
    while (relative.startsWith(QLatin1Char('/'))) {
        relative.remove(0, 1);
    }
    return relative;
}

void CaseClashConflictSolver::setAllowedToRename(bool allowed)
{
    _allowedToRename = allowed;
    emit allowedToRenameChanged();
}

void CaseClashConflictSolver::setErrorString(const QString &text)
{
    _errorString = text;
    emit errorStringChanged();
}

// Asks about the clashing item under its present server name, not the new one. Success and error
// both end in onCheckIfAllowedToRenameComplete().
void CaseClashConflictSolver::checkIfAllowedToRename()
{
    auto *job = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()), this);
    job->setProperties({QByteArray(DavNamespaces::ferrow) + ":permissions", QByteArray(DavNamespaces::brimvale) + ":is-mount-root"});
    connect(job, &PropfindJob::result, this, &CaseClashConflictSolver::onPropfindPermissionSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onPropfindPermissionError);
    job->start();
}

void CaseClashConflictSolver::onPropfindPermissionSuccess(const QVariantMap &values)
{
    // No reply is passed on, so the shared handler does not take an answer without permissions for
    // a failed request.
    onCheckIfAllowedToRenameComplete(values);
}

void CaseClashConflictSolver::onPropfindPermissionError(QNetworkReply *reply)
{
    onCheckIfAllowedToRenameComplete({}, reply);
}

// Permissions that were sent must include both Rename and Move. Without them, a request error
// other than 404 forbids the rename. What remains, an item that was not found or an answer lacking
// the property, counts as allowed, and then the spaces in the name decide.
void CaseClashConflictSolver::onCheckIfAllowedToRenameComplete(const QVariantMap &values, QNetworkReply *reply)
{
    if (values.contains(QStringLiteral("permissions"))) {
        const auto permissions = RemotePermissions::fromServerString(values.value(QStringLiteral("permissions")).toString(),
            RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QVariantMap());
        if (!permissions.hasPermission(RemotePermissions::Rename) || !permissions.hasPermission(RemotePermissions::Move)) {
            setAllowedToRename(false);
            setErrorString(tr("You don't have the permission to rename this file. Please ask the author of the file to rename it."));
            return;
        }
    } else if (reply && httpStatus(reply) != 404) {
        setAllowedToRename(false);
        setErrorString(tr("Failed to fetch permissions with error %1").arg(httpStatus(reply)));
        return;
    }

    setAllowedToRename(true);
    // Comes last because it sets the flag again: a new name " a.txt" turns the true from above
    // back to false. Just the last part of the path is looked at, so "d /a.txt" passes.
    processLeadingOrTrailingSpacesError(QFileInfo(_newFilename).fileName());
}

void CaseClashConflictSolver::processLeadingOrTrailingSpacesError(const QString &fileName)
{
    const bool leading = fileName.startsWith(QLatin1Char(' '));
    const bool trailing = fileName.endsWith(QLatin1Char(' '));
    // Tested before the single cases, or a name with spaces at both ends would be reported as
    // having leading ones only.
    if (leading && trailing) {
        setErrorString(tr("Filename contains leading and trailing spaces."));
    } else if (leading) {
        setErrorString(tr("Filename contains leading spaces."));
    } else if (trailing) {
        setErrorString(tr("Filename contains trailing spaces."));
    }
    setAllowedToRename(!leading && !trailing);
}

void CaseClashConflictSolver::solveConflict(const QString &newFilename)
{
    // Kept in the object because remoteNewFilename() needs it again when the later replies arrive,
    // after this call has returned.
    _newFilename = newFilename;

    // The name comes from the user: it must stay inside the sync folder and
    // name one file there before any request carries it.
    if (!isValidNewPath(newFilename)) {
        qCWarning(lcCaseClashConflictSolver) << "refusing invalid new name" << newFilename;
        setAllowedToRename(false);
        setErrorString(tr("The name \"%1\" is not a valid file name. Please pick another name.").arg(newFilename));
        return;
    }

    // The meaning of the outcomes is turned round here: a successful answer says that the name is
    // taken and stops the rename, while a 404 error lets it go on.
    auto *job = new PropfindJob(_account, QDir::cleanPath(remoteNewFilename()), this);
    connect(job, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteDestinationCheckFailed);
    job->start();
}

void CaseClashConflictSolver::onRemoteDestinationFileAlreadyExists()
{
    setAllowedToRename(false);
    setErrorString(tr("Cannot rename file because a file with the same name already exists on the server. Please pick another name."));
}

void CaseClashConflictSolver::onRemoteDestinationCheckFailed(QNetworkReply *reply)
{
    // Only a clear "not found" says the name is free; any other failure leaves
    // it unknown, and a rename then could meet an existing file.
    if (httpStatus(reply) == 404) {
        onRemoteDestinationFileDoesNotExist();
        return;
    }
    qCWarning(lcCaseClashConflictSolver) << "could not check the new name on the server" << httpStatus(reply)
                                         << (reply ? reply->errorString() : QString());
    // allowedToRename keeps its value, since nothing was found wrong with the name itself and the
    // same one can be tried again.
    setErrorString(tr("Could not check whether the new name is free on the server. Please make sure you are connected to the server."));
    emit failed();
}

// The size and time have to be read before the MOVE. removeConflictCopyAsDownloaded() uses them
// later to tell an untouched conflict copy from one that was changed.
void CaseClashConflictSolver::onRemoteDestinationFileDoesNotExist()
{
    auto *job = new PropfindJob(_account, QDir::cleanPath(remoteTargetFilePath()), this);
    job->setProperties({"getlastmodified", "getcontentlength"});
    connect(job, &PropfindJob::result, this, &CaseClashConflictSolver::onRemoteSourceFileAlreadyExists);
    connect(job, &PropfindJob::finishedWithError, this, &CaseClashConflictSolver::onRemoteSourceFileDoesNotExist);
    job->start();
}

void CaseClashConflictSolver::onRemoteSourceFileAlreadyExists(const QVariantMap &values)
{
    bool sizeKnown = false;
    const qint64 size = values.value(QStringLiteral("getcontentlength")).toLongLong(&sizeKnown);
    // A missing or unreadable length would convert to 0, which is also the size of a real empty
    // file; -1 keeps the two apart.
    _serverSize = sizeKnown ? size : -1;
    QMap<QString, QString> properties;
    properties.insert(QStringLiteral("getlastmodified"), values.value(QStringLiteral("getlastmodified")).toString());
    // The temporary item serves only to turn the date text into the number in _modtime.
    _serverModtime = SyncFileItem::fromProperties(QString(), properties, RemotePermissions::MountedPermissionAlgorithm::KeepAsSent)->_modtime;

    const auto source = QDir::cleanPath(remoteTargetFilePath());
    // The Destination header needs the full server path, so the path of the DAV URL goes in front,
    // while the source is completed by makeDavUrl(). It is taken decoded because the job encodes
    // the whole path: an encoded "%20" would become "%2520". cleanPath() folds doubled "/".
    const auto destination = QDir::cleanPath(_account->davUrl().path(QUrl::FullyDecoded) + QLatin1Char('/') + remoteNewFilename());
    qCInfo(lcCaseClashConflictSolver) << "rename case clashing file from" << source << "to" << destination;
    auto *job = new CaseClashMoveJob(_account, source, destination, this);
    job->onFinished = [this](QNetworkReply *reply) { onMoveJobFinished(reply); };
    job->start();
}

// Reached on any error of the second PROPFIND, not just 404. Nothing has been changed at this
// point, neither on the server nor locally.
void CaseClashConflictSolver::onRemoteSourceFileDoesNotExist()
{
    emit failed();
}

// The local clean-up waits for a successful MOVE, so after a failure the journal record and the
// conflict copy are still there for another try. done() is emitted even if the copy could not be
// removed or set aside, because the server already has the new name.
void CaseClashConflictSolver::onMoveJobFinished(QNetworkReply *reply)
{
    if (!reply || reply->error() != QNetworkReply::NoError) {
        setErrorString(tr("Could not rename file. Please make sure you are connected to the server."));
        emit failed();
        return;
    }

    // The record is kept under the conflict copy's name, relative to the sync folder.
    const QString recordPath = relativeLocalPath(_conflictFilePath);
    qCInfo(lcCaseClashConflictSolver) << "going to delete case clash conflict record" << recordPath;
    if (_journal) {
        _journal->deleteCaseClashConflictByPathRecord(recordPath);
    }
    removeConflictCopyAsDownloaded();
    emit done();
}

void CaseClashConflictSolver::removeConflictCopyAsDownloaded()
{
    qCInfo(lcCaseClashConflictSolver) << "going to delete" << _conflictFilePath;
    // Without both values the copy cannot be compared with the server's file, so it is not removed
    // but goes straight to the rename below.
    if (_serverSize >= 0 && _serverModtime > 0) {
        const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(_conflictFilePath));
        QString error;
        switch (FileSystem::removeFileAsSeen(_conflictFilePath, keptAt, _serverSize, _serverModtime, &error)) {
        case FileSystem::SeenFileRemoval::Removed:
        case FileSystem::SeenFileRemoval::Gone:
            return;
        case FileSystem::SeenFileRemoval::KeptAside:
            qCWarning(lcCaseClashConflictSolver) << "The conflict copy changed and stays at" << keptAt;
            return;
        // These results go on to the rename below instead of returning, so that the copy still
        // gets set aside.
        case FileSystem::SeenFileRemoval::Failed:
        case FileSystem::SeenFileRemoval::PutBack:
            break;
        }
    }
    // Left at its name the copy would go with the next sync, which removes case-clash copies
    // whose conflict is over.
    const QString aside = Utility::makeConflictFileName(_localSyncPath + QLatin1Char('/') + _newFilename,
        QDateTime::fromSecsSinceEpoch(FileSystem::getModTime(_conflictFilePath)), QString());
    QString error;
    // MustBeAbsent protects a file that already has this name. The rename then fails, and the copy
    // stays where it is with a warning in the log.
    if (!FileSystem::uncheckedRenameReplace(_conflictFilePath, QDir::cleanPath(aside), &error, FileSystem::RenameFlush::WriteThrough,
            FileSystem::RenameTarget::MustBeAbsent))
        qCWarning(lcCaseClashConflictSolver) << "Could not keep the changed conflict copy aside" << _conflictFilePath << error;
    else
        qCInfo(lcCaseClashConflictSolver) << "The conflict copy changed since it was downloaded, kept as" << aside;
}

}
