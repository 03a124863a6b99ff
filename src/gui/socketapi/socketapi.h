#pragma once
// The local line protocol of the file manager's shell extension: which
// folders are synchronised, the sync status of any path (asked and pushed),
// the context menu of a selection and the commands behind its entries.

#include "common/syncfilestatus.h"
#include "common/syncjournalfilerecord.h"
#include "gui/folders/foldershellendpoint.h"
#include "libsync/account/account.h"

#include <QtCore/QBitArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtNetwork/QLocalServer>

#include <functional>

class QIODevice;
class QLocalSocket;

namespace FRW {

class DirectEditor;
class Folder;

// One connection of the shell extension.
class SocketListener
{
public:
    explicit SocketListener(QIODevice *socket);
    virtual ~SocketListener() = default;

    virtual void sendMessage(const QString &message, bool wait) const;
    void sendErrorMessage(const QString &message, bool wait) const { sendMessage(QStringLiteral("ERROR:") + message, wait); }

    // A two-bit filter of the directories this client asked about: pushes for
    // other directories are not sent (a rare collision lets one through).
    void markDirectoryWatched(uint hash);
    void sendIfDirectoryWatched(const QString &message, uint hash) const;
    bool isDirectoryWatched(uint hash) const;

    QPointer<QIODevice> socket;

private:
    QBitArray _watchedDirectoryBits{1024};
};

// One asynchronous request ("ASYNC_…:id|{json}"), answered once.
class SocketApiJob : public QObject
{
    Q_OBJECT
public:
    SocketApiJob(const QString &id, const QSharedPointer<SocketListener> &listener, const QJsonObject &arguments);

    const QJsonObject &arguments() const { return _arguments; }
    void sendResolve(const QString &response) const;
    void sendResolve(const QJsonObject &response) const;
    void sendReject(const QString &response) const;

private:
    QString _id;
    QSharedPointer<SocketListener> _listener;
    QJsonObject _arguments;
};

class SocketApi : public FolderShellEndpoint
{
    Q_OBJECT
public:
    // A local path of a command, resolved to its sync folder.
    struct FileData
    {
        static FileData forPath(const QString &localPath);

        SyncJournalFileRecord journalRecord() const;
        SyncFileStatus shellStatus() const;
        FileData parentDirectoryData() const;
        bool isEmptyDirectory() const;

        Folder *folder = nullptr;
        QString absolutePath; // cleaned, "/" separators, no trailing "/"
        QString relativePath; // below the folder root, as the journal keys it
        QString serverPath;
    };

    explicit SocketApi(QObject *parent = nullptr);
    ~SocketApi() override;

    // The endpoint's socket path, in the user's private runtime folder.
    static QString defaultServerPath();
    QString serverPath() const { return _localServer.fullServerName(); }
    bool isListening() const { return _localServer.isListening(); }

    static QString composeMessage(const QString &verb, const QString &path, const QString &status = QString());
    static QString composeRegisterPathMessage(const QString &path) { return composeMessage(QStringLiteral("REGISTER_PATH"), path); }
    static QString chopTrailingSlash(QString path);
    static QStringList splitPathList(const QString &argument);
    // The 32-bit hash of a directory path behind the watch filters.
    static uint directoryHash(const QString &path);

    // The editor of the server's web interface that opens the file, if any.
    static DirectEditor *directEditorForLocalFile(const QString &localFile);

    // The file dialog of MOVE_ITEM (tests answer it by this name).
    static constexpr char moveDialogName[] = "socketApiMoveDialog";

signals:
    void shareCommandReceived(const QString &localPath);
    void fileActivityCommandReceived(const QString &localPath);
    void fileActionsCommandReceived(const QString &localPath);
    void governanceLabelsCommandReceived(const FRW::AccountPtr &account, const QString &filePath, const QString &fileId);

public slots:
    void slotUpdateFolderView(FRW::Folder *f) override;
    void slotUnregisterPath(const QString &alias) override;
    void slotRegisterPath(const QString &alias) override;
    void broadcastStatusPushMessage(const QString &systemPath, FRW::SyncFileStatus fileStatus) override;

private slots:
    void slotNewConnection();
    void onLostConnection();
    void slotSocketDestroyed(QObject *obj);
    void slotReadSocket();
    void copyUrlToClipboard(const QString &link);
    void emailPrivateLink(const QString &link);
    void openPrivateLink(const QString &link);

private:
    using Handler = void (SocketApi::*)(const QString &argument, SocketListener *listener);
    struct HandlerEntry
    {
        const char *name;
        Handler handler;
    };
    static const QList<HandlerEntry> &handlers();
    static Handler findHandler(const QByteArray &command);

    void broadcastToListeners(const QString &message, bool wait = false);
    void processEncryptRequest(const QString &localFile);
    void fetchPrivateLinkUrlHelper(const QString &localFile, const std::function<void(const QString &url)> &targetFun);
    void sendSharingEntries(const FileData &fileData, const SyncJournalFileRecord &record, bool isOnTheServer, SocketListener *listener);
    void sendFileEntries(const FileData &fileData, SocketListener *listener);
    void sendPinStateEntries(Folder *folder, const QStringList &files, SocketListener *listener);

    // Handlers, found by their name as the client sends it.
    void command_RETRIEVE_FOLDER_STATUS(const QString &argument, SocketListener *listener);
    void command_RETRIEVE_FILE_STATUS(const QString &argument, SocketListener *listener);
    void command_VERSION(const QString &argument, SocketListener *listener);
    void command_SHARE_MENU_TITLE(const QString &argument, SocketListener *listener);
    void command_ACTIVITY(const QString &localFile, SocketListener *listener);
    void command_ENCRYPT(const QString &localFile, SocketListener *listener);
    void command_SHARE(const QString &localFile, SocketListener *listener);
    void command_LEAVESHARE(const QString &localFile, SocketListener *listener);
    void command_COPY_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_EMAIL_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_OPEN_PRIVATE_LINK(const QString &localFile, SocketListener *listener);
    void command_MAKE_AVAILABLE_LOCALLY(const QString &filesArg, SocketListener *listener);
    void command_MAKE_ONLINE_ONLY(const QString &filesArg, SocketListener *listener);
    void command_RESOLVE_CONFLICT(const QString &localFile, SocketListener *listener);
    void command_DELETE_ITEM(const QString &localFile, SocketListener *listener);
    void command_MOVE_ITEM(const QString &localFile, SocketListener *listener);
    void command_LOCK_FILE(const QString &localFile, SocketListener *listener);
    void command_UNLOCK_FILE(const QString &localFile, SocketListener *listener);
    void command_FILE_ACTIONS(const QString &localFile, SocketListener *listener);
    void command_FILES_GOVERNANCE_LABELS(const QString &localFile, SocketListener *listener);
    void command_GET_STRINGS(const QString &argument, SocketListener *listener);
    void command_GET_MENU_ITEMS(const QString &argument, SocketListener *listener);
    void command_EDIT(const QString &localFile, SocketListener *listener);

    void setFileLock(const QString &localFile, SyncFileItemEnums::LockStatus lockState);
    void setPinState(const QString &filesArg, PinState state);

    QSet<QString> _registeredFolderAliases;
    QMap<QIODevice *, QSharedPointer<SocketListener>> _listeners;
    QLocalServer _localServer;
};

}
