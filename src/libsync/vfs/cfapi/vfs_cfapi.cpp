/*
 * Backs virtual files with the Windows Cloud Files API: it registers and connects the sync folder,
 * turns files into placeholders and back, reads and sets pin states, and fetches a file's data on
 * demand. Calls that touch the disk go through CfApiWrapper, while the journal holds what was last
 * synced and must be kept in step with it. A hydration runs from requestHydration through
 * scheduleHydrationJob to a HydrationJob, which reports back in onHydrationJobFinished but stays
 * in the shared job list until finalizeHydrationJob writes its outcome and drops it. startImpl has
 * to succeed before stop has anything to disconnect, and unregisterFolder undoes the registration
 * itself.
 */
#include "libsync/vfs/cfapi/vfs_cfapi.h"

#include "libsync/vfs/cfapi/cfapiwrapper.h"
#include "libsync/vfs/cfapi/hydrationjob.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/filesystem.h"
#include "libsync/syncitem/syncfileitem.h"
#include "lodix/lodix.h"
#include "platform/fileapi.h"
#include "platform/winreg.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QScopeGuard>

namespace FRW {

// Messages from info level up are on by default; the debug lines, such as those of setPinState and
// pinStateLocal, appear once the category is enabled for debugging.
Q_LOGGING_CATEGORY(lcCfApi, "brimvale.sync.vfs.cfapi", QtInfoMsg)

// ---- shell extensions ----

namespace cfapi {

namespace {
    // Registration and removal both build their keys from these constants. If an id changes,
    // unregisterShellExtensions no longer finds the keys written under the old one, and they stay
    // in the user's registry.
    const QString appIdKeyPrefix = QStringLiteral("Software\\Classes\\AppID\\");
    const QString classIdKeyPrefix = QStringLiteral("Software\\Classes\\CLSID\\");
    const QString appId = QStringLiteral("{DAB31C0D-6D56-4D0C-8D44-98A5550EF35A}");
    const QString appIdName = QStringLiteral("Halvik Zizir CfApi Shell Extensions");
    const QString thumbnailHandlerId = QStringLiteral("{8C8A3702-8715-4533-A9B0-3C4CF3ED1B0D}");
    const QString customStateHandlerId = QStringLiteral("{980347E4-5C93-4AB8-B39E-D95519CBB313}");

    struct ShellExtensionClass
    {
        QString name;
        QString classId;
    };

    // Drives the registration loop. A class added here also has to be added to the list in
    // unregisterShellExtensions, which names its ids separately.
    QList<ShellExtensionClass> shellExtensionClasses()
    {
        return {
            {QStringLiteral("Halvik Zizir Thumbnail Handler"), thumbnailHandlerId},
            {QStringLiteral("Halvik Zizir Custom State Handler"), customStateHandlerId},
        };
    }

    // Writes a text value below the current user's hive, which takes no administrator rights.
    // Callers pass an empty name for the default value of the key.
    bool setUserValue(const QString &key, const QString &name, const QString &value)
    {
        return Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, name, REG_SZ, value);
    }

    // Looks for the key first, so removing extensions that were never registered, or were removed
    // already, attempts no deletion.
    void deleteUserTree(const QString &key)
    {
        if (Utility::registryKeyExists(HKEY_CURRENT_USER, key)) {
            Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, key);
        }
    }
}

// Writes one AppID key, then for both handlers a CLSID key that points to that AppID and an
// InprocServer32 key below it that points to the library. The first write that fails ends the
// method with false, and the values written until then stay. Running it again writes the same
// values over the old ones, so it can run at each start.
bool registerShellExtension()
{
    const QString library = QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QStringLiteral("/Quillmere.dll"));
    // Checked before the first write, so that no class is registered for a library that is not
    // there.
    if (!FileSystem::fileExists(library)) {
        qCWarning(lcCfApi) << "Register CfAPI shell extensions failed. Dll does not exist in "
                           << QCoreApplication::applicationDirPath();
        return false;
    }
    const QString appIdKey = appIdKeyPrefix + appId;
    if (!setUserValue(appIdKey, QString(), appIdName) || !setUserValue(appIdKey, QStringLiteral("DllSurrogate"), QString())) {
        return false;
    }
    for (const auto &extension : shellExtensionClasses()) {
        const QString classKey = classIdKeyPrefix + extension.classId;
        const QString serverKey = classKey + QStringLiteral("\\InprocServer32");
        if (!setUserValue(classKey, QStringLiteral("AppID"), appId) || !setUserValue(classKey, QString(), extension.name)
            || !setUserValue(serverKey, QString(), library) || !setUserValue(serverKey, QStringLiteral("ThreadingModel"), QStringLiteral("Apartment"))) {
            return false;
        }
    }
    return true;
}

