// The server's answers about accounts: the terms-of-service app, the
// navigation apps of the top bar, and the remote wipe of a user's devices.
#include "devserver/server.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>

namespace DevServer {

namespace {
    // An array stays an array; any other value is written as an object, so one that is not an
    // object comes out as "{}".
    void jsonAnswer(Response &response, int status, const QJsonValue &body)
    {
        response.status = status;
        response.setHeader("Content-Type", "application/json; charset=utf-8");
        response.body = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                       : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    }

    // Links are made absolute by putting baseUrl in front, so the same app yields different JSON
    // under another base. For the id "files" the icon path becomes "/apps/files/img/app.svg".
    QJsonObject app(const QByteArray &baseUrl, const QString &id, const QString &name, const QString &path)
    {
        const QString base = QString::fromLatin1(baseUrl);
        return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("order"), 1}, {QStringLiteral("href"), QString(base + path)},
            {QStringLiteral("icon"), QString(base + QStringLiteral("/apps/") + id + QStringLiteral("/img/app.svg"))},
            {QStringLiteral("type"), QStringLiteral("link")}, {QStringLiteral("name"), name}, {QStringLiteral("active"), false},
            {QStringLiteral("classes"), QString()}, {QStringLiteral("unread"), 0}};
    }
}

// Finds one field of a URL-encoded form. The first field of that name wins, and a missing field
// gives an empty string, as does a field without a value.
QString Server::formValue(const QByteArray &body, const QString &name)
{
    // Splitting comes before decoding, so an encoded "&" or "=" inside a value does not break it
    // apart.
    const QList<QByteArray> pairs = body.split('&');
    for (const QByteArray &pair : pairs) {
        const qsizetype eq = pair.indexOf('=');
        QByteArray key = pair.left(eq < 0 ? pair.size() : eq);
        QByteArray value = eq < 0 ? QByteArray() : pair.mid(eq + 1);
        // A plus sign stands for a space and must be replaced before percent-decoding, or an
        // encoded plus would be lost too: "a%2Bb+c" becomes "a+b c".
        key.replace('+', ' ');
        value.replace('+', ' ');
        if (QUrl::fromPercentEncoding(key) == name) {
            return QUrl::fromPercentEncoding(value);
        }
    }
    return QString();
}

void Server::setTermsOfServiceSigned(const QString &user, bool hasSigned)
{
    if (hasSigned) {
        _termsSigned.insert(user);
    } else {
        _termsSigned.remove(user);
    }
}

// When it returns true the response is already filled in with the refusal, and the request must
// not be handled further.
bool Server::refusedForTerms(const Request &request, Response &response, const QString &user) const
{
    // Only WebDAV paths are refused, so a user who has not signed can still reach the terms
    // through the OCS route below. Requests without a user pass through as well.
    if (!_termsOfServiceEnabled || user.isEmpty() || _termsSigned.contains(user) || !request.path().startsWith(QLatin1String("/remote.php/dav/"))) {
        return false;
    }
    sabreError(response, 403, "OCA\\TermsOfService\\TermsNotSignedException", QStringLiteral("Terms of service not signed!"));
    return true;
}

QJsonArray Server::navigationApps(const QByteArray &baseUrl) const
{
    // A list that has been set replaces the built-in one completely, even if it is empty, and is
    // returned as it stands, without baseUrl being applied.
    if (_navigationApps) {
        return *_navigationApps;
    }
    return QJsonArray{app(baseUrl, QStringLiteral("files"), QStringLiteral("Files"), QStringLiteral("/apps/files/")),
        app(baseUrl, QStringLiteral("activity"), QStringLiteral("Activity"), QStringLiteral("/apps/activity/")),
        app(baseUrl, QStringLiteral("vesk"), QStringLiteral("Parlo"), QStringLiteral("/apps/vesk/"))};
}

