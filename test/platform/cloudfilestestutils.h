#pragma once
// What the tests of the Cloud Files stand-in share.

#include "platform/cfapi.h"

#include <QtCore/QString>

namespace CloudFilesTest {

// Registers a folder as a sync root of the test's provider.
inline HRESULT registerSyncRoot(const QString &path, CF_REGISTER_FLAGS flags = CF_REGISTER_FLAG_UPDATE)
{
    const std::u16string root = path.toStdU16String();
    CF_SYNC_REGISTRATION registration {};
    registration.StructSize = sizeof(registration);
    registration.ProviderName = u"Halvik Zizir";
    registration.ProviderVersion = u"1.0";
    CF_SYNC_POLICIES policies {};
    policies.StructSize = sizeof(policies);
    return CfRegisterSyncRoot(root.c_str(), &registration, &policies, flags);
}

}
