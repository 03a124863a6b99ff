/*
 * Answers share, sharee-search and activity requests of the development server and supplies extra
 * WebDAV property values. The constructor registers the handlers and a property provider with the
 * server; a handler reads the request, works on this object's containers and replies through
 * Server::ocsAnswer. Tags, share permissions and private links are filled by the setters and read
 * by the provider under one key of user and path. Share records from create and from direct
 * addShare calls end up in _shares, and entry turns them into JSON. Creating or removing a share
 * leaves the model's node as it is, including its shareTypes.
 */
#include "devserver/shareroutes.h"

#include "devserver/server.h"
#include "libsync/network/davnamespaces.h"

#include <QtCore/QDate>
#include <QtCore/QJsonDocument>

#include <algorithm>

namespace DevServer {

namespace {
    // change and remove cut the share id out of the request path by this string's length, so the
    // wildcard routes must be built from the same constant.
    const QString sharesRoot = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");

    // The setters and the property provider both build their keys here. Passing each path through
    // cleanPath makes a path given by a caller meet the one stored in the node.
    QString key(const QString &user, const QString &path)
    {
        return user + QLatin1Char('/') + ServerModel::cleanPath(path);
    }

    // Stored share paths and the path of a list request both take this form, so a plain string
    // comparison is enough to match them.
    QString withLeadingSlash(const QString &path)
    {
        return QLatin1Char('/') + ServerModel::cleanPath(path);
    }

    // The property provider returns raw XML, elements included, so text has to be escaped before
    // it goes in: a tag with an ampersand or an angle bracket would otherwise break the answer.
    QByteArray xmlText(const QString &text)
    {
        return text.toHtmlEscaped().toUtf8();
    }
}

// The routes and the property provider hold a plain pointer to this object, so it must stay alive
// and in place for as long as the server can call them.
ShareRoutes::ShareRoutes(Server *server)
    : _server(server)
{
    using namespace std::placeholders;
    server->addRoute("GET", sharesRoot, std::bind(&ShareRoutes::list, this, _1, _2, _3));
    server->addRoute("POST", sharesRoot, std::bind(&ShareRoutes::create, this, _1, _2, _3));
    server->addRoute("PUT", sharesRoot + QStringLiteral("/*"), std::bind(&ShareRoutes::change, this, _1, _2, _3));
    server->addRoute("DELETE", sharesRoot + QStringLiteral("/*"), std::bind(&ShareRoutes::remove, this, _1, _2, _3));
    server->addRoute("GET", QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/sharees"), std::bind(&ShareRoutes::searchSharees, this, _1, _2, _3));
    server->addRoute("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity/filter"),
        std::bind(&ShareRoutes::activityFilter, this, _1, _2, _3));

    // Returning nullopt means the property is not handled here, while an empty value is an answer:
    // an item without tags yields an empty byte array, not nullopt.
    server->addPropertyProvider([this](const Request &request, const QString &user, const Node &node, const QByteArray &ns,
                                    const QByteArray &name) -> std::optional<QByteArray> {
        const QString path = key(user, node.path);
        if (ns == FRW::DavNamespaces::brimvale && (name == "tags" || name == "system-tags")) {
            const auto tags = _tags.value(path);
            QByteArray out;
            // The elements use the bv prefix without declaring it, so the enclosing XML has to
            // bind it.
            for (const QString &tag : name == "tags" ? tags.first : tags.second) {
                out += name == "tags" ? QByteArray("<bv:tag>" + xmlText(tag) + "</bv:tag>")
                                      : QByteArray("<bv:system-tag bv:can-assign=\"true\">" + xmlText(tag) + "</bv:system-tag>");
            }
            return out;
        }
        // Unlike the other properties, this one is matched by name alone, whatever its namespace.
        // An item with no value set answers 31, the default that create gives a share with a
        // recipient.
        if (name == "share-permissions") {
            return QByteArray::number(_sharePermissions.value(path, 31));
        }
        // A link set for the path wins. Otherwise it is built from the request's base URL and the
        // file id: id 42 ends in "/index.php/f/42".
        if (ns == FRW::DavNamespaces::ferrow && name == "privatelink") {
            const auto set = _privateLinks.constFind(path);
            if (set != _privateLinks.cend()) {
                return xmlText(*set);
            }
            return xmlText(QString::fromLatin1(request.baseUrl()) + QStringLiteral("/index.php/f/") + QString::number(node.fileId));
        }
        if (ns == FRW::DavNamespaces::ferrow && (name == "owner-id" || name == "owner-display-name")) {
            const User *owner = _server->model()->user(user);
            // The display name falls back to the user name when the user is unknown or has none.
            return xmlText(name == "owner-id" || !owner || owner->displayName.isEmpty() ? user : owner->displayName);
        }
        return std::nullopt;
    });
}

// The layout matters to searchSharees, which reads the label at the top level and shareType and
// shareWith below "value". The category "lookup" is special there: it is searched only on request.
void ShareRoutes::addSharee(const QString &category, const QString &label, const QString &shareWith, int shareType, const QString &additionalInfo)
{
    QJsonObject value{{QStringLiteral("shareType"), shareType}, {QStringLiteral("shareWith"), shareWith}};
    if (!additionalInfo.isEmpty()) {
        value.insert(QStringLiteral("shareWithAdditionalInfo"), additionalInfo);
    }
    _sharees[category].append(QJsonObject{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}});
}

