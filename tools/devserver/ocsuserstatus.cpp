// OCS endpoints of the user-facing server apps: user status, hover cards,
// avatars, action icons, and the task-processing and assistant APIs.

#include "devserver/server.h"
#include "devserver/solidpng.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>

#include <memory>

namespace DevServer {

namespace {

// What one user has set. The defaults also serve as the answer for a user who has set nothing yet,
// and empty strings are sent as null by statusJson.
struct StatusState
{
    QString status = QStringLiteral("online");
    QString message;
    QString messageId;
    QString icon;
    bool messageIsPredefined = false;
    // Kept as a JSON value so that null and a number can both be returned as they are.
    QJsonValue clearAt = QJsonValue::Null;
};

// One scheduled request to the assistant. The schedule route creates it, the task list moves it
// forward by counting polls, and the delete route removes it.
struct Task
{
    qint64 id = 0;
    QString user;
    QString type;
    QString appId;
    QString customId;
    QString input;
    int polls = 0; // lists that showed the task; it is done from the second one on
};

// The assistant's canned answer to task id, in Markdown as a real one.
QString assistantAnswer(qint64 id)
{
    return QStringLiteral("This is answer **%1** of the development server's assistant.").arg(id);
}

// State that the status and task handlers share. It exists only in memory, so it starts empty with
// each registration.
struct AppsState
{
    QHash<QString, StatusState> statuses; // by user
    QList<Task> tasks;
    // Raised before use, so the first task gets id 1, and deleting a task doesn't free its id for
    // a later one.
    qint64 lastTaskId = 0;
};

// Built once on the first call and shared from then on. The clearAt entries are rules, such as a
// period of 3600 or the end of the week, not points in time; the client sends the actual time when
// it picks a message.
const QJsonArray &predefinedStatuses()
{
    static const QJsonArray list {
        QJsonObject {{QStringLiteral("id"), QStringLiteral("meeting")}, {QStringLiteral("icon"), QStringLiteral("📅")},
            {QStringLiteral("message"), QStringLiteral("In a meeting")},
            {QStringLiteral("clearAt"), QJsonObject {{QStringLiteral("type"), QStringLiteral("period")}, {QStringLiteral("time"), 3600}}}},
        QJsonObject {{QStringLiteral("id"), QStringLiteral("vacationing")}, {QStringLiteral("icon"), QStringLiteral("🌴")},
            {QStringLiteral("message"), QStringLiteral("Vacationing")}, {QStringLiteral("clearAt"), QJsonValue::Null}},
        QJsonObject {{QStringLiteral("id"), QStringLiteral("remote-work")}, {QStringLiteral("icon"), QStringLiteral("🏡")},
            {QStringLiteral("message"), QStringLiteral("Working remotely")},
            {QStringLiteral("clearAt"), QJsonObject {{QStringLiteral("type"), QStringLiteral("end-of")}, {QStringLiteral("time"), QStringLiteral("week")}}}},
    };
    return list;
}

// Turns the stored state into the answer shared by the status routes. Empty text becomes null, so
// a message set to "" looks the same to a client as one never set.
QJsonObject statusJson(const QString &user, const StatusState &s)
{
    return QJsonObject {{QStringLiteral("userId"), user}, {QStringLiteral("message"), s.message.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s.message)},
        {QStringLiteral("messageId"), s.messageId.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s.messageId)},
        {QStringLiteral("messageIsPredefined"), s.messageIsPredefined},
        {QStringLiteral("icon"), s.icon.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s.icon)},
        {QStringLiteral("clearAt"), s.clearAt}, {QStringLiteral("status"), s.status}, {QStringLiteral("statusIsUserDefined"), true}};
}

// The JSON object of a request body; false (and a 400 answer) when it is none.
bool jsonBody(const Request &request, Response &response, QJsonObject *object)
{
    // An empty body fails to parse, and a body such as "[]" parses but is no object; both end in
    // the 400 below. Since that answer is written here, callers just return on false.
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        Server::ocsAnswer(request, response, 400, QStringLiteral("Invalid JSON body"), QJsonArray());
        return false;
    }
    *object = doc.object();
    return true;
}