// Deletes whole trees, so the InprocServer32 keys go together with their class keys.
void unregisterShellExtensions()
{
    deleteUserTree(appIdKeyPrefix + appId);
    for (const auto &classId : {customStateHandlerId, thumbnailHandlerId}) {
        deleteUserTree(classIdKeyPrefix + classId);
    }
}

}

// ---- the plug-in object ----

namespace {
    // The size of an item's data here as last synced, as its record has it (-1: unknown). The
    // server's version may have changed since: a dehydration takes away the data the journal
    // knows, and leaves a placeholder of the server's version.
    qint64 syncedSize(SyncJournalDb *journal, const SyncFileItem &item)
    {
        SyncJournalFileRecord known;
        // The order of the tests matters: the journal pointer may be null, and the record means
        // something only after a lookup that worked. A null journal, a failed lookup and a file
        // without a record all end in -1.
        return journal && journal->getFileRecord(item._file, &known) && known.isValid() ? known._fileSize : -1;
    }

    QString native(const QString &path)
    {
        return QDir::toNativeSeparators(path);
    }

    // Separators are converted before the long form is made, because Windows does not translate
    // forward slashes in a path that carries the long-path prefix.
    QString longPath(const QString &path)
    {
        return FileSystem::longWinPath(native(path));
    }

    // "operation" and "targetState" of a pin-state event.
    std::pair<QString, QString> pinEventTexts(PinState state)
    {
        // There is no default label, so a compiler can warn when a new pin state is left out.
        // Excluded leaves the switch and shares the final return with any value outside the
        // enumeration.
        switch (state) {
        case PinState::AlwaysLocal:
            return {QStringLiteral("pin"), QStringLiteral("alwaysLocal")};
        case PinState::OnlineOnly:
            return {QStringLiteral("unpin"), QStringLiteral("onlineOnly")};
        case PinState::Inherited:
            return {QStringLiteral("setPinState"), QStringLiteral("inherited")};
        case PinState::Unspecified:
            return {QStringLiteral("setPinState"), QStringLiteral("unspecified")};
        case PinState::Excluded:
            break;
        }
        return {QStringLiteral("setPinState"), QStringLiteral("excluded")};
    }
}

// State that outlives a single call. The job list answers isHydrating, decides when beginHydrating
// and doneHydrating are emitted, and is where requests are looked up by id; the key tells stop
// whether startImpl got as far as connecting.
class VfsCfApi::Private
{
public:
    // In the order they were scheduled; children of the object.
    QList<HydrationJob *> hydrationJobs;
    // Null until a connection succeeded.
    CF_CONNECTION_KEY connectionKey {0};
};

// What checkHydration learned about a path and everything it walked below it. Both flags stay
// false when no file was met, as for an empty folder or a path that is gone. The pin state is a
// real common state only if all visited items agreed on it; Inherited can also mean that they
// differed.
struct VfsCfApi::HasHydratedDehydrated
{
    Optional<PinState> pinState;
    bool hasHydrated = false;
    bool hasDehydrated = false;
};

VfsCfApi::VfsCfApi(QObject *parent)
    : Vfs(parent)
    , d(std::make_unique<Private>())
{
    // Registered under the same spelling as the parameter of HydrationJob::finished, so that the
    // pointer can travel through queued connections that look the type up by name.
    qRegisterMetaType<HydrationJob *>("FRW::HydrationJob*");
}

// Defined here and not in the class, because destroying the unique_ptr needs the complete Private
// type.
VfsCfApi::~VfsCfApi() = default;

Vfs::Mode VfsCfApi::mode() const
{
    return WindowsCfApi;
}

// Placeholders carry the real name of their file, so there is no suffix to add or strip.
QString VfsCfApi::fileSuffix() const
{
    return {};
}

bool VfsCfApi::socketApiPinStateActionsShown() const
{
    return true;
}

bool VfsCfApi::isHydrating() const
{
    return !d->hydrationJobs.isEmpty();
}

bool VfsCfApi::needsMetadataUpdate(const SyncFileItem &)
{
    return false;
}

void VfsCfApi::fileStatusChanged(const QString &, SyncFileStatus)
{
}

