#pragma once
// The C runtime's bridge between kernel handles and numeric descriptors.

#include "platform/wintypes.h"

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000

// Turns a file handle of the platform layer into a descriptor. On success the
// descriptor owns the file (the handle is gone; close the descriptor, not the
// handle); on failure -1 and the handle stays open.
int _open_osfhandle(intptr_t osfhandle, int flags);
