/*
 * Answers the file managers' text commands over a local socket and pushes file status changes back
 * to them. An accepted connection gets a SocketListener, kept in _listeners under its socket until
 * the connection ends. Incoming lines are split into command and argument in slotReadSocket, and
 * the handler found in the table writes its reply through that listener. FileData turns a local
 * path into the folder, journal path and server path that status replies start from. Asking for a
 * status also marks the directory as watched, and later status pushes go only to listeners whose
 * marks match.
 */
#include "gui/socketapi/socketapi.h"

#include "common/asserts.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/socketapi/localendpoint.h"
#include "libsync/engine/syncengine.h"
#include "libsync/engine/syncfilestatustracker.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalSocket>

// Info is the lowest level on by default, so the debug lines with full message texts appear only
// when logging rules enable them.
Q_LOGGING_CATEGORY(lcSocketApi, "brimvale.gui.socketapi", QtInfoMsg)

namespace FRW {

namespace {
    constexpr auto clientVersion = "34.0.0beta4";
    constexpr auto protocolVersion = "1.1";
    // Upper bound on how long a send with wait set may block the calling thread, for one listener.
    constexpr int waitForWrittenMs = 1000;
    const QLatin1String virtualFileSuffix(".halvik-drive");

    // The listener of lines from connections that were never accepted:
    // everything sent to it is dropped.
    QSharedPointer<SocketListener> connectionlessListener()
    {
        // Created on first use and shared by later callers. Its null socket makes sendMessage
        // return early, so handlers can be given a listener pointer that is not null.
        static const auto listener = QSharedPointer<SocketListener>::create(nullptr);
        return listener;
    }

    QString directoryOf(const QString &path)
    {
        // "/d/Sync/a.txt" gives "/d/Sync". A path without any slash comes back whole, because
        // left() with -1 returns the full string.
        return path.left(path.lastIndexOf(QLatin1Char('/')));
    }

