#pragma once
// Listing a directory through an open handle to it, many entries per call,
// each with its attributes, times, size and file id (GetFileInformationByHandleEx
// with the directory information classes).

#include "platform/fileapi.h"

enum FILE_INFO_BY_HANDLE_CLASS {
    FileIdBothDirectoryInfo = 10,
    FileIdBothDirectoryRestartInfo = 11,
};

struct FILE_ID_BOTH_DIR_INFO
{
    DWORD NextEntryOffset; // 0 on the last entry of the buffer
    DWORD FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    DWORD FileAttributes;
    DWORD FileNameLength; // in bytes, no terminating zero
    DWORD EaSize; // the reparse tag when FileAttributes has FILE_ATTRIBUTE_REPARSE_POINT
    char ShortNameLength;
    WCHAR ShortName[12];
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
typedef FILE_ID_BOTH_DIR_INFO *PFILE_ID_BOTH_DIR_INFO;

// Fills buffer with as many entries of the directory opened as file as fit
// (at least one), "." and ".." included as Windows lists them. The restart
// class starts from the first entry; the other one goes on where the last
// call stopped. A listing begins with the restart class. FALSE with
// ERROR_NO_MORE_FILES at the end, ERROR_MORE_DATA when not even one entry fits,
// ERROR_INVALID_HANDLE when file is no open directory of this layer.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass, LPVOID buffer, DWORD bufferSize);
