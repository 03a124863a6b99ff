#pragma once
// Uploads: the PUT of a request body (an UploadDevice, which the network code
// reads too), the polling of an upload the server finishes asynchronously,
// and the protocol-independent part of uploading one file.

#include "libsync/reziviorlib.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/uploaddevice.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/syncitem/syncfileitem.h"

#include <optional>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QPointer>

namespace FRW {

class BandwidthManager;
class PropagateUploadEncrypted;
class SyncJournalDb;

// One WebDAV PUT of a device with the given headers.
class REZIVIROR_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // The device passes to the job.
    PUTFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        int chunk, QObject *parent = nullptr);
    PUTFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;
    int chunk() const { return _chunk; }
    QIODevice *device() const { return _device; }
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }
    void setPriority(QNetworkRequest::Priority priority) { _priority = priority; }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

private:
    bool finished() override;

    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk = 0;
    QNetworkRequest::Priority _priority = QNetworkRequest::LowPriority;
};

// The server's exception class and message of an error body (400, 403 or 415).
REZIVIROR_EXPORT QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply);

// The conditions and the conflict headers of any upload of a file, alone or in a bulk
// request: a change replaces only what the server had when the run looked (If-Match), a
// new file replaces nothing that appeared there meanwhile (If-None-Match), and a conflict
// copy names the file it came from. replacing: the upload is meant to replace what is there.
REZIVIROR_EXPORT void addUploadConditionHeaders(QMap<QByteArray, QByteArray> &headers, const SyncFileItem &item, bool replacing,
    SyncJournalDb &journal);

// Polls the status URL of an upload the server finishes asynchronously and
// writes the outcome into the item; removes the journal's poll record once
// the answer is final.
class REZIVIROR_EXPORT PollJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    PollJob(const AccountPtr &account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
        const QString &localPath, QObject *parent);

    void start() override;

    SyncJournalDb *_journal;
    QString _localPath;
    SyncFileItemPtr _item;

signals:
    void finishedSignal();

private:
    bool finished() override;
    void removePollInfo();
};

// What every upload of one file shares, whatever the protocol: the local
// checks, the checksums, the common headers, polling, error mapping and the
// journal update at the end. The subclasses send the bytes.
class REZIVIROR_EXPORT PropagateUploadFileCommon : public PropagateItemJob
{
    Q_OBJECT

    struct UploadStatus
    {
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString message;
        ErrorCategory category = ErrorCategory::NoError;
    };

public:
    PropagateUploadFileCommon(FerrowPropagator *propagator, const SyncFileItemPtr &item);

    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }
    bool isLikelyFinishedQuickly() override { return _item->_size < propagator()->smallFileSize(); }

    // The time-out of the request that completes the file grows with its size.
    static void adjustLastJobTimeout(AbstractNetworkJob *job, qint64 fileSize);

public slots:
    void start() override;

    void setupEncryptedFile(const QString &path, const QString &filename, quint64 size);
    void setupUnencryptedFile();
    void startUploadFile();
    void slotComputeContentChecksum();
    void slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum);
    void slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    virtual void doStartUpload() = 0;
    void slotOnErrorStartFolderUnlock(FRW::SyncFileItem::Status status, const QString &errorString);
    void slotFolderUnlocked(const QByteArray &folderId, int httpReturnCode);
    void slotJobDestroyed(QObject *job);
    void slotPollFinished();