// The order is fixed: Windows connects only a folder that is already registered as a sync root.
// The result of the shell extension registration is not used, so a missing library does not keep
// the folder from starting. If the root cannot be registered or connected, the error is logged and
// the connection key stays null, which makes a later stop return at once.
void VfsCfApi::startImpl(const VfsSetupParams &params)
{
    cfapi::registerShellExtension();

    const QString localPath = native(params.localPath);
    const QString accountDisplayName = params.account ? params.account->displayName() : QString();
    const auto registered = CfApiWrapper::registerSyncRoot(localPath, params.providerName, params.providerVersion, params.alias,
                                                           params.navigationPaneClsid, params.displayName, accountDisplayName);
    if (!registered) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't register sync root:" << registered.error();
        return;
    }
    const auto connected = CfApiWrapper::connectSyncRoot(localPath, this);
    if (!connected) {
        qCCritical(lcCfApi) << "Initialization failed, couldn't connect sync root:" << connected.error();
        return;
    }
    d->connectionKey = *connected;
}

// Ends the connection but leaves the sync root registered, so the placeholders stay known to the
// system while the client is not running. Taking the registration away is the work of
// unregisterFolder.
void VfsCfApi::stop()
{
    if (d->connectionKey.Internal == 0) {
        return;
    }
    CF_CONNECTION_KEY key = d->connectionKey;
    const auto result = CfApiWrapper::disconnectSyncRoot(std::move(key));
    if (!result) {
        qCCritical(lcCfApi) << "Disconnect failed for" << native(params().localPath) << ":" << result.error();
    }
}

void VfsCfApi::unregisterFolder()
{
    const QString localPath = native(params().localPath);
    const QString accountDisplayName = params().account ? params().account->displayName() : QString();
    const auto result = CfApiWrapper::unregisterSyncRoot(localPath, params().providerName, accountDisplayName);
    if (!result) {
        qCCritical(lcCfApi) << "Unregistration failed for" << localPath << ":" << result.error();
    }
    // Asked after this folder's own root was unregistered, since that root would otherwise be
    // found here and keep the extensions in place. They are shared between sync roots, so they
    // stay as long as another one is found.
    if (!CfApiWrapper::isAnySyncRoot(params().providerName, accountDisplayName)) {
        cfapi::unregisterShellExtensions();
    }
}

