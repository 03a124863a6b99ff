/*
 * Provides what credential classes share: a link to their account that is set once, a default
 * answer to retry requests, and the name under which a secret is kept in the keychain.
 */
#include "libsync/account/creds/abstractcredentials.h"

#include "common/asserts.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcCredentials, "brimvale.sync.credentials", QtInfoMsg)

AbstractCredentials::AbstractCredentials(QObject *parent)
    : QObject(parent)
{
}

void AbstractCredentials::setAccount(Account *account)
{
    ENFORCE(!_account, "should only setAccount once");
    _account = account;
}

bool AbstractCredentials::retryIfNeeded(AbstractNetworkJob *)
{
    // By default a job is not retried; a subclass that can retry overrides this.
    return false;
}

QString AbstractCredentials::keychainKey(const QString &url, const QString &user, const QString &accountId, const QString &appName)
{
    QString u(url);
    if (u.isEmpty()) {
        qCWarning(lcCredentials) << "Empty url in keyChain, error!";
        return QString();
    }
    if (user.isEmpty()) {
        qCWarning(lcCredentials) << "Error: User is empty!";
        return QString();
    }

    // With or without a final slash, a URL must give the same key, or a stored secret would not be
    // found again. Application "App", user "ann", URL "host" and account "7" give
    // "App_ann:host/:7".
    if (!u.endsWith(QLatin1Char('/'))) {
        u.append(QLatin1Char('/'));
    }

    QString key = user + QLatin1Char(':') + u;
    if (!accountId.isEmpty()) {
        key += QLatin1Char(':') + accountId;
    }
    const QString prefix = appName.isEmpty() ? QCoreApplication::applicationName() : appName;
    return prefix + QLatin1Char('_') + key;
}

}
