#pragma once
// Where the identity set-up takes a new RSA key pair from: made on the spot, unless a
// test installs a source of pairs made before (each generation costs CPU seconds).

#include "libsync/e2e/clientsideencryptionprimitives.h"

#include <functional>

namespace FRW::EncryptionHelper {

using KeyPairSource = std::function<PKey()>;

// An empty source brings back generation.
REZIVIROR_EXPORT void setKeyPairSource(KeyPairSource source);

}