// Picks one of three ways by the item's type and by what is on the disk. Dehydration is tested
// first: such a file is usually a placeholder already and would otherwise merely have its
// information updated and keep its data. After that, an existing placeholder is updated and a
// plain file is converted.
Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::updateMetadata(const SyncFileItem &item, const QString &filePath,
                                                                            const QString &replacesFile)
{
    const QString localPath = native(filePath);
    const QString replacesPath = native(replacesFile);
    if (item._type == ItemTypeVirtualFileDehydration) {
        return CfApiWrapper::dehydratePlaceholder(localPath, item._modtime, item._size, item._fileId, syncedSize(params().journal, item));
    }
    if (CfApiWrapper::findPlaceholderInfo(localPath)) {
        return CfApiWrapper::updatePlaceholderInfo(localPath, item, replacesPath);
    }
    return CfApiWrapper::convertToPlaceholder(localPath, item, replacesPath);
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::updatePlaceholderMarkInSync(const QString &filePath,
                                                                                         const SyncFileItem &item)
{
    return CfApiWrapper::updatePlaceholderMarkInSync(filePath, item, {});
}

bool VfsCfApi::isPlaceHolderInSync(const QString &filePath) const
{
    return CfApiWrapper::isPlaceHolderInSync(filePath);
}

// HydrationJob::finalize also comes here, to put the placeholder back after a cancelled hydration
// has removed the partly written file. The item's path is relative to the sync folder and is
// checked before it is joined to it, so a path that leads out of the folder creates nothing.
Result<void, QString> VfsCfApi::createPlaceholder(const SyncFileItem &item)
{
    if (!isInsideLocalRoot(item._file)) {
        return tr("The path %1 is not inside the sync folder").arg(item._file);
    }
    return CfApiWrapper::createPlaceholderInfo(native(params().localPath + item._file), item._modtime, item._size, item._fileId);
}

Result<void, QString> VfsCfApi::createPlaceholders(const QList<SyncFileItemPtr> &items)
{
    // Nothing to create needs no call at all.
    if (items.isEmpty()) {
        return {};
    }
    // The whole list is checked and collected before the single call that creates anything, so one
    // item outside the sync folder fails the batch with nothing created.
    QList<CfApiWrapper::PlaceholdersInfo> infos;
    infos.reserve(items.size());
    for (const auto &item : items) {
        if (!isInsideLocalRoot(item->_file)) {
            return tr("The path %1 is not inside the sync folder").arg(item->_file);
        }
        const QFileInfo fileInfo(params().localPath + item->_file);
        infos.append({fileInfo, fileInfo.fileName(), native(fileInfo.fileName()).toStdU16String(), item->_fileId, item->_modtime,
                      item->_size});
    }
    // The target folder is taken from the first item, so the list should hold items of one folder.
    // For "A/x" and "A/y" the folder is A below the sync root, and the names handed over are x and
    // y.
    const QString folder = native(QFileInfo(params().localPath + items.first()->_file).absolutePath());
    return CfApiWrapper::createPlaceholdersInfo(folder, infos);
}

// Without an account the event is dropped; callers need not check for one.
void VfsCfApi::recordManagedClientEvent(const QString &name, const QJsonObject &payload)
{
    if (params().account) {
        params().account->recordManagedClientEvent(name, payload);
    }
}

// Gives the file's data back to the server while the file stays as a placeholder. Past the start,
// each way out records one cache.evict event first, with success false and error code -1 when the
// file could not be opened or the system refused the dehydration.
Result<void, QString> VfsCfApi::dehydratePlaceholder(const SyncFileItem &item)
{
    const QString localPath = longPath(params().localPath + item._file);
    QElapsedTimer timer;
    timer.start();
    // Captures the timer and the item by reference, so it must not outlive this call. The duration
    // is read when the lambda runs, which is why it is called right after the step it measures. A
    // negative size means unknown, and the event then has no "bytes" at all.
    const auto record = [this, &timer, &item](bool success) {
        QJsonObject payload {
            {QStringLiteral("source"), QStringLiteral("sync")},
            {QStringLiteral("operation"), QStringLiteral("dehydrate")},
            {QStringLiteral("durationMs"), timer.elapsed()},
            {QStringLiteral("success"), success},
            {QStringLiteral("errorCode"), success ? 0 : -1},
            {QStringLiteral("fileCount"), 1},
        };
        if (item._size >= 0) {
            payload.insert(QStringLiteral("bytes"), item._size);
        }
        recordManagedClientEvent(QStringLiteral("cache.evict"), payload);
    };

    // Only whether the file can be opened at all.
    const bool canOpen = bool(CfApiWrapper::handleForPath(localPath));
    if (!canOpen) {
        qCWarning(lcCfApi) << "Couldn't update metadata for non existing file" << localPath;
        record(false);
        return QStringLiteral("Couldn't update metadata");
    }
    const auto result = CfApiWrapper::dehydratePlaceholder(localPath, item._modtime, item._size, item._fileId, syncedSize(params().journal, item));
    record(bool(result));
    if (!result) {
        return result.error();
    }
    return {};
}

// A file that is not yet a placeholder is converted whatever updateType says, as there is nothing
// to update. For an existing one the flag decides: with FileMetadata its stored information is
// rewritten from the item, without it the file is just marked as in sync.
Result<Vfs::ConvertToPlaceholderResult, QString> VfsCfApi::convertToPlaceholder(const QString &filePath, const SyncFileItem &item,
                                                                                  const QString &replacesFile,
                                                                                  UpdateMetadataTypes updateType)
{
    const QString localPath = longPath(filePath);
    const QString replacesPath = longPath(replacesFile);
    if (!CfApiWrapper::findPlaceholderInfo(localPath)) {
        return CfApiWrapper::convertToPlaceholder(localPath, item, replacesPath);
    }
    if (updateType.testFlag(FileMetadata)) {
        return CfApiWrapper::updatePlaceholderInfo(localPath, item, replacesPath);
    }
    return CfApiWrapper::updatePlaceholderMarkInSync(localPath, item, replacesPath);
}

// Goes by the sparse attribute, the same sign statTypeVirtualFile uses for files, so the two agree
// on whether the data is here.
bool VfsCfApi::isDehydratedPlaceholder(const QString &filePath)
{
    return CfApiWrapper::isSparseFile(native(filePath));
}

// Sorts a directory entry by its attributes alone, without opening the file. True means that
// stat->type was set here; false leaves the type to the caller. systemData must point to the
// WIN32_FIND_DATAW of the same entry, and it can be changed on the way.
bool VfsCfApi::statTypeVirtualFile(lodix_file_stat_s *stat, void *systemData)
{
    auto *findData = static_cast<WIN32_FIND_DATAW *>(systemData);
    const DWORD attributes = findData->dwFileAttributes;
    // dwReserved0 holds a reparse tag only while the reparse attribute is set, hence that test
    // comes first below. The mask then clears the digit in which the cloud tags differ: 0x9000601A
    // becomes 0x9000001A, the plain cloud tag.
    const bool isDirectory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // Any of the sixteen cloud tags counts.
    const bool hasCloudTag = (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        && (findData->dwReserved0 & ~DWORD(IO_REPARSE_TAG_CLOUD_MASK)) == IO_REPARSE_TAG_CLOUD;

    // Set for each entry, also when the method goes on to return false, so the caller can tell a
    // plain file or folder from one that is a placeholder.
    stat->is_metadata_missing = !hasCloudTag;

    if (isDirectory) {
        if (!hasCloudTag) {
            return false;
        }
        // Cleared in the caller's own structure, so that code reading it afterwards sees an
        // ordinary directory and not a link to be left alone.
        findData->dwFileAttributes &= ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT);
        stat->type = ItemTypeVirtualDirectory;
        return true;
    }
    // Tested before the unpinned case. A sparse file that is pinned still lacks data the user
    // wants here, so it becomes a download; one that is unpinned has already given up its data and
    // is simply a virtual file, not one more dehydration.
    if (attributes & FILE_ATTRIBUTE_SPARSE_FILE) {
        stat->type = (attributes & FILE_ATTRIBUTE_PINNED) ? ItemTypeVirtualFileDownload : ItemTypeVirtualFile;
        return true;
    }
    // The file has its data but the user asked to free the space. Excluded files are passed over
    // and keep their data, in line with finalizeNewPlaceholders, which marks them for download
    // from the start.
    if ((attributes & FILE_ATTRIBUTE_UNPINNED) && !FileSystem::isExcludeFile(QString::fromUtf8(stat->path))) {
        stat->type = ItemTypeVirtualFileDehydration;
        return true;
    }
    return false;
}

bool VfsCfApi::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcCfApi) << "setPinState" << folderPath << state;
    QElapsedTimer timer;
    timer.start();
    // The placeholder and everything below it; the journal's pin states stay.
    const bool success = bool(CfApiWrapper::setPinState(native(params().localPath + folderPath), state, CfApiWrapper::ItemAndSubtree));
    // The event is recorded for a failure as well, with error code -1, and its duration covers the
    // change of the whole subtree.
    const auto [operation, targetState] = pinEventTexts(state);
    recordManagedClientEvent(QStringLiteral("fp.pin"),
                             QJsonObject {
                                 {QStringLiteral("source"), QStringLiteral("vfs")},
                                 {QStringLiteral("operation"), operation},
                                 {QStringLiteral("targetState"), targetState},
                                 {QStringLiteral("durationMs"), timer.elapsed()},
                                 {QStringLiteral("success"), success},
                                 {QStringLiteral("errorCode"), success ? 0 : -1},
                                 {QStringLiteral("requestCount"), 1},
                                 {QStringLiteral("recursive"), true},
                             });
    return success;
}