QByteArray Server::navigationAppsEtag(const QByteArray &baseUrl) const
{
    // The tag is computed from the list itself, so any change to an app or to the base URL gives a
    // new one. The quotes belong to the tag and take part in the comparison with If-None-Match.
    const QByteArray content = QJsonDocument(navigationApps(baseUrl)).toJson(QJsonDocument::Compact);
    return '"' + QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex() + '"';
}

void Server::registerAccountRoutes()
{
    addRoute("GET", QStringLiteral("/ocs/v2.php/apps/terms_of_service/terms"), [this](const Request &rq, Response &rs, const QString &user) {
        // With the terms switched off, the route answers as if it did not exist.
        if (!_termsOfServiceEnabled) {
            sabreError(rs, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such endpoint: ") + rq.path());
            return;
        }
        const QJsonObject terms{{QStringLiteral("id"), 1}, {QStringLiteral("countryCode"), QStringLiteral("--")},
            {QStringLiteral("languageCode"), QStringLiteral("en")}, {QStringLiteral("body"), QStringLiteral("Be kind.")},
            {QStringLiteral("renderedBody"), QStringLiteral("<p>Be kind.</p>")}};
        const QJsonObject data{{QStringLiteral("terms"), QJsonArray{terms}}, {QStringLiteral("languages"), QJsonObject()},
            {QStringLiteral("hasSigned"), _termsSigned.contains(user)}};
        int http = 200;
        // ocsBody() receives the address of http, so the status is taken from it only after the
        // call.
        rs.body = ocsBody(rq, 200, QString(), data, &http);
        rs.status = http;
        rs.setHeader("Content-Type", "application/json; charset=utf-8");
    });

    addRoute("GET", QStringLiteral("/ocs/v2.php/core/navigation/apps"), [this](const Request &rq, Response &rs, const QString &) {
        // Absolute URLs only when asked for; this server has no other kind.
        const QByteArray etag = navigationAppsEtag(rq.baseUrl());
        // Set before the comparison, so the 304 answer carries the tag too.
        rs.setHeader("ETag", etag);
        // The header must equal the tag exactly; a list of tags or a weak one gets the full
        // answer.
        if (rq.header("If-None-Match") == etag) {
            rs.status = 304;
            return;
        }
        int http = 200;
        rs.body = ocsBody(rq, 200, QString(), navigationApps(rq.baseUrl()), &http);
        rs.status = http;
        rs.setHeader("Content-Type", "application/json; charset=utf-8");
    });

    // The token is an app password of the user; an unknown one is not found.
    addRoute("POST", QStringLiteral("/index.php/core/wipe/check"), [this](const Request &rq, Response &rs, const QString &) {
        // The token in the form decides whose request this is; the user handed to the handler is
        // ignored.
        const QString user = _model->userOfAppPassword(formValue(rq.body, QStringLiteral("token")));
        if (user.isEmpty()) {
            jsonAnswer(rs, 404, QJsonObject());
            return;
        }
        // Wipes are requested per user, not per token: each app password of that user gets true
        // here. A known user without a request gets false, not 404.
        jsonAnswer(rs, 200, QJsonObject{{QStringLiteral("wipe"), _wipeRequested.contains(user)}});
    }, false);

    addRoute("POST", QStringLiteral("/index.php/core/wipe/success"), [this](const Request &rq, Response &rs, const QString &) {
        const QString token = formValue(rq.body, QStringLiteral("token"));
        const QString user = _model->userOfAppPassword(token);
        // A confirmation counts only after a wipe was requested, so a stray call cannot take away
        // a working app password.
        if (user.isEmpty() || !_wipeRequested.contains(user)) {
            jsonAnswer(rs, 404, QJsonObject());
            return;
        }
        // The wiped device's app password is of no use any more.
        _model->removeAppPassword(user, token);
        // The user is not taken out of _wipeRequested here, so the user's other devices are still
        // told to wipe.
        _wipeConfirmed.insert(user);
        jsonAnswer(rs, 200, QJsonArray());
    }, false);
}

}
