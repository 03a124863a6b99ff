// Prints what the platform layer reports as the user's name and Links folder,
// one line each in UTF-8, for the test that runs it under a made-up user.
#include "platform/shlobj.h"
#include "platform/winbase.h"
#include "platform/winerror.h"

#include <QtCore/QString>

#include <cstdio>

int main()
{
    WCHAR name[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    if (!GetUserNameW(name, &size))
        return 1;
    LPWSTR links = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_Links, 0, nullptr, &links)))
        return 2;
    std::printf("%s\n%s\n", QString::fromUtf16(name).toUtf8().constData(), QString::fromUtf16(links).toUtf8().constData());
    CoTaskMemFree(links);
    return 0;
}