Optional<PinState> VfsCfApi::pinState(const QString &folderPath)
{
    return pinStateLocal(native(params().localPath + folderPath));
}

// Takes a full native path, unlike pinState, which takes one relative to the sync folder. An empty
// result means that the item is no placeholder, and availability turns that into NoSuchItem.
Optional<PinState> VfsCfApi::pinStateLocal(const QString &localPath) const
{
    const auto info = CfApiWrapper::findPlaceholderInfo(localPath);
    if (!info) {
        qCDebug(lcCfApi) << "Couldn't find pin state for regular non-placeholder file" << localPath;
        return {};
    }
    return info.pinState();
}

Vfs::AvailabilityResult VfsCfApi::availability(const QString &folderPath, AvailabilityRecursivity recursivity)
{
    const auto basePinState = pinState(folderPath);
    if (!basePinState) {
        return AvailabilityError::NoSuchItem;
    }
    // The cheap answer: the item's own pin state decides, and nothing below it is read. A folder
    // that is neither AlwaysLocal nor OnlineOnly is reported as Mixed, which here means that its
    // content was not looked at.
    if (recursivity == AvailabilityRecursivity::NotRecursiveAvailability) {
        switch (*basePinState) {
        case PinState::AlwaysLocal:
            return VfsItemAvailability::AlwaysLocal;
        case PinState::OnlineOnly:
            return VfsItemAvailability::OnlineOnly;
        default:
            break;
        }
        // A file has nothing below it: its own data says it all. Only a
        // folder's content is left unread here.
        const QString path = params().localPath + folderPath;
        if (!FileSystem::isDir(path)) {
            return isDehydratedPlaceholder(path) ? VfsItemAvailability::AllDehydrated : VfsItemAvailability::AllHydrated;
        }
        return VfsItemAvailability::Mixed;
    }

    // The walk starts with the item's own pin state as the accumulated one, so the item agrees
    // with itself and the first difference can come from below. A pin state is reported only if it
    // fits the data found: a pinned folder whose files are all still dehydrated is AllDehydrated,
    // not AlwaysLocal.
    const auto walk = checkHydration(folderPath, basePinState);
    const auto is = [&walk](PinState state) { return walk.pinState && *walk.pinState == state; };
    if (walk.hasHydrated && walk.hasDehydrated) {
        return VfsItemAvailability::Mixed;
    }
    if (walk.hasDehydrated) {
        return is(PinState::OnlineOnly) ? VfsItemAvailability::OnlineOnly : VfsItemAvailability::AllDehydrated;
    }
    if (walk.hasHydrated) {
        return is(PinState::AlwaysLocal) ? VfsItemAvailability::AlwaysLocal : VfsItemAvailability::AllHydrated;
    }
    // No file was met, as in an empty folder. The common pin state is then all there is to go by,
    // and without one the folder counts as dehydrated.
    if (is(PinState::OnlineOnly)) {
        return VfsItemAvailability::OnlineOnly;
    }
    if (is(PinState::AlwaysLocal)) {
        return VfsItemAvailability::AlwaysLocal;
    }
    return VfsItemAvailability::AllDehydrated;
}

