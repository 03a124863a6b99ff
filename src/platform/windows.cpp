/*
 * Window calls are simulated here: no real window is touched. The foreground window and its owner
 * are whatever was last set through the platform functions, and the calls that would change
 * windows are only noted in a list, with a result worked out from their arguments or a preset
 * flag. All of this sits in one shared state behind one mutex, so it carries over from one test to
 * the next until it is set again or cleared.
 */
#include "platform/winuser.h"

#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// The mutex covers all the other members. By default there is no foreground window and attaching
// succeeds.
struct WindowState
{
    std::mutex mutex;
    HWND foreground = nullptr;
    DWORD foregroundThread = 0;
    DWORD foregroundProcess = 0;
    bool attachSucceeds = true;
    std::vector<platform::WindowCall> calls;
};

WindowState &state()
{
    static WindowState s;
    return s;
}

// Takes the lock itself, so a caller must not hold it already: the mutex is not recursive.
void record(const platform::WindowCall &call)
{
    std::lock_guard lock(state().mutex);
    state().calls.push_back(call);
}
}

HWND GetForegroundWindow()
{
    std::lock_guard lock(state().mutex);
    return state().foreground;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD *processId)
{
    std::lock_guard lock(state().mutex);
    // Only the current foreground window has a known owner. Null is ruled out first, as it would
    // otherwise equal an unset foreground.
    const bool known = window && window == state().foreground;
    if (processId) {
        *processId = known ? state().foregroundProcess : 0;
    }
    return known ? state().foregroundThread : 0;
}

DWORD GetCurrentThreadId()
{
    // The kernel's thread id, which differs between threads of a process, unlike getpid().
    return DWORD(syscall(SYS_gettid));
}

BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL attach)
{
    platform::WindowCall call{platform::WindowCall::AttachThreadInput};
    call.threadFrom = idAttach;
    call.threadTo = idAttachTo;
    call.attach = attach != FALSE;
    // Noted before the outcome is decided, so a failed attempt appears in the list too.
    record(call);
    // Detaching succeeds even when attaching is set to fail.
    if (!attach) {
        return TRUE;
    }
    std::lock_guard lock(state().mutex);
    return state().attachSucceeds ? TRUE : FALSE;
}

BOOL SetForegroundWindow(HWND window)
{
    platform::WindowCall call{platform::WindowCall::SetForegroundWindow};
    call.window = window;
    record(call);
    // The stored foreground window stays as it was: GetForegroundWindow does not return this
    // window because of the call.
    return window ? TRUE : FALSE;
}

BOOL SetWindowPos(HWND window, HWND insertAfter, int, int, int, int, UINT flags)
{
    platform::WindowCall call{platform::WindowCall::SetWindowPos};
    call.window = window;
    call.insertAfter = insertAfter;
    // Position and size are not recorded, only the window, its place in the order and the flags.
    call.flags = flags;
    record(call);
    return window ? TRUE : FALSE;
}

namespace platform {

void setForegroundOwner(HWND window, DWORD threadId, DWORD processId)
{
    // The three values change under one lock, so no reader pairs a new window with an old thread
    // or process.
    std::lock_guard lock(state().mutex);
    state().foreground = window;
    state().foregroundThread = threadId;
    state().foregroundProcess = processId;
}

void setAttachThreadInputResult(bool succeeds)
{
    std::lock_guard lock(state().mutex);
    state().attachSucceeds = succeeds;
}

std::vector<WindowCall> windowCalls()
{
    std::lock_guard lock(state().mutex);
    return state().calls;
}

void clearWindowCalls()
{
    std::lock_guard lock(state().mutex);
    state().calls.clear();
}

}
