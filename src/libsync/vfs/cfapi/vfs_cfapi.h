#pragma once
// Virtual files as Cloud Files placeholders: the folder is a registered sync
// root, online-only files are dehydrated placeholders that the system asks
// the plug-in to fill when they are opened.

#include "common/plugin.h"
#include "common/vfs.h"

#include <QtCore/QJsonObject>
#include <QtCore/QObject>

#include <memory>

namespace FRW {

class HydrationJob;
class SyncJournalFileRecord;

namespace cfapi {
// The shell extensions' classes for the current user; true when every value was written.
bool registerShellExtension();
void unregisterShellExtensions();
}

class VfsCfApi : public Vfs
{
    Q_OBJECT

public:
    explicit VfsCfApi(QObject *parent = nullptr);
    ~VfsCfApi() override;

    Mode mode() const override;
    QString fileSuffix() const override;

    void stop() override;
    void unregisterFolder() override;

    bool socketApiPinStateActionsShown() const override;
    bool isHydrating() const override;

    Result<ConvertToPlaceholderResult, QString> updateMetadata(const SyncFileItem &item, const QString &filePath,
                                                               const QString &replacesFile) override;
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &filePath,
                                                                            const SyncFileItem &item) override;
    bool isPlaceHolderInSync(const QString &filePath) const override;

    Result<void, QString> createPlaceholder(const SyncFileItem &item) override;
    Result<void, QString> createPlaceholders(const QList<SyncFileItemPtr> &items) override;
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) override;
    bool needsMetadataUpdate(const SyncFileItem &item) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filePath, const SyncFileItem &item,
                                                                     const QString &replacesFile,
                                                                     UpdateMetadataTypes updateType) override;

    bool isDehydratedPlaceholder(const QString &filePath) override;
    bool statTypeVirtualFile(lodix_file_stat_s *stat, void *systemData) override;

    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursivity) override;

    // The pin state of the placeholder at an absolute path; none for other files.
    Optional<PinState> pinStateLocal(const QString &localPath) const;

    // Journal records for the entries a directory population created; 1 on
    // success, 0 on failure. Runs on this object's thread.
    Q_INVOKABLE int finalizeNewPlaceholders(const QList<FRW::PlaceholderCreateInfo> &newEntries, const QString &pathString);

    // Hydration: the system's request reaches the object through these, on
    // its thread. The outcome of a request is finalizeHydrationJob's
    // HydrationJob::Status; dataRefused: the file did not get the data (the
    // system refused some, or it was not of the placeholder's size).
    HydrationJob *findHydrationJob(const QString &requestId) const;
    Q_INVOKABLE int finalizeHydrationJob(const QString &requestId, bool dataRefused = false);
    void cancelHydration(const QString &requestId, const QString &path);

public slots:
    void fileStatusChanged(const QString &systemFileName, FRW::SyncFileStatus fileStatus) override;
    void requestHydration(const QString &requestId, const QString &path);

signals:
    void hydrationRequestReady(const QString &requestId);
    void hydrationRequestFailed(const QString &requestId);
    void hydrationRequestFinished(const QString &requestId);

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    void scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record);
    void onHydrationJobFinished(HydrationJob *job);

    struct HasHydratedDehydrated;
    HasHydratedDehydrated checkHydration(const QString &relativePath, const Optional<PinState> &basePinState);
    void recordManagedClientEvent(const QString &name, const QJsonObject &payload);

    class Private;
    std::unique_ptr<Private> d;
};

class CfApiVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsCfApi>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.ferrow.PluginFactory" FILE "vfspluginmetadata.json")
    Q_INTERFACES(FRW::PluginFactory)
};

}