// Walks depth first and hands the pin state from one item to the next, so siblings are compared
// with each other as well as with their folder. An item that vanished during the walk returns an
// empty result and adds to neither flag.
VfsCfApi::HasHydratedDehydrated VfsCfApi::checkHydration(const QString &relativePath, const Optional<PinState> &accumulated)
{
    const QString path = params().localPath + relativePath;
    if (!FileSystem::fileExists(path)) {
        return {};
    }
    const auto own = pinState(relativePath);
    Optional<PinState> combined;
    // Agreement keeps the state, and a difference turns it into Inherited, which no later item
    // turns back into OnlineOnly or AlwaysLocal. With an OnlineOnly folder and children
    // OnlineOnly, AlwaysLocal, OnlineOnly, the state runs OnlineOnly, Inherited, Inherited. An
    // item without a pin state, such as a plain file, breaks the agreement too.
    if (own && accumulated && *own == *accumulated) {
        combined = *own;
    } else if (own || accumulated) {
        combined = PinState::Inherited;
    }

    if (FileSystem::isDir(path)) {
        HasHydratedDehydrated running {combined, false, false};
        for (const auto &name : QDir(path).entryList()) {
            if (name == QLatin1String(".") || name == QLatin1String("..")) {
                continue;
            }
            // The sync folder itself has an empty relative path. Its children must not start with
            // a slash, since journal paths and pinState expect "A" and "A/b".
            const QString child = relativePath.isEmpty() ? name : relativePath + QLatin1Char('/') + name;
            const auto entry = checkHydration(child, running.pinState);
            running.pinState = entry.pinState;
            running.hasHydrated = running.hasHydrated || entry.hasHydrated;
            running.hasDehydrated = running.hasDehydrated || entry.hasDehydrated;
        }
        return running;
    }
    const bool dehydrated = isDehydratedPlaceholder(path);
    return {combined, !dehydrated, dehydrated};
}

// Records the entries just created below a folder, then marks the folder as an ordinary directory.
// Returns 1 on success and 0 when a record could not be read or written. An entry that was not
// created is skipped and does not count as a failure.
int VfsCfApi::finalizeNewPlaceholders(const QList<PlaceholderCreateInfo> &newEntries, const QString &pathString)
{
    SyncJournalDb *journal = params().journal;
    // The folder's records go in one transaction: outside a run each write
    // would be a commit of its own, and a folder of 100 entries took a third
    // of a second to list. Whatever was written is committed on every way out.
    journal->commitIfNeededAndStartNewTransaction(QStringLiteral("new placeholders"));
    const auto commit = qScopeGuard([journal] { journal->commit(QStringLiteral("new placeholders"), false); });
    for (const auto &entry : newEntries) {
        if (entry.outcome != PlaceholderCreateInfo::Created) {
            qCWarning(lcCfApi) << "do not create DB record for virtual item not created" << entry.relativePath;
            continue;
        }
        const RemoteInfo &remote = entry.remoteInfo;
        SyncJournalFileRecord record;
        record._path = entry.relativePath.toUtf8();
        record._modtime = remote.modtime;
        record._fileSize = remote.size;
        record._etag = remote.etag;
        record._fileId = remote.fileId;
        record._remotePerm = remote.remotePerm;
        record._checksumHeader = remote.checksumHeader;
        // An excluded file is entered as a download, so that it gets its data without waiting to
        // be opened. Other files stay virtual until they are read, and folders until their own
        // content is listed.
        record._type = remote.isDirectory                            ? ItemTypeVirtualDirectory
            : FileSystem::isExcludeFile(entry.relativePath) ? ItemTypeVirtualFileDownload
                                                            : ItemTypeVirtualFile;
        record._e2eEncryptionStatus = remote.isEncrypted ? EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2
                                                         : EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        record._lockstate._locked = remote.lockStatus == SyncFileItemEnums::LockStatus::LockedItem;
        record._lockstate._lockOwnerDisplayName = remote.lockOwnerDisplayName;
        record._lockstate._lockOwnerId = remote.lockOwnerId;
        record._lockstate._lockOwnerType = static_cast<qint64>(remote.lockOwnerType);
        record._lockstate._lockOwnerEditor = remote.lockEditorApp;
        record._lockstate._lockTime = remote.lockTime;
        record._lockstate._lockTimeout = remote.lockTimeout;
        record._lockstate._lockToken = remote.lockToken;
        // Either sign is enough for shared, while the next line takes just the second one, so an
        // item shared through its permission alone is not counted as shared by the user.
        record._isShared = remote.remotePerm.hasPermission(RemotePermissions::Shared) || remote.isShared;
        record._sharedByMe = remote.isShared;
        record._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
        record._isLivePhoto = remote.isLivePhoto;
        record._livePhotoFile = remote.livePhotoFile;
        record._folderQuota = remote.folderQuota;

        quint64 inode = 0;
        // The record is written even if this fails, with inode 0. HydrationJob::finalize reads 0
        // as unknown and then skips its check whether another file has taken the place.
        if (!FileSystem::getInode(params().localPath + entry.relativePath, &inode)) {
            qCWarning(lcCfApi) << "Impossible to query inode for file" << entry.relativePath;
        }
        record._inode = inode;

        if (!journal->setFileRecord(record)) {
            qCWarning(lcCfApi) << "failed: failed to update db record for" << pathString;
            return 0;
        }
    }

    SyncJournalFileRecord folderRecord;
    if (!journal->getFileRecord(pathString, &folderRecord) || !folderRecord.isValid()) {
        qCWarning(lcCfApi) << "failed: no valid db record for" << pathString;
        return 0;
    }
    // Comes last on purpose: the folder stops being virtual only after its entries are in the
    // journal. After an earlier failure it keeps its old type.
    folderRecord._type = ItemTypeDirectory;
    if (!journal->setFileRecord(folderRecord)) {
        qCWarning(lcCfApi) << "failed: failed to update db record for" << pathString;
        return 0;
    }
    qCInfo(lcCfApi) << "update folder on-demand DB record succeeded" << pathString;
    return 1;
}

