#pragma once
// Uploads many small files with few requests: each batch of queued items,
// bounded by the maximum chunk size in bytes, is checksummed, sent in one
// multipart POST to the bulk endpoint and finalised file by file from the
// server's JSON answer.

#include "libsync/reziviorlib.h"
#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>

#include <deque>
#include <vector>

namespace FRW {

class PutMultiFileJob;

class REZIVIROR_EXPORT BulkPropagatorJob : public PropagatorJob
{
    Q_OBJECT
public:
    struct UploadFileInfo
    {
        QString _file;
        QString _path;
        qint64 _size = 0;
    };

    struct BulkUploadItem
    {
        AccountPtr _account;
        SyncFileItemPtr _item;
        UploadFileInfo _fileToUpload;
        QString _remotePath;
        QString _localPath;
        qint64 _fileSize = 0;
        QMap<QByteArray, QByteArray> _headers;
    };

    BulkPropagatorJob(FerrowPropagator *propagator, const std::deque<SyncFileItemPtr> &items);
    ~BulkPropagatorJob() override;

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override { return FullParallelism; }

    // Figures for callers and tests: items not yet taken, files prepared and
    // not yet sent, requests in flight.
    int queuedCount() const { return int(_items.size()); }
    int preparedCount() const { return int(_filesToUpload.size()); }
    int runningRequestCount() const { return _jobs.size(); }

private slots:
    void startUploadFile(FRW::SyncFileItemPtr item, FRW::BulkPropagatorJob::UploadFileInfo fileToUpload);
    void slotComputeTransmissionChecksum(FRW::SyncFileItemPtr item, FRW::BulkPropagatorJob::UploadFileInfo fileToUpload);
    void slotComputeMd5Checksum(FRW::SyncFileItemPtr item, FRW::BulkPropagatorJob::UploadFileInfo fileToUpload,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum);
    void slotStartUpload(FRW::SyncFileItemPtr item, FRW::BulkPropagatorJob::UploadFileInfo fileToUpload,
        const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum, const QByteArray &md5Checksum);
    void slotOnErrorStartFolderUnlock(FRW::SyncFileItemPtr item, FRW::SyncFileItem::Status status,
        const QString &errorString, FRW::ErrorCategory errorCategory);
    void slotPutFinished();
    void slotUploadProgress(FRW::PutMultiFileJob *job, qint64 sent, qint64 total);
    void slotJobDestroyed(QObject *job);

private:
    void doStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload, const QByteArray &transmissionChecksumHeader,
        const QByteArray &md5Checksum);
    void triggerUpload();
    void slotPutFinishedOneFile(const BulkUploadItem &file, PutMultiFileJob *job, const QJsonObject &fileReply);
    void finalize(const QJsonObject &fullReply, std::vector<BulkUploadItem> &files);
    bool finalizeOneFile(const BulkUploadItem &file);
    void done(SyncFileItemPtr item, SyncFileItem::Status status, const QString &errorString, ErrorCategory category);
    void failWithError(SyncFileItemPtr item, SyncFileItem::Status status, const QString &error);
    // A file left the pending set without being prepared.
    void preparationFailed(const QString &file);
    void checkPropagationIsDone();
    bool handleBatchSize();
    void handleJobDoneErrors(SyncFileItemPtr item, SyncFileItem::Status status);
    void checkResettingErrors(SyncFileItemPtr item) const;
    void handleFileError(SyncFileItemPtr item, const QString &errorMessage);
    void computeFileId(SyncFileItemPtr item, const QJsonObject &fileReply) const;
    QMap<QByteArray, QByteArray> partHeaders(SyncFileItemPtr item) const;
    bool checkLocalFileExists(SyncFileItemPtr item, bool finalize, const QString &path);
    bool checkLocalFileUnchanged(SyncFileItemPtr item, bool finalize, const QString &path);
    void finishJob(SyncFileItem::Status status);

    std::deque<SyncFileItemPtr> _items;
    QList<PutMultiFileJob *> _jobs;
    QSet<QString> _pendingChecksumFiles;
    std::vector<BulkUploadItem> _filesToUpload;
    // The files each request in flight carries; its answer is read for these only.
    QHash<PutMultiFileJob *, std::vector<BulkUploadItem>> _sentFiles;
    // How far a request's progress has been credited to its files.
    struct ProgressCursor
    {
        qint64 filesBytes = -1; // the bytes of all its files, once counted
        size_t next = 0; // the first file not credited whole
        qint64 before = 0; // the bytes of the files before it
        qint64 reportedOfNext = 0; // what that file was last credited with
    };
    QHash<PutMultiFileJob *, ProgressCursor> _progressCursors;
    SyncFileItem::Status _finalStatus = SyncFileItem::NoStatus;
    int _currentBatchSize = 0;
    bool _finishedEmitted = false;
};

}

Q_DECLARE_METATYPE(FRW::BulkPropagatorJob::UploadFileInfo)
