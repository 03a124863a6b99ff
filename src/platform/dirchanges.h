#pragma once
// Change notification for a folder tree (ReadDirectoryChangesW) on inotify.
//
// The first request on a folder handle starts watching: every folder below it
// gets an inotify watch, folders created or moved in later too; symbolic
// links are never followed, so nothing outside the tree is watched. Changes
// are collected between requests as the system does; a request completes as
// soon as there are some. Its buffer receives FILE_NOTIFY_INFORMATION records
// whose names are paths relative to the folder with '/' separators (the form
// of this system, so root + name is a path here).
//
// ERROR_NOTIFY_ENUM_DIR ends a request, with no records, when changes were
// lost: more than fit into the request's buffer, an inotify queue overflow,
// or the watch limit reached (the changes in the unwatched folders would go
// unseen). Writing a file and closing it after writing count as changes
// (FILE_ACTION_MODIFIED), as do attribute and time changes. When the folder
// itself is deleted or moved away the request ends with ERROR_ACCESS_DENIED.

#include "platform/ioapiset.h"
#include "platform/wintypes.h"

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001u
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002u
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004u
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008u
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010u

#define FILE_ACTION_ADDED 0x00000001u
#define FILE_ACTION_REMOVED 0x00000002u
#define FILE_ACTION_MODIFIED 0x00000003u
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004u
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005u

struct FILE_NOTIFY_INFORMATION
{
    DWORD NextEntryOffset; // 0 for the last record
    DWORD Action;
    DWORD FileNameLength; // in bytes, without a terminating zero
    WCHAR FileName[1];
};

typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD errorCode, DWORD bytes, LPOVERLAPPED overlapped);

// Overlapped use only (overlapped with an event, no completion routine): the
// call returns TRUE at once and the request completes later.
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD bufferLength, BOOL watchSubtree, DWORD notifyFilter,
                           LPDWORD bytesReturned, LPOVERLAPPED overlapped, LPOVERLAPPED_COMPLETION_ROUTINE completionRoutine);

namespace platform {
// Tests: the most watches one folder handle may hold (0: the system's limit).
void setChangeNotificationWatchLimit(long limit);
}