// Replaces both lists of the path at once, so a caller changing one kind has to pass the other
// again.
void ShareRoutes::setTags(const QString &user, const QString &path, const QStringList &tags, const QStringList &systemTags)
{
    _tags.insert(key(user, path), {tags, systemTags});
}

// The value belongs to the path, not to the file id: a moved item answers with whatever is set for
// its new path.
void ShareRoutes::setSharePermissions(const QString &user, const QString &path, int permissions)
{
    _sharePermissions.insert(key(user, path), permissions);
}

void ShareRoutes::setPrivateLink(const QString &user, const QString &path, const QString &link)
{
    _privateLinks.insert(key(user, path), link);
}

// Keyed by file id, so the activities stay with an item when its path changes. activityFilter
// rebuilds the same key from object_id, such as "alice/42".
void ShareRoutes::addFileActivity(const QString &user, qint64 fileId, const QJsonObject &activity)
{
    _fileActivities[user + QLatin1Char('/') + QString::number(fileId)].append(activity);
}

// The pointer leads into _shares, so it must not be kept across a call that adds or removes a
// share. An unknown id gives null.
ShareRecord *ShareRoutes::share(qint64 id)
{
    const auto it = std::find_if(_shares.begin(), _shares.end(), [id](const ShareRecord &s) { return s.id == id; });
    return it == _shares.end() ? nullptr : &*it;
}

// Overwrites any id the caller set; the counter only goes up here, so a removed share's id is not
// handed out again. A link share (type 3) without a token gets one made from its id: share 7 gets
// "link7token". Whether the item exists is not checked here; create does that beforehand.
qint64 ShareRoutes::addShare(ShareRecord record)
{
    record.id = ++_lastId;
    record.path = withLeadingSlash(record.path);
    if (record.shareType == 3 && record.token.isEmpty()) {
        record.token = QStringLiteral("link%1token").arg(record.id);
    }
    _shares.append(record);
    return record.id;
}