// A clear-at time must be null or a whole number of seconds (64-bit).
bool readClearAt(const QJsonObject &body, QJsonValue *clearAt)
{
    // A missing clearAt and an explicit null mean the same: the message has no end time.
    const QJsonValue v = body.value(QStringLiteral("clearAt"));
    if (v.isUndefined() || v.isNull()) {
        *clearAt = QJsonValue::Null;
        return true;
    }
    // toInteger gives 0 for a number with a fraction, so 1.5 is compared with 0 and refused, while
    // 1700000000 equals itself and passes. Text such as "60" fails isDouble, and negative numbers
    // are refused as well.
    if (!v.isDouble() || v.toDouble() != double(v.toInteger()) || v.toInteger() < 0) {
        return false;
    }
    *clearAt = QJsonValue(v.toInteger());
    return true;
}

// The picture depends on the size alone, so users can't be told apart by their avatars.
QByteArray avatarPng(int size)
{
    return solidPng(size, size, 0x33, 0x66, 0x99);
}

}

// Registers the routes of these apps, each as a lambda. Handlers that change or list data capture
// the shared state, those that look up users capture the server for its model, and the rest need
// neither.
void Server::registerAppRoutes()
{
    // Each handler that captures the pointer holds a share, so the state outlives this call and
    // goes away with the last such handler.
    auto state = std::make_shared<AppsState>();
    const QString base = QStringLiteral("/ocs/v2.php/apps/user_status/api/v1");
    const QString res = base + QStringLiteral("/user_status");

    addRoute("GET", res, [state](const Request &rq, Response &rs, const QString &user) {
        // value() returns a default StatusState for an unknown user without adding an entry, so
        // reading leaves the table as it was.
        Server::ocsAnswer(rq, rs, 200, QString(), statusJson(user, state->statuses.value(user)));
    });
    addRoute("GET", base + QStringLiteral("/predefined_statuses"), [](const Request &rq, Response &rs, const QString &) {
        Server::ocsAnswer(rq, rs, 200, QString(), predefinedStatuses());
    });
    addRoute("PUT", res + QStringLiteral("/status"), [state](const Request &rq, Response &rs, const QString &user) {
        QJsonObject body;
        if (!jsonBody(rq, rs, &body)) {
            return;
        }
        static const QStringList types {QStringLiteral("online"), QStringLiteral("away"), QStringLiteral("dnd"),
            QStringLiteral("busy"), QStringLiteral("invisible"), QStringLiteral("offline")};
        // A missing or non-text statusType becomes an empty string, which isn't in the list and so
        // gets the 400.
        const QString type = body.value(QStringLiteral("statusType")).toString();
        if (!types.contains(type)) {
            Server::ocsAnswer(rq, rs, 400, QStringLiteral("Status-type \"%1\" is not supported").arg(type), QJsonArray());
            return;
        }
        // The first write creates the user's entry with defaults. Only the status changes here; a
        // message set earlier stays.
        StatusState &s = state->statuses[user];
        s.status = type;
        Server::ocsAnswer(rq, rs, 200, QString(), statusJson(user, s));
    });
    addRoute("PUT", res + QStringLiteral("/message/predefined"), [state](const Request &rq, Response &rs, const QString &user) {
        QJsonObject body;
        if (!jsonBody(rq, rs, &body)) {
            return;
        }
        QJsonValue clearAt;
        // Checked before the stored state is touched, so a refused request leaves the old message
        // in place.
        if (!readClearAt(body, &clearAt)) {
            Server::ocsAnswer(rq, rs, 400, QStringLiteral("Invalid clearAt value"), QJsonArray());
            return;
        }
        const QString id = body.value(QStringLiteral("messageId")).toString();
        // The text and icon come from the server's own list, so the client needs to send only the
        // id and the end time.
        for (const auto &p : predefinedStatuses()) {
            const QJsonObject entry = p.toObject();
            if (entry.value(QStringLiteral("id")).toString() == id) {
                StatusState &s = state->statuses[user];
                s.messageId = id;
                s.message = entry.value(QStringLiteral("message")).toString();
                s.icon = entry.value(QStringLiteral("icon")).toString();
                s.messageIsPredefined = true;
                // Taken from the request, not from the entry: choosing "meeting" without sending a
                // clearAt stores null, not an hour.
                s.clearAt = clearAt;
                Server::ocsAnswer(rq, rs, 200, QString(), statusJson(user, s));
                return;
            }
        }
        // Reached only when no entry in the list has the id.
        Server::ocsAnswer(rq, rs, 400, QStringLiteral("Message-Id \"%1\" is not supported").arg(id), QJsonArray());
    });
    addRoute("PUT", res + QStringLiteral("/message/custom"), [state](const Request &rq, Response &rs, const QString &user) {
        QJsonObject body;
        if (!jsonBody(rq, rs, &body)) {
            return;
        }
        QJsonValue clearAt;
        if (!readClearAt(body, &clearAt)) {
            Server::ocsAnswer(rq, rs, 400, QStringLiteral("Invalid clearAt value"), QJsonArray());
            return;
        }
        StatusState &s = state->statuses[user];
        // The id and flag of an earlier predefined message must go, or the custom text would still
        // be reported as that message.
        s.messageId.clear();
        s.messageIsPredefined = false;
        s.message = body.value(QStringLiteral("message")).toString();
        s.icon = body.value(QStringLiteral("statusIcon")).toString();
        s.clearAt = clearAt;
        Server::ocsAnswer(rq, rs, 200, QString(), statusJson(user, s));
    });
    addRoute("DELETE", res + QStringLiteral("/message"), [state](const Request &rq, Response &rs, const QString &user) {
        StatusState &s = state->statuses[user];
        // Saved across the reset, because a new StatusState starts as "online": without this,
        // clearing the message of a user on "dnd" would also end their do-not-disturb status.
        const QString status = s.status;
        s = StatusState();
        s.status = status;
        Server::ocsAnswer(rq, rs, 200, QString(), QJsonArray());
    });

    // Hover cards: two actions whose icons this server serves.
    addRoute("GET", QStringLiteral("/ocs/v2.php/hovercard/v1/*"), [this](const Request &rq, Response &rs, const QString &) {
        const QString userId = rq.path().mid(int(qstrlen("/ocs/v2.php/hovercard/v1/")));
        // Unknown users are refused first, so the links below are built only for an id the model
        // knows.
        if (!_model->user(userId)) {
            Server::ocsAnswer(rq, rs, 404, QStringLiteral("User not found"), QJsonArray());
            return;
        }
        const QString root = QString::fromLatin1(rq.baseUrl());
        const QJsonArray actions {
            QJsonObject {{QStringLiteral("title"), QStringLiteral("View profile")},
                {QStringLiteral("icon"), QString(root + QStringLiteral("/core/img/actions/user.svg"))},
                {QStringLiteral("hyperlink"), QString(root + QStringLiteral("/u/") + userId)}, {QStringLiteral("appId"), QStringLiteral("core")}},
            QJsonObject {{QStringLiteral("title"), QStringLiteral("Email")},
                {QStringLiteral("icon"), QString(root + QStringLiteral("/core/img/actions/mail.svg"))},
                {QStringLiteral("hyperlink"), QString(QStringLiteral("mailto:") + userId + QStringLiteral("@example.invalid"))},
                {QStringLiteral("appId"), QStringLiteral("email")}},
        };
        // The user id doubles as the display name.
        Server::ocsAnswer(rq, rs, 200, QString(), QJsonObject {{QStringLiteral("userId"), userId}, {QStringLiteral("displayName"), userId},
            {QStringLiteral("actions"), actions}});
    });
    addRoute("GET", QStringLiteral("/core/img/actions/*"), [](const Request &rq, Response &rs, const QString &) {
        // A name ending in ".svg" gets the same circle whatever comes before it, so new action
        // icons need no change here.
        if (!rq.path().endsWith(QLatin1String(".svg"))) {
            rs.status = 404;
            return;
        }
        rs.setHeader("Content-Type", "image/svg+xml");
        rs.body = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 16 16\">"
                  "<circle cx=\"8\" cy=\"8\" r=\"7\" fill=\"#336699\"/></svg>";
    }, false);

    // Avatars, old and new endpoint: "<user>/<size>" and "<user>/<size>.png".
    const auto avatar = [this](const QString &rest, const Request &, Response &rs) {
        // "alice/64.png" gives "alice" and "64.png", and the suffix is then cut to leave "64".
        // With no second part, value(1) is empty and the number conversion fails, which ends in
        // the 404 below.
        const QStringList parts = rest.split(QLatin1Char('/'));
        QString sizeText = parts.value(1);
        if (sizeText.endsWith(QLatin1String(".png"))) {
            sizeText.chop(4);
        }
        bool ok = false;
        const int size = sizeText.toInt(&ok);
        // Exactly two parts are required, so "alice/64/x" is refused. The size limit keeps a
        // request from making the server build a huge image: 1024 is accepted, 1025 is not.
        if (parts.size() != 2 || !ok || size < 1 || size > 1024 || !_model->user(parts.at(0))) {
            rs.status = 404;
            return;
        }
        rs.setHeader("Content-Type", "image/png");
        rs.body = avatarPng(size);
    };
    // Both routes cut off their own prefix, so the shared handler sees the same "<user>/<size>"
    // form from either.
    addRoute("GET", QStringLiteral("/remote.php/dav/avatars/*"), [avatar](const Request &rq, Response &rs, const QString &) {
        avatar(rq.path().mid(int(qstrlen("/remote.php/dav/avatars/"))), rq, rs);
    });
    addRoute("GET", QStringLiteral("/index.php/avatar/*"), [avatar](const Request &rq, Response &rs, const QString &) {
        avatar(rq.path().mid(int(qstrlen("/index.php/avatar/"))), rq, rs);
    });

    // Task processing and the assistant app.
    addRoute("GET", QStringLiteral("/ocs/v2.php/taskprocessing/tasktypes"), [](const Request &rq, Response &rs, const QString &) {
        // The schedule route accepts this one type id only, so a type added here must be added
        // there too.
        const QJsonObject types {{QStringLiteral("core:text2text:chat"),
            QJsonObject {{QStringLiteral("name"), QStringLiteral("Chat")}, {QStringLiteral("description"), QStringLiteral("Chat with the assistant")}}}};
        Server::ocsAnswer(rq, rs, 200, QString(), QJsonObject {{QStringLiteral("types"), types}});
    });
    addRoute("POST", QStringLiteral("/ocs/v2.php/taskprocessing/schedule"), [state](const Request &rq, Response &rs, const QString &user) {
        // A prefix test, so that a charset parameter after the type doesn't lead to a refusal.
        if (!rq.header("Content-Type").startsWith("application/x-www-form-urlencoded")) {
            Server::ocsAnswer(rq, rs, 400, QStringLiteral("Expected a form body"), QJsonArray());
            return;
        }
        // application/x-www-form-urlencoded: "+" is a space, then percent-decoding.
        QHash<QString, QString> form;
        // Taken by value because the loop edits the pair.
        for (QByteArray pair : rq.body.split('&')) {
            // Must come before percent-decoding, so that an encoded plus survives: "a+b%2Bc"
            // becomes "a b%2Bc" here and "a b+c" after decoding.
            pair.replace('+', ' ');
            const int eq = pair.indexOf('=');
            // Split at the first "=" and decoded on each side, so "input%5Binput%5D=Hi" is stored
            // as "input[input]" with value "Hi". A pair without "=" gets an empty value, and a
            // repeated key keeps its last one.
            form.insert(QUrl::fromPercentEncoding(pair.left(eq < 0 ? pair.size() : eq)), eq < 0 ? QString() : QUrl::fromPercentEncoding(pair.mid(eq + 1)));
        }
        const auto value = [&form](const QString &key) { return form.value(key); };
        const QString type = value(QStringLiteral("type"));
        // The input check also catches a form that lacks the field, since the lookup then gives an
        // empty string.
        if (type != QLatin1String("core:text2text:chat") || value(QStringLiteral("input[input]")).isEmpty()) {
            Server::ocsAnswer(rq, rs, 400, QStringLiteral("Invalid task type or input"), QJsonArray());
            return;
        }
        Task task;
        task.id = ++state->lastTaskId;
        task.user = user;
        task.type = type;
        task.appId = value(QStringLiteral("appId"));
        task.customId = value(QStringLiteral("customId"));
        task.input = value(QStringLiteral("input[input]"));
        state->tasks.append(task);
        // The answer to scheduling carries the question but no output; the client finds the result
        // by asking for the task list later.
        const QJsonObject taskJson {{QStringLiteral("id"), task.id}, {QStringLiteral("type"), task.type},
            {QStringLiteral("status"), QStringLiteral("STATUS_SCHEDULED")}, {QStringLiteral("userId"), user},
            {QStringLiteral("appId"), task.appId}, {QStringLiteral("customId"), task.customId},
            {QStringLiteral("input"), QJsonObject {{QStringLiteral("input"), task.input}}}};
        Server::ocsAnswer(rq, rs, 200, QString(), QJsonObject {{QStringLiteral("task"), taskJson}});
    });
    addRoute("DELETE", QStringLiteral("/ocs/v2.php/taskprocessing/task/*"), [state](const Request &rq, Response &rs, const QString &user) {
        bool ok = false;
        const qint64 id = rq.path().mid(int(qstrlen("/ocs/v2.php/taskprocessing/task/"))).toLongLong(&ok);
        // An id that isn't a number leaves ok false, so the loop is skipped and the 404 follows. A
        // task of another user gets that same 404, which doesn't reveal that it exists.
        for (int i = 0; ok && i < state->tasks.size(); ++i) {
            if (state->tasks.at(i).id == id && state->tasks.at(i).user == user) {
                // Removing while looping is fine only because the handler returns right after it;
                // going on would skip the task that moved into this place.
                state->tasks.removeAt(i);
                Server::ocsAnswer(rq, rs, 200, QString(), QJsonValue::Null);
                return;
            }
        }
        Server::ocsAnswer(rq, rs, 404, QStringLiteral("Task not found"), QJsonValue::Null);
    });
    addRoute("GET", QStringLiteral("/ocs/v2.php/apps/assistant/api/v1/tasks"), [state](const Request &rq, Response &rs, const QString &user) {
        const QString type = rq.queryItem(QStringLiteral("taskType"));
        QJsonArray tasks;
        // A reference, because the poll count has to be raised on the stored task and not on a
        // copy. Only tasks that pass the filter are counted, so listing another type doesn't bring
        // this one closer to done.
        for (Task &t : state->tasks) {
            // Without a taskType all of the user's tasks are listed.
            if (t.user == user && (type.isEmpty() || t.type == type)) {
                // Running when first listed, answered from the second list on.
                const bool done = t.polls++ > 0;
                QJsonObject task {{QStringLiteral("id"), t.id}, {QStringLiteral("type"), t.type},
                    {QStringLiteral("input"), QJsonObject {{QStringLiteral("input"), t.input}}},
                    {QStringLiteral("status"), done ? QStringLiteral("STATUS_SUCCESSFUL") : QStringLiteral("STATUS_RUNNING")}};
                if (done) {
                    // An answer of its own: one that repeated the question
                    // showed it twice in the conversation.
                    task.insert(QStringLiteral("output"), QJsonObject {{QStringLiteral("output"), assistantAnswer(t.id)}});
                }
                tasks.append(task);
            }
        }
        Server::ocsAnswer(rq, rs, 200, QString(), QJsonObject {{QStringLiteral("tasks"), tasks}});
    });
}

}