    QString statusWord(const SyncFileStatus &status)
    {
        return status.toSocketAPIString();
    }
}

// ---- listener and job ----

SocketListener::SocketListener(QIODevice *socket)
    : socket(socket)
{
}

// Writes one message as one line of UTF-8. Without wait the bytes are only handed to the socket,
// and the event loop sends them later.
void SocketListener::sendMessage(const QString &message, bool wait) const
{
    if (!socket) {
        qCWarning(lcSocketApi) << "Not sending message to dead socket:" << message;
        return;
    }
    qCDebug(lcSocketApi) << "Sending SocketAPI message -->" << message << "to" << socket;
    QString line = message;
    // The newline ends a message for the receiver, so it is added when missing but not doubled.
    if (!line.endsWith(QLatin1Char('\n'))) {
        line.append(QLatin1Char('\n'));
    }
    const QByteArray bytes = line.toUtf8();
    const qint64 sent = socket->write(bytes);
    if (wait) {
        socket->waitForBytesWritten(waitForWrittenMs);
    }
    // The comparison is in bytes, not characters: "ä" is one character but two bytes in UTF-8. A
    // failed write returns -1 and is logged here too.
    if (sent != bytes.size()) {
        qCWarning(lcSocketApi) << "Could not send all data on socket for " << line;
    }
}

// Remembers a directory as two bits, taken from bits 0 to 9 and bits 16 to 25 of its hash. A hash
// of 0x00050003 sets bits 3 and 5. The directory's name is not stored, and nothing here clears a
// bit again.
void SocketListener::markDirectoryWatched(uint hash)
{
    _watchedDirectoryBits.setBit(int(hash & 1023));
    _watchedDirectoryBits.setBit(int((hash >> 16) & 1023));
}

// May say yes for a directory that was never marked, but never no for a marked one. After marking
// bit pairs 3 and 5, then 7 and 9, a hash that maps to 3 and 9 also passes. The cost is a
// superfluous status message.
bool SocketListener::isDirectoryWatched(uint hash) const
{
    return _watchedDirectoryBits.testBit(int(hash & 1023)) && _watchedDirectoryBits.testBit(int((hash >> 16) & 1023));
}

void SocketListener::sendIfDirectoryWatched(const QString &message, uint hash) const
{
    if (isDirectoryWatched(hash)) {
        sendMessage(message, false);
    }
}

// The job shares ownership of the listener, so it can still reply after the connection's entry has
// been removed from _listeners.
SocketApiJob::SocketApiJob(const QString &id, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments)
    : _id(id)
    , _listener(listener)
    , _arguments(arguments)
{
}

void SocketApiJob::sendResolve(const QString &response) const
{
    // The id is the one the client sent with its request and lets it pair the answer: id "7" with
    // response "ok" gives "RESOLVE|7|ok".
    _listener->sendMessage(QStringLiteral("RESOLVE|") + _id + QLatin1Char('|') + response, false);
}

void SocketApiJob::sendResolve(const QJsonObject &response) const
{
    sendResolve(QString::fromUtf8(QJsonDocument(response).toJson()));
}

void SocketApiJob::sendReject(const QString &response) const
{
    _listener->sendMessage(QStringLiteral("REJECT|") + _id + QLatin1Char('|') + response, false);
}

// ---- server ----

SocketApi::SocketApi(QObject *parent)
    : FolderShellEndpoint(parent)
{
    // Registers both types under these exact names, so that Qt can carry them as arguments of
    // queued calls and find them by name.
    qRegisterMetaType<SocketListener *>("SocketListener*");
    qRegisterMetaType<QSharedPointer<SocketApiJob>>("QSharedPointer<SocketApiJob>");

    LocalEndpoint::listen(&_localServer, defaultServerPath(), "brimvale.gui.socketapi");
    qCDebug(lcSocketApi) << "Full server name:" << _localServer.fullServerName();

    // Connecting after listen loses no client, since new connections are reported from the event
    // loop, which cannot run before the constructor is done.
    connect(&_localServer, &QLocalServer::newConnection, this, &SocketApi::slotNewConnection);
    // Without a FolderMan instance the server still listens, but no folder state change leads to a
    // view update.
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &SocketApi::slotUpdateFolderView);
    }
}

SocketApi::~SocketApi()
{
    qCDebug(lcSocketApi) << "dtor";
    _localServer.close();
    // The connections die with the server below; they must not call back
    // into this half-destroyed object.
    for (auto it = _listeners.cbegin(); it != _listeners.cend(); ++it) {
        disconnect(it.key(), nullptr, this, nullptr);
    }
    _listeners.clear();
}

QString SocketApi::defaultServerPath()
{
    const QString folder = LocalEndpoint::folder();
    const QString name = QStringLiteral("halvik-drive-") + LocalEndpoint::userName();
    // With no folder the bare name is returned, without a leading slash.
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

void SocketApi::slotNewConnection()
{
    QLocalSocket *socket = _localServer.nextPendingConnection();
    if (!socket) {
        return;
    }
    // Another user's process gets neither our folders nor our commands.
    if (!LocalEndpoint::peerIsOwnUser(socket)) {
        qCWarning(lcSocketApi) << "Refused a connection of another user";
        // This happens before any signal is connected and before the insert below, so a refused
        // socket never appears in _listeners.
        socket->abort();
        socket->deleteLater();
        return;
    }
    qCDebug(lcSocketApi) << "New connection" << socket;
    connect(socket, &QIODevice::readyRead, this, &SocketApi::slotReadSocket);
    connect(socket, &QLocalSocket::disconnected, this, &SocketApi::onLostConnection);
    // A second way out of _listeners, for a socket that is deleted without having reported a
    // disconnect.
    connect(socket, &QObject::destroyed, this, &SocketApi::slotSocketDestroyed);
    SOFT_ASSERT(socket->readAll().isEmpty());

    auto listener = QSharedPointer<SocketListener>::create(socket);
    _listeners.insert(socket, listener);
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return;
    }
    // A newcomer has missed the broadcasts of slotRegisterPath, so it is told here about the
    // folders that can sync, whatever _registeredFolderAliases holds.
    for (Folder *folder : folderMan->map()) {
        if (folder->canSync()) {
            const QString message = composeRegisterPathMessage(chopTrailingSlash(folder->path()));
            qCDebug(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to" << socket;
            listener->sendMessage(message, false);
        }
    }
}

void SocketApi::onLostConnection()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket) {
        return;
    }
    qCInfo(lcSocketApi) << "Lost connection " << socket;
    // The socket is still emitting its signal, so it must not be deleted directly. Its later
    // destroyed signal finds the entry already gone, and removing it again does nothing.
    socket->deleteLater();
    _listeners.remove(socket);
}

