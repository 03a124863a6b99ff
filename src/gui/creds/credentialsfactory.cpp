/*
 * Chooses the credentials class for a type name and hands the caller a new object as a raw
 * pointer.
 */
#include "gui/creds/credentialsfactory.h"

#include "gui/creds/httpcredentialsgui.h"
#include "gui/creds/webflowcredentials.h"
#include "libsync/account/creds/dummycredentials.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcGuiCredentials, "brimvale.gui.credentials", QtInfoMsg)

namespace CredentialsFactory {

    AbstractCredentials *create(const QString &type)
    {
        if (type == QLatin1String("http") || type.isEmpty()) {
            return new HttpCredentialsGui;
        }
        if (type == QLatin1String("dummy")) {
            return new DummyCredentials;
        }
        if (type == QLatin1String("webflow")) {
            return new WebFlowCredentials;
        }
        // An unknown type logs a warning and still yields an object, so callers need no null
        // check.
        qCWarning(lcGuiCredentials, "Unknown credentials type: %s", qPrintable(type));
        return new DummyCredentials;
    }

}

}
