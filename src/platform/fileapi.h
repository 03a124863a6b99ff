#pragma once
// File attributes, volumes and the path forms of the Windows file API.
//
// Paths: Windows calls receive the long-path form ("\\?\" + native path). On
// this system a path with a drive letter does not exist, so the layer takes
// the form apart again: the long-path prefix is stripped and backslashes turn
// back into slashes before any POSIX call ("\\?\\tmp\x" -> "/tmp/x").
//
// Attributes: hidden, system and read-only are kept in the extended attribute
// "user.halvik.attributes" (a decimal number); read-only is also the owner
// write bit, which is what other programs see. Placeholders of a cloud sync
// root show their cloud state as attributes too (see cfapi.h).

#include "platform/wintypes.h"

#include <string>

struct stat;

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_PINNED 0x00080000
#define FILE_ATTRIBUTE_UNPINNED 0x00100000
#define FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS 0x00400000
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(-1))

DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// Asks only for the file-system name of the volume holding rootPath.
// rootPath is a drive root ("C:\") of a drive mapped with platform::mapDrive,
// or any existing POSIX folder (as "\\?\..." or plain).
BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// The drive type of a volume (the Windows drive-type query). rootPath is a
// drive root ("C:\"), a network path ("\\server\share\"), or any POSIX
// path: network file systems (NFS, SMB/CIFS, 9p, AFS) are DRIVE_REMOTE,
// missing paths and unmapped drives DRIVE_NO_ROOT_DIR, the rest DRIVE_FIXED.
unsigned int GetVudavTypeW(LPCWSTR rootPath);

namespace platform {
// Tests: report driveType for a drive letter; DRIVE_UNKNOWN removes the override.
void setDriveTypeOverride(char16_t letter, unsigned int driveType);
}

// Drive letters as aliases of folders, kept in the layer's drive table (the
// one platform::mapDrive fills). GetLogicalDrives sets bit 0 for A: up to bit
// 25 for Z: for every letter in the table. DefineDosDeviceW takes a device
// name "T:" and, with DDD_RAW_TARGET_PATH, a target "\??\" + native path; it
// refuses other device names, other targets and, while a test says so, every
// definition (ERROR_ACCESS_DENIED). DDD_REMOVE_DEFINITION removes a letter.
#define DDD_RAW_TARGET_PATH 0x00000001
#define DDD_REMOVE_DEFINITION 0x00000002
DWORD GetLogicalDrives();
BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath);

namespace platform {
// Tests: refuse every DefineDosDeviceW.
void setDefineDosDeviceRefused(bool refused);
// The POSIX folder a letter stands for, empty when the letter is free.
std::string driveRoot(char16_t letter);
}

namespace platform {

// The POSIX path a Windows-form path stands for (UTF-8). Below a sync root
// that this process mounted (see cfapi.h) it is the path of the folder
// beneath the mount, so that the layer's own calls never wait for the
// process itself.
std::string toPosixPath(LPCWSTR path);
std::string toPosixPath(const std::u16string &path);
// The same path as programs see it, also below a mounted sync root.
std::string toVisiblePosixPath(LPCWSTR path);
std::string toVisiblePosixPath(const std::u16string &path);

// The name the layer reports for the file system of a POSIX path: "NTFS" for
// the Linux file systems that hold what the client stores (extended
// attributes, locks), "FAT32" and "exFAT" for those, else the kernel's name.
std::u16string fileSystemNameOf(const std::string &posixPath);

// The attributes of the entry at path whose lstat is st (as GetFileAttributesW).
// A folder search remembers what it read of an entry (Remember), so that the
// handle information asked for next on the same thread takes it from there
// (Reuse) instead of reading the extended attribute again, as long as the
// entry's change time is the same and the layer set no attributes meanwhile.
enum class StoredAttributes { Read, Remember, Reuse };
DWORD attributesOf(const std::string &path, const struct stat &st, StoredAttributes how = StoredAttributes::Read);
// Called around every change of an extended attribute this layer reads for
// the attributes (on any thread): what was remembered before is read again.
// SetFileAttributesW takes what GetFileAttributesW just remembered of the
// same entry on the same thread.
void noteAttributesChanged();

// Tests: report fileSystemName for every path at or below posixPrefix.
// An empty name removes the override.
void setFileSystemNameOverride(const std::string &posixPrefix, const std::u16string &fileSystemName);

// A drive letter and the POSIX folder it stands for, with its file-system name.
void mapDrive(char16_t letter, const std::string &posixRoot, const std::u16string &fileSystemName);

}

// ---------------------------------------------------------------------------
// Opening files, share modes and byte-range locks.
//
// CreateFileW hands out a HANDLE of the platform layer that owns a POSIX file
// descriptor. Share modes are kept with open-file-description locks
// (F_OFD_SETLK) on bytes far beyond any real file content: every open marks
// the access it holds and the access it denies to others, and a new open that
// conflicts with those marks fails with ERROR_SHARING_VIOLATION, across
// threads and processes alike, as long as both sides open through this layer.
// LockFile takes an exclusive OFD lock on the requested range.

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define FILE_READ_DATA 0x0001u
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_ADD_SUBDIRECTORY 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_DELETE_CHILD 0x0040u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

