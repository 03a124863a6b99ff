#pragma once
// Downloads: the GET of one file into a device the caller owns (resumed with
// a byte range, metered by the bandwidth manager, decrypted on the fly for
// end-to-end encrypted folders) and the propagation job that brings one
// server file to the local disk through a hidden temporary file.

#include "libsync/reziviorlib.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/config/filesystem.h"
#include "libsync/syncitem/syncfileitem.h"

#include "common/syncjournalfilerecord.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QUrl>

#include <memory>
#include <optional>

namespace FRW {

class BandwidthManager;
class ChecksumStream;
class PropagateDownloadEncrypted;

namespace EncryptionHelper {
    class StreamingDecryptor;
}

// The checksum header a download's reply carries ("FR-Checksum", the
// strongest type; else "Content-MD5"); empty when it has none.
REZIVIROR_EXPORT QByteArray transmissionChecksumHeaderFromReply(QNetworkReply *reply);

// The ETag of a reply: "FR-ETag" preferred over "ETag", both normalised.
REZIVIROR_EXPORT QByteArray getEtagFromReply(QNetworkReply *reply);

// Whether a download address a listing gave (fr:downloadURL) may be used: an
// http or https address on the account's own origin, nothing else.
REZIVIROR_EXPORT bool isAcceptableDirectDownloadUrl(const QString &url, const QUrl &accountUrl);

class REZIVIROR_EXPORT GETFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // A file below the account's WebDAV root.
    GETFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent = nullptr);
    // A direct download URL: sent without the account's credentials.
    GETFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent = nullptr);
    ~GETFileJob() override;

    void start() override;
    QString errorString() const override;

    qint64 currentDownloadPosition();
    void cancel();

    qint64 resumeStart() const { return _resumeStart; }
    time_t lastModified() const { return _lastModified; }
    QByteArray etag() const { return _etag; }
    SyncFileItem::Status errorStatus() const { return _errorStatus; }
    void setErrorStatus(SyncFileItem::Status status) { _errorStatus = status; }
    void setErrorString(const QString &text) { _errorString = text; }

    void setExpectedContentLength(qint64 size) { _expectedContentLength = size; }
    qint64 expectedContentLength() const { return _expectedContentLength; }
    qint64 contentLength() const { return _contentLength; }
    // The file's size as the listing announced it; -1 when unknown. A body
    // that would make the file longer ends the job.
    void setAnnouncedSize(qint64 size) { _announcedSize = size; }
    bool bodyTooLong() const { return _bodyTooLong; }
    void setDecompressionThresholdBase(qint64 size) { _decompressionThresholdBase = size; }
    qint64 decompressionThresholdBase() const { return _decompressionThresholdBase; }
    void setManagedPriority(QNetworkRequest::Priority priority) { _managedPriority = priority; }
    bool isDirectDownload() const { return !_directDownloadUrl.isEmpty(); }

    // Hashes the body while it is written, for the transmission checksum's
    // type (the one the reply's headers name, or the given type) and for the
    // given content type, so that no second pass over the file is needed.
    // Only a body written from the file's first byte is hashed.
    void setBodyChecksums(const QByteArray &transmissionType, const QByteArray &contentType);
    // The checksum of all bytes written for the type, or a null byte array;
    // bodyChecksumBytes() says how many bytes it covers.
    QByteArray bodyChecksum(const QByteArray &checksumType);
    qint64 bodyChecksumBytes() const { return _bodyChecksumBytes; }

    void setBandwidthManager(BandwidthManager *manager);
    void setBandwidthLimited(bool limited);
    void setChoked(bool choked);
    void giveBandwidthQuota(qint64 quota);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    bool isChoked() const { return _bandwidthChoked; }

signals:
    void finishedSignal();
    void downloadProgress(qint64 received, qint64 total);

protected:
    void newReplyHook(QNetworkReply *reply) override;
    void onTimedOut() override;
    bool isThrottled() const override { return _bandwidthLimited || _bandwidthChoked; }
    // Bytes accepted by the device, -1 on failure.
    virtual qint64 writeToDevice(const QByteArray &data);
    // All of data into the device, or false with the device's error set: a file system that
    // takes only part of a write (a full disk) tells why at the next one.
    bool writeAllToDevice(const QByteArray &data);

    QIODevice *_device = nullptr;

