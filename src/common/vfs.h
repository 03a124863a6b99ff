#pragma once
// The virtual-file interface of a sync folder, its do-nothing implementation
// for mode Off, and the records that cross the interface.

#include "common/lodixlib.h"
#include "common/pinstate.h"
#include "common/remoteinfo.h"
#include "common/result.h"
#include "common/syncfilestatus.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <string>

struct lodix_file_stat_s;

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;
class SyncJournalDb;

// What a Vfs is started with. The folder fills every field before start().
struct LODIX_EXPORT VfsSetupParams
{
    VfsSetupParams();
    VfsSetupParams(const VfsSetupParams &);
    VfsSetupParams(VfsSetupParams &&) noexcept;
    VfsSetupParams &operator=(const VfsSetupParams &);
    VfsSetupParams &operator=(VfsSetupParams &&) noexcept;
    ~VfsSetupParams();

    // The local root folder of the sync folder.
    QString localPath;
    // The name under which the sync root is shown to the user.
    QString displayName;
    QString alias;
    // The navigation-pane class identifier, braced.
    QString navigationPaneClsid;
    // The remote folder, with a trailing slash.
    QString remotePath;
    // Copies share ownership of the account.
    AccountPtr account;
    // Not owned; must outlive the Vfs.
    SyncJournalDb *journal = nullptr;
    QString providerName;
    QString providerVersion;
    bool moreThanOneAccount = false;
};

// One entry of a remote folder for which a placeholder is to be created.
struct LODIX_EXPORT PlaceholderCreateInfo
{
    PlaceholderCreateInfo();
    PlaceholderCreateInfo(const QString &name, const std::wstring &wideName, const QString &relativePath,
                          const RemoteInfo &remoteInfo);
    PlaceholderCreateInfo(const PlaceholderCreateInfo &);
    PlaceholderCreateInfo(PlaceholderCreateInfo &&) noexcept;
    PlaceholderCreateInfo &operator=(const PlaceholderCreateInfo &);
    PlaceholderCreateInfo &operator=(PlaceholderCreateInfo &&) noexcept;
    ~PlaceholderCreateInfo();

    QString name;
    std::wstring wideName;
    // The listed folder's path, a slash and the name; just the name at the root.
    QString relativePath;
    RemoteInfo remoteInfo;

    // The progress text of a listing of such entries that failed; the
    // entries it delivered stay.
    static QString listingFailedText() { return QStringLiteral("listing failed"); }

    // What became of the entry when it was handed to the system.
    enum Outcome {
        NotHandedOver = 0,
        Created = 1,
        NotCreated = 2,
    };
    Outcome outcome = NotHandedOver;
};

class LODIX_EXPORT Vfs : public QObject
{
    Q_OBJECT

public:
    // How a folder keeps virtual files. The text names are what a folder's
    // settings store; they are not the plug-in names ("wincfapi" vs "cfapi").
    enum Mode {
        Off = 0,
        WithSuffix = 1,
        WindowsCfApi = 2,
        XAttr = 3,
    };
    Q_ENUM(Mode)

    enum class ConvertToPlaceholderResult {
        Error = 0,
        Ok = 1,
        Locked = 2,
    };
    Q_ENUM(ConvertToPlaceholderResult)

    // A flag set: which metadata an update concerns.
    enum UpdateMetadataType {
        DatabaseMetadata = 1,
        FileMetadata = 2,
        AllMetadata = DatabaseMetadata | FileMetadata,
    };
    Q_ENUM(UpdateMetadataType)
    Q_DECLARE_FLAGS(UpdateMetadataTypes, UpdateMetadataType)

    enum class AvailabilityError {
        DbError = 0,
        NoSuchItem = 1,
    };
    Q_ENUM(AvailabilityError)

    enum class AvailabilityRecursivity {
        RecursiveAvailability = 0,
        NotRecursiveAvailability = 1,
    };
    Q_ENUM(AvailabilityRecursivity)

    using AvailabilityResult = Result<VfsItemAvailability, AvailabilityError>;

    explicit Vfs(QObject *parent = nullptr);
    ~Vfs() override;

    // The text name of a mode; anything outside the table gives "off".
    static QString modeToString(Mode mode);
    // "off", "suffix" and "wincfapi", exactly; anything else (also "xattr") is empty.
    static Optional<Mode> modeFromString(const QString &text);

    // Whether the folder at path can hold virtual files of this mode.
    static Result<void, QString> checkAvailability(const QString &path, Mode mode);

    // Stores the parameters, then starts the implementation. A second start
    // replaces the parameters.
    void start(const VfsSetupParams &params);
    const VfsSetupParams &params() const { return _setupParams; }

    virtual Mode mode() const = 0;
    // The suffix that marks virtual files in their names; empty when none.
    virtual QString fileSuffix() const = 0;
    virtual void stop() = 0;
    virtual void unregisterFolder() = 0;
    virtual bool socketApiPinStateActionsShown() const = 0;
    virtual bool isHydrating() const = 0;

