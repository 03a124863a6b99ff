#pragma once
// The Cloud Files API: sync roots, placeholders and the callbacks a provider
// serves.
//
// Storage. A placeholder is a real file or folder carrying its cloud state in
// extended attributes: "user.halvik.cf.state" (pin state, in-sync state,
// dehydrated, on-demand population, the saved read bits) and
// "user.halvik.cf.identity" (the provider's file identity, raw bytes). A
// dehydrated file keeps its size (as a hole) and its times, but its data is
// gone, so it also loses its read and execute bits until it is hydrated:
// nothing can read zeros in place of the content. Searches and
// GetFileAttributesW show a placeholder as FILE_ATTRIBUTE_REPARSE_POINT with
// the tag IO_REPARSE_TAG_CLOUD, plus FILE_ATTRIBUTE_SPARSE_FILE while
// dehydrated and FILE_ATTRIBUTE_PINNED / _UNPINNED for its pin state.
//
// Sync roots. CfRegisterSyncRoot records the registration on the root folder
// itself ("user.halvik.cf.syncroot") and makes the root a placeholder folder;
// so the table of registered roots lives with the folders and outlives the
// process. Connections are kept in the process: a connection key names the
// root, its callback table and its context.

#include "platform/fileapi.h"
#include "platform/objbase.h"
#include "platform/winerror.h"
#include "platform/wintypes.h"

typedef LONG NTSTATUS;
typedef LONGLONG USN;
struct OVERLAPPED;
typedef OVERLAPPED *LPOVERLAPPED;
typedef const WCHAR *PCWSTR;
typedef DWORD *PDWORD;
typedef void *PVOID;
typedef unsigned char UCHAR;
typedef unsigned short USHORT;

#define STATUS_SUCCESS static_cast<NTSTATUS>(0x00000000L)
#define STATUS_UNSUCCESSFUL static_cast<NTSTATUS>(0xC0000001L)

// The longest file identity a placeholder keeps.
#define CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH 4096

struct CF_CONNECTION_KEY
{
    LONGLONG Internal;
};
typedef LONGLONG CF_TRANSFER_KEY;
typedef LONGLONG CF_REQUEST_KEY;

struct FILE_BASIC_INFO
{
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};

struct CF_FS_METADATA
{
    FILE_BASIC_INFO BasicInfo;
    LARGE_INTEGER FileSize;
};

struct CF_FILE_RANGE
{
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER Length;
};

// ---- pin and in-sync states ------------------------------------------------

enum CF_PIN_STATE {
    CF_PIN_STATE_UNSPECIFIED = 0,
    CF_PIN_STATE_PINNED = 1,
    CF_PIN_STATE_UNPINNED = 2,
    CF_PIN_STATE_EXCLUDED = 3,
    CF_PIN_STATE_INHERIT = 4,
};

enum CF_IN_SYNC_STATE {
    CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
    CF_IN_SYNC_STATE_IN_SYNC = 1,
};

typedef DWORD CF_SET_PIN_FLAGS;
#define CF_SET_PIN_FLAG_NONE 0x0
#define CF_SET_PIN_FLAG_RECURSE 0x1
#define CF_SET_PIN_FLAG_RECURSE_ONLY 0x2
#define CF_SET_PIN_FLAG_RECURSE_STOP_ON_ERROR 0x4

// ---- placeholder information -----------------------------------------------

enum CF_PLACEHOLDER_INFO_CLASS {
    CF_PLACEHOLDER_INFO_BASIC = 0,
    CF_PLACEHOLDER_INFO_STANDARD = 1,
};

struct CF_PLACEHOLDER_BASIC_INFO
{
    CF_PIN_STATE PinState;
    CF_IN_SYNC_STATE InSyncState;
    LARGE_INTEGER FileId; // the inode
    LARGE_INTEGER SyncRootFileId; // the inode of the sync root
    ULONG FileIdentityLength;
    BYTE FileIdentity[1];
};

// ---- creating, converting and updating -------------------------------------

typedef DWORD CF_PLACEHOLDER_CREATE_FLAGS;
#define CF_PLACEHOLDER_CREATE_FLAG_NONE 0x0
#define CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION 0x1
#define CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC 0x2
#define CF_PLACEHOLDER_CREATE_FLAG_SUPERSEDE 0x4
#define CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL 0x8