private slots:
    void slotReadyRead();
    void slotMetaDataChanged();

private:
    bool finished() override;
    void failJob(const QString &text);
    void checkBodyComplete(QNetworkReply *r);
    void unregisterFromBandwidthManager();

    QMap<QByteArray, QByteArray> _headers;
    QString _errorString;
    QByteArray _expectedEtagForResume;
    qint64 _expectedContentLength = -1;
    qint64 _resumeStart = 0;
    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
    QUrl _directDownloadUrl;
    QByteArray _etag;
    bool _bandwidthLimited = false;
    bool _bandwidthChoked = false;
    qint64 _bandwidthQuota = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    bool _hasEmittedFinishedSignal = false;
    time_t _lastModified = 0;
    bool _saveBodyToFile = false;
    qint64 _decompressionThresholdBase = 0;
    qint64 _contentLength = -1;
    qint64 _announcedSize = -1;
    qint64 _bodyBytes = 0;
    bool _bodyTooLong = false;
    QNetworkRequest::Priority _managedPriority = QNetworkRequest::LowPriority;
    bool _hashBody = false;
    QByteArray _bodyTransmissionChecksumType;
    QByteArray _bodyContentChecksumType;
    std::unique_ptr<ChecksumStream> _bodyChecksums;
    qint64 _bodyChecksumBytes = 0;
};

// The file's key and initialisation vector from its folder's encrypted metadata.
struct EncryptedFileInfo
{
    QByteArray encryptionKey;
    QByteArray initializationVector;
};

// The GET of a file of an end-to-end encrypted folder: the body is decrypted
// while it is written; the last piece given to the decryptor always holds the
// whole authentication tag.
class REZIVIROR_EXPORT GETEncryptedFileJob : public GETFileJob
{
    Q_OBJECT
public:
    GETEncryptedFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, const EncryptedFileInfo &encryptedInfo, QObject *parent = nullptr);
    GETEncryptedFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        const QByteArray &expectedEtagForResume, qint64 resumeStart, const EncryptedFileInfo &encryptedInfo, QObject *parent = nullptr);
    ~GETEncryptedFileJob() override;

protected:
    qint64 writeToDevice(const QByteArray &data) override;

private:
    QSharedPointer<EncryptionHelper::StreamingDecryptor> _decryptor;
    EncryptedFileInfo _encryptedInfo;
    QByteArray _pendingBytes;
    qint64 _processedSoFar = 0;
};

// The hidden temporary name a download of "previous" is written to, in the
// same folder: "dir/.name.~1a2b".
REZIVIROR_EXPORT QString createDownloadTmpFileName(const QString &previous);

// A free hidden name beside the temporary file tmpFileName where a replace keeps the
// file it replaces until it is known unchanged: "dir/.name.~kept123".
REZIVIROR_EXPORT QString replacedFileBackupName(const QString &tmpFileName);

// Removes a dehydrated placeholder only while it still is the one looked at: whatever is saved
// at its name after the look stays, at its name where it can. What is no placeholder (any more)
// is left alone (PutBack). beforeRemoval runs between the look and the removal. KeptAside: something else
// was saved at the name meanwhile, and the changed placeholder stays hidden beside it.
REZIVIROR_EXPORT FileSystem::SeenFileRemoval removeDehydratedPlaceholderAsSeen(
    Vfs &vfs, const QString &placeholder, const std::function<void()> &beforeRemoval = {});

// Whether a downloaded file is made read only: where the server forbids
// writes, or where someone else holds its lock. The user's own user lock
// leaves it writable; their own token lock only once the file is in place
// (ownTokenLockWrites), its temporary file stays read only under it.
REZIVIROR_EXPORT bool downloadMadeReadOnly(const SyncFileItem &item, const QString &davUser, bool ownTokenLockWrites);