// An empty fileTarget means the owner's view, where the target equals the share's path; list
// passes the recipient's path instead. The id is sent as a string, and a missing expiration as
// JSON null.
QJsonObject ShareRoutes::entry(const ShareRecord &share, const QByteArray &baseUrl, const QString &fileTarget)
{
    QJsonObject e{{QStringLiteral("id"), QString::number(share.id)}, {QStringLiteral("share_type"), share.shareType},
        {QStringLiteral("uid_owner"), share.owner}, {QStringLiteral("displayname_owner"), share.owner},
        {QStringLiteral("uid_file_owner"), share.owner}, {QStringLiteral("path"), share.path},
        {QStringLiteral("file_target"), fileTarget.isEmpty() ? share.path : fileTarget}, {QStringLiteral("permissions"), share.permissions},
        {QStringLiteral("note"), share.note}, {QStringLiteral("label"), share.label},
        {QStringLiteral("hide_download"), share.hideDownload ? 1 : 0},
        {QStringLiteral("expiration"), share.expiration.isEmpty() ? QJsonValue() : QJsonValue(share.expiration)}};
    if (share.shareType == 3) {
        e.insert(QStringLiteral("token"), share.token);
        e.insert(QStringLiteral("url"), QString(QString::fromUtf8(baseUrl) + QStringLiteral("/index.php/s/") + share.token));
        // A protected link names its password holder; the password itself is never answered.
        e.insert(QStringLiteral("share_with"), share.password.isEmpty() ? QJsonValue() : QJsonValue(QStringLiteral("***")));
    } else {
        e.insert(QStringLiteral("share_with"), share.shareWith);
        e.insert(QStringLiteral("share_with_displayname"), share.shareWithDisplayName.isEmpty() ? share.shareWith : share.shareWithDisplayName);
        // Here share_with already holds the recipient, so the password mask needs its own field,
        // which is an empty string when no password is set.
        e.insert(QStringLiteral("password"), share.password.isEmpty() ? QString() : QStringLiteral("***"));
    }
    return e;
}

// Serves two views. With shared_with_me, an empty path selects everything the user received; in
// the owner's view an empty path is no wildcard but is compared like any other.
void ShareRoutes::list(const Request &request, Response &response, const QString &user)
{
    const QString path = request.queryItem(QStringLiteral("path"));
    const bool sharedWithMe = request.queryItem(QStringLiteral("shared_with_me")) == QLatin1String("true");
    QJsonArray data;
    for (const ShareRecord &share : std::as_const(_shares)) {
        if (sharedWithMe) {
            // Received items sit at the recipient's root under their own name.
            const QString target = QLatin1Char('/') + share.path.section(QLatin1Char('/'), -1);
            // The owner's "/Docs/plan.txt" is "/plan.txt" to the recipient; that form is both
            // compared with the requested path and answered as file_target.
            if (share.shareWith == user && (path.isEmpty() || withLeadingSlash(path) == target)) {
                data.append(entry(share, request.baseUrl(), target));
            }
        } else if (share.owner == user && share.path == withLeadingSlash(path)) {
            data.append(entry(share, request.baseUrl()));
        }
    }
    // The 404 comes from finding no share, without asking the model whether the path exists. A
    // recipient with nothing shared gets a 200 and an empty list.
    if (data.isEmpty() && !sharedWithMe) {
        return Server::ocsAnswer(request, response, 404, QStringLiteral("Wrong path, file/folder does not exist"), data);
    }
    Server::ocsAnswer(request, response, 200, QString(), data);
}

// All checks come before addShare, so a refused request stores nothing.
void ShareRoutes::create(const Request &request, Response &response, const QString &user)
{
    const auto field = [&](const char *name) { return Server::formValue(request.body, QLatin1String(name)); };
    const QString path = field("path");
    if (!_server->model()->node(user, ServerModel::cleanPath(path))) {
        return Server::ocsAnswer(request, response, 404, QStringLiteral("Wrong path, file/folder does not exist"), QJsonArray());
    }
    ShareRecord record;
    record.owner = user;
    record.path = path;
    // Text that is empty or not a number becomes 0, which takes the branch that requires a
    // recipient.
    record.shareType = field("shareType").toInt();
    record.shareWith = field("shareWith");
    record.password = field("password");
    // The label arrives as "name" on creation, but as "label" in change.
    record.label = field("name");
    const QString permissions = field("permissions");
    if (record.shareType == 3) {
        if (_linkPasswordEnforced && record.password.isEmpty()) {
            return Server::ocsAnswer(request, response, 403, QStringLiteral("Password needs to be set for public link shares"), QJsonArray());
        }
        record.permissions = permissions.isEmpty() ? 17 : permissions.toInt();
    } else {
        if (record.shareWith.isEmpty() || record.shareWith == user) {
            return Server::ocsAnswer(request, response, 400, QStringLiteral("Please specify a valid recipient"), QJsonArray());
        }
        record.permissions = permissions.isEmpty() ? 31 : permissions.toInt();
    }
    // addShare works on its own copy, so the id, the normalized path and the token are missing
    // from the local record. The answer is therefore built from the stored one.
    const qint64 id = addShare(record);
    Server::ocsAnswer(request, response, 200, QString(), entry(*share(id), request.baseUrl()));
}

