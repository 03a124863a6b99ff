#pragma once
// Local memory and system message texts.

#include "platform/wintypes.h"

#include <cstdarg>

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(unsigned int flags, SIZE_T bytes);
// Frees memory from LocalAlloc; returns nullptr on success, as Windows does.
HLOCAL LocalFree(HLOCAL memory);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

// Looks the message of an error code up in the system message table
// (FORMAT_MESSAGE_FROM_SYSTEM). With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is
// really a LPWSTR* that receives a LocalAlloc'ed text the caller frees. The text
// ends with "\r\n", like the system's. Returns the number of characters written,
// or 0 with ERROR_MR_MID_NOT_FOUND (317) when the table has no text.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list *arguments);

#define ERROR_MR_MID_NOT_FOUND 317L

#define UNLEN 256
// The login name of the user the process runs as; size in characters, in:
// buffer size, out: characters written including the terminating NUL.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