void SocketApi::slotSocketDestroyed(QObject *obj)
{
    // When destroyed is emitted only the QObject part is left, so qobject_cast would return null.
    // The pointer serves purely as a map key and must not be dereferenced.
    _listeners.remove(static_cast<QIODevice *>(obj));
}

const QList<SocketApi::HandlerEntry> &SocketApi::handlers()
{
    // A plain command is reachable only through its entry here. Names are in upper case because
    // slotReadSocket converts the command before the lookup.
    static const QList<HandlerEntry> table{
        {"RETRIEVE_FOLDER_STATUS", &SocketApi::command_RETRIEVE_FOLDER_STATUS},
        {"RETRIEVE_FILE_STATUS", &SocketApi::command_RETRIEVE_FILE_STATUS},
        {"VERSION", &SocketApi::command_VERSION},
        {"SHARE_MENU_TITLE", &SocketApi::command_SHARE_MENU_TITLE},
        {"ACTIVITY", &SocketApi::command_ACTIVITY},
        {"ENCRYPT", &SocketApi::command_ENCRYPT},
        {"SHARE", &SocketApi::command_SHARE},
        {"LEAVESHARE", &SocketApi::command_LEAVESHARE},
        {"COPY_PRIVATE_LINK", &SocketApi::command_COPY_PRIVATE_LINK},
        {"EMAIL_PRIVATE_LINK", &SocketApi::command_EMAIL_PRIVATE_LINK},
        {"OPEN_PRIVATE_LINK", &SocketApi::command_OPEN_PRIVATE_LINK},
        {"MAKE_AVAILABLE_LOCALLY", &SocketApi::command_MAKE_AVAILABLE_LOCALLY},
        {"MAKE_ONLINE_ONLY", &SocketApi::command_MAKE_ONLINE_ONLY},
        {"RESOLVE_CONFLICT", &SocketApi::command_RESOLVE_CONFLICT},
        {"DELETE_ITEM", &SocketApi::command_DELETE_ITEM},
        {"MOVE_ITEM", &SocketApi::command_MOVE_ITEM},
        {"LOCK_FILE", &SocketApi::command_LOCK_FILE},
        {"UNLOCK_FILE", &SocketApi::command_UNLOCK_FILE},
        {"FILE_ACTIONS", &SocketApi::command_FILE_ACTIONS},
        {"FILES_GOVERNANCE_LABELS", &SocketApi::command_FILES_GOVERNANCE_LABELS},
        {"GET_STRINGS", &SocketApi::command_GET_STRINGS},
        {"GET_MENU_ITEMS", &SocketApi::command_GET_MENU_ITEMS},
        {"EDIT", &SocketApi::command_EDIT},
    };
    return table;
}

SocketApi::Handler SocketApi::findHandler(const QByteArray &command)
{
    // The whole name must match, including case. An unknown command yields null, which callers
    // have to check before calling.
    for (const HandlerEntry &entry : handlers()) {
        if (command == entry.name) {
            return entry.handler;
        }
    }
    return nullptr;
}

