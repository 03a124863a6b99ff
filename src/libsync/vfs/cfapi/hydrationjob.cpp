#include "libsync/vfs/cfapi/hydrationjob.h"

#include "libsync/vfs/cfapi/vfs_cfapi.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/config/filesystem.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QNetworkReply>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcHydration, "brimvale.sync.vfs.hydrationjob", QtInfoMsg)

namespace {

    // The folder of the hydration servers: in the user's runtime folder,
    // entered by the user alone. Empty where that cannot be had: a folder
    // someone else owns could hand a program another's bytes.
    QString serverFolder()
    {
        QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (base.isEmpty()) {
            base = QDir::tempPath() + QStringLiteral("/runtime-%1").arg(geteuid());
        }
        const QString path = base + QStringLiteral("/halvik-hydration");
        QDir().mkpath(path);
        const QByteArray encoded = QFile::encodeName(path);
        struct stat st {};
        if (lstat(encoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || chmod(encoded.constData(), 0700) != 0) {
            qCCritical(lcHydration) << "The hydration servers' folder is not the user's own:" << path;
            return {};
        }
        return path;
    }

    // The next connection of a process of this user; connections of other
    // users are refused.
    QLocalSocket *nextOwnConnection(QLocalServer *server)
    {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            ucred credentials {};
            socklen_t length = sizeof(credentials);
            if (getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
                && credentials.uid == geteuid()) {
                return socket;
            }
            qCWarning(lcHydration) << "Refused a connection of another user on" << server->serverName();
            socket->abort();
            socket->deleteLater();
        }
        return nullptr;
    }
}

QString hydrationServerName(const QString &requestId)
{
    const QString folder = serverFolder();
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + requestId;
}

HydrationJob::HydrationJob(QObject *parent)
    : QObject(parent)
{
}

HydrationJob::~HydrationJob() = default;

void HydrationJob::setRemoteSyncRootPath(const QString &path)
{
    _remoteSyncRootPath = Utility::noLeadingSlashPath(path);
}

QLocalServer *HydrationJob::createServer(const QString &name)
{
    auto *server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A name without the servers' folder would listen in the shared
    // temporary folder; a socket left by an earlier process goes first.
    const bool inOwnFolder = name.startsWith(QLatin1Char('/'));
    if (inOwnFolder) {
        QLocalServer::removeServer(name);
    }
    if (!inOwnFolder || !server->listen(name)) {
        qCCritical(lcHydration) << "Couldn't get server to listen" << name << _localPath << _folderPath;
        delete server;
        if (!_isCancelled) {
            emitFinished(Error);
        }
        return nullptr;
    }
    qCInfo(lcHydration) << "Server ready, waiting for connections" << name << _localPath << _folderPath;
    return server;
}

void HydrationJob::start()
{
    _timer.start();
    _signalServer = createServer(hydrationServerName(_requestId) + QStringLiteral(":cancellation"));
    if (!_signalServer) {
        return;
    }
    connect(_signalServer, &QLocalServer::newConnection, this, &HydrationJob::onCancellationServerNewConnection);

    _transferDataServer = createServer(hydrationServerName(_requestId));
    if (!_transferDataServer) {
        return;
    }
    connect(_transferDataServer, &QLocalServer::newConnection, this, [this] {
        if (_isEncryptedFile) {
            handleNewConnectionForEncryptedFile();
        } else {
            handleNewConnection();
        }
    });
}

void HydrationJob::onCancellationServerNewConnection()
{
    qCInfo(lcHydration) << "Got new connection on cancellation server" << _requestId << _folderPath;
    if (_signalSocket) {
        return;
    }
    // The first connection only.
    _signalSocket = nextOwnConnection(_signalServer);
    if (_signalSocket) {
        _signalServer->close();
    }
}