    virtual Result<ConvertToPlaceholderResult, QString> updateMetadata(const SyncFileItem &item, const QString &filePath,
                                                                       const QString &replacesFile) = 0;
    virtual Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &filePath,
                                                                                    const SyncFileItem &item) = 0;
    virtual bool isPlaceHolderInSync(const QString &filePath) const = 0;
    virtual Result<void, QString> createPlaceholder(const SyncFileItem &item) = 0;
    virtual Result<void, QString> createPlaceholders(const QList<SyncFileItemPtr> &items) = 0;
    virtual Result<void, QString> dehydratePlaceholder(const SyncFileItem &item) = 0;
    virtual bool needsMetadataUpdate(const SyncFileItem &item) = 0;
    virtual Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filePath,
                                                                             const SyncFileItem &item,
                                                                             const QString &replacesFile,
                                                                             UpdateMetadataTypes updateType) = 0;
    virtual bool isDehydratedPlaceholder(const QString &filePath) = 0;
    // Classifies a directory entry (its path already set); systemData points
    // to the WIN32_FIND_DATAW the directory reader got. True when it set the
    // type; it may change the attributes in systemData either way.
    virtual bool statTypeVirtualFile(lodix_file_stat_s *stat, void *systemData) = 0;

    // Paths below folderPath lose states of their own and inherit this one.
    virtual bool setPinState(const QString &folderPath, PinState state) = 0;
    virtual Optional<PinState> pinState(const QString &folderPath) = 0;
    virtual AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursivity) = 0;

    // Whether the user wants path online only. Without virtual files every
    // pin reads "always local", so never.
    bool isKeptOnlineOnly(const QString &path);
    // Whether the user wants path here in full, so a placeholder there is to
    // be brought in full. Without virtual files there are no placeholders and
    // "always local" is what every pin reads, so never.
    bool isKeptInFull(const QString &path);
    // A file that is in full and must stay so loses an "online only" pin,
    // else the next run would make it a placeholder again; other pins stay.
    // False only when such a pin could not be lifted.
    bool clearOnlineOnlyPin(const QString &path);

public slots:
    virtual void fileStatusChanged(const QString &systemFileName, FRW::SyncFileStatus fileStatus) = 0;

signals:
    void beginHydrating();
    void doneHydrating();
    void failureHydrating(int errorCode, int statusCode, const QString &errorString, const QString &fileName);
    // Entries the plug-in is about to make itself (absolute paths), as when a
    // folder's placeholders come from the server on its first listing: the
    // watcher's reports of them are the client's own, not the user's.
    void ownEntriesCreated(const QStringList &absolutePaths);

protected:
    virtual void startImpl(const VfsSetupParams &params) = 0;

    // Whether a path below the local root (from a server listing) names
    // something inside it, also after following links of the folders above:
    // every segment a plain name. A folder that does not exist counts as
    // inside: nothing can be written or removed there.
    bool isInsideLocalRoot(const QString &relativePath) const;

    // For plug-ins that keep pin states in the journal; valid after start().
    bool setPinStateInDb(const QString &folderPath, PinState state);
    Optional<PinState> pinStateInDb(const QString &folderPath);
    AvailabilityResult availabilityInDb(const QString &folderPath);

private:
    VfsSetupParams _setupParams;
};

// The implementation for mode Off: no virtual files at all.
class LODIX_EXPORT VfsOff : public Vfs
{
    Q_OBJECT

public:
    explicit VfsOff(QObject *parent = nullptr);
    ~VfsOff() override;

    Mode mode() const override { return Vfs::Off; }
    QString fileSuffix() const override { return {}; }
    void stop() override { }
    void unregisterFolder() override { }
    bool socketApiPinStateActionsShown() const override { return false; }
    bool isHydrating() const override { return false; }

    Result<ConvertToPlaceholderResult, QString> updateMetadata(const SyncFileItem &, const QString &,
                                                               const QString &) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &,
                                                                            const SyncFileItem &) override
    {
        return QString();
    }
    bool isPlaceHolderInSync(const QString &) const override { return true; }
    Result<void, QString> createPlaceholder(const SyncFileItem &) override { return {}; }
    Result<void, QString> createPlaceholders(const QList<SyncFileItemPtr> &) override { return {}; }
    Result<void, QString> dehydratePlaceholder(const SyncFileItem &) override { return {}; }
    bool needsMetadataUpdate(const SyncFileItem &) override { return false; }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &, const SyncFileItem &,
                                                                     const QString &, UpdateMetadataTypes) override
    {
        return ConvertToPlaceholderResult::Ok;
    }
    bool isDehydratedPlaceholder(const QString &) override { return false; }
    bool statTypeVirtualFile(lodix_file_stat_s *, void *) override { return false; }

    bool setPinState(const QString &, PinState) override { return true; }
    Optional<PinState> pinState(const QString &) override { return PinState::AlwaysLocal; }
    AvailabilityResult availability(const QString &, AvailabilityRecursivity) override
    {
        return VfsItemAvailability::AlwaysLocal;
    }

public slots:
    void fileStatusChanged(const QString &, FRW::SyncFileStatus) override { }

protected:
    void startImpl(const VfsSetupParams &) override { }
};

}

Q_DECLARE_OPERATORS_FOR_FLAGS(FRW::Vfs::UpdateMetadataTypes)
