// Events on eventfd, waits on poll().
#include "platform/synchapi.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

// The object behind an event handle. It owns the descriptor and closes it when destroyed.
struct EventObject : platform::KernelObject
{
    ~EventObject() override
    {
        if (fd >= 0)
            ::close(fd);
    }
    // -1 means no descriptor yet, which the destructor skips.
    int fd = -1;
    bool manualReset = true;
};

// Empties the counter; true when it was above zero.
bool drain(int fd)
{
    // Reading an eventfd returns the whole counter and sets it to zero in one step, so of several
    // threads draining it only one gets the value. The descriptor is non-blocking: at zero the
    // read fails at once and the result is false.
    uint64_t value = 0;
    return ::read(fd, &value, sizeof value) == sizeof value && value > 0;
}

}

HANDLE CreateEventW(SECURITY_ATTRIBUTES *, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    // An empty name passes as unnamed, like null.
    if (name && *name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The counter starts at 1 for an event that is signalled from the beginning. Without
    // EFD_NONBLOCK, drain() would hang on an unsignalled event.
    const int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        platform::setLastErrorFromErrno(errno);
        return nullptr;
    }
    auto event = std::make_unique<EventObject>();
    event->fd = fd;
    event->manualReset = manualReset;
    return platform::makeHandle(std::move(event));
}

BOOL SetEvent(HANDLE handle)
{
    auto *event = platform::handleObject<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A counter already above zero stays signalled; only the level matters.
    pollfd p{event->fd, POLLIN, 0};
    // A zero timeout only looks at the state. Skipping the write keeps repeated calls from adding
    // to the counter.
    if (::poll(&p, 1, 0) == 1)
        return TRUE;
    const uint64_t one = 1;
    if (::write(event->fd, &one, sizeof one) != sizeof one) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL ResetEvent(HANDLE handle)
{
    auto *event = platform::handleObject<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The result is ignored, since resetting an event that is not signalled succeeds too.
    drain(event->fd);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || waitAll) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<EventObject *> events;
    std::vector<pollfd> fds;
    for (DWORD i = 0; i < count; ++i) {
        auto *event = platform::handleObject<EventObject>(handles[i]);
        if (!event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Both vectors get one element per handle in the same order, so index i means the same
        // event in each and in the return value.
        events.push_back(event);
        fds.push_back({event->fd, POLLIN, 0});
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            // Worked out anew on each round, so an interrupted poll or an event lost to another
            // waiter does not lengthen the total wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // With no time left, poll still runs once with 0, so a wait of 0 milliseconds reports
            // an event that is already signalled.
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        for (auto &p : fds)
            p.revents = 0;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            platform::setLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
        if (ready == 0)
            return WAIT_TIMEOUT;
        // Scanning upwards gives the lowest index. With events 1 and 2 both signalled, 1 is
        // returned and 2 keeps its signal for a later wait.
        for (DWORD i = 0; i < count; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            // An auto-reset event wakes one waiter: whoever empties it first.
            if (!events[i]->manualReset && !drain(events[i]->fd))
                continue;
            // If other waiters emptied all the ready events first, the scan ends without returning
            // and the outer loop polls again.
            return WAIT_OBJECT_0 + i;
        }
    }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}
