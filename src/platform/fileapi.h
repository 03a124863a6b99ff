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
// write bit, which is what other programs see.

#include "platform/wintypes.h"

#include <string>

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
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

namespace platform {

// The POSIX path a Windows-form path stands for (UTF-8).
std::string toPosixPath(LPCWSTR path);
std::string toPosixPath(const std::u16string &path);

// The name the layer reports for the file system of a POSIX path: "NTFS" for
// the Linux file systems that hold what the client stores (extended
// attributes, locks), "FAT32" and "exFAT" for those, else the kernel's name.
std::u16string fileSystemNameOf(const std::string &posixPath);

// Tests: report fileSystemName for every path at or below posixPrefix.
// An empty name removes the override.
void setFileSystemNameOverride(const std::string &posixPrefix, const std::u16string &fileSystemName);

// A drive letter and the POSIX folder it stands for, with its file-system name.
void mapDrive(char16_t letter, const std::string &posixRoot, const std::u16string &fileSystemName);

}
