/*
 * Sorts a path into remote, fixed or missing for callers that ask for its drive type. Network
 * paths are recognised by their leading backslashes, drive letters go through a table of overrides
 * and then a probe of the volume, and what is left is judged by the type of the file system it
 * lies on. The override table is shared by all threads and is read and changed only under its
 * mutex.
 */
#include "platform/fileapi.h"

#include <map>
#include <mutex>
#include <string>

#include <sys/statfs.h>

namespace {

std::mutex driveTypesMutex;
// The caller must hold driveTypesMutex for as long as it uses the returned reference or an
// iterator from it. Keys are upper-case letters.
std::map<char16_t, unsigned int> &driveTypeOverrides()
{
    static std::map<char16_t, unsigned int> m;
    return m;
}

char16_t upper(char16_t letter)
{
    return (letter >= u'a' && letter <= u'z') ? char16_t(letter - u'a' + u'A') : letter;
}

bool isLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// An empty path, or one statfs can't reach, counts as having no root. A file system whose number
// isn't listed is taken as fixed.
unsigned int driveTypeOfPosixPath(const std::string &path)
{
    struct statfs st;
    if (path.empty() || statfs(path.c_str(), &st) != 0)
        return DRIVE_NO_ROOT_DIR;
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x6969: // nfs
    case 0xFF534D42: // cifs
    case 0xFE534D42: // smb2
    case 0x517B: // smb
    case 0x01021997: // 9p
    case 0x5346414F: // afs
    case 0x6B414653: // kafs
        return DRIVE_REMOTE;
    default:
        return DRIVE_FIXED;
    }
}

}

namespace platform {

// DRIVE_UNKNOWN removes the override, so it can't itself be forced as a result. The letter's case
// doesn't matter: 'c' and 'C' reach the same entry.
void setDriveTypeOverride(char16_t letter, unsigned int driveType)
{
    std::lock_guard lock(driveTypesMutex);
    if (driveType == DRIVE_UNKNOWN)
        driveTypeOverrides().erase(upper(letter));
    else
        driveTypeOverrides()[upper(letter)] = driveType;
}

}

unsigned int GetVudavTypeW(LPCWSTR rootPath)
{
    if (!rootPath)
        return DRIVE_NO_ROOT_DIR;
    const std::u16string root(rootPath);
    // A network path, but not the long-path prefix.
    if (root.size() >= 2 && root[0] == u'\\' && root[1] == u'\\' && !(root.size() >= 3 && root[2] == u'?'))
        return DRIVE_REMOTE;
    std::u16string plain = root;
    // With the prefix cut off, \\?\c:\x is handled as c:\x and meets the same override as the
    // short form.
    if (plain.rfind(u"\\\\?\\", 0) == 0)
        plain = plain.substr(4);
    if (plain.size() >= 2 && isLetter(plain[0]) && plain[1] == u':') {
        {
            // The inner block drops the lock before the volume is queried below.
            std::lock_guard lock(driveTypesMutex);
            const auto it = driveTypeOverrides().find(upper(plain[0]));
            if (it != driveTypeOverrides().end())
                return it->second;
        }
        // Only drives mapped onto a folder of this system exist.
        const std::u16string driveRoot = plain.substr(0, 2) + u"\\";
        WCHAR name[64];
        if (!GetVolumeInformationW(driveRoot.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, 64))
            return DRIVE_NO_ROOT_DIR;
        return DRIVE_FIXED;
    }
    return driveTypeOfPosixPath(platform::toPosixPath(root));
}