struct CF_PLACEHOLDER_CREATE_INFO
{
    // One name, no folder part.
    LPCWSTR RelativeFileName;
    CF_FS_METADATA FsMetadata;
    LPCVOID FileIdentity;
    DWORD FileIdentityLength;
    CF_PLACEHOLDER_CREATE_FLAGS Flags;
    HRESULT Result; // set per entry
    USN CreateUsn;
};

typedef DWORD CF_CREATE_FLAGS;
#define CF_CREATE_FLAG_NONE 0x0
#define CF_CREATE_FLAG_STOP_ON_ERROR 0x1

typedef DWORD CF_CONVERT_FLAGS;
#define CF_CONVERT_FLAG_NONE 0x0
#define CF_CONVERT_FLAG_MARK_IN_SYNC 0x1
#define CF_CONVERT_FLAG_DEHYDRATE 0x2
#define CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION 0x4
#define CF_CONVERT_FLAG_ALWAYS_FULL 0x8

typedef DWORD CF_UPDATE_FLAGS;
#define CF_UPDATE_FLAG_NONE 0x0
#define CF_UPDATE_FLAG_VERIFY_IN_SYNC 0x1
#define CF_UPDATE_FLAG_MARK_IN_SYNC 0x2
#define CF_UPDATE_FLAG_DEHYDRATE 0x4
#define CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION 0x8
#define CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION 0x10
#define CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY 0x20
#define CF_UPDATE_FLAG_CLEAR_IN_SYNC 0x40

typedef DWORD CF_OPEN_FILE_FLAGS;
#define CF_OPEN_FILE_FLAG_NONE 0x0
#define CF_OPEN_FILE_FLAG_EXCLUSIVE 0x1
#define CF_OPEN_FILE_FLAG_WRITE_ACCESS 0x2
#define CF_OPEN_FILE_FLAG_DELETE_ACCESS 0x4

// ---- registration ------------------------------------------------------------

struct CF_SYNC_REGISTRATION
{
    ULONG StructSize;
    LPCWSTR ProviderName;
    LPCWSTR ProviderVersion;
    LPCVOID SyncRootIdentity;
    DWORD SyncRootIdentityLength;
    LPCVOID FileIdentity;
    DWORD FileIdentityLength;
    GUID ProviderId;
};

enum CF_HYDRATION_POLICY_PRIMARY : USHORT {
    CF_HYDRATION_POLICY_PARTIAL = 0,
    CF_HYDRATION_POLICY_PROGRESSIVE = 1,
    CF_HYDRATION_POLICY_FULL = 2,
    CF_HYDRATION_POLICY_ALWAYS_FULL = 3,
};
enum CF_POPULATION_POLICY_PRIMARY : USHORT {
    CF_POPULATION_POLICY_PARTIAL = 0,
    CF_POPULATION_POLICY_FULL = 2,
    CF_POPULATION_POLICY_ALWAYS_FULL = 3,
};
struct CF_HYDRATION_POLICY
{
    CF_HYDRATION_POLICY_PRIMARY Primary;
    USHORT Modifier;
};
struct CF_POPULATION_POLICY
{
    CF_POPULATION_POLICY_PRIMARY Primary;
    USHORT Modifier;
};
typedef ULONG CF_INSYNC_POLICY;
#define CF_INSYNC_POLICY_NONE 0x0
#define CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE 0x80000000u
typedef ULONG CF_HARDLINK_POLICY;
#define CF_HARDLINK_POLICY_NONE 0x0
typedef ULONG CF_PLACEHOLDER_MANAGEMENT_POLICY;
#define CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT 0x0

struct CF_SYNC_POLICIES
{
    ULONG StructSize;
    CF_HYDRATION_POLICY Hydration;
    CF_POPULATION_POLICY Population;
    CF_INSYNC_POLICY InSync;
    CF_HARDLINK_POLICY HardLink;
    CF_PLACEHOLDER_MANAGEMENT_POLICY PlaceholderManagement;
};

typedef DWORD CF_REGISTER_FLAGS;
#define CF_REGISTER_FLAG_NONE 0x0
#define CF_REGISTER_FLAG_UPDATE 0x1

// ---- callbacks -----------------------------------------------------------------

struct CF_PROCESS_INFO
{
    ULONG StructSize;
    DWORD ProcessId;
    PCWSTR ImagePath;
    PCWSTR PackageName;
    PCWSTR ApplicationId;
    PCWSTR CommandLine;
    DWORD SessionId;
};

