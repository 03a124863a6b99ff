#pragma once
// Item types, sync instructions and status codes of the low-level sync machinery.

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>

#include <cstdint>

namespace LodixEnums {
Q_NAMESPACE_EXPORT(LODIX_EXPORT)

enum lodix_status_codes_e {
    LODIX_STATUS_OK = 0,

    LODIX_STATUS_ERROR = 1024,
    LODIX_STATUS_UNSUCCESSFUL,
    LODIX_STATUS_STATEDB_LOAD_ERROR,
    LODIX_STATUS_UPDATE_ERROR,
    LODIX_STATUS_TIMEOUT,
    LODIX_STATUS_HTTP_ERROR,
    LODIX_STATUS_PERMISSION_DENIED,
    LODIX_STATUS_NOT_FOUND,
    LODIX_STATUS_FILE_EXISTS,
    LODIX_STATUS_OUT_OF_SPACE,
    LODIX_STATUS_SERVICE_UNAVAILABLE,
    LODIX_STATUS_STORAGE_UNAVAILABLE,
    LODIX_STATUS_FILE_SIZE_ERROR,
    LODIX_STATUS_OPENDIR_ERROR,
    LODIX_STATUS_READDIR_ERROR,
    LODIX_STATUS_OPEN_ERROR,
    LODIX_STATUS_ABORTED,
    LODIX_STATUS_INDIVIDUAL_IS_SYMLINK,
    LODIX_STATUS_INDIVIDUAL_IGNORE_LIST,
    LODIX_STATUS_INDIVIDUAL_IS_INVALID_CHARS,
    LODIX_STATUS_INDIVIDUAL_TRAILING_SPACE,
    LODIX_STATUS_INDIVIDUAL_EXCLUDE_LONG_FILENAME,
    LODIX_STATUS_INDIVIDUAL_EXCLUDE_HIDDEN,
    LODIX_STATUS_INVALID_CHARACTERS,
    LODIX_STATUS_INDIVIDUAL_STAT_FAILED,
    LODIX_STATUS_FORBIDDEN,
    LODIX_STATUS_INDIVIDUAL_TOO_DEEP,
    LODIX_STATUS_INDIVIDUAL_IS_CONFLICT_FILE,
    LODIX_STATUS_INDIVIDUAL_CANNOT_ENCODE
};
Q_ENUM_NS(lodix_status_codes_e)

// One bit each, so sets of instructions test with masks.
enum SyncInstructions {
    LODIX_INSTRUCTION_NONE = 0,
    LODIX_INSTRUCTION_EVAL = 1 << 0,
    LODIX_INSTRUCTION_REMOVE = 1 << 1,
    LODIX_INSTRUCTION_RENAME = 1 << 2,
    LODIX_INSTRUCTION_EVAL_RENAME = 1 << 11,
    LODIX_INSTRUCTION_NEW = 1 << 3,
    LODIX_INSTRUCTION_CONFLICT = 1 << 4,
    LODIX_INSTRUCTION_IGNORE = 1 << 5,
    LODIX_INSTRUCTION_SYNC = 1 << 6,
    LODIX_INSTRUCTION_STAT_ERROR = 1 << 7,
    LODIX_INSTRUCTION_ERROR = 1 << 8,
    LODIX_INSTRUCTION_TYPE_CHANGE = 1 << 9,
    LODIX_INSTRUCTION_UPDATE_METADATA = 1 << 10,
    LODIX_INSTRUCTION_CASE_CLASH_CONFLICT = 1 << 12,
    LODIX_INSTRUCTION_UPDATE_VFS_METADATA = 1 << 13,
    LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA = 1 << 14,
};
Q_ENUM_NS(SyncInstructions)

// Stored as these numbers in the journal and in local directory entries.
enum ItemType {
    ItemTypeFile = 0,
    ItemTypeSoftLink = 1,
    ItemTypeDirectory = 2,
    ItemTypeSkip = 3,
    ItemTypeVirtualFile = 4,
    ItemTypeVirtualFileDownload = 5,
    ItemTypeVirtualFileDehydration = 6,
    ItemTypeVirtualDirectory = 7,
};
Q_ENUM_NS(ItemType)
}

using namespace LodixEnums;
using LodixInstructions = LodixEnums::SyncInstructions;
using LodixStatus = LodixEnums::lodix_status_codes_e;

// Content present (hydrated) or not, and directory kinds.
constexpr bool isHydratedItemType(ItemType type)
{
    return type == ItemTypeFile || type == ItemTypeVirtualFileDehydration;
}
constexpr bool isDehydratedItemType(ItemType type)
{
    return type == ItemTypeVirtualFile || type == ItemTypeVirtualFileDownload;
}
constexpr bool isDirectoryItemType(ItemType type)
{
    return type == ItemTypeDirectory || type == ItemTypeVirtualDirectory;
}

// One local directory entry as the directory reader delivers it. Other
// libraries create these (for a single stat) and destroy the ones the reader
// hands them, so every special member is exported.
struct LODIX_EXPORT lodix_file_stat_s
{
    lodix_file_stat_s();
    lodix_file_stat_s(const lodix_file_stat_s &);
    lodix_file_stat_s(lodix_file_stat_s &&) noexcept;
    lodix_file_stat_s &operator=(const lodix_file_stat_s &);
    lodix_file_stat_s &operator=(lodix_file_stat_s &&) noexcept;
    ~lodix_file_stat_s();

    // Last write, whole seconds since 1970-01-01 00:00 UTC.
    int64_t modtime = 0;
    int64_t size = 0;
    // The file index of the entry, low 48 bits.
    uint64_t inode = 0;
    // Last write and last status change, nanoseconds since 1970 to the 100 ns the file system
    // gives (0: not read). A save in place within the second at the same size shows only here:
    // it changes the status-change time whatever it does to the size and the write time.
    int64_t modtime_ns = 0;
    int64_t change_time_ns = 0;

    ItemType type : 5 = ItemTypeSkip;
    unsigned child_modified : 2 = 0;
    unsigned has_ignored_files : 2 = 0;
    unsigned is_hidden : 2 = 0;
    unsigned is_shared : 2 = 0;
    // A virtual-file plug-in found no placeholder data on the entry.
    unsigned is_metadata_missing : 2 = 0;
    unsigned is_e2e_encrypted : 2 = 0;

    // The entry's name (not a full path), UTF-8.
    QByteArray path;
    // The same name as the directory reader had it before encoding it (a
    // listing need not decode it again); null where nothing else filled it.
    QString name;
};
