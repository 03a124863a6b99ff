#pragma once
// The client's network access manager: every request of an account goes
// through one. It decorates each request (user agent, Accept, PROPFIND content
// type, a fresh request id, the HTTP/2 switch, manual redirects) and hands the
// reply to the HTTP logger.

#include "libsync/reziviorlib.h"

#include <QtNetwork/QNetworkAccessManager>

#include <optional>

namespace FRW {

class REZIVIROR_EXPORT AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
    // Everything it adds to a request is added in createRequest, which a
    // transfer lane takes over (TransferLanes::mayCarry).
    Q_CLASSINFO("transferLanes", "decoration in createRequest")

public:
    explicit AccessManager(QObject *parent = nullptr);

    // A new request id: a random UUID without braces, 36 characters.
    static QByteArray generateRequestId();

    // Where the servers' HSTS policies are kept: the program's cache folder
    // (by its application name). Qt makes it when a manager ends (for its
    // store's lock file), also with nothing to keep.
    static QString hstsStoreFolder();

    // A URL as it may appear in a log: without user name and password, and
    // without a secret its path carries.
    static QString urlForLog(const QUrl &url);
    // The text with the secret of the URL's path (see urlForLog) masked, for
    // messages that quote the URL, such as a reply's error string.
    static QString maskUrlSecrets(const QString &text, const QUrl &url);

    // The request as this manager would send it (its own decoration and that
    // of its credentials: Authorization, user agent, request id, redirect
    // policy...), without sending it; for the transfer lanes. Empty when a
    // subclass sends the request some other way.
    std::optional<QNetworkRequest> preparedRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request);

protected:
    QNetworkReply *createRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *outgoingData = nullptr) override;

private:
    bool _preparing = false;
    std::optional<QNetworkRequest> _prepared;
};

}