void HydrationJob::handleNewConnection()
{
    qCInfo(lcHydration) << "Got new connection starting GETFileJob" << _requestId << _folderPath;
    if (_transferDataSocket || _finished) {
        return;
    }
    _transferDataSocket = nextOwnConnection(_transferDataServer);
    if (!_transferDataSocket) {
        return;
    }
    _transferDataServer->close();
    startDownload(new GETFileJob(_account, Utility::trailingSlashPath(_remoteSyncRootPath) + _folderPath, _transferDataSocket, {}, {}, 0, this));
}

void HydrationJob::handleNewConnectionForEncryptedFile()
{
    qCInfo(lcHydration) << "Got new connection for encrypted file. Getting required info for decryption...";
    if (_metadataHandler || _finished) {
        return;
    }
    const QString remotePath = Utility::trailingSlashPath(_remoteSyncRootPath) + _e2eMangledName;
    const QString remoteParentPath = remotePath.left(remotePath.lastIndexOf(QLatin1Char('/')));

    SyncJournalFileRecord rootRecord;
    if (!_journal->getRootE2eFolderRecord(Utility::fullRemotePathToRemoteSyncRootRelative(remoteParentPath, _remoteSyncRootPath), &rootRecord)
        || !rootRecord.isValid()) {
        qCWarning(lcHydration) << "No encrypted folder record above" << _folderPath;
        emitFinished(Error);
        return;
    }
    if (!isE2eTopLevelFolderRecord(rootRecord)) {
        // The lookup ended at a plain folder: its metadata is no key to the file's folder.
        qCWarning(lcHydration) << "No encrypted top-level folder known above" << _folderPath << "; the topmost is" << rootRecord.path();
        emitFinished(Error);
        return;
    }
    _metadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_account, remoteParentPath, _remoteSyncRootPath, _journal,
                                                                        rootRecord.path());
    connect(_metadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this, &HydrationJob::slotFetchMetadataJobFinished);
    _metadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

void HydrationJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (_finished) {
        return;
    }
    if (statusCode != 200) {
        qCCritical(lcHydration) << "Failed to find encrypted metadata information of remote file" << _e2eMangledName << message;
        emitFinished(Error);
        return;
    }
    qCDebug(lcHydration) << "Metadata Received reading" << _e2eMangledName;
    const auto metadata = _metadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCCritical(lcHydration) << "Failed to find encrypted metadata information of a remote file" << _e2eMangledName;
        emitFinished(Error);
        return;
    }
    const QString encryptedName = _e2eMangledName.section(QLatin1Char('/'), -1);
    for (const auto &file : metadata->files()) {
        if (file.encryptedFilename != encryptedName) {
            continue;
        }
        qCDebug(lcHydration) << "Found matching encrypted metadata for file, starting download" << _requestId << _folderPath;
        _transferDataSocket = nextOwnConnection(_transferDataServer);
        if (!_transferDataSocket) {
            emitFinished(Error);
            return;
        }
        _transferDataServer->close();
        startDownload(new GETEncryptedFileJob(_account, Utility::trailingSlashPath(_remoteSyncRootPath) + _e2eMangledName, _transferDataSocket,
                                              {}, {}, 0, EncryptedFileInfo {file.encryptionKey, file.initializationVector}, this));
        return;
    }
    qCWarning(lcHydration) << "No encrypted metadata for" << encryptedName;
    emitFinished(Error);
}

void HydrationJob::startDownload(GETFileJob *job)
{
    _job = job;
    if (_fileTotalSize >= 0) {
        job->setDecompressionThresholdBase(_fileTotalSize);
    }
    connect(job, &GETFileJob::finishedSignal, this, &HydrationJob::onGetFinished);
    job->start();
}

