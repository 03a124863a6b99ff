/*
 * Answers file-manager extensions that ask over a local socket for a file's thumbnail or for its
 * lock and share states. Each connection carries one request: it is read once, matched to a sync
 * folder and the file's journal record, answered and closed. Thumbnails are fetched from the
 * server for each request. States come from the journal, after a WebDAV listing of the parent
 * directory when the stored share state is too old. Requests waiting for a listing are woken by
 * directoryListingIterationFinished, and everything runs through signals, so sockets are held in
 * guarded pointers that turn null when a client has gone.
 */
#include "gui/socketapi/shellextensionsserver.h"

#include "common/remotepermissions.h"
#include "common/shellextensionutils.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/socketapi/localendpoint.h"
#include "libsync/account/account.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QLocalSocket>
#include <QtNetwork/QNetworkReply>

Q_LOGGING_CATEGORY(lcShellExtServer, "brimvale.gui.shellextensions.server", QtInfoMsg)

namespace FRW {

namespace Protocol = VfsShellExtensions::Protocol;

namespace {
    QString key(const char *name)
    {
        return QLatin1String(name);
    }

    // The address serves as a map key and is not turned back into a pointer, so it can be used
    // after the socket is gone.
    qintptr socketKey(QLocalSocket *socket)
    {
        return reinterpret_cast<qintptr>(socket);
    }

    // The sync folder whose root is a prefix of path, with case.
    Folder *folderOfPath(const QString &path)
    {
        auto *folderMan = FolderMan::instance();
        if (!folderMan) {
            return nullptr;
        }
        for (Folder *folder : folderMan->map()) {
            if (path.startsWith(folder->path(), Qt::CaseSensitive)) {
                return folder;
            }
        }
        return nullptr;
    }

    Folder *folderOfAlias(const QString &alias)
    {
        auto *folderMan = FolderMan::instance();
        return folderMan ? folderMan->folder(alias) : nullptr;
    }

    // The path below the folder root as the journal keys it: the file's
    // canonical path with the folder's root taken off the front once; empty
    // when the file is missing or lies elsewhere.
    QString journalPath(const Folder *folder, const QString &path)
    {
        // The canonical path has links and ".." resolved. With the root /home/u/Sync/, the file
        // /home/u/Sync/a/Sync/b gives a/Sync/b: cutting by length leaves a later folder of the
        // same name alone.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        const QString root = folder->path();
        if (canonical.isEmpty() || !canonical.startsWith(root, Qt::CaseSensitive)) {
            return {};
        }
        return canonical.mid(root.size());
    }

    // A null folder means that the alias was empty or unknown; a folder with an invalid record
    // means that the journal has no entry for the file or could not be read. Callers check the
    // record before using it.
    struct RequestedFile
    {
        Folder *folder = nullptr;
        QString relativePath;
        SyncJournalFileRecord record; // invalid when the journal does not know the file
    };

    // The folder of the alias, the file's path in it and its journal record.
    RequestedFile requestedFile(const QString &folderAlias, const QString &path)
    {
        RequestedFile file;
        file.folder = folderAlias.isEmpty() ? nullptr : folderOfAlias(folderAlias);
        if (!file.folder) {
            return file;
        }
        file.relativePath = journalPath(file.folder, path);
        if (file.relativePath.isEmpty() || !file.folder->journalDb()->getFileRecord(file.relativePath, &file.record)) {
            // A failed read may have left something in the record, so it is put back to the
            // invalid default that callers test for.
            file.record = SyncJournalFileRecord();
        }
        return file;
    }

    // Leaves out the slash when one side is empty, so a folder synced from the server's root gives
    // "a" and not "/a", which would not match the listed paths.
    QString joinedPath(const QString &a, const QString &b)
    {
        if (a.isEmpty()) {
            return b;
        }
        return b.isEmpty() ? a : a + QLatin1Char('/') + b;
    }