// Brings one server file to the local disk: through a hidden temporary file
// that survives an interrupted download and is continued with a range, with
// checksum validation, conflict copies and the journal update at the end.
class REZIVIROR_EXPORT PropagateDownloadFile : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateDownloadFile(FerrowPropagator *propagator, const SyncFileItemPtr &item);

    bool isLikelyFinishedQuickly() override { return _item->_size < propagator()->smallFileSize(); }
    qint64 committedDiskSpace() const override;
    void setDeleteExistingFolder(bool enabled) { _deleteExisting = enabled; }

public slots:
    void start() override;
    void abort(FRW::PropagatorJob::AbortType abortType) override;

protected:
    void done(FRW::SyncFileItem::Status status, const QString &errorString = QString(),
        FRW::ErrorCategory category = ErrorCategory::NoError) override;

private slots:
    void conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void startDownload();
    void slotGetFinished();
    void transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum);
    void contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    // The file's content checksum is in the item (an encrypted file's of its plain content):
    // the local file is compared with the download, or the download finishes.
    void contentKnown(const QByteArray &checksumType);
    void localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum);
    void finalizeDownload();
    void downloadFinished();
    // Removes the local file a replace kept at keptAt when discovery's look at it still holds,
    // else makes it a conflict copy. False when the job is done (failed).
    bool settleReplacedFile(const QString &keptAt, bool *keptAsConflict);
    void updateMetadata(bool isConflict);
    void slotDownloadProgress(qint64 received, qint64 total);
    void slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType, const QByteArray &calculatedChecksum,
        int reason);
    void processChecksumRecalculate(QNetworkReply *reply, const QByteArray &originalChecksumHeader, const QString &errorMessage);
    void checksumValidateFailedAbortDownload(const QString &errMsg);

private:
    void startAfterIsEncryptedIsChecked();
    // Makes the folder holding path writable for the download when it is
    // read-only; true when it did.
    bool makeParentFolderModifiable(const QString &path);
    void restoreParentFolderPermissions();
    // Drops a direct download that could not be proven and fetches the file from the account's server.
    void retryWithoutDirectDownload(const QString &reason);
    Vfs::Mode vfsMode() const;
    // The account's content checksum type, read once per download.
    const QByteArray &contentChecksumType();

    qint64 _resumeStart = 0;
    qint64 _downloadProgress = 0;
    // The retry count this download's journal entry holds while it runs;
    // progress reports it without asking the journal each time.
    int _downloadErrorCount = 0;
    QPointer<GETFileJob> _job;
    QFile _tmpFile;
    bool _deleteExisting = false;
    bool _isEncrypted = false;
    PropagateDownloadEncrypted *_downloadEncryptedHelper = nullptr;
    // The decrypted temporary file, once the ciphertext has been decrypted.
    QString _decryptedTmpFile;
    ConflictRecord _conflictRecord;
    // The content checksum computed while the file was written, when it was.
    QByteArray _streamedContentChecksumType;
    QByteArray _streamedContentChecksum;
    std::optional<QByteArray> _contentChecksumType;
    QElapsedTimer _stopwatch;
    // The time set on the temporary file while it was still open (0: none)
    // and the time its file system kept.
    time_t _tmpModtimeSet = 0;
    time_t _tmpModtimeKept = 0;
    // Read back with those times: the temporary file's size, and whether its
    // owner may write it (valid while _tmpModtimeSet holds).
    qint64 _tmpSizeKept = -1;
    bool _tmpOwnerWritableKept = false;
    // Whether the local file existed when the finishing was reached without
    // a pause (-1: not looked at; the finishing looks itself).
    int _localFileExists = -1;
    // Whether the temporary file may carry the hidden attribute (set here, or kept from an earlier run).
    bool _tmpMayBeMarkedHidden = true;
    // The read-only state given to the temporary file, which its rename
    // carries to the final file (none: not set in this attempt).
    std::optional<bool> _tmpMadeReadOnly;
    QString _parentPath;
    bool _needParentFolderRestorePermissions = false;
    // The running GET goes to a direct download URL of another host.
    bool _directDownload = false;
    bool _resentAfterClosedConnection = false;
};

}