// ---- hydration ----

void VfsCfApi::requestHydration(const QString &requestId, const QString &path)
{
    qCInfo(lcCfApi) << "Received request to hydrate" << path << requestId;
    // Cuts the sync folder off by length, so the path must begin with it, and turns the rest into
    // the journal's form. With the folder "C:\Sync\", 8 characters long, "C:\Sync\A\b.txt" becomes
    // "A/b.txt".
    const QString relativePath = QDir::fromNativeSeparators(path.mid(native(params().localPath).size()));

    // A read right after the start comes before the credentials are back from the keychain:
    // a download without them is answered 401, and the account takes that for a wrong
    // password and signs the user out. The read fails instead; a later one succeeds.
    const AbstractCredentials *credentials = params().account ? params().account->credentials() : nullptr;
    if (!credentials || !credentials->ready()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, the account's credentials are not ready yet";
        emit hydrationRequestFailed(requestId);
        return;
    }

    SyncJournalFileRecord record;
    if (!params().journal->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCInfo(lcCfApi) << "Couldn't hydrate, did not find file in db";
        emit hydrationRequestFailed(requestId);
        return;
    }
    // The journal can say that a file is hydrated while the disk has no data for it. The disk is
    // believed: the record is set to a download and saved before the job starts, and finalize
    // later sets the type by the outcome. A file that does have its data is refused.
    if (record._type != ItemTypeVirtualFile && record._type != ItemTypeVirtualFileDownload) {
        if (!isDehydratedPlaceholder(path)) {
            qCWarning(lcCfApi) << "Couldn't hydrate, the file is not virtual";
            emit hydrationRequestFailed(requestId);
            return;
        }
        qCWarning(lcCfApi) << "Hydration requested for a placeholder file not marked as virtual in local DB. Attempting to fix it...";
        record._type = ItemTypeVirtualFileDownload;
        if (!params().journal->setFileRecord(record)) {
            qCWarning(lcCfApi) << "Couldn't hydrate, the file is not virtual";
            emit hydrationRequestFailed(requestId);
            return;
        }
    }
    scheduleHydrationJob(requestId, relativePath, record);
}

