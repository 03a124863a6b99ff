#pragma once
// The local directory reader: lists one directory at a time into
// lodix_file_stat_s records, stats single paths and sets modification times.
//
// Results follow the C convention: 0 or a pointer on success, -1 or null on
// failure with the reason in errno (per thread). No locks: one listing belongs
// to one thread, and several listings may run on several threads at once.

#include "common/lodixlib.h"
#include "lodix/lodix.h"
#include "platform/fileapi.h"

#include <QtCore/QString>

#include <memory>

namespace FRW {
class Vfs;
}

// One open listing, owned by the caller from opendir until closedir. The
// directory is read through one handle, many entries per call, each with its
// file id: no entry is opened on its own.
struct lodix_vio_handle_t
{
    // The current entry; the first member, so a pointer to the handle is also
    // a pointer to the current find data (what a Vfs plug-in types entries by).
    WIN32_FIND_DATAW find_data;
    // The open directory.
    HANDLE find_handle;
    // The next call reads from the first entry again.
    int32_t first_entry_pending;
    // Entries read and not yet returned, as the directory listing gives them.
    std::unique_ptr<unsigned char[]> buffer;
    // Offset of the next entry in buffer; -1 when the buffer is used up.
    int64_t next_entry;
    // The directory's path, ending in a separator.
    QString base_path;
};

// Starts listing a directory; null with errno EACCES (a missing folder too).
LODIX_EXPORT lodix_vio_handle_t *lodix_vio_local_opendir(const QString &name);

// The next entry ("." and ".." skipped), classified with the folder's Vfs
// when one is given. Null at the end (errno 0) or on error (errno EACCES).
// An entry that cannot be stat'ed comes back as ItemTypeSkip.
LODIX_EXPORT std::unique_ptr<lodix_file_stat_s> lodix_vio_local_readdir(lodix_vio_handle_t *handle, FRW::Vfs *vfs,
                                                                       bool checkPermissionsValidity = false);

// Ends a listing and frees the handle, even when closing fails (EBADF).
LODIX_EXPORT int lodix_vio_local_closedir(lodix_vio_handle_t *handle);

// Fills modtime, size and inode of one path without following links or
// asking for access to the contents. On failure errno holds the Windows
// error code itself.
LODIX_EXPORT int lodix_vio_local_stat(const QString &uri, lodix_file_stat_s *buf, bool checkPermissionsValidity = false);

// Sets the last-access and last-write times of a path (links followed).
LODIX_EXPORT int c_utimes(const QString &uri, int64_t seconds);

// Windows time (100-ns ticks since 1601) to Unix seconds, rounding down.
LODIX_EXPORT int64_t lodix_filetime_to_unix(const FILETIME &time);
// Unix seconds to Windows time.
LODIX_EXPORT FILETIME lodix_unix_to_filetime(int64_t seconds);
// Windows time to Unix nanoseconds, whole: what a listing keeps of an entry's times to tell a
// change within a second.
LODIX_EXPORT int64_t lodix_filetime_to_unix_ns(const FILETIME &time);
