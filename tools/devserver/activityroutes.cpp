// The server's activity stream and notifications: pages of activities older
// than the last one a client has seen, and the notification list with an ETag
// of its content, from which a notification can be deleted.
#include "devserver/server.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>

#include <algorithm>

namespace DevServer {

namespace {
    void ocsJson(const Request &rq, Response &rs, const QJsonValue &data)
    {
        int http = 200;
        rs.body = Server::ocsBody(rq, 200, QString(), data, &http);
        rs.status = http;
        rs.setHeader("Content-Type", "application/json; charset=utf-8");
    }

    // JSON numbers are doubles, so ids are exact up to 2^53. A missing key, or an id stored as a
    // string, gives 0.
    qint64 idOf(const QJsonValue &entry, const QString &key)
    {
        return qint64(entry.toObject().value(key).toDouble());
    }

    // Used for both routes below; the DELETE handler also relies on its length to cut the id out
    // of the path.
    const QString notificationsRoot = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");
}

// An app that is switched off adds no key at all, and the other entries of caps stay untouched.
void Server::addActivityCapabilities(QJsonObject *caps) const
{
    if (_activityApp) {
        caps->insert(QStringLiteral("activity"), QJsonObject{{QStringLiteral("apiv2"), QJsonArray{QStringLiteral("filters"), QStringLiteral("previews"), QStringLiteral("rich-strings")}}});
    }
    if (_notificationsApp) {
        caps->insert(QStringLiteral("notifications"),
            QJsonObject{{QStringLiteral("ocs-endpoints"), QJsonArray{QStringLiteral("list"), QStringLiteral("get"), QStringLiteral("delete"), QStringLiteral("delete-all"), QStringLiteral("icons"), QStringLiteral("rich-strings"), QStringLiteral("action-web")}}});
    }
}

void Server::registerActivityRoutes()
{
    // "since": the id of the last activity the client has; the page holds the
    // next older ones. No more activities: 304 without a body.
    addRoute("GET", QStringLiteral("/ocs/v2.php/apps/activity/api/v2/activity"), [this](const Request &rq, Response &rs, const QString &user) {
        if (!_activityApp) {
            sabreError(rs, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such endpoint: ") + rq.path());
            return;
        }
        // A missing or unreadable "since" becomes 0, which selects the newest page.
        const qint64 since = rq.queryItem(QStringLiteral("since")).toLongLong();
        // The default of 50 applies only if the parameter is absent or empty. Text that is not a
        // number becomes 0, which leaves the page empty and so leads to 304.
        const int limit = rq.queryItem(QStringLiteral("limit")).isEmpty() ? 50 : rq.queryItem(QStringLiteral("limit")).toInt();
        const QJsonArray stored = _activities.value(user);
        QList<QJsonValue> all(stored.begin(), stored.end());
        const QString idKey = QStringLiteral("activity_id");
        // Newest first, whatever order the activities were stored in; entries with equal ids keep
        // their stored order.
        std::stable_sort(all.begin(), all.end(), [&](const QJsonValue &a, const QJsonValue &b) { return idOf(a, idKey) > idOf(b, idKey); });
        QJsonArray page;
        for (const QJsonValue &entry : std::as_const(all)) {
            if (page.size() >= limit) {
                break;
            }
            // With ids 1 to 5 and a limit of 2, the first page holds 5 and 4. Asking with since=4
            // gives 3 and 2, since=2 gives 1, and since=1 gives 304. The comparison is strict, so
            // the last entry seen is not sent again.
            if (since <= 0 || idOf(entry, idKey) < since) {
                page.append(entry);
            }
        }
        if (page.isEmpty()) {
            rs.status = 304;
            return;
        }
        // The id of the oldest entry on this page, which the client sends as "since" to get the
        // next one.
        rs.setHeader("X-Activity-Last-Given", QByteArray::number(idOf(page.last(), idKey)));
        ocsJson(rq, rs, page);
    });

    addRoute("GET", notificationsRoot, [this](const Request &rq, Response &rs, const QString &user) {
        if (!_notificationsApp) {
            sabreError(rs, 404, "Sabre\\DAV\\Exception\\NotFound", QStringLiteral("No such endpoint: ") + rq.path());
            return;
        }
        // A user without notifications gets an empty list with a normal answer, unlike the
        // activity route with its 304.
        const QJsonArray list = _notifications.value(user);
        // With the tag switched off, If-None-Match is ignored and the list is sent in full each
        // time.
        if (_notificationsEtag) {
            // Hashing the content means that deleting a notification changes the tag by itself,
            // with no counter to keep up to date.
            const QByteArray etag =
                '"' + QCryptographicHash::hash(QJsonDocument(list).toJson(QJsonDocument::Compact), QCryptographicHash::Md5).toHex() + '"';
            rs.setHeader("ETag", etag);
            if (rq.header("If-None-Match") == etag) {
                rs.status = 304;
                return;
            }
        }
        ocsJson(rq, rs, list);
    });

    addRoute("DELETE", notificationsRoot + QStringLiteral("/*"), [this](const Request &rq, Response &rs, const QString &user) {
        // The extra 1 skips the slash after the root: a path ending in "/notifications/7" gives 7.
        const qint64 id = rq.path().mid(notificationsRoot.size() + 1).toLongLong();
        // A reference is needed, since the erase below must change the stored list and not a copy.
        // For a user without an entry this creates an empty list, and the search then ends in the
        // 404 answer.
        QJsonArray &list = _notifications[user];
        const QString idKey = QStringLiteral("notification_id");
        const auto it = std::find_if(list.begin(), list.end(), [&](const QJsonValue &n) { return idOf(n, idKey) == id; });
        if (it == list.end()) {
            int http = 404;
            rs.body = ocsBody(rq, 404, QStringLiteral("Notification not found"), QJsonArray(), &http);
            rs.status = http;
            return;
        }
        list.erase(it);
        ocsJson(rq, rs, QJsonArray());
    });
}

}