// Updates only the fields present in the body and leaves the others as they are.
void ShareRoutes::change(const Request &request, Response &response, const QString &user)
{
    // The one added to the length skips the slash: what follows "shares/" in "shares/12" is read
    // as the number 12.
    ShareRecord *record = share(request.path().mid(sharesRoot.size() + 1).toLongLong());
    // Another user's share gets the same 404 as an unknown id, so the answer does not reveal that
    // it exists.
    if (!record || record->owner != user) {
        return Server::ocsAnswer(request, response, 404, QStringLiteral("Wrong share ID, share does not exist"), QJsonArray());
    }
    const QByteArray &body = request.body;
    // Tells a field sent empty, which clears the value, from one not sent. The name must start the
    // body or follow an ampersand, so "note=" is not found inside "footnote=".
    const auto has = [&](const char *name) {
        const QByteArray field = QByteArray(name) + '=';
        return body.startsWith(field) || body.contains(QByteArray('&' + field));
    };
    const auto field = [&](const char *name) { return Server::formValue(body, QLatin1String(name)); };
    if (has("password")) {
        // An empty password removes the protection, which is refused for link shares while
        // passwords are enforced.
        if (record->shareType == 3 && _linkPasswordEnforced && field("password").isEmpty()) {
            return Server::ocsAnswer(request, response, 403, QStringLiteral("Password needs to be set for public link shares"), QJsonArray());
        }
        record->password = field("password");
    }
    if (has("permissions")) {
        record->permissions = field("permissions").toInt();
    }
    // An empty date removes the expiration. "2030-05-01" is stored as "2030-05-01 00:00:00", while
    // "2030-02-30" is no valid date and answers 400.
    if (has("expireDate")) {
        const QString text = field("expireDate");
        const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
        if (!text.isEmpty() && !date.isValid()) {
            return Server::ocsAnswer(request, response, 400, QStringLiteral("Invalid date, date format must be YYYY-MM-DD"), QJsonArray());
        }
        record->expiration = date.isValid() ? date.toString(QStringLiteral("yyyy-MM-dd 00:00:00")) : QString();
    }
    if (has("note")) {
        record->note = field("note");
    }
    if (has("label")) {
        record->label = field("label");
    }
    if (has("hideDownload")) {
        // Any text other than exactly "true" turns the flag off.
        record->hideDownload = field("hideDownload") == QLatin1String("true");
    }
    Server::ocsAnswer(request, response, 200, QString(), entry(*record, request.baseUrl()));
}

void ShareRoutes::remove(const Request &request, Response &response, const QString &user)
{
    const qint64 id = request.path().mid(sharesRoot.size() + 1).toLongLong();
    // The owner is part of the search, so another user's share is treated as not found. An
    // iterator is needed for erase, hence no call to share().
    const auto it = std::find_if(_shares.begin(), _shares.end(), [&](const ShareRecord &s) { return s.id == id && s.owner == user; });
    if (it == _shares.end()) {
        return Server::ocsAnswer(request, response, 404, QStringLiteral("Wrong share ID, share does not exist"), QJsonArray());
    }
    _shares.erase(it);
    Server::ocsAnswer(request, response, 200, QString(), QJsonArray());
}