    // The folder's server path without slashes at either end ("" for the root).
    QString withoutOuterSlashes(QString path)
    {
        while (path.startsWith(QLatin1Char('/'))) {
            path.remove(0, 1);
        }
        while (path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        return path;
    }

    // Server paths are compared in this form throughout: "/Docs/" becomes "Docs" and "/" becomes
    // "".
    QString remoteBase(const Folder *folder)
    {
        return withoutOuterSlashes(folder->remotePath());
    }
}

ShellExtensionsServer::ShellExtensionsServer(QObject *parent)
    : QObject(parent)
{
    // The result is not needed here: a failure has been logged by listen, and the object then
    // lives on without receiving connections.
    LocalEndpoint::listen(&_localServer, defaultServerPath(), "brimvale.gui.shellextensions.server");
    connect(&_localServer, &QLocalServer::newConnection, this, &ShellExtensionsServer::slotNewConnection);
}

ShellExtensionsServer::~ShellExtensionsServer()
{
    // Waiting requests are cut off first, so that no listing signal can answer them while the
    // object is being taken down.
    for (const auto &connection : std::as_const(_pendingReplyConnections)) {
        disconnect(connection);
    }
    _pendingReplyConnections.clear();
    if (_localServer.isListening()) {
        _localServer.close();
    }
}

QString ShellExtensionsServer::defaultServerPath()
{
    const QString folder = LocalEndpoint::folder();
    const QString name = VfsShellExtensions::defaultServerName() + QLatin1Char('-') + LocalEndpoint::userName();
    // Without a private folder the bare name is returned; as it has no leading slash,
    // LocalEndpoint::listen refuses it.
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

qint64 ShellExtensionsServer::now() const
{
    // In milliseconds. The same clock stamps a fetched share state and later measures its age, so
    // a replacement must use the same unit and starting point for both.
    return _clock ? _clock() : QDateTime::currentMSecsSinceEpoch();
}

void ShellExtensionsServer::slotNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket *socket = _localServer.nextPendingConnection()) {
        if (!LocalEndpoint::peerIsOwnUser(socket)) {
            qCWarning(lcShellExtServer) << "Refused a connection of another user";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The request is read once, at the first moment it is readable, or
        // taken as empty when nothing came in time; the main thread never
        // waits for it.
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        const QPointer<QLocalSocket> guard(socket);
        // The running timer doubles as the mark that the request is still unread. Stopping it and
        // dropping the readyRead connection keeps bytes that arrive later from starting a second
        // request on the same socket.
        const auto readOnce = [this, guard, timer] {
            if (!guard || !timer->isActive()) {
                return;
            }
            timer->stop();
            disconnect(guard, &QIODevice::readyRead, this, nullptr);
            handleRequest(guard, guard->readAll());
        };
        // A single-shot timer is no longer active when its timeout is emitted, so readOnce would
        // return at once; the timeout needs its own handler. The empty bytes parse to an empty
        // map, which handleRequest answers with the empty reply.
        connect(timer, &QTimer::timeout, this, [this, guard] {
            if (guard) {
                disconnect(guard, &QIODevice::readyRead, this, nullptr);
                handleRequest(guard, QByteArray());
            }
        });
        connect(socket, &QIODevice::readyRead, this, readOnce);
        timer->start(_ioTimeout);
        // Bytes that came in before the connect may cause no further readyRead. The timer has to
        // be started before this call, because readOnce does nothing while it is inactive.
        if (socket->bytesAvailable() > 0) {
            readOnce();
        }
    }
}

void ShellExtensionsServer::handleRequest(QLocalSocket *socket, const QByteArray &bytes)
{
    // Bytes that are not a JSON object give an empty map, so broken input takes the same way out
    // as a message of the wrong version.
    const QVariantMap message = QJsonDocument::fromJson(bytes).object().toVariantMap();
    if (!Protocol::validateProtocolVersion(message)) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    // A message holding both keys is treated as a thumbnail request.
    if (message.contains(key(Protocol::thumbnailProviderRequestKey))) {
        parseThumbnailRequest(socket, message);
    } else if (message.contains(key(Protocol::customStateProviderRequestKey))) {
        parseCustomStateRequest(socket, message);
    } else {
        qCWarning(lcShellExtServer) << "Invalid message received from shell extension: " << message;
        sendEmptyReplyAndClose(socket);
    }
}

void ShellExtensionsServer::parseThumbnailRequest(QLocalSocket *socket, const QVariantMap &message)
{
    const QVariantMap request = message.value(key(Protocol::thumbnailProviderRequestKey)).toMap();
    const QString path = QDir::fromNativeSeparators(request.value(key(Protocol::filePathKey)).toString());
    const QVariantMap size = request.value(key(Protocol::fileSizeKey)).toMap();
    // A missing or mistyped entry converts to an empty value and ends here. The width and height
    // are not checked one by one: a missing one becomes 0.
    if (path.isEmpty() || size.isEmpty()) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    Folder *folder = folderOfPath(path);
    if (!folder) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    const QSize requested(size.value(key(Protocol::widthKey)).toInt(), size.value(key(Protocol::heightKey)).toInt());
    // The folder travels as its alias and is looked up again by the next step, which can also be
    // called with a request that was not parsed here.
    processThumbnailRequest(socket, {path, requested, folder->alias()});
}

void ShellExtensionsServer::parseCustomStateRequest(QLocalSocket *socket, const QVariantMap &message)
{
    const QVariantMap request = message.value(key(Protocol::customStateProviderRequestKey)).toMap();
    const QString path = QDir::fromNativeSeparators(request.value(key(Protocol::filePathKey)).toString());
    if (path.isEmpty()) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    Folder *folder = folderOfPath(path);
    if (!folder) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    processCustomStateRequest(socket, {path, folder->alias()});
}

// Finds the server's id of the file in the journal and asks the server for a preview of the
// requested size; a file the journal does not know gets the empty reply without a network request.
// The socket stays open until the job finishes, and the answer is sent from its handler.
void ShellExtensionsServer::processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info)
{
    const RequestedFile file = requestedFile(info.isValid() ? info.folderAlias : QString(), info.path);
    if (!file.record.isValid()) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    Folder *folder = file.folder;
    const SyncJournalFileRecord &record = file.record;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("fileId"), QString::fromUtf8(record._fileId));
    query.addQueryItem(QStringLiteral("x"), QString::number(info.size.width()));
    query.addQueryItem(QStringLiteral("y"), QString::number(info.size.height()));
    query.addQueryItem(QStringLiteral("a"), QStringLiteral("true"));
    const AccountPtr account = folder->accountState()->account();
    const QUrl url = Utility::concatUrlPath(account->url(), QStringLiteral("/index.php/core/preview"), query);

