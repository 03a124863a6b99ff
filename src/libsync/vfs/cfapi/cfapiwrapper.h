#pragma once
// The plug-in's layer over the Cloud Files API: owners of system handles and
// records, the sync root's registration and connection, and the operations
// on single placeholders. Free functions without state of their own.

#include "common/pinstate.h"
#include "common/result.h"
#include "common/vfs.h"
#include "platform/cfapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <string>

// The classes the plug-in file offers as its interface besides the plug-in entry points.
#define HALVIK_CFAPI_EXPORT Q_DECL_EXPORT

namespace FRW {

class SyncFileItem;
class VfsCfApi;

namespace CfApiWrapper {

// What releases a held system pointer.
using ReleaseFunction = void (*)(void *);

// Owner of a pointer with the function that releases it; move-only.
class HALVIK_CFAPI_EXPORT ConnectionKey
{
public:
    ConnectionKey(void *data, ReleaseFunction release);
    ConnectionKey(ConnectionKey &&other) noexcept;
    ConnectionKey &operator=(ConnectionKey &&other) noexcept;
    ConnectionKey(const ConnectionKey &) = delete;
    ConnectionKey &operator=(const ConnectionKey &) = delete;
    ~ConnectionKey();

    void *get() const { return _data; }

private:
    ReleaseFunction _release;
    void *_data;
};

// An open file or folder handle with the function that closes it; move-only.
// The default one holds nothing.
class HALVIK_CFAPI_EXPORT FileHandle
{
public:
    FileHandle();
    FileHandle(void *handle, ReleaseFunction release);
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle();

    void *get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }

private:
    ReleaseFunction _release;
    void *_handle;
};

// The basic placeholder information of one file, as the system returned it;
// empty when there is none.
class HALVIK_CFAPI_EXPORT PlaceHolderInfo
{
public:
    explicit PlaceHolderInfo(const QByteArray &buffer = {});
    PlaceHolderInfo(const PlaceHolderInfo &);
    PlaceHolderInfo(PlaceHolderInfo &&) noexcept;
    PlaceHolderInfo &operator=(const PlaceHolderInfo &);
    PlaceHolderInfo &operator=(PlaceHolderInfo &&) noexcept;
    ~PlaceHolderInfo();

    explicit operator bool() const { return !_buffer.isEmpty(); }
    const CF_PLACEHOLDER_BASIC_INFO *get() const { return reinterpret_cast<const CF_PLACEHOLDER_BASIC_INFO *>(_buffer.constData()); }
    const CF_PLACEHOLDER_BASIC_INFO *operator->() const { return get(); }
    qsizetype size() const { return _buffer.size(); }
    // No value for empty information.
    Optional<PinState> pinState() const;

private:
    QByteArray _buffer;
};

// One placeholder of a batch created in one folder.
struct PlaceholdersInfo
{
    QFileInfo fileInfo; // decides whether a folder is created
    QString fileName;
    std::u16string nativeFileName; // handed to the system; lives until the call returns
    QByteArray fileId;
    qint64 modtime = 0; // must be greater than 0
    qint64 size = 0;
};

enum SetPinRecurseMode {
    ItemOnly = 0,
    ItemAndSubtree = 1,
    SubtreeOnly = 2,
};

enum CfApiUpdateMetadataType {
    MarkInSyncOnly = 0,
    MetadataAndInSync = 1,
};

// ---- sync root: registration and connection (paths in native separators) ----

Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
                                       const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName,
                                       const QString &accountDisplayName);
Result<CF_CONNECTION_KEY, QString> connectSyncRoot(const QString &path, VfsCfApi *context);
Result<void, QString> disconnectSyncRoot(CF_CONNECTION_KEY &&key);
Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName, const QString &accountDisplayName);
// Whether this user still has a sync root of the provider and account.
bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName);

// ---- placeholders ----

FileHandle handleForPath(const QString &path);
PlaceHolderInfo findPlaceholderInfo(const QString &path);
Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
Result<void, QString> createPlaceholdersInfo(const QString &localBasePath, const QList<PlaceholdersInfo> &itemsInfo);
Result<Vfs::ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &path, const SyncFileItem &item,
                                                                      const QString &replacesPath);
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderInfo(const QString &path, const SyncFileItem &item,
                                                                       const QString &replacesPath = QString());
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &path, const SyncFileItem &item,
                                                                             const QString &replacesPath = QString());
// knownSize: the size of the data here as last synced (-1: size); a file here of another size
// is not the one synced and is never dehydrated. size and modtime are those of the placeholder.
Result<Vfs::ConvertToPlaceholderResult, QString> dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size,
                                                                      const QByteArray &fileId, qint64 knownSize = -1);
Result<Vfs::ConvertToPlaceholderResult, QString> setPinState(const QString &path, PinState state, SetPinRecurseMode mode);
// A path that is no placeholder counts as in sync.
bool isPlaceHolderInSync(const QString &path);
// Unreadable attributes (a missing file) mean not sparse.
bool isSparseFile(const QString &path);

// ---- answers to the system's requests ----

// One block of a file's data, or (status STATUS_UNSUCCESSFUL, no buffer) the
// failure of a range; progress is reported for every block but the last.
// False when the system refused it (the file is gone, the range is wrong).
bool cfApiSendTransferInfo(const CF_CONNECTION_KEY &connectionKey, const CF_TRANSFER_KEY &transferKey, NTSTATUS status,
                           const void *buffer, qint64 offset, qint64 length, qint64 totalLength);
// The entries of a folder as placeholders; each entry learns whether it was created.
void cfApiSendPlaceholdersTransferInfo(const CF_CONNECTION_KEY &connectionKey, const CF_TRANSFER_KEY &transferKey, NTSTATUS status,
                                       QList<PlaceholderCreateInfo> &entries, qint64 count, qint64 totalCount, const QString &serverPath);

}

}