void SocketApi::slotReadSocket()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket) {
        return;
    }
    // Holding the shared pointer keeps the listener alive for the whole pass, even if
    // onLostConnection removes its entry while a handler runs.
    const QSharedPointer<SocketListener> listener = _listeners.value(socket, connectionlessListener());
    // A handler may close the connection (or a dialog's event loop may see it
    // go): the guard ends the pass then.
    const QPointer<QLocalSocket> guard(socket);
    // An incomplete line stays in the socket's buffer until a later readyRead brings the rest.
    while (guard && socket->canReadLine()) {
        // Composed form makes an "e" followed by a combining accent equal to the single character
        // "é", so differently encoded file names compare alike.
        const QString line = QString::fromUtf8(socket->readLine().trimmed()).normalized(QString::NormalizationForm_C);
        qCDebug(lcSocketApi) << "Received SocketAPI message <--" << line << "from" << socket;
        // Only the first colon separates, so paths may contain more: "share:/d/a:b" gives SHARE
        // and "/d/a:b". A line without a colon is all command, with an empty argument.
        const int colon = line.indexOf(QLatin1Char(':'));
        const QByteArray command = (colon == -1 ? line : line.left(colon)).toUtf8().toUpper();
        const QString argument = colon == -1 ? QString() : line.mid(colon + 1);

        const bool isAsync = command.startsWith("ASYNC_");
        // Used only in the error text below. The lookup goes by the command alone.
        const QByteArray key = "command_" + command + (isAsync ? "(QSharedPointer<SocketApiJob>)" : "(QString,SocketListener*)");
        // No asynchronous command is offered: only the plain ones are looked up.
        const Handler handler = isAsync ? nullptr : findHandler(command);
        if (!handler) {
            listener->sendErrorMessage(QStringLiteral("Function %1 not found").arg(QString::fromUtf8(key)), false);
        }

        if (isAsync) {
            // The argument has the form id, bar, JSON object, as in "7|{}".
            const QStringList parts = argument.split(QLatin1Char('|'));
            if (parts.size() != 2) {
                listener->sendErrorMessage(QStringLiteral("argument count is wrong"), false);
                return;
            }
            // Text that is not valid JSON results in an empty object rather than a failure.
            const QJsonObject arguments = QJsonDocument::fromJson(parts.at(1).toUtf8()).object();
            // The job is a QObject, and deleteLater puts off its destruction to the event loop
            // once the last reference is dropped.
            const QSharedPointer<SocketApiJob> job(new SocketApiJob(parts.at(0), listener, arguments), &QObject::deleteLater);
            qCWarning(lcSocketApi) << "The command is not supported by this version of the client:" << command << "with argument:" << argument;
            job->sendReject(QStringLiteral("command not found"));
            continue;
        }
        if (!handler) {
            continue;
        }
        SOFT_ASSERT(thread() == QThread::currentThread());
        // Runs after this read pass, from the event loop, so lines already waiting behind it are
        // handled first. The lambda captures the shared pointer because the handler takes a raw
        // one, and the context object drops the call if the server is destroyed meanwhile.
        if (command.startsWith("ENCRYPT")) {
            QTimer::singleShot(0, this, [this, handler, argument, listener] { (this->*handler)(argument, listener.data()); });
        } else {
            (this->*handler)(argument, listener.data());
        }
    }
}

void SocketApi::broadcastToListeners(const QString &message, bool wait)
{
    // With wait set, the listeners are waited for one after another, so the delays add up to at
    // most waitForWrittenMs per listener.
    for (const auto &listener : std::as_const(_listeners)) {
        listener->sendMessage(message, wait);
    }
}

QString SocketApi::composeMessage(const QString &verb, const QString &path, const QString &status)
{
    // The order on the wire is verb, status, path, unlike the parameters: "STATUS", "/d/a.txt" and
    // "OK" become "STATUS:OK:/d/a.txt". An empty part is left out together with its colon.
    QString message = verb;
    if (!status.isEmpty()) {
        message += QLatin1Char(':') + status;
    }
    if (!path.isEmpty()) {
        message += QLatin1Char(':') + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    }
    return message;
}

