#pragma once
// The governance app (sensitivity, retention and legal-hold labels of files)
// and the client-integration app (file actions declared in the capabilities,
// each with an endpoint that answers a tooltip and "root" rows).

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace DevServer {

class Server;
struct Request;
struct Response;

struct GovernanceLabel
{
    QString id;
    QString name;
    int priority = 0;
    QString description;
    QString color;
};

// One context-menu entry of the "client_integration" capability.
struct FileActionDeclaration
{
    QString appId;
    QString name;
    QString url; // may hold "{fileId}"
    QString method;
    QString icon;
    QString mimetypeFilters;
    QStringList params;
};

// What a file-action endpoint answers.
struct FileActionReply
{
    int ocsStatus = 200;
    QString message;
    QString tooltip;
    QJsonArray rows; // the "root" object's rows, each with "children"
};

class GovernanceRoutes
{
public:
    // The label types as the path spells them: "sensitivity", "retention", "hold".
    static const QStringList labelTypes;

    explicit GovernanceRoutes(Server *server);

    // The "governance" capability and its routes (on by default).
    void setGovernanceEnabled(bool enabled) { _governanceEnabled = enabled; }
    void setLabels(const QString &labelType, const QList<GovernanceLabel> &labels) { _labels.insert(labelType, labels); }
    bool isAssigned(const QString &user, qint64 fileId, const QString &labelType, const QString &labelId) const;
    void assign(const QString &user, qint64 fileId, const QString &labelType, const QString &labelId);
    // Assigning or removing this label is refused with OCS 403 and the message.
    void setRefusal(const QString &labelId, const QString &message) { _refusals.insert(labelId, message); }

    void addFileAction(const FileActionDeclaration &action) { _fileActions.append(action); }
    // The answer of the endpoint at path (the "url" with the file id filled in).
    void setFileActionReply(const QString &method, const QString &path, const FileActionReply &reply);

    void addCapabilities(QJsonObject *caps) const;

private:
    void labels(const Request &request, Response &response, const QString &user);
    void fileAction(const Request &request, Response &response, const QString &user);

    Server *_server;
    bool _governanceEnabled = true;
    QHash<QString, QList<GovernanceLabel>> _labels; // label type -> labels
    QSet<QString> _assigned; // "user/fileId/type/labelId"
    QHash<QString, QString> _refusals;
    QList<FileActionDeclaration> _fileActions;
    QHash<QString, FileActionReply> _fileActionReplies; // "METHOD path" -> reply
};

}
