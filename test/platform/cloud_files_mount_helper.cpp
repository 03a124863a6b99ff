// Connects (and so mounts) the sync root given as argument with a provider
// that never answers, says "mounted" and waits to be killed: a provider that
// ends without unmounting. With a file name after the root it first keeps that
// file open through its own mount, as the program keeps its journal. With
// "--read-own NAME" it makes NAME a placeholder whose data is not here, reads
// it through its own mount on a thread of its own and says "waiting" once that
// read waits for the provider: a call of its own in flight when it is killed.
#include "cloudfilestestutils.h"

#include "platform/cfapi.h"

#include <QtCore/QString>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {
void neverAnswers(const CF_CALLBACK_INFO *, const CF_CALLBACK_PARAMETERS *)
{
    std::printf("waiting\n");
    std::fflush(stdout);
    pause();
}

bool createPlaceholder(const std::u16string &root, const std::u16string &name)
{
    CF_PLACEHOLDER_CREATE_INFO entry {};
    entry.RelativeFileName = name.c_str();
    entry.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    entry.FsMetadata.FileSize.QuadPart = 3000;
    entry.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    return CfCreatePlaceholders(root.c_str(), &entry, 1, CF_CREATE_FLAG_NONE, nullptr) == S_OK;
}
}

int main(int argc, char **argv)
{
    const bool readOwn = argc == 4 && std::strcmp(argv[2], "--read-own") == 0;
    if (argc != 2 && argc != 3 && !readOwn)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const std::u16string root = path.toStdU16String();
    if (CloudFilesTest::registerSyncRoot(path) != S_OK)
        return 1;
    if (readOwn && !createPlaceholder(root, QString::fromLocal8Bit(argv[3]).toStdU16String()))
        return 1;
    const CF_CALLBACK_REGISTRATION callbacks[] = {{CF_CALLBACK_TYPE_FETCH_DATA, neverAnswers}, {CF_CALLBACK_TYPE_NONE, nullptr}};
    CF_CONNECTION_KEY key {};
    if (CfConnectSyncRoot(root.c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &key) != S_OK)
        return 1;
    if (readOwn) {
        std::printf("mounted\n");
        std::fflush(stdout);
        const std::string file = std::string(argv[1]) + '/' + argv[3];
        std::thread([file] {
            char byte = 0;
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // Never answered; the read fails once the mount's connection is aborted.
            if (fd >= 0 && read(fd, &byte, 1) < 0)
                close(fd);
        }).detach();
        for (;;)
            pause();
    }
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
