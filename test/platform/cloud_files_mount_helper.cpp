// Connects (and so mounts) the sync root given as argument with a provider
// that never answers, says "mounted" and waits to be killed: a provider that
// ends without unmounting.
#include "cloudfilestestutils.h"

#include "platform/cfapi.h"

#include <QtCore/QString>

#include <cstdio>
#include <unistd.h>

namespace {
void neverAnswers(const CF_CALLBACK_INFO *, const CF_CALLBACK_PARAMETERS *)
{
    pause();
}
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const std::u16string root = path.toStdU16String();
    if (CloudFilesTest::registerSyncRoot(path) != S_OK)
        return 1;
    const CF_CALLBACK_REGISTRATION callbacks[] = {{CF_CALLBACK_TYPE_FETCH_DATA, neverAnswers}, {CF_CALLBACK_TYPE_NONE, nullptr}};
    CF_CONNECTION_KEY key {};
    if (CfConnectSyncRoot(root.c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &key) != S_OK)
        return 1;
    std::printf("mounted\n");
    std::fflush(stdout);
    for (;;)
        pause();
}
