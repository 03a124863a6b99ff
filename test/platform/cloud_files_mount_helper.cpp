// Connects (and so mounts) the sync root given as argument with a provider
// that never answers, says "mounted" and waits to be killed: a provider that
// ends without unmounting.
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
    const std::u16string root = QString::fromLocal8Bit(argv[1]).toStdU16String();
    CF_SYNC_REGISTRATION registration {};
    registration.StructSize = sizeof(registration);
    registration.ProviderName = u"Halvik Zizir";
    registration.ProviderVersion = u"1.0";
    CF_SYNC_POLICIES policies {};
    policies.StructSize = sizeof(policies);
    if (CfRegisterSyncRoot(root.c_str(), &registration, &policies, CF_REGISTER_FLAG_UPDATE) != S_OK)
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