// Sorts the matches into two groups of the same layout: partial ones by category at the top level,
// exact ones by category below "exact".
void ShareRoutes::searchSharees(const Request &request, Response &response, const QString &user)
{
    const QString search = request.queryItem(QStringLiteral("search"));
    const bool lookup = request.queryItem(QStringLiteral("lookup")) == QLatin1String("true");
    QJsonObject data;
    QJsonObject exact;
    const auto add = [&](const QString &category, const QJsonObject &sharee) {
        const QJsonObject value = sharee.value(QStringLiteral("value")).toObject();
        // Only shareWith decides, regardless of case: searching "bob" puts "Bob" under exact and
        // "bobby" under the partial matches, even if the label is exactly "bob".
        const bool isExact = value.value(QStringLiteral("shareWith")).toString().compare(search, Qt::CaseInsensitive) == 0;
        QJsonObject &part = isExact ? exact : data;
        // value() hands out a copy, so the extended array has to be inserted again. A category's
        // first match starts from an empty array.
        QJsonArray list = part.value(category).toArray();
        list.append(sharee);
        part.insert(category, list);
    };
    // Every text contains the empty string, so without the first test an empty search would list
    // all sharees.
    const auto matches = [&](const QString &text) { return !search.isEmpty() && text.contains(search, Qt::CaseInsensitive); };

    for (auto it = _sharees.cbegin(); it != _sharees.cend(); ++it) {
        if (it.key() == QLatin1String("lookup") && !lookup) {
            continue;
        }
        for (const QJsonValue &sharee : it.value()) {
            const QJsonObject object = sharee.toObject();
            const QJsonObject value = object.value(QStringLiteral("value")).toObject();
            // Users are not offered themselves. The type is checked too, so a sharee of another
            // type with the same name stays in the list.
            const bool self = value.value(QStringLiteral("shareType")).toInt() == 0 && value.value(QStringLiteral("shareWith")).toString() == user;
            if (self) {
                continue;
            }
            if (matches(object.value(QStringLiteral("label")).toString())
                || matches(object.value(QStringLiteral("value")).toObject().value(QStringLiteral("shareWith")).toString())) {
                add(it.key(), object);
            }
        }
    }
    // Inserting copies the object, so this has to wait until the loop has filled it.
    data.insert(QStringLiteral("exact"), exact);
    Server::ocsAnswer(request, response, 200, QString(), data);
}

void ShareRoutes::activityFilter(const Request &request, Response &response, const QString &user)
{
    if (request.queryItem(QStringLiteral("object_type")) != QLatin1String("files")) {
        return Server::ocsAnswer(request, response, 400, QStringLiteral("Unknown object type"), QJsonArray());
    }
    // An id without activities gives an empty array, answered with 200.
    const QJsonArray stored = _fileActivities.value(user + QLatin1Char('/') + request.queryItem(QStringLiteral("object_id")));
    QList<QJsonValue> all(stored.begin(), stored.end());
    const bool ascending = request.queryItem(QStringLiteral("sort")) == QLatin1String("asc");
    // Highest activity_id first unless "asc" is asked for: 3, 9, 5 becomes 9, 5, 3. Entries with
    // equal ids keep the order they were added in, and one without a numeric id counts as 0. The
    // sort runs on a copy, so the stored order stays.
    std::stable_sort(all.begin(), all.end(), [ascending](const QJsonValue &a, const QJsonValue &b) {
        const double ia = a.toObject().value(QStringLiteral("activity_id")).toDouble();
        const double ib = b.toObject().value(QStringLiteral("activity_id")).toDouble();
        return ascending ? ia < ib : ia > ib;
    });
    QJsonArray data;
    for (const QJsonValue &value : std::as_const(all)) {
        data.append(value);
    }
    Server::ocsAnswer(request, response, 200, QString(), data);
}

}
