/*
 * Serves a public link by passing its requests on to the ordinary files endpoint of a hidden user.
 * That user is named after the token and has a random password made here. Each request is checked
 * against the link's own password, rewritten to the inner path and login, handled by the same
 * server, and its answer is mapped back to public paths.
 */
#include "devserver/publiclinkroutes.h"

#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QUrl>
#include <QtCore/QUuid>

namespace DevServer {

namespace {
    // Has no slash at the end, so the rest of a path keeps its leading one:
    // "/public.php/webdav/a.txt" becomes filesRoot followed by "/a.txt".
    const QByteArray publicRoot = "/public.php/webdav";

    bool linkAuthorized(const Request &request, const QString &token, const QString &password)
    {
        const QByteArray auth = request.header("Authorization");
        if (!auth.startsWith("Basic ")) {
            return false;
        }
        const QByteArray decoded = QByteArray::fromBase64(auth.mid(6).trimmed());
        // The first colon separates the two, so a password may contain colons. An empty token is
        // refused, but "abc:" is a valid login for a link without a password.
        const int colon = decoded.indexOf(':');
        return colon > 0 && QString::fromUtf8(decoded.left(colon)) == token && QString::fromUtf8(decoded.mid(colon + 1)) == password;
    }
}

void addPublicLink(Server *server, ServerModel *model, const QString &token, const QString &password)
{
    // The link's files live in a tree of its own, behind a secret no client knows.
    const QString innerSecret = QUuid::createUuid().toString(QUuid::WithoutBraces);
    model->addUser(token, innerSecret, token);
    const QByteArray filesRoot = "/remote.php/dav/files/" + QUrl::toPercentEncoding(token);
    const QByteArray innerAuth = "Basic " + QByteArray(token.toUtf8() + ':' + innerSecret.toUtf8()).toBase64();

    for (const char *method : {"PROPFIND", "GET", "HEAD", "PUT", "MKCOL", "DELETE", "MOVE", "COPY", "PROPPATCH"}) {
        // Captured by value, because the handlers run long after this function's variables are
        // gone.
        server->addRoute(method, QString::fromLatin1(publicRoot) + QLatin1Char('*'),
            [=](const Request &request, Response &response, const QString &) {
                if (!linkAuthorized(request, token, password)) {
                    response.status = 401;
                    response.setHeader("WWW-Authenticate", "Basic realm=\"Brimvale\"");
                    return;
                }
                Request inner = request;
                inner.rawPath = filesRoot + request.rawPath.mid(publicRoot.size());
                for (auto &header : inner.headers) {
                    if (header.first.compare("Authorization", Qt::CaseInsensitive) == 0) {
                        header.second = innerAuth;
                    } else if (header.first.compare("Destination", Qt::CaseInsensitive) == 0) {
                        // MOVE and COPY name their target in this header, which must point into
                        // the same inner tree as the path.
                        header.second.replace(publicRoot, filesRoot);
                    }
                }
                response = server->handle(inner, "http");
                response.body.replace(filesRoot, publicRoot);
            },
            false);
    }
}

}