QString SocketApi::chopTrailingSlash(QString path)
{
    if (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path;
}

QStringList SocketApi::splitPathList(const QString &argument)
{
    // Splitting on a control character keeps paths with spaces, colons or bars whole. An empty
    // argument gives a list with one empty string, not an empty list.
    return argument.split(QChar(0x1e));
}

uint SocketApi::directoryHash(const QString &path)
{
    // Marking and pushing must both use this hash with the same seed, or pushes would miss their
    // watchers. The cast keeps the low 32 bits, which include all those the listener looks at.
    return uint(qHash(path, 0));
}

// ---- folders and status ----

SocketApi::FileData SocketApi::FileData::forPath(const QString &localPath)
{
    FileData data;
    // Resolves dots and doubled slashes by text alone: "/d/Sync/x/../a.txt" becomes
    // "/d/Sync/a.txt".
    data.absolutePath = QDir::cleanPath(QDir::fromNativeSeparators(localPath));
    if (data.absolutePath.size() > 1 && data.absolutePath.endsWith(QLatin1Char('/'))) {
        data.absolutePath.chop(1);
    }
    auto *folderMan = FolderMan::instance();
    data.folder = folderMan ? folderMan->folderForPath(data.absolutePath) : nullptr;
    // Outside the synced folders only absolutePath is set, so users of the result must test folder
    // first.
    if (!data.folder) {
        return data;
    }
    // The extra one skips the slash after the folder's path. For folder "/d/Sync", 7 characters
    // long, "/d/Sync/docs/a.txt" is cut at 8 and leaves "docs/a.txt". The folder itself leaves an
    // empty string.
    data.relativePath = data.absolutePath.mid(data.folder->cleanPath().size() + 1);
    QString remote = data.folder->remotePath();
    if (remote.size() > 1 && remote.endsWith(QLatin1Char('/'))) {
        remote.chop(1);
    }
    if (data.relativePath.isEmpty()) {
        data.serverPath = remote;
    } else {
        // A remote root of "/" already ends in a slash, and adding another would give
        // "//docs/a.txt". A remote "/Team" gives "/Team/docs/a.txt".
        data.serverPath = (remote == QLatin1String("/") ? remote : remote + QLatin1Char('/')) + data.relativePath;
    }
    // Only serverPath loses the suffix: "/docs/a.txt.halvik-drive" becomes "/docs/a.txt".
    // relativePath keeps it, as it follows the local name.
    if (data.serverPath.endsWith(virtualFileSuffix)) {
        data.serverPath.chop(virtualFileSuffix.size());
    }
    return data;
}

SyncJournalFileRecord SocketApi::FileData::journalRecord() const
{
    SyncJournalFileRecord record;
    if (!folder) {
        return record;
    }
    if (!folder->journalDb()->getFileRecord(relativePath, &record)) {
        qCWarning(lcSocketApi) << "Failed to get journal record for path" << relativePath;
        // A fresh record is returned so that nothing a failed read may have written gets out.
        // Callers cannot tell this case from a path without a folder.
        return SyncJournalFileRecord();
    }
    return record;
}

SyncFileStatus SocketApi::FileData::shellStatus() const
{
    if (!folder) {
        return SyncFileStatus(SyncFileStatus::StatusNone);
    }
    return folder->syncEngine().syncFileStatusTracker()->fileStatus(relativePath);
}

SocketApi::FileData SocketApi::FileData::parentDirectoryData() const
{
    // Does the whole lookup again for the parent, so above a folder's root the result may have no
    // folder.
    return forPath(QFileInfo(absolutePath).path());
}

bool SocketApi::FileData::isEmptyDirectory() const
{
    const QFileInfo info(absolutePath);
    // A missing path or a plain file gives false, so false does not mean that there is content.
    return info.isDir() && QDir(absolutePath).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot);
}

void SocketApi::command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener)
{
    command_RETRIEVE_FILE_STATUS(argument, listener);
}