    auto *job = new SimpleNetworkJob(account);
    const QPointer<QLocalSocket> guard(socket);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, guard](QNetworkReply *reply) {
        // The client may have hung up while the preview was being fetched.
        if (!guard) {
            return;
        }
        // This one test covers network errors, error pages and files without a preview: a missing
        // header reads as empty bytes and does not start with "image/".
        if (!reply->rawHeader("Content-Type").startsWith("image/")) {
            sendEmptyReplyAndClose(guard);
            return;
        }
        // Base64 turns the image bytes into text that a JSON string can hold.
        sendReply(guard, {{key(Protocol::thumbnailDataKey), reply->readAll().toBase64()}});
        closeConnection(guard);
    });
    job->startRequest("GET", url);
}

// The list holds 0 for a locked file and 1 for a shared one: both give [0, 1], neither gives an
// empty list. The list is present even then, which sets this reply apart from the empty one sent
// on failure.
QVariantMap ShellExtensionsServer::customStateReply(const SyncJournalFileRecord &record)
{
    QVariantList states;
    if (record._lockstate._locked) {
        states.append(0);
    }
    if (record._isShared) {
        states.append(1);
    }
    return {{key(Protocol::customStateDataKey), QVariantMap{{key(Protocol::statesKey), states}}}};
}

// Looks up the folder and the record anew instead of using those from the start of the request:
// the folder may have been removed while the listing ran, and the listing has written new share
// states to the journal.
void ShellExtensionsServer::answerFromJournal(QLocalSocket *socket, const QString &folderAlias, const QString &relativePath)
{
    Folder *folder = folderOfAlias(folderAlias);
    SyncJournalFileRecord record;
    if (!folder || !folder->journalDb()->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << relativePath;
        sendEmptyReplyAndClose(socket);
        return;
    }
    sendReply(socket, customStateReply(record));
    closeConnection(socket);
}

