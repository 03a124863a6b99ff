#pragma once
// Public links: a folder shared by link, reached over WebDAV under
// "/public.php/webdav/" with the link's token as user name and the link's
// password (none: an empty one).

#include <QtCore/QString>

namespace DevServer {

class Server;
class ServerModel;

// Adds a link with its own file tree, filled through the model under the
// token's name (ServerModel::putFile(token, ...)).
void addPublicLink(Server *server, ServerModel *model, const QString &token, const QString &password = QString());

}