// Access: GENERIC_READ/GENERIC_WRITE (or FILE_READ_DATA/FILE_WRITE_DATA ...),
// 0 or attribute rights only for a handle that only examines the entry.
// Folders open only with FILE_FLAG_BACKUP_SEMANTICS; with
// FILE_FLAG_OPEN_REPARSE_POINT a symbolic link itself is opened.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID overlapped);
// Writes what the file holds through to the disk; on a folder's handle
// (FILE_FLAG_BACKUP_SEMANTICS) the folder's entries: names moved or created
// in it without MOVEFILE_WRITE_THROUGH.
BOOL FlushFileBuffers(HANDLE file);

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG *distanceToMoveHigh, DWORD moveMethod);

// Exclusive lock of a byte range; fails at once with ERROR_LOCK_VIOLATION
// when another handle holds an overlapping lock.
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh);
BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh);

BOOL SetFileTime(HANDLE file, const FILETIME *creationTime, const FILETIME *lastAccessTime, const FILETIME *lastWriteTime);

struct BY_HANDLE_FILE_INFORMATION
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber; // low 32 bits of the device number
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh; // the inode number
    DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION *LPBY_HANDLE_FILE_INFORMATION;
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

// ---------------------------------------------------------------------------
// Searching folders.
//
// The pattern is a folder and a last component that may hold the wildcards
// "*" and "?" (matched without regard to ASCII letter case); "dir\*" lists
// the folder, "." and ".." included, a plain name finds that one entry. A
// symbolic link is reported as a reparse point (not followed): tag
// IO_REPARSE_TAG_MOUNT_POINT, plus FILE_ATTRIBUTE_DIRECTORY, when it points to
// a folder, else IO_REPARSE_TAG_SYMLINK; the tag is in dwReserved0.

#define MAX_PATH 260
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
// Placeholders of a cloud sync root (see cfapi.h); the sixteen cloud tags
// differ only in the bits of IO_REPARSE_TAG_CLOUD_MASK.
#define IO_REPARSE_TAG_CLOUD 0x9000001Au
#define IO_REPARSE_TAG_CLOUD_MASK 0x0000F000u

struct WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW *LPWIN32_FIND_DATAW;

enum FINDEX_INFO_LEVELS { FindExInfoStandard, FindExInfoBasic, FindExInfoMaxInfoLevel };
enum FINDEX_SEARCH_OPS { FindExSearchNameMatch, FindExSearchLimitToDirectories, FindExSearchLimitToDevices, FindExSearchMaxSearchOp };
#define FIND_FIRST_EX_CASE_SENSITIVE 0x00000001
#define FIND_FIRST_EX_LARGE_FETCH 0x00000002

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS infoLevel, LPVOID findFileData, FINDEX_SEARCH_OPS searchOp,
                        LPVOID searchFilter, DWORD additionalFlags);
BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE findFile);

// ---------------------------------------------------------------------------
// Moving and deleting.

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Without MOVEFILE_REPLACE_EXISTING an existing destination is never touched
// (ERROR_ALREADY_EXISTS). A source or destination opened without
// FILE_SHARE_DELETE fails with ERROR_SHARING_VIOLATION.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// Files only; a read-only file is refused with ERROR_ACCESS_DENIED, an open
// one without FILE_SHARE_DELETE with ERROR_SHARING_VIOLATION.
BOOL DeleteFileW(LPCWSTR fileName);

// Puts the replacement file in the replaced file's place. With a backup name
// the replaced file stays reachable there (a file already there is replaced),
// so that whatever was written into it up to the switch can still be read.
// The switch is one exchange of two entries (renameat2 with RENAME_EXCHANGE)
// after the replacement took the backup name: the replacement's own name never
// holds the replaced file, and no moment leaves the replaced name empty. On
// file systems without the exchange the replaced file is hard-linked at the
// backup name before the replacement moves over it. Where neither works
// nothing changes and the call fails with ERROR_NOT_SUPPORTED: the caller
// moves the file over instead. Without a backup name: a replacing move.
// Errors, nothing changed: a missing replaced file ERROR_FILE_NOT_FOUND, a
// folder or a read-only one ERROR_ACCESS_DENIED, either file opened without
// FILE_SHARE_DELETE ERROR_SHARING_VIOLATION. Unlike Windows the replacement
// keeps its own attributes, times and access list: the caller sets them.
#define REPLACEFILE_WRITE_THROUGH 0x00000001
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002
#define REPLACEFILE_IGNORE_ACL_ERRORS 0x00000004
BOOL ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName, LPCWSTR backupFileName, DWORD replaceFlags,
                  LPVOID exclude, LPVOID reserved);

namespace platform {
// Tests: act as on a file system without the exchange and, further, without hard links.
void setReplaceFileLimits(bool noExchange, bool noHardLinks);
}

// FILETIME <-> Unix time in nanoseconds.
namespace platform {
FILETIME fileTimeFromUnixNanoseconds(int64_t nanoseconds);
int64_t unixNanosecondsFromFileTime(const FILETIME &time);
// The descriptor behind a file handle of this layer, or -1.
int fileDescriptorOf(HANDLE file);
// The POSIX path a file handle of this layer was opened on, or empty.
std::string pathOf(HANDLE file);
}
