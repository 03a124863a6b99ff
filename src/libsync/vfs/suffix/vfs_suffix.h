#pragma once
// Virtual files as placeholder files: an online-only file is a one-byte file
// named after it plus ".halvik-drive", carrying the server's modification time.

#include "common/plugin.h"
#include "common/vfs.h"

#include <QtCore/QObject>

namespace FRW {

class VfsSuffix : public Vfs
{
    Q_OBJECT

public:
    explicit VfsSuffix(QObject *parent = nullptr);
    ~VfsSuffix() override;

    Mode mode() const override;
    QString fileSuffix() const override;

    void stop() override;
    void unregisterFolder() override;

    bool socketApiPinStateActionsShown() const override { return true; }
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
    bool statTypeVirtualFile(lodix_file_stat_s *stat, void *platformData) override;

    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursivity) override;

public slots:
    void fileStatusChanged(const QString &, FRW::SyncFileStatus) override { }

signals:
    // Told just before a placeholder is moved onto its name, after every look at what
    // stands there: whatever is saved there from now on must survive the move.
    void placeholderAboutToLand(const QString &path);

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    bool isOwnPlaceholder(const QString &path, const SyncFileItem &item) const;
};

class SuffixVfsPluginFactory : public QObject, public DefaultPluginFactory<VfsSuffix>
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.ferrow.PluginFactory" FILE "vfspluginmetadata.json")
    Q_INTERFACES(FRW::PluginFactory)
};

}
