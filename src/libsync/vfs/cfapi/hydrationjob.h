#pragma once
// One hydration of a dehydrated file: two local servers named after the
// request (data, and ":cancellation"), the download from the server written
// into the data connection as it arrives, decrypted for an end-to-end
// encrypted folder, and the journal update at the end.

#include "common/syncjournalfilerecord.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class EncryptedFolderMetadataHandler;
class GETFileJob;
class SyncJournalDb;
class VfsCfApi;

// The name of a hydration's data server: a socket in a folder of the user's
// runtime folder that only the user can enter. The cancellation server's name
// is this followed by ":cancellation". Empty where the folder is not the
// user's own.
QString hydrationServerName(const QString &requestId);

class HydrationJob : public QObject
{
    Q_OBJECT

public:
    enum Status {
        Success = 0,
        Error = 1,
        Cancelled = 2,
    };
    Q_ENUM(Status)

    explicit HydrationJob(QObject *parent = nullptr);
    ~HydrationJob() override;

    void setAccount(const AccountPtr &account) { _account = account; }
    void setRemoteSyncRootPath(const QString &path);
    void setLocalPath(const QString &localPath) { _localPath = localPath; }
    void setJournal(SyncJournalDb *journal) { _journal = journal; }
    void setRequestId(const QString &requestId) { _requestId = requestId; }
    void setFolderPath(const QString &folderPath) { _folderPath = folderPath; }
    void setIsEncryptedFile(bool encrypted) { _isEncryptedFile = encrypted; }
    void setE2eMangledName(const QString &name) { _e2eMangledName = name; }
    void setFileTotalSize(qint64 size) { _fileTotalSize = size; }

    QString requestId() const { return _requestId; }
    QString folderPath() const { return _folderPath; }
    Status status() const { return _status; }
    int errorCode() const { return _errorCode; }
    int statusCode() const { return _statusCode; }
    QString errorString() const { return _errorString; }
    qint64 fileTotalSize() const { return _fileTotalSize; }
    qint64 elapsedTime() const { return _timer.isValid() ? _timer.elapsed() : 0; }
    bool isFinished() const { return _finished; }

    void start();
    void cancel();
    // Writes the outcome into the journal; a cancelled (or never finished)
    // hydration gets its placeholder back. dataRefused: the file did not get
    // the data (the system refused some, or the download was not of the
    // placeholder's size), so a whole download is no hydration.
    void finalize(VfsCfApi *vfs, bool dataRefused = false);

signals:
    void finished(FRW::HydrationJob *job);

public slots:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);

private:
    QLocalServer *createServer(const QString &name);
    void handleNewConnection();
    void handleNewConnectionForEncryptedFile();
    void onCancellationServerNewConnection();
    void onGetFinished();
    void startDownload(GETFileJob *job);
    void emitFinished(Status status);

    AccountPtr _account;
    QString _remoteSyncRootPath;
    QString _localPath;
    SyncJournalDb *_journal = nullptr;
    bool _isCancelled = false;
    bool _statusDecided = false;
    bool _finished = false; // finished() was emitted
    QString _requestId;
    QString _folderPath;
    bool _isEncryptedFile = false;
    QString _e2eMangledName;
    qint64 _fileTotalSize = 0;
    QElapsedTimer _timer;

    QLocalServer *_transferDataServer = nullptr;
    QLocalServer *_signalServer = nullptr;
    QPointer<QLocalSocket> _transferDataSocket;
    QPointer<QLocalSocket> _signalSocket;
    QPointer<GETFileJob> _job;
    Status _status = Success;
    int _errorCode = 0;
    int _statusCode = 0;
    QString _errorString;
    std::unique_ptr<EncryptedFolderMetadataHandler> _metadataHandler;
};

}

Q_DECLARE_METATYPE(FRW::HydrationJob *)
