#pragma once
// The server's sharing API (shares of a path, shares received, creating,
// changing and deleting shares, the recipient search), the activity filter of
// one file, and the WebDAV properties of the file details: tags, system tags,
// the most a user may share of a file and its private link.

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace DevServer {

class Server;
struct Request;
struct Response;

struct ShareRecord
{
    qint64 id = 0;
    int shareType = 0; // the server's numbers: 0 user, 1 group, 3 link, 4 e-mail, ...
    QString owner;
    QString path; // below the owner's root, with a leading "/"
    QString shareWith; // recipient; empty for a link
    QString shareWithDisplayName; // the recipient's name; the id when empty
    int permissions = 31;
    QString password; // never answered; its presence is
    QString token; // links only
    QString expiration; // "yyyy-MM-dd 00:00:00" or empty
    QString note;
    QString label;
    bool hideDownload = false;
};

class ShareRoutes
{
public:
    explicit ShareRoutes(Server *server);

    // A new link without a password is refused with OCS 403.
    void setLinkPasswordEnforced(bool on) { _linkPasswordEnforced = on; }
    // Who the recipient search finds, by category ("users", "groups", "emails",
    // "remotes", "circles", "rooms"; "lookup" only for a global search).
    void addSharee(const QString &category, const QString &label, const QString &shareWith, int shareType,
        const QString &additionalInfo = QString());
    void setTags(const QString &user, const QString &path, const QStringList &tags, const QStringList &systemTags);
    // The most the user may share of the path; answered as "share-permissions".
    void setSharePermissions(const QString &user, const QString &path, int permissions);
    // The private link answered for the path instead of the one built from
    // the file id; an empty one is answered empty.
    void setPrivateLink(const QString &user, const QString &path, const QString &link);
    // One activity of a file, as the activity app lists it.
    void addFileActivity(const QString &user, qint64 fileId, const QJsonObject &activity);

    ShareRecord *share(qint64 id);
    QList<ShareRecord> shares() const { return _shares; }
    // Puts a share in place as if made earlier (for shares others gave the user).
    qint64 addShare(ShareRecord record);

    static QJsonObject entry(const ShareRecord &share, const QByteArray &baseUrl, const QString &fileTarget = QString());

private:
    void list(const Request &request, Response &response, const QString &user);
    void create(const Request &request, Response &response, const QString &user);
    void change(const Request &request, Response &response, const QString &user);
    void remove(const Request &request, Response &response, const QString &user);
    void searchSharees(const Request &request, Response &response, const QString &user);
    void activityFilter(const Request &request, Response &response, const QString &user);

    Server *_server;
    QList<ShareRecord> _shares;
    qint64 _lastId = 0;
    bool _linkPasswordEnforced = false;
    QHash<QString, QJsonArray> _sharees; // category -> entries
    QHash<QString, QPair<QStringList, QStringList>> _tags; // "user/path" -> tags, system tags
    QHash<QString, int> _sharePermissions; // "user/path"
    QHash<QString, QString> _privateLinks; // "user/path"
    QHash<QString, QJsonArray> _fileActivities; // "user/fileId"
};

}
