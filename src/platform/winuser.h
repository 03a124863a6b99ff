#pragma once
// Top-level windows: the foreground window and bringing a window in front of
// it. Linux has no foreground window that a program could ask for or take, so
// the layer records the calls; tests say which thread and process own the
// foreground window and whether attaching to its input succeeds.

#include "platform/wintypes.h"

#include <vector>

typedef void *HWND;
typedef unsigned int UINT;

#define HWND_TOP (static_cast<HWND>(nullptr))
#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOACTIVATE 0x0010

// The foreground window set by platform::setForegroundOwner; null without one.
HWND GetForegroundWindow();
// The thread that made the window, and its process in *processId (when given).
DWORD GetWindowThreadProcessId(HWND window, DWORD *processId);
DWORD GetCurrentThreadId();
BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL attach);
BOOL SetForegroundWindow(HWND window);
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);

namespace platform {
// Tests: the foreground window, its thread and process.
void setForegroundOwner(HWND window, DWORD threadId, DWORD processId);
// Tests: whether AttachThreadInput with attach TRUE succeeds (default yes).
void setAttachThreadInputResult(bool succeeds);

struct WindowCall
{
    enum Kind { AttachThreadInput, SetForegroundWindow, SetWindowPos } kind;
    HWND window = nullptr;       // SetForegroundWindow, SetWindowPos
    DWORD threadFrom = 0;        // AttachThreadInput
    DWORD threadTo = 0;          // AttachThreadInput
    bool attach = false;         // AttachThreadInput
    HWND insertAfter = nullptr;  // SetWindowPos
    UINT flags = 0;              // SetWindowPos
};
// The calls that change window state, oldest first.
std::vector<WindowCall> windowCalls();
void clearWindowCalls();
}
