#pragma once
// Rewrites the metadata of one encrypted folder during a sync run: moves the
// entries that other users dropped into the folder into its file list, or
// brings metadata in an older format up to the one the server supports.

#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"

#include <memory>

namespace FRW {

class FolderMetadata;

class REZIVIROR_EXPORT UpdateE2eeFolderMetadataJob : public PropagatorJob
{
    Q_OBJECT
public:
    UpdateE2eeFolderMetadataJob(FerrowPropagator *propagator, const SyncFileItemPtr &item, const QString &encryptedRemotePath);
    ~UpdateE2eeFolderMetadataJob() override;

    JobParallelism parallelism() const override { return WaitForFinished; }
    bool scheduleSelfOrChild() override;

signals:
    void fileDropMetadataParsedAndAdjusted(const FRW::FolderMetadata *metadata);

private slots:
    void start();
    void slotFetchMetadataJobFinished(int httpReturnCode, const QString &message);
    void slotUpdateMetadataFinished(int httpReturnCode, const QString &message);
    void unlockFolder(FRW::EncryptedFolderMetadataHandler::UnlockFolderWithResult result);

private:
    [[nodiscard]] bool rootRecordFound(SyncJournalFileRecord *rec) const;
    void finish(SyncFileItem::Status status);

    SyncFileItemPtr _item;
    QString _encryptedRemotePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _finishedEmitted = false;
};

}
