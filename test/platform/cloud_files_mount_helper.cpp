// Connects (and so mounts) the sync root given as argument with a provider
// that never answers, says "mounted" and waits to be killed: a provider that
// ends without unmounting. With a file name after the root it first keeps that
// file open through its own mount, as the program keeps its journal.
#include "cloudfilestestutils.h"

#include "platform/cfapi.h"

#include <QtCore/QString>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {
void neverAnswers(const CF_CALLBACK_INFO *, const CF_CALLBACK_PARAMETERS *)
{
    pause();
}
}

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const std::u16string root = path.toStdU16String();
    if (CloudFilesTest::registerSyncRoot(path) != S_OK)
        return 1;
    const CF_CALLBACK_REGISTRATION callbacks[] = {{CF_CALLBACK_TYPE_FETCH_DATA, neverAnswers}, {CF_CALLBACK_TYPE_NONE, nullptr}};
    CF_CONNECTION_KEY key {};
    if (CfConnectSyncRoot(root.c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &key) != S_OK)
        return 1;
    if (argc == 3) {
        const std::string file = std::string(argv[1]) + '/' + argv[2];
        // One written and closed, then one held open, on the lowest descriptor: an exit
        // closes it before the device of the mount.
        const int first = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (first < 0 || write(first, "x", 1) != 1 || close(first) != 0)
            return 1;
        close(0);
        if (open(file.c_str(), O_RDWR) != 0)
            return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
