#pragma once
// The keychain plug-in: the sync library's keychain requests carried out by QtKeychain.

#include "libsync/config/keychainaccess.h"

#include <QtCore/QObject>

namespace FRW {

class QtKeychainBackend : public QObject, public KeychainAccess::Backend
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID FRW_KeychainBackend_iid FILE "keychainpluginmetadata.json")
    Q_INTERFACES(FRW::KeychainAccess::Backend)

public:
    void start(QObject *owner, const KeychainAccess::Request &request,
        std::function<void(const KeychainAccess::Outcome &)> done) override;
};

}