void HydrationJob::onGetFinished()
{
    QNetworkReply *reply = _job ? _job->reply() : nullptr;
    _errorCode = reply ? int(reply->error()) : 0;
    _statusCode = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // Only a whole answer is a success: no network error, no body cut short, and 200 or 204.
    const bool jobFailed = _job && _job->errorStatus() != SyncFileItem::NoStatus;
    const bool success = reply && _errorCode == 0 && !jobFailed && (_statusCode == 200 || _statusCode == 204);
    if (!success) {
        _errorString = _job ? _job->errorString() : QString();
        if (_errorString.isEmpty() || (_errorCode == 0 && !jobFailed)) {
            _errorString = tr("The server answered the download with status %1").arg(_statusCode);
        }
    }
    if (_errorString.isEmpty()) {
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath;
    } else {
        qCInfo(lcHydration) << "GETFileJob finished" << _requestId << _folderPath << _errorCode << _statusCode << _errorString;
    }
    _job.clear();
    if (_isCancelled) {
        // Cancellation finished the job already.
        _errorCode = 0;
        _statusCode = 0;
        _errorString.clear();
        return;
    }
    emitFinished(success ? Success : Error);
}

void HydrationJob::emitFinished(Status status)
{
    // Decided once; only a cancellation overrides a success still being delivered.
    if (_finished || (_statusDecided && status != Cancelled)) {
        return;
    }
    _statusDecided = true;
    _status = status;
    if (_signalSocket) {
        _signalSocket->close();
    }
    if (status == Success && _transferDataSocket && _transferDataSocket->state() != QLocalSocket::UnconnectedState) {
        // Finished once every written byte has left.
        connect(_transferDataSocket, &QLocalSocket::disconnected, this, [this] {
            if (_finished || _status != Success) {
                return;
            }
            _transferDataSocket->close();
            _finished = true;
            emit finished(this);
        });
        _transferDataSocket->disconnectFromServer();
        return;
    }
    if (_transferDataSocket) {
        _transferDataSocket->close();
    }
    _finished = true;
    emit finished(this);
}

void HydrationJob::cancel()
{
    // A job that ended stays as it ended.
    if (_finished) {
        return;
    }
    _isCancelled = true;
    if (_job) {
        _job->cancel();
    }
    if (_signalSocket) {
        _signalSocket->write("cancelled");
        _signalSocket->flush();
        _signalSocket->close();
    }
    if (_transferDataSocket) {
        _transferDataSocket->close();
    }
    emitFinished(Cancelled);
}

void HydrationJob::finalize(VfsCfApi *vfs, bool dataRefused)
{
    // A job asked to end before it finished is a cancelled one: its data did not arrive.
    if (!_finished) {
        cancel();
    }
    if (dataRefused && _status == Success) {
        qCWarning(lcHydration) << "The data of a finished download did not reach the file" << _requestId << _folderPath;
        _status = Error;
    }
    SyncJournalFileRecord record;
    if (!_journal->getFileRecord(_folderPath, &record)) {
        qCWarning(lcHydration) << "could not get file from local DB" << _folderPath;
        return;
    }
    if (!record.isValid()) {
        qCWarning(lcHydration) << "Couldn't find record to update after hydration" << _requestId << _folderPath;
        return;
    }
    // The file may have been moved or deleted here while its data was on its way, and
    // another file may have taken its name: the data went nowhere, or elsewhere. Its
    // record then stays as the server has it, for the next run to find the move. (Taken
    // for a hydrated file of the size of nothing, the placeholder at its new name was no
    // move of it, and its old place was deleted on the server.)
    const QString localFile = _localPath + _folderPath;
    quint64 inode = 0;
    if (!FileSystem::getInode(localFile, &inode) || (record._inode != 0 && inode != record._inode)) {
        qCInfo(lcHydration) << "The file left its place during its hydration, its record stays" << _requestId << _folderPath;
        if (_status == Success) {
            _status = Error;
        }
        return;
    }
    if (_isCancelled) {
        // The placeholder comes back; the journal stays as it was.
        QFile::remove(localFile);
        vfs->createPlaceholder(*SyncFileItem::fromSyncJournalFileRecord(record));
        return;
    }
    record._type = _status == Success ? ItemTypeFile : ItemTypeVirtualFile;
    record._fileSize = FileSystem::getSize(localFile);
    const auto result = _journal->setFileRecord(record);
    if (!result) {
        qCWarning(lcHydration) << "Error when setting the file record to the database" << record._path << result.error();
    }
}

}