protected:
    void done(FRW::SyncFileItem::Status status, const QString &errorString = QString(),
        FRW::ErrorCategory category = ErrorCategory::NoError) override;

    // The file's checksum of the type, handed to next: at once for a small file,
    // from a pooled thread for a larger one.
    void computeFileChecksum(const QByteArray &checksumType,
        void (PropagateUploadFileCommon::*next)(const QByteArray &, const QByteArray &));
    bool isSmallEnoughToHashAtOnce() const;
    // The checksum of a small file; its bytes are kept for the upload's request.
    QByteArray smallFileChecksum(const QByteArray &checksumType);
    // The request body from the bytes read for the checksum, when they can stand for
    // the file of this size; null when the file itself is to be sent.
    std::unique_ptr<QIODevice> takeSmallFileBody(qint64 size);
    // Whether the bytes takeSmallFileBody gives were read through a handle that
    // found no other program's lock on the file (a moment before, in the same turn).
    bool smallFileReadUnlocked() const { return _smallFileReadUnlocked; }

    // Aborts the running requests the predicate allows; an asynchronous abort
    // reports through abortFinished once they have ended.
    void abortNetworkJobs(PropagatorJob::AbortType abortType, const std::function<bool(AbstractNetworkJob *job)> &mayAbortJob);
    void startPollJob(const QString &path);
    void finalize();
    void commonErrorHandling(AbstractNetworkJob *job);
    // The answer to a chunk or to the request that completes the file: its status, time
    // and request id go onto the item; a failure is handled and ends the item. True when
    // the answer was no failure.
    bool takeUploadAnswer(AbstractNetworkJob *job);
    // A 202 answer: the server completes the file by itself, and the item follows the poll
    // URL it gave (or fails without one). True when the answer was a 202.
    bool pollIfAccepted(QNetworkReply *reply);
    // After an answer: the local file must still be there, unchanged. Before the upload is
    // complete a change fails the item softly; once complete, the upload stands and a
    // further run follows. False when the item failed.
    bool localFileStillMatches(bool complete);
    // A chunk the server took: an earlier failure of the item is forgotten.
    void chunkTaken();
    void checkResettingErrors();
    void abortWithError(FRW::SyncFileItem::Status status, const QString &error);
    QMap<QByteArray, QByteArray> headers();
    QNetworkRequest::Priority transferPriority() const;
    // Whether the upload can start before the file's checksum is known: it is
    // then computed beside the upload and due only with its last request.
    virtual bool hashesWhileSending() const { return false; }
    // The checksum computed beside the upload is known.
    virtual void contentChecksumKnown() { }
    // The server's upload folder of a chunked upload with this transfer id; empty
    // where the upload makes none.
    virtual QUrl uploadFolderUrlFor(uint transferId) const
    {
        Q_UNUSED(transferId);
        return {};
    }
    void slotContentChecksumWhileSending(const QByteArray &checksumType, const QByteArray &checksum);
    // The item's upload entry in the journal, read and written through the job:
    // the job keeps the entry's retry count for its progress reports, so a
    // report never asks the journal and never shows a count the job replaced.
    SyncJournalDb::UploadInfo uploadInfo();
    void setUploadInfo(const SyncJournalDb::UploadInfo &info);
    int uploadErrorCountForProgress();

    struct UploadFileInfo
    {
        QString _file;
        QString _path;
        qint64 _size = 0;
    };

    QList<AbstractNetworkJob *> _jobs;
    bool _finished = false;
    bool _deleteExisting = false;
    bool _aborting = false;
    UploadFileInfo _fileToUpload;
    QByteArray _transmissionChecksumHeader;
    // Prepares an upload into an end-to-end encrypted folder and holds its lock.
    PropagateUploadEncrypted *_uploadEncryptedHelper = nullptr;
    bool _uploadingEncrypted = false;
    // The upload's note as it was before this encrypted upload replaced it: it may tell that
    // the server's ciphertext is an earlier upload of this client, which an attempt that
    // never sent its own must not forget.
    SyncJournalDb::UploadInfo _noteBeforeEncryptedUpload;
    // The item's outcome, kept while the encrypted folder is being unlocked.
    UploadStatus _uploadStatus;
    bool _folderUnlockDone = false;
    bool _unlockBeforeFinalize = false;
    // The checksum is being computed beside the upload.
    bool _contentChecksumPending = false;
    std::optional<int> _uploadErrorCount;
    // A small file's bytes as read for its checksum.
    std::optional<QByteArray> _smallFileContent;
    bool _smallFileReadUnlocked = false;
};

// One PUT for a file up to the chunk size; numbered chunk PUTs to the file's
// path for a larger file on a server without upload folders.
class REZIVIROR_EXPORT PropagateUploadFileV1 : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    void doStartUpload() override;

public slots:
    void abort(FRW::PropagatorJob::AbortType abortType) override;

private slots:
    void startNextChunk();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);

private:
    qint64 chunkSize() const { return propagator()->syncOptions()._initialChunkSize; }

    void completeUpload(const QByteArray &etag, const QByteArray &fileId, const QByteArray &mtimeAnswer);

    int _firstChunk = 0;
    int _currentChunk = 0;
    int _chunkCount = 0;
    uint _transferId = 0;
    // The completing answer that came while another chunk was still running.
    QByteArray _completingEtag;
    QByteArray _completingFileId;
    QByteArray _completingMtimeAnswer;
};

// Chunks into an upload folder on the server, assembled by a MOVE; resumed
// from the chunks the server already holds; the chunk size follows the
// measured throughput.
class REZIVIROR_EXPORT PropagateUploadFileNG : public PropagateUploadFileCommon
{
    Q_OBJECT
public:
    using PropagateUploadFileCommon::PropagateUploadFileCommon;

    void doStartUpload() override;

public slots:
    void abort(FRW::PropagatorJob::AbortType abortType) override;

private slots:
    void slotPropfindIterate(const QString &name, const QMap<QString, QString> &properties);
    void slotPropfindFinished();
    void slotPropfindFinishedWithError();
    void slotMkColFinished();
    void slotDeleteJobFinished();
    void slotPutFinished();
    void slotUploadProgress(qint64 sent, qint64 total);
    void slotMoveJobFinished();

private:
    struct ServerChunkInfo
    {
        qint64 size = 0;
        QString originalName;
    };

    void startNewUpload();
    // Whether the chunks of the upload the info notes were cut from the file as it is.
    bool chunksAreOfThisContent(const SyncJournalDb::UploadInfo &info) const;
    void noteFileAsFound(SyncJournalDb::UploadInfo *info) const;
    void startNextChunk();
    bool startOneChunk();
    void finishUpload();
    bool hashesWhileSending() const override { return true; }
    void contentChecksumKnown() override;
    // How many chunks may be on their way at once, and how large one may be.
    int parallelChunks() const;
    qint64 chunkSizeLimit() const;
    QUrl uploadFolderUrl() const;
    QUrl uploadFolderUrlFor(uint transferId) const override;
    QUrl chunkFileUrl(qint64 chunk) const;
    QByteArray destinationHeaderValue() const;
    QString moveDestination() const;

    QMap<qint64, ServerChunkInfo> _serverChunks;
    qint64 _sent = 0;
    uint _transferId = 0;
    int _currentChunk = 1;
    qint64 _currentChunkSize = 0;
    bool _removeJobError = false;
    // Bytes of the chunks the server took, and what the running ones have sent so far.
    qint64 _confirmedBytes = 0;
    QHash<QObject *, qint64> _runningChunkSent;
    // The upload went on from chunks an earlier attempt left on the server.
    bool _resumedFromServerChunks = false;
    // The request that completes the file waits for the checksum.
    bool _finishWaitingForChecksum = false;
};

}
