#pragma once
// The second local endpoint of the file manager's extensions: one JSON
// request per connection, answered with a thumbnail from the server's preview
// or with the locked and shared states of a file.

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtNetwork/QLocalServer>

#include <chrono>
#include <functional>

class QLocalSocket;

namespace FRW {

class SyncJournalFileRecord;

class ShellExtensionsServer : public QObject
{
    Q_OBJECT
public:
    struct ThumbnailRequestInfo
    {
        QString path;
        QSize size;
        QString folderAlias;
        bool isValid() const { return !path.isEmpty() && !size.isEmpty() && !folderAlias.isEmpty(); }
    };
    struct CustomStateRequestInfo
    {
        QString path;
        QString folderAlias;
        bool isValid() const { return !path.isEmpty() && !folderAlias.isEmpty(); }
    };

    static constexpr qint64 defaultShareStateMaxAgeMs = 120000;
    static constexpr std::chrono::milliseconds defaultIoTimeout{30000};

    explicit ShellExtensionsServer(QObject *parent = nullptr);
    ~ShellExtensionsServer() override;

    // The endpoint's socket path, in the user's private runtime folder.
    static QString defaultServerPath();
    QString serverPath() const { return _localServer.fullServerName(); }
    bool isListening() const { return _localServer.isListening(); }

    void setShareStateMaxAge(qint64 ms) { _shareStateMaxAge = ms; }
    // How long a client may take to send its request, and its reply to be taken.
    void setIoTimeout(std::chrono::milliseconds timeout) { _ioTimeout = timeout; }
    // Milliseconds since the epoch; the system clock unless a test sets one.
    void setClock(std::function<qint64()> clock) { _clock = std::move(clock); }

    // The "customStateData" reply of a record: 0 locked, 1 shared.
    static QVariantMap customStateReply(const SyncJournalFileRecord &record);

signals:
    void directoryListingIterationFinished(const QString &folderAlias);

private slots:
    void slotNewConnection();

private:
    void handleRequest(QLocalSocket *socket, const QByteArray &bytes);
    void parseThumbnailRequest(QLocalSocket *socket, const QVariantMap &message);
    void parseCustomStateRequest(QLocalSocket *socket, const QVariantMap &message);
    void processThumbnailRequest(QLocalSocket *socket, const ThumbnailRequestInfo &info);
    void processCustomStateRequest(QLocalSocket *socket, const CustomStateRequestInfo &info);
    void sendReply(QLocalSocket *socket, const QVariantMap &reply);
    void sendEmptyReplyAndClose(QLocalSocket *socket);
    void closeConnection(QLocalSocket *socket);
    void answerFromJournal(QLocalSocket *socket, const QString &folderAlias, const QString &relativePath);
    qint64 now() const;

    QLocalServer _localServer;
    QStringList _runningListingPaths;
    QMap<qintptr, QMetaObject::Connection> _pendingReplyConnections;
    qint64 _shareStateMaxAge = defaultShareStateMaxAgeMs;
    std::chrono::milliseconds _ioTimeout = defaultIoTimeout;
    std::function<qint64()> _clock;
};

}
