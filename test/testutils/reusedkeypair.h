#pragma once
// One RSA key pair per test process for the identity set-ups that are not about
// generating keys: the first set-up makes it with the program's generator, later
// ones get it again instead of spending CPU seconds on a new one each.

#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/keypairsource.h"

namespace TestUtils {

inline void reuseOneGeneratedKeyPair()
{
    FRW::EncryptionHelper::setKeyPairSource([] {
        static const QByteArray pem = FRW::EncryptionHelper::privateKeyToPem(FRW::EncryptionHelper::generateRsaKeyPair());
        FRW::Bio bio;
        BIO_write(bio, pem.constData(), int(pem.size()));
        return FRW::PKey::fromPemPrivateKey(bio);
    });
}

}
