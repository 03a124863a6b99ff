#pragma once
// Creates one folder on the server.

#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QPointer>

namespace FRW {

class AbstractNetworkJob;
class PropagateUploadEncrypted;

class REZIVIROR_EXPORT PropagateRemoteMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMkdir(FerrowPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }

    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;
    bool isLikelyFinishedQuickly() override { return true; }

    // Delete what the server has at the path first (type change).
    void setDeleteExisting(bool enabled) { _deleteExisting = enabled; }

private slots:
    void slotMkdir();
    void slotStartMkcolJob();
    void slotStartEncryptedMkcolJob(const QString &path, const QString &filename, quint64 size);
    void slotMkcolJobFinished();
    void slotEncryptFolderFinished(int status, FRW::EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);
    void success();

private:
    void finalizeMkColJob(QNetworkReply::NetworkError err, const QString &jobPath);
    // Before an existing folder is made encrypted: it must hold nothing yet.
    void checkExistingFolderBeforeEncrypting(const QString &jobPath);
    void startPropfind(const QString &jobPath);
    void slotPropfindResult(const QVariantMap &result);
    // Ends the item, first unlocking the encrypted parent when this job holds its lock.
    void finishEncrypted(SyncFileItem::Status status, const QString &errorString, ErrorCategory category);

    QPointer<AbstractNetworkJob> _job;
    bool _deleteExisting = false;
    // The path of the MKCOL, from the account's WebDAV root.
    QString _jobPath;
    PropagateUploadEncrypted *_uploadEncryptedHelper = nullptr;
};

}
