#pragma once
// One check of a server before an account uses it: its status.php, its
// capabilities, the user's first authenticated request, and what the listing
// of the user's root folder must hold, each refusal with a typed reason that
// every caller words the same way (describe()).

#include "libsync/account/account.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

class QNetworkReply;

namespace FRW {

class AbstractNetworkJob;

class REZIVIROR_EXPORT ServerCheck : public QObject
{
    Q_OBJECT

public:
    enum class Refusal {
        None,
        BadAddress, // not http:// or https:// with a host and a usable port
        NoConnection, // refused, not found, closed before an answer
        NotBrimvale, // no status or no capabilities of a Brimvale server
        PlainWebDav, // the root listing has no file ids or no permissions
        NotInstalled,
        Maintenance, // the status says so, or HTTP 503
        PasswordRefused,
        PasswordTooLong, // HTTP 431: the Authorization header was too large
        CapabilitiesNotJson,
        MovedPermanently, // to another origin, which the user has to give
        RedirectedElsewhere, // a temporary redirect to another origin
        AnswerTooLarge,
        TooSlow, // no answer in time, or one that drips
        UntrustedCertificate,
        SecureConnectionFailed,
        Other, // the transfer's own words say it
    };
    Q_ENUM(Refusal)

    struct Result
    {
        Refusal refusal = Refusal::None;
        QUrl server; // the address asked, without user information
        QString user;
        QUrl target; // where the server sent the request (the two redirect refusals)
        QString detail; // the transfer's words, where the reason needs them
        QString fingerprint; // SHA-256 of the refused certificate
        // What the check learned, when it went through.
        QUrl statusUrl; // where status.php answered (a move on the same origin)
        QJsonObject status;
        QVariantMap capabilities;
        QString userId;
        QString userDisplayName;

        bool ok() const { return refusal == Refusal::None; }
    };

    enum Step { StatusStep = 1, CapabilitiesStep = 2, UserStep = 4, AllSteps = 7 };
    Q_DECLARE_FLAGS(Steps, Step)

    // The steps run at once; their answers decide in the order status,
    // capabilities, user.
    ServerCheck(AccountPtr account, Steps steps, QObject *parent = nullptr);
    ~ServerCheck() override;

    void start();

    // The refusal in words, the same for every caller (a clause without a
    // final stop: callers put it in their own sentence).
    static QString describe(const Result &result);
    // The same as a sentence of its own: a capital first letter, a stop.
    static QString sentence(const Result &result);

    // One rule for a server address typed by a user: http:// or https://, a
    // host and at most a port from 1 to 65535. A bare word is no address (it
    // never becomes a host to look up). Invalid: a BadAddress refusal.
    static QUrl serverAddress(const QString &text, Result *refusal = nullptr);
    // The same scheme, host and port.
    static bool sameOrigin(const QUrl &a, const QUrl &b);

    // The pure parts, for callers that send a step's request themselves.
    // Why a failed reply of any step refuses the server.
    static Result fromFailedReply(const AbstractNetworkJob *job, const QNetworkReply *reply, const QUrl &server);
    // Why a status.php answer that arrived refuses the server (None: it does
    // not); answeredFrom is where the answer came from after redirects.
    static Result fromStatus(const QJsonObject &info, const QUrl &server, const QUrl &answeredFrom = QUrl());
    // A status.php that was not found (the job's instanceNotFound).
    static Result fromStatusNotFound(const AbstractNetworkJob *job, const QNetworkReply *reply, const QUrl &server);
    // Why a capabilities answer refuses the server.
    static Result fromCapabilities(const AbstractNetworkJob *job, const QJsonDocument &json, int statusCode, const QUrl &server);
    // The properties a listing of the root folder asks for, and why its
    // answer (the properties by local name) refuses the server: a plain
    // WebDAV server has neither file ids nor permissions. (The set-ups list
    // the root themselves; a sync meets the same in its first listing.)
    static QList<QByteArray> rootListingProperties();
    static Result fromRootListing(const QVariantMap &properties, const QUrl &server);
    // What a root listing lacks ("file ids and permissions", "file ids",
    // "permissions"), in the words of the refusal; empty when nothing.
    static QString missingFromRootListing(bool hasFileId, bool hasPermissions);

signals:
    void finished(const FRW::ServerCheck::Result &result);

private:
    void decideWhenKnown();
    void finish(Result result);

    AccountPtr _account;
    Steps _steps;
    Result _result;
    Result _statusRefusal;
    Result _capabilitiesRefusal;
    Result _userRefusal;
    Steps _answered;
    bool _finished = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ServerCheck::Steps)

}
