// The shell-change-notification recorder.
#include "platform/shlobj.h"

#include <mutex>

namespace {
// Guards the list below. Each function that reads or changes the list holds it throughout, copying
// included.
std::mutex notificationsMutex;
// Built on first use, so a notification sent while other static objects are still being set up
// finds a constructed list.
std::vector<platform::ShellChangeNotification> &notifications()
{
    static std::vector<platform::ShellChangeNotification> n;
    return n;
}

std::u16string pathItem(unsigned int flags, LPCVOID item)
{
    // The flags are compared whole: SHCNF_PATHW combined with another bit records empty paths.
    if (flags != SHCNF_PATHW || !item)
        return {};
    return std::u16string(static_cast<const char16_t *>(item));
}
}

void SHChangeNotify(LONG eventId, unsigned int flags, LPCVOID item1, LPCVOID item2)
{
    std::lock_guard lock(notificationsMutex);
    notifications().push_back({eventId, flags, pathItem(flags, item1), pathItem(flags, item2)});
}

namespace platform {

std::vector<ShellChangeNotification> shellChangeNotifications()
{
    std::lock_guard lock(notificationsMutex);
    return notifications();
}

void clearShellChangeNotifications()
{
    std::lock_guard lock(notificationsMutex);
    notifications().clear();
}

}
