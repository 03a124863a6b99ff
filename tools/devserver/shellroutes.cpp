/*
 * These routes answer image previews by file id and the requests of the direct editing interface.
 * A preview request turns the id into a node of the user's tree, reads that file and paints a
 * single-colour PNG from a hash of its bytes, while the editing routes answer JSON through one
 * shared helper. The handlers keep no state of their own: they work on the server's model and
 * capture this object, which therefore has to live as long as requests may arrive.
 */
#include "devserver/shellroutes.h"

#include "devserver/server.h"
#include "devserver/solidpng.h"

#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <functional>

namespace DevServer {

namespace {
    // capabilities() spells out the same path for clients, so both must change together.
    const QString directEditingRoot = QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing");

    // Server::ocsBody() builds the body and also picks the HTTP status through its last argument,
    // which is why the status is set only after that call.
    void ocsAnswer(const Request &request, Response &response, int statusCode, const QString &message, const QJsonValue &data)
    {
        int http = 200;
        response.body = Server::ocsBody(request, statusCode, message, data, &http);
        response.status = http;
        response.setHeader("Content-Type", "application/json; charset=utf-8");
    }

    // A picture of the requested size whose colour follows the file's bytes,
    // so that two files give two different previews.
    QByteArray previewPng(const QByteArray &content, int width, int height)
    {
        // The first three of the 20 digest bytes become red, green and blue. An empty file works
        // too: its SHA-1 starts with da 39 a3, which gives the colour (218, 57, 163).
        const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha1);
        return solidPng(width, height, quint8(digest.at(0)), quint8(digest.at(1)), quint8(digest.at(2)));
    }
}

ShellRoutes::ShellRoutes(Server *server)
    : _server(server)
{
    server->addRoute("GET", QStringLiteral("/index.php/core/preview"), [this](const Request &request, Response &response, const QString &user) {
        // The client sends the file id as it stores it (digits, then the
        // instance id); like the real server, the leading number counts.
        const QString id = request.queryItem(QStringLiteral("fileId"));
        // For "00000042ocxyz" the loop stops at 8 and the conversion gives 42. An id without
        // leading digits leaves an empty string, so ok stays false and the answer is 404.
        qsizetype digits = 0;
        while (digits < id.size() && id.at(digits).isDigit()) {
            ++digits;
        }
        bool ok = false;
        const qint64 fileId = id.left(digits).toLongLong(&ok);
        // A missing or non-numeric size becomes 0 and ends in the same 404 as an unknown file.
        const int width = request.queryItem(QStringLiteral("x")).toInt();
        const int height = request.queryItem(QStringLiteral("y")).toInt();
        const Node *node = ok ? nodeById(user, fileId) : nullptr;
        // The largest size let through, 4096 x 4096, is 16777216 pixels, exactly the most
        // solidPng() accepts. Raising the limit here alone would give empty bodies with an image
        // content type.
        if (!node || node->isDir || width < 1 || height < 1 || width > 4096 || height > 4096) {
            response.status = 404;
            response.setHeader("Content-Type", "application/json; charset=utf-8");
            response.body = R"({"message":"File not found"})";
            return;
        }
        response.setHeader("Content-Type", "image/png");
        response.body = previewPng(_server->model()->readFile(user, node), width, height);
    });

    server->addRoute("GET", directEditingRoot, [](const Request &request, Response &response, const QString &) {
        const QJsonObject editor{{QStringLiteral("id"), QLatin1String(editorId)}, {QStringLiteral("name"), QStringLiteral("Text")},
            {QStringLiteral("mimetypes"), QJsonArray{QStringLiteral("text/markdown")}},
            {QStringLiteral("optionalMimetypes"), QJsonArray{QStringLiteral("text/plain")}}, {QStringLiteral("secure"), false}};
        ocsAnswer(request, response, 200, QString(),
            QJsonObject{{QStringLiteral("editors"), QJsonObject{{QLatin1String(editorId), editor}}}, {QStringLiteral("creators"), QJsonObject()}});
    });

    // The editor is checked before the file, so an unknown editor is answered 403 even when the
    // path does not exist either.
    server->addRoute("POST", directEditingRoot + QStringLiteral("/open"), [this](const Request &request, Response &response, const QString &user) {
        const QString path = request.queryItem(QStringLiteral("path"));
        const Node *node = _server->model()->node(user, ServerModel::cleanPath(path));
        if (request.queryItem(QStringLiteral("editorId")) != QLatin1String(editorId)) {
            ocsAnswer(request, response, 403, QStringLiteral("Editor not found"), QJsonObject());
            return;
        }
        if (!node || node->isDir) {
            ocsAnswer(request, response, 404, QStringLiteral("File not found"), QJsonObject());
            return;
        }
        ocsAnswer(request, response, 200, QString(), QJsonObject{{QStringLiteral("url"), editingUrl(request.baseUrl(), node->fileId)}});
    });
}

QVariantMap ShellRoutes::capabilities()
{
    return {{QStringLiteral("files"),
        QVariantMap{{QStringLiteral("directEditing"),
            QVariantMap{{QStringLiteral("url"), QStringLiteral("/ocs/v2.php/apps/files/api/v1/directEditing")},
                {QStringLiteral("etag"), QStringLiteral("editors-1")}}}}}};
}

QString ShellRoutes::editingUrl(const QByteArray &baseUrl, qint64 fileId)
{
    return QString::fromLatin1(baseUrl) + QStringLiteral("/apps/files/directEditing/edit-") + QString::number(fileId);
}

Node *ShellRoutes::nodeById(const QString &user, qint64 fileId) const
{
    // A plain lambda cannot call itself by name, hence the std::function. The search goes depth
    // first, tests a node before its children and stops at the first match; an unknown id costs a
    // walk through the user's whole tree.
    std::function<Node *(Node *)> find = [&](Node *node) -> Node * {
        if (!node) {
            return nullptr;
        }
        if (node->fileId == fileId) {
            return node;
        }
        for (Node *child : std::as_const(node->children)) {
            if (Node *found = find(child)) {
                return found;
            }
        }
        return nullptr;
    };
    // The empty path stands for the user's root. If the model has no such node, the null check in
    // the search turns that into "not found".
    return find(_server->model()->node(user, QString()));
}

}
