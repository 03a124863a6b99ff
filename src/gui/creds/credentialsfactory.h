#pragma once
// Makes empty credentials of the class an account's stored authentication type names.

#include <QtCore/QString>

namespace FRW {

class AbstractCredentials;

namespace CredentialsFactory {
    // "http" and "" give password credentials, "dummy" none, "webflow"
    // app-password credentials; any other type gives none, with a warning.
    // The caller owns the object.
    AbstractCredentials *create(const QString &type);
}

}
