// Calls libfuse3 or libsodium through the common and sync libraries alone and says whether each was mapped before and after.
//
// A test links libfuse3 and libsodium itself, so its own process cannot show
// that the libraries open them on first use: this program links only the
// libraries, as the GUI program does. It prints three lines,
//   before <0|1>    the library was mapped before the call
//   result <0|1>    what the call answered
//   after <0|1>     the library was mapped after the call
// for "fuse" (a trial mount through the common library's Cloud Files
// stand-in) or "sodium" (RFC 8032's first Ed25519 test vector checked through
// the sync library).

#include "libsync/managed/managedclientcrypto.h"
#include "platform/cloudfiles_p.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool mapped(const char *soname)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(soname) != std::string::npos)
            return true;
    }
    return false;
}

bool verifyKnownSignature()
{
    const QByteArray publicKey = QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const QByteArray signature = QByteArray::fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    return FRW::ManagedClientCrypto::verifySignature(signature, QByteArray(), publicKey);
}

}

int main(int argc, char **argv)
{
    const bool fuse = argc == 2 && std::strcmp(argv[1], "fuse") == 0;
    const bool sodium = argc == 2 && std::strcmp(argv[1], "sodium") == 0;
    if (!fuse && !sodium) {
        std::fprintf(stderr, "usage: %s fuse|sodium\n", argv[0]);
        return 2;
    }
    const char *soname = fuse ? "libfuse3.so" : "libsodium.so";
    std::printf("before %d\n", mapped(soname));
    const bool result = fuse ? platform::cloud::canMount() : verifyKnownSignature();
    std::printf("result %d\n", result);
    std::printf("after %d\n", mapped(soname));
    return 0;
}