// Chooses between three answers. A share state fetched recently is answered from the journal at
// once; so is an older one while its directory is already being listed, even though that answer
// may be out of date. Otherwise the socket is kept waiting, a listing of the parent directory is
// started, and the answer is read from the journal when the signal for this folder's alias comes.
void ShellExtensionsServer::processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info)
{
    const RequestedFile file = requestedFile(info.isValid() ? info.folderAlias : QString(), info.path);
    if (!file.folder) {
        sendEmptyReplyAndClose(socket);
        return;
    }
    Folder *folder = file.folder;
    const QString &relativePath = file.relativePath;
    const SyncJournalFileRecord &record = file.record;
    if (!record.isValid()) {
        qCWarning(lcShellExtServer) << "Record not found in SyncJournal for: " << relativePath;
        sendEmptyReplyAndClose(socket);
        return;
    }
    // The age concerns the share state; the lock state in the reply is whatever the journal holds.
    if (now() - record._lastShareStateFetchedTimestamp < _shareStateMaxAge) {
        qCInfo(lcShellExtServer) << record.path() << " record._lastShareStateFetchedTimestamp has less than " << _shareStateMaxAge
                                 << " ms difference with QDateTime::currentMSecsSinceEpoch(). Returning data from SyncJournal.";
        sendReply(socket, customStateReply(record));
        closeConnection(socket);
        return;
    }

    // The directory listed on the server, below the WebDAV root.
    const QString parentPath = joinedPath(remoteBase(folder), relativePath.contains(QLatin1Char('/')) ? relativePath.section(QLatin1Char('/'), 0, -2) : QString());
    // With the folder synced from /Docs, a/b/c.txt gives the parent Docs/a/b, and c.txt gives
    // Docs. The alias in front keeps two sync folders that show the same server directory apart,
    // as each has its own journal to update.
    const QString runningKey = info.folderAlias + QLatin1Char(':') + parentPath;
    if (_runningListingPaths.contains(runningKey)) {
        qCInfo(lcShellExtServer) << "LsColJob is already running for path: " << parentPath;
        sendReply(socket, customStateReply(record));
        closeConnection(socket);
        return;
    }

    // The request waits for the listing of its own folder, and is answered
    // from that folder's journal.
    const QPointer<QLocalSocket> guard(socket);
    const qintptr socketId = socketKey(socket);
    const QString alias = info.folderAlias;
    // Registered before the job starts, so that its end cannot be missed. The connection is
    // direct, so the answer is sent while the signal is being emitted.
    _pendingReplyConnections.insert(socketId,
        connect(this, &ShellExtensionsServer::directoryListingIterationFinished, this, [this, guard, socketId, alias, relativePath](const QString &finishedAlias) {
            if (finishedAlias != alias) {
                return;
            }
            // Taken out of the map before anything else, so the request is answered at most once:
            // one listing can emit the signal several times, on a failed write and again at its
            // end. It is also removed when the client has gone.
            disconnect(_pendingReplyConnections.take(socketId));
            if (!guard) {
                return;
            }
            qCInfo(lcShellExtServer) << "Sending reply from LsColJob for socket: " << socketId << " and record: " << relativePath;
            answerFromJournal(guard, alias, relativePath);
        }, Qt::DirectConnection));

    const AccountPtr account = folder->accountState()->account();
    auto *job = new LsColJob(account, QLatin1Char('/') + parentPath);
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';
    job->setProperties({fr + "share-types", fr + "permissions", bv + "is-mount-root"});
    const QString davRoot = account->davPathRoot();
    const QString base = remoteBase(folder);
    // Runs for each listed entry and stores its share state, not just that of the requested file.
    // Files beside it can then be answered from the journal until their state is too old.
    connect(job, &LsColJob::directoryListingIterated, this, [this, alias, parentPath, davRoot, base](const QString &name, const QMap<QString, QString> &properties) {
        Folder *entryFolder = folderOfAlias(alias);
        // The folder is looked up by alias for each entry, since it may be removed while the
        // listing runs.
        if (!entryFolder) {
            qCWarning(lcShellExtServer) << "No folder found for folderAlias: " << alias;
            return;
        }
        QString serverPath = name.startsWith(davRoot) ? name.mid(davRoot.size()) : name;
        serverPath = withoutOuterSlashes(serverPath);
        qCDebug(lcShellExtServer) << "Listed" << serverPath << properties;
        // A listing also reports the directory itself, which is not one of its entries.
        if (serverPath.isEmpty() || serverPath == parentPath) {
            return;
        }
        // The slash belongs to the comparison: with the base Docs, DocsOld/x is not below it.
        if (!base.isEmpty() && !serverPath.startsWith(base + QLatin1Char('/'))) {
            return;
        }
        // The journal's keys start below the folder's root: with the base Docs, mid(4 + 1) turns
        // Docs/a/x into a/x.
        const QString entryPath = base.isEmpty() ? serverPath : serverPath.mid(base.size() + 1);
        SyncJournalFileRecord entry;
        // Entries the journal does not know, such as files not synced yet, are passed over: a
        // listing updates records but creates none.
        if (!entryFolder->journalDb()->getFileRecord(entryPath, &entry) || !entry.isValid()) {
            return;
        }
        const bool sharedByPermissions = properties.contains(QStringLiteral("permissions"))
            && RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions")),
                RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QMap<QString, QString>())
                   .hasPermission(RemotePermissions::Shared);
        const bool sharedByShareTypes = !properties.value(QStringLiteral("share-types")).isEmpty();
        // Either source marks the entry as shared, but share types alone set _sharedByMe. An entry
        // with the shared permission and no share types is therefore shared, though not by this
        // user.
        entry._isShared = sharedByPermissions || sharedByShareTypes;
        entry._sharedByMe = sharedByShareTypes;
        // Starts the period in which processCustomStateRequest answers without a new listing.
        entry._lastShareStateFetchedTimestamp = now();
        if (!entryFolder->journalDb()->setFileRecord(entry)) {
            qCWarning(lcShellExtServer) << "Could not set file record for path: " << entry.path();
            // Requests waiting on this folder are answered now with what the journal holds. The
            // listing itself goes on and stays marked as running.
            emit directoryListingIterationFinished(alias);
        }
    });
    connect(job, &LsColJob::finishedWithError, this, [this, alias, runningKey](QNetworkReply *reply) {
        // Both ways of ending must remove the key, or later requests for this directory would find
        // it running and get old states. It goes before the signal, so that whatever the signal
        // sets off sees the listing as over.
        _runningListingPaths.removeOne(runningKey);
        qCWarning(lcShellExtServer) << "LSCOL job error" << reply->errorString() << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                                    << reply->error();
        // Sent after an error too: waiting clients then get the stored state instead of hanging.
        emit directoryListingIterationFinished(alias);
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, alias, runningKey] {
        _runningListingPaths.removeOne(runningKey);
        emit directoryListingIterationFinished(alias);
    });
    // Marked as running before the start, so the end handlers find the key to remove.
    _runningListingPaths.append(runningKey);
    job->start();
}

// Writes without closing; each caller follows up with closeConnection.
void ShellExtensionsServer::sendReply(QLocalSocket *socket, const QVariantMap &reply)
{
    if (!socket) {
        return;
    }
    socket->write(Protocol::encodeMessage(reply));
}

void ShellExtensionsServer::sendEmptyReplyAndClose(QLocalSocket *socket)
{
    // The empty map is the common answer to requests that cannot be served, so a client need not
    // wait for its own timeout.
    sendReply(socket, {});
    closeConnection(socket);
}

void ShellExtensionsServer::closeConnection(QLocalSocket *socket)
{
    if (!socket) {
        return;
    }
    // Connected before the disconnect is asked for, because with nothing left to write the signal
    // may come during that call. The socket is deleted later since it is still emitting at that
    // moment.
    connect(socket, &QLocalSocket::disconnected, this, [socket] {
        socket->close();
        socket->deleteLater();
    });
    // The reply is flushed before the disconnect; a client that does not
    // take it in time is cut off without blocking anyone.
    QTimer::singleShot(_ioTimeout, socket, [socket] { socket->abort(); });
    socket->disconnectFromServer();
}

}