struct CF_CALLBACK_INFO
{
    ULONG StructSize;
    CF_CONNECTION_KEY ConnectionKey;
    LPVOID CallbackContext;
    PCWSTR VolumeGuidName;
    PCWSTR VolumeDosName; // empty on this system: paths start at "/"
    DWORD VolumeSerialNumber;
    LARGE_INTEGER SyncRootFileId;
    LPCVOID SyncRootIdentity;
    DWORD SyncRootIdentityLength;
    LARGE_INTEGER FileId;
    LARGE_INTEGER FileSize;
    LPCVOID FileIdentity;
    DWORD FileIdentityLength;
    PCWSTR NormalizedPath; // the whole path of the file
    CF_TRANSFER_KEY TransferKey;
    UCHAR PriorityHint;
    void *CorrelationVector;
    CF_PROCESS_INFO *ProcessInfo;
    CF_REQUEST_KEY RequestKey;
};

typedef DWORD CF_CALLBACK_FETCH_DATA_FLAGS;
typedef DWORD CF_CALLBACK_CANCEL_FLAGS;
typedef DWORD CF_CALLBACK_FETCH_PLACEHOLDERS_FLAGS;
typedef DWORD CF_CALLBACK_OPEN_COMPLETION_FLAGS;
typedef DWORD CF_CALLBACK_CLOSE_COMPLETION_FLAGS;
typedef DWORD CF_CALLBACK_VALIDATE_DATA_FLAGS;

struct CF_CALLBACK_PARAMETERS
{
    ULONG ParamSize;
    union {
        struct
        {
            CF_CALLBACK_FETCH_DATA_FLAGS Flags;
            LARGE_INTEGER RequiredFileOffset;
            LARGE_INTEGER RequiredLength;
            LARGE_INTEGER OptionalFileOffset;
            LARGE_INTEGER OptionalLength;
            LARGE_INTEGER LastDehydrationTime;
            DWORD LastDehydrationReason;
        } FetchData;
        struct
        {
            CF_CALLBACK_CANCEL_FLAGS Flags;
            struct
            {
                LARGE_INTEGER FileOffset;
                LARGE_INTEGER Length;
            } FetchData;
        } Cancel;
        struct
        {
            CF_CALLBACK_FETCH_PLACEHOLDERS_FLAGS Flags;
            PCWSTR Pattern;
        } FetchPlaceholders;
        struct
        {
            CF_CALLBACK_OPEN_COMPLETION_FLAGS Flags;
        } OpenCompletion;
        struct
        {
            CF_CALLBACK_CLOSE_COMPLETION_FLAGS Flags;
        } CloseCompletion;
        struct
        {
            CF_CALLBACK_VALIDATE_DATA_FLAGS Flags;
            LARGE_INTEGER RequiredFileOffset;
            LARGE_INTEGER RequiredLength;
        } ValidateData;
    };
};

typedef void (*CF_CALLBACK)(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *callbackParameters);

enum CF_CALLBACK_TYPE : DWORD {
    CF_CALLBACK_TYPE_FETCH_DATA = 0,
    CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
    CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
    CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
    CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
    CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
    CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
    CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF,
};

struct CF_CALLBACK_REGISTRATION
{
    CF_CALLBACK_TYPE Type;
    CF_CALLBACK Callback;
};

typedef DWORD CF_CONNECT_FLAGS;
#define CF_CONNECT_FLAG_NONE 0x0
#define CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO 0x2
#define CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH 0x4
#define CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION 0x8

// ---- answers to callbacks --------------------------------------------------------

enum CF_OPERATION_TYPE : DWORD {
    CF_OPERATION_TYPE_TRANSFER_DATA = 0,
    CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
    CF_OPERATION_TYPE_ACK_DATA = 2,
    CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
    CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
    CF_OPERATION_TYPE_ACK_DEHYDRATE = 5,
    CF_OPERATION_TYPE_ACK_DELETE = 6,
    CF_OPERATION_TYPE_ACK_RENAME = 7,
};

struct CF_OPERATION_INFO
{
    ULONG StructSize;
    CF_OPERATION_TYPE Type;
    CF_CONNECTION_KEY ConnectionKey;
    CF_TRANSFER_KEY TransferKey;
    const void *CorrelationVector;
    const void *SyncStatus;
    CF_REQUEST_KEY RequestKey;
};

typedef DWORD CF_OPERATION_TRANSFER_DATA_FLAGS;
#define CF_OPERATION_TRANSFER_DATA_FLAG_NONE 0x0
typedef DWORD CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS;
#define CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_NONE 0x0
#define CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_STOP_ON_ERROR 0x1
#define CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION 0x2

