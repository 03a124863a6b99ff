#pragma once
// One entry's stored name or file index, looked up without opening it or reading its attributes.

#include "platform/fileapi.h"
#include "platform/wintypes.h"

#include <cstdint>
#include <string>

namespace platform {

// The name under which the entry a path names is stored, looked up by the
// path's plain last component (wildcards are plain characters here, links
// are not followed), without its attributes: one lstat, no extended
// attribute read and no look at the folder when the entry is missing, all of
// which a plain-name FindFirstFileW pays for. For callers that want only an
// entry's presence or its name (the case check runs twice for every
// download). On the file systems this layer serves, a found entry's name is
// the one asked for. name may be null. False when no entry is there, or when
// the path has no last component.
bool storedEntryName(LPCWSTR path, std::u16string *name);

// The file index of the entry a path names (links not followed), the one an
// open handle's information reports (GetFileInformationByHandle), without
// opening the entry or reading its attributes: one lstat instead of five
// calls. For callers that want only the index (the journal's record of every
// downloaded file). False when no entry is there.
bool entryFileIndex(LPCWSTR path, uint64_t *fileIndex);

// What an open handle's information reports of the entry a path names (links
// not followed): its file index, its size (0 for a folder) and its last write
// time, without opening the entry or reading its attributes: one lstat
// instead of six calls. For the size and time checks made around every
// upload. False when no entry is there, with the error as CreateFileW sets it.
struct EntryBasics
{
    uint64_t fileIndex = 0;
    uint64_t size = 0;
    FILETIME lastWriteTime = {};
};
bool entryBasics(LPCWSTR path, EntryBasics *basics);

}
