#pragma once
// What the file manager's extensions need of the server: image previews of
// files by id, and the editors of the web interface that open a file
// directly (their list and the "open" request that gives the editing URL).

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace DevServer {

class Server;
struct Node;

class ShellRoutes
{
public:
    // Adds the routes to the server; the editors' capability is merged in
    // by the caller with Server::setCapabilitiesOverride(capabilities()).
    explicit ShellRoutes(Server *server);

    // "files.directEditing" with the URL and ETag of the editor list.
    static QVariantMap capabilities();
    // The one editor offered: id "text", for Markdown and plain text.
    static constexpr char editorId[] = "text";
    // The URL that "open" answers for a path, below the server's base URL.
    static QString editingUrl(const QByteArray &baseUrl, qint64 fileId);

private:
    Node *nodeById(const QString &user, qint64 fileId) const;

    Server *_server;
};

}