struct CF_OPERATION_PARAMETERS
{
    ULONG ParamSize;
    union {
        struct
        {
            CF_OPERATION_TRANSFER_DATA_FLAGS Flags;
            NTSTATUS CompletionStatus;
            LPCVOID Buffer;
            LARGE_INTEGER Offset;
            LARGE_INTEGER Length;
        } TransferData;
        struct
        {
            CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS Flags;
            NTSTATUS CompletionStatus;
            LARGE_INTEGER PlaceholderTotalCount;
            CF_PLACEHOLDER_CREATE_INFO *PlaceholderArray;
            DWORD PlaceholderCount;
            DWORD EntriesProcessed;
        } TransferPlaceholders;
    };
};

// ---- the calls -------------------------------------------------------------------

HRESULT CfRegisterSyncRoot(LPCWSTR syncRootPath, const CF_SYNC_REGISTRATION *registration, const CF_SYNC_POLICIES *policies,
                           CF_REGISTER_FLAGS registerFlags);
HRESULT CfUnregisterSyncRoot(LPCWSTR syncRootPath);
HRESULT CfConnectSyncRoot(LPCWSTR syncRootPath, const CF_CALLBACK_REGISTRATION *callbackTable, LPCVOID callbackContext,
                          CF_CONNECT_FLAGS connectFlags, CF_CONNECTION_KEY *connectionKey);
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY connectionKey);

// Entries are created in baseDirectoryPath; each gets its own Result. Without
// CF_CREATE_FLAG_STOP_ON_ERROR every entry is tried and the call fails with
// the first entry's failure.
HRESULT CfCreatePlaceholders(LPCWSTR baseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO *placeholderArray, DWORD placeholderCount,
                             CF_CREATE_FLAGS createFlags, PDWORD entriesProcessed);
HRESULT CfConvertToPlaceholder(HANDLE fileHandle, LPCVOID fileIdentity, DWORD fileIdentityLength, CF_CONVERT_FLAGS convertFlags,
                               USN *convertUsn, LPOVERLAPPED overlapped);
// Dehydration frees the whole file: the ranges must cover it from offset 0.
HRESULT CfUpdatePlaceholder(HANDLE fileHandle, const CF_FS_METADATA *fsMetadata, LPCVOID fileIdentity, DWORD fileIdentityLength,
                            const CF_FILE_RANGE *dehydrateRangeArray, DWORD dehydrateRangeCount, CF_UPDATE_FLAGS updateFlags,
                            USN *updateUsn, LPOVERLAPPED overlapped);
HRESULT CfSetPinState(HANDLE fileHandle, CF_PIN_STATE pinState, CF_SET_PIN_FLAGS pinFlags, LPOVERLAPPED overlapped);
// A file that is no placeholder gives HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
// a buffer too small gets what fits and HRESULT_FROM_WIN32(ERROR_MORE_DATA).
HRESULT CfGetPlaceholderInfo(HANDLE fileHandle, CF_PLACEHOLDER_INFO_CLASS infoClass, PVOID infoBuffer, DWORD infoBufferLength,
                             PDWORD returnedLength);
// Files and folders alike; close the handle with CfCloseHandle.
HRESULT CfOpenFileWithOplock(LPCWSTR filePath, CF_OPEN_FILE_FLAGS flags, HANDLE *protectedHandle);
void CfCloseHandle(HANDLE fileHandle);

HRESULT CfExecute(const CF_OPERATION_INFO *opInfo, CF_OPERATION_PARAMETERS *opParams);
HRESULT CfReportProviderProgress(CF_CONNECTION_KEY connectionKey, CF_TRANSFER_KEY transferKey, LARGE_INTEGER providerProgressTotal,
                                 LARGE_INTEGER providerProgressCompleted);

namespace platform {
// Whether a sync root here can hold a program that reads a dehydrated file
// until the provider delivered it. The Cloud Files mode is offered only then.
// Tests set the answer with HALVIK_CLOUD_FILES_SERVE_READS ("1" or "0").
bool cloudFilesServeReads();
// A sync root whose provider was killed keeps a mount on which nothing answers
// (so that nothing reads a dehydrated file as zeros), and the folder looks
// missing. A provider starting again takes that mount away before it looks at
// the folder; a live mount stays.
void clearDeadSyncRootMount(LPCWSTR syncRootPath);
}