void SocketApi::command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener)
{
    const FileData fileData = FileData::forPath(argument);
    QString word = QStringLiteral("NOP");
    if (fileData.folder) {
        // Marks the directory containing the item: a query for "/d/Sync/a.txt" marks "/d/Sync",
        // and from then on this client also gets pushes for its siblings.
        listener->markDirectoryWatched(directoryHash(directoryOf(fileData.absolutePath)));
        word = statusWord(fileData.shellStatus());
    }
    // The path goes back as the client wrote it, apart from separators, not in its cleaned form.
    // NOP tells it that the path is in no synced folder.
    listener->sendMessage(QStringLiteral("STATUS:") + word + QLatin1Char(':') + QDir::toNativeSeparators(argument), false);
}

void SocketApi::command_VERSION(const QString &, SocketListener *listener)
{
    listener->sendMessage(QStringLiteral("VERSION:%1:%2").arg(QLatin1String(clientVersion), QLatin1String(protocolVersion)), false);
}

void SocketApi::broadcastStatusPushMessage(const QString &systemPath, SyncFileStatus fileStatus)
{
    // Every synced file's status passes here: with no file manager listening
    // the message is not even made.
    if (_listeners.isEmpty()) {
        return;
    }
    const QString message = composeMessage(QStringLiteral("STATUS"), systemPath, statusWord(fileStatus));
    // systemPath must have no trailing slash: "/d/Sync/" would be hashed as "/d/Sync" instead of
    // its parent "/d", and the watchers would not match.
    const uint hash = directoryHash(directoryOf(systemPath));
    for (const auto &listener : std::as_const(_listeners)) {
        listener->sendIfDirectoryWatched(message, hash);
    }
}

void SocketApi::slotRegisterPath(const QString &alias)
{
    // The alias set makes repeated calls silent, so connected clients are not told twice about a
    // folder.
    if (_registeredFolderAliases.contains(alias)) {
        return;
    }
    auto *folderMan = FolderMan::instance();
    if (Folder *folder = folderMan ? folderMan->folder(alias) : nullptr) {
        const QString message = composeRegisterPathMessage(chopTrailingSlash(folder->path()));
        for (const auto &listener : std::as_const(_listeners)) {
            qCInfo(lcSocketApi) << "Trying to send SocketAPI Register Path Message -->" << message << "to" << listener->socket;
            listener->sendMessage(message, false);
        }
    }
    _registeredFolderAliases.insert(alias);
}

void SocketApi::slotUnregisterPath(const QString &alias)
{
    if (!_registeredFolderAliases.contains(alias)) {
        return;
    }
    auto *folderMan = FolderMan::instance();
    // The path comes from the folder object, so this has to run while FolderMan still knows the
    // alias. Otherwise no message goes out, though the alias is still forgotten.
    if (Folder *folder = folderMan ? folderMan->folder(alias) : nullptr) {
        broadcastToListeners(composeMessage(QStringLiteral("UNREGISTER_PATH"), chopTrailingSlash(folder->path())));
    }
    _registeredFolderAliases.remove(alias);
}

void SocketApi::slotUpdateFolderView(Folder *f)
{
    if (_listeners.isEmpty() || !f) {
        return;
    }
    const auto status = f->runStatus();
    // Only the states listed refresh the view. Any other, such as a sync in progress, just leaves
    // a debug line.
    switch (status) {
    case SyncResult::SyncPrepare:
    case SyncResult::Success:
    case SyncResult::Paused:
    case SyncResult::Problem:
    case SyncResult::Error:
    case SyncResult::SetupError: {
        const QString root = chopTrailingSlash(f->path());
        // The empty path stands for the folder's root. This status reaches only clients watching
        // the root's parent directory, while the UPDATE_VIEW after it goes to every listener.
        broadcastStatusPushMessage(root, f->syncEngine().syncFileStatusTracker()->fileStatus(QString()));
        broadcastToListeners(composeMessage(QStringLiteral("UPDATE_VIEW"), root));
        break;
    }
    default:
        qCDebug(lcSocketApi) << "Not sending UPDATE_VIEW for" << f->alias() << "because status() is" << status;
    }
}

}