void VfsCfApi::scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record)
{
    // Either match is enough. The request id names the job's local servers and is the key for
    // findHydrationJob, so it has to be unique; two jobs for one path would both be filling the
    // same file.
    const bool running = std::any_of(d->hydrationJobs.cbegin(), d->hydrationJobs.cend(), [&](const HydrationJob *job) {
        return job->requestId() == requestId || job->folderPath() == folderPath;
    });
    if (running) {
        qCWarning(lcCfApi) << "The OS submitted again a hydration request which is already on-going" << requestId << folderPath;
        emit hydrationRequestFailed(requestId);
        return;
    }
    // Paired with doneHydrating in finalizeHydrationJob: the signals mark the list leaving and
    // reaching the empty state, so overlapping hydrations give one pair.
    if (d->hydrationJobs.isEmpty()) {
        emit beginHydrating();
    }
    auto *job = new HydrationJob(this);
    job->setAccount(params().account);
    job->setRemoteSyncRootPath(params().remotePath);
    job->setLocalPath(params().localPath);
    job->setJournal(params().journal);
    job->setRequestId(requestId);
    job->setFolderPath(folderPath);
    job->setIsEncryptedFile(record.isE2eEncrypted());
    job->setE2eMangledName(QString::fromUtf8(record._e2eMangledName));
    job->setFileTotalSize(record._fileSize);
    // Connected and listed before the start, because start can emit finished before it returns,
    // for instance when a local server cannot listen. Done later, the result would be missed and
    // the job could not be found by its id.
    connect(job, &HydrationJob::finished, this, &VfsCfApi::onHydrationJobFinished);
    d->hydrationJobs.append(job);
    job->start();
    // Also when the job ended at once: the system learns it from the finalisation.
    emit hydrationRequestReady(requestId);
}

// Null for an unknown or already finalised request. The job belongs to this object;
// finalizeHydrationJob schedules its deletion, so the pointer should not be kept beyond the
// current call.
HydrationJob *VfsCfApi::findHydrationJob(const QString &requestId) const
{
    for (auto *job : std::as_const(d->hydrationJobs)) {
        if (job->requestId() == requestId) {
            return job;
        }
    }
    return nullptr;
}

// The job is found by its id alone. Cancelling leaves it in the list, so it still has to be
// finalised, which is also when the placeholder is put back. A job that has already finished
// ignores the call.
void VfsCfApi::cancelHydration(const QString &requestId, const QString &path)
{
    Q_UNUSED(path)
    if (auto *job = findHydrationJob(requestId)) {
        qCInfo(lcCfApi) << "Cancel hydration";
        job->cancel();
    }
}

void VfsCfApi::onHydrationJobFinished(HydrationJob *job)
{
    qCInfo(lcCfApi) << "Hydration job finished" << job->requestId() << job->folderPath() << job->status();
    // A receiver connected directly may finalise the job during this signal. The pointer stays
    // usable below because finalizeHydrationJob deletes it later and not at once.
    emit hydrationRequestFinished(job->requestId());

    const bool success = job->status() == HydrationJob::Success;
    // Keeps a failed job from reporting 0. A download answered with status 206 and no network
    // error has error code 0 and yet is no success, so the event says -1.
    const int errorCode = success ? 0 : (job->errorCode() != 0 ? job->errorCode() : -1);
    QJsonObject payload {
        {QStringLiteral("source"), QStringLiteral("cfapi")},
        {QStringLiteral("operation"), QStringLiteral("hydrate")},
        {QStringLiteral("durationMs"), job->elapsedTime()},
        {QStringLiteral("success"), success},
        {QStringLiteral("errorCode"), errorCode},
        {QStringLiteral("httpStatus"), job->statusCode()},
        {QStringLiteral("fileCount"), 1},
    };
    if (job->fileTotalSize() >= 0) {
        payload.insert(QStringLiteral("bytes"), job->fileTotalSize());
    }
    recordManagedClientEvent(QStringLiteral("fp.materialize"), payload);

    // The text is filled when a download ends badly and is cleared again for a cancelled job, so a
    // cancellation is not reported to the user as a failure.
    if (!job->errorString().isEmpty()) {
        if (params().account) {
            params().account->reportClientStatus(ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure);
        }
        emit failureHydrating(job->errorCode(), job->statusCode(), job->errorString(), job->folderPath());
    }
}

// The last step of a hydration, needed for each scheduled job however it ended; until then the
// path stays blocked for new requests. A job still running is cancelled by finalize. An id that is
// not known gives Error.
int VfsCfApi::finalizeHydrationJob(const QString &requestId, bool dataRefused)
{
    qCDebug(lcCfApi) << "Finalize hydration job" << requestId;
    auto *job = findHydrationJob(requestId);
    if (!job) {
        return HydrationJob::Error;
    }
    job->finalize(this, dataRefused);
    d->hydrationJobs.removeAll(job);
    job->deleteLater();
    if (d->hydrationJobs.isEmpty()) {
        emit doneHydrating();
    }
    // Read after finalize, which can turn a success into an error when the data did not reach the
    // file. The job still exists here, as deleteLater waits for the event loop.
    return job->status();
}

}
