/*
 * Serves file labels and file actions from tables in memory, which the setters fill and label
 * requests change. One handler takes all label requests and sorts them by method and path shape;
 * an assignment is one key in a set that the listings and the writes share. File actions have two
 * independent halves: declarations feed only the capabilities, while replies bring the routes. An
 * action declared without a reply is therefore announced but gets no route here.
 */
#include "devserver/governanceroutes.h"

#include "devserver/server.h"

#include <QtCore/QUrl>

#include <algorithm>

namespace DevServer {

namespace {
    const QString labelsPrefix = QStringLiteral("/ocs/v2.php/apps/governance/v1/labels/");

    // The parts are joined with a newline because a decoded label id may hold a "/". The type must
    // be in its lower-case form, as in labelTypes: the request handler looks up "hold", so an
    // assignment stored under "HOLD" would not be found.
    QString assignmentKey(const QString &user, qint64 fileId, const QString &labelType, const QString &labelId)
    {
        return QStringList{user, QString::number(fileId), labelType, labelId}.join(QLatin1Char('\n'));
    }

    // The label's type is not part of the object; the listing across all types adds it, since only
    // there the request does not name it.
    QJsonObject labelJson(const GovernanceLabel &label, bool assigned)
    {
        return QJsonObject{{QStringLiteral("id"), label.id}, {QStringLiteral("name"), label.name},
            {QStringLiteral("priority"), label.priority}, {QStringLiteral("description"), label.description},
            {QStringLiteral("color"), label.color}, {QStringLiteral("isAssigned"), assigned}};
    }
}

// The order here is also the order in which the listing of a file's assigned labels groups them.
const QStringList GovernanceRoutes::labelTypes{QStringLiteral("sensitivity"), QStringLiteral("retention"), QStringLiteral("hold")};

GovernanceRoutes::GovernanceRoutes(Server *server)
    : _server(server)
{
    // The handlers capture this object, so it must stay alive and in place for as long as the
    // server may call them.
    for (const QByteArray method : {QByteArray("GET"), QByteArray("POST"), QByteArray("DELETE")}) {
        server->addRoute(method, labelsPrefix + QLatin1Char('*'),
            [this](const Request &rq, Response &rs, const QString &user) { labels(rq, rs, user); });
    }
}

bool GovernanceRoutes::isAssigned(const QString &user, qint64 fileId, const QString &labelType, const QString &labelId) const
{
    return _assigned.contains(assignmentKey(user, fileId, labelType, labelId));
}

// Checks neither the known labels nor the refusals, unlike a POST. An id missing from the type's
// label list is stored, yet the listings leave it out, as they walk the label lists and not the
// set.
void GovernanceRoutes::assign(const QString &user, qint64 fileId, const QString &labelType, const QString &labelId)
{
    _assigned.insert(assignmentKey(user, fileId, labelType, labelId));
}

// FILES/<id>: the assigned labels of every type; FILES/<id>/<type>/available:
// the labels of a type with "isAssigned"; POST and DELETE
// FILES/<id>/<TYPE>/<label id>: assign and remove. Segments are decoded one by
// one, so an encoded "/" stays inside its label id.
void GovernanceRoutes::labels(const Request &request, Response &response, const QString &user)
{
    // The routes stay installed when governance is switched off, so the handler itself has to
    // answer 404, here without an OCS body. File actions are not affected.
    if (!_governanceEnabled) {
        response.status = 404;
        return;
    }
    QStringList segments;
    // A trailing slash counts as one more, empty segment: "FILES/42/" gives three, matches no
    // shape below and ends in the 400.
    for (const QByteArray &part : request.rawPath.mid(labelsPrefix.toUtf8().size()).split('/')) {
        segments.append(QUrl::fromPercentEncoding(part));
    }
    bool numeric = false;
    // value() yields an empty string for a missing segment, which fails to parse, so a bare
    // "FILES" gets the 404 too.
    const qint64 fileId = segments.value(1).toLongLong(&numeric);
    if (segments.value(0) != QLatin1String("FILES") || !numeric || fileId < 0) {
        Server::ocsAnswer(request, response, 404, QStringLiteral("Unknown entity"), QJsonArray());
        return;
    }
    if (request.method == "GET" && segments.size() == 2) {
        QJsonArray assigned;
        for (const QString &type : labelTypes) {
            for (const GovernanceLabel &label : _labels.value(type)) {
                if (isAssigned(user, fileId, type, label.id)) {
                    QJsonObject entry = labelJson(label, true);
                    entry.insert(QStringLiteral("type"), type);
                    assigned.append(entry);
                }
            }
        }
        Server::ocsAnswer(request, response, 200, QString(), assigned);
        return;
    }
    if (request.method == "GET" && segments.size() == 4 && segments.at(3) == QLatin1String("available")
        && labelTypes.contains(segments.at(2))) {
        QJsonArray available;
        for (const GovernanceLabel &label : _labels.value(segments.at(2))) {
            available.append(labelJson(label, isAssigned(user, fileId, segments.at(2), label.id)));
        }
        Server::ocsAnswer(request, response, 200, QString(), available);
        return;
    }
    const QString type = segments.value(2).toLower();
    // Writes take the type in upper case only, while "available" takes it in lower case: "HOLD"
    // passes, but "hold" and "Hold" differ from type.toUpper() and fall through to the 400.
    if ((request.method == "POST" || request.method == "DELETE") && segments.size() == 4 && segments.at(2) == type.toUpper()
        && labelTypes.contains(type)) {
        const QString labelId = segments.at(3);
        const auto &known = _labels.value(type);
        // Comes before the refusal check, so a refused id that is not in this type's list answers
        // 404, not 403.
        if (std::none_of(known.cbegin(), known.cend(), [&](const GovernanceLabel &l) { return l.id == labelId; })) {
            Server::ocsAnswer(request, response, 404, QStringLiteral("Label not found"), QJsonArray());
            return;
        }
        // Refusals are kept by label id alone and so hold for every user, file and type.
        if (_refusals.contains(labelId)) {
            Server::ocsAnswer(request, response, 403, _refusals.value(labelId), QJsonArray());
            return;
        }
        const QString key = assignmentKey(user, fileId, type, labelId);
        // Both operations can be repeated: assigning twice or removing what is not assigned leaves
        // the set as it is and still answers 200.
        if (request.method == "POST") {
            _assigned.insert(key);
        } else {
            _assigned.remove(key);
        }
        Server::ocsAnswer(request, response, 200, QString(), QJsonArray());
        return;
    }
    Server::ocsAnswer(request, response, 400, QStringLiteral("Invalid request"), QJsonArray());
}

void GovernanceRoutes::setFileActionReply(const QString &method, const QString &path, const FileActionReply &reply)
{
    const QString key = method + QLatin1Char(' ') + path;
    // The route is added for the first reply of a method and path only; later calls just replace
    // the reply. The test must precede the insert below, or the key would always be found and no
    // route added.
    if (!_fileActionReplies.contains(key)) {
        _server->addRoute(method.toLatin1(), path, [this](const Request &rq, Response &rs, const QString &user) { fileAction(rq, rs, user); });
    }
    _fileActionReplies.insert(key, reply);
}

void GovernanceRoutes::fileAction(const Request &request, Response &response, const QString &)
{
    const auto it = _fileActionReplies.constFind(QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path());
    if (it == _fileActionReplies.cend()) {
        Server::ocsAnswer(request, response, 404, QStringLiteral("Unknown file action"), QJsonArray());
        return;
    }
    // An empty tooltip or an empty row list is left out, so a default reply carries just the
    // version.
    QJsonObject data{{QStringLiteral("version"), 0.1}};
    if (!it->tooltip.isEmpty()) {
        data.insert(QStringLiteral("tooltip"), it->tooltip);
    }
    if (!it->rows.isEmpty()) {
        data.insert(QStringLiteral("root"), QJsonObject{{QStringLiteral("orientation"), QStringLiteral("vertical")}, {QStringLiteral("rows"), it->rows}});
    }
    // The parameters, "format" among them, come in the URL's query only.
    Server::ocsAnswer(request, response, it->ocsStatus, it->message, data);
}

void GovernanceRoutes::addCapabilities(QJsonObject *caps) const
{
    if (_governanceEnabled) {
        caps->insert(QStringLiteral("governance"), QJsonObject{{QStringLiteral("enabled"), true}});
    }
    if (_fileActions.isEmpty()) {
        return;
    }
    QJsonObject apps;
    for (const FileActionDeclaration &action : _fileActions) {
        // The JSON values read here are copies, so the extended menu has to be put back into the
        // app and the app into apps. With two actions of one appId, the second reads a menu of one
        // entry and stores one of two, in the order of declaration.
        QJsonObject app = apps.value(action.appId).toObject();
        QJsonArray menu = app.value(QStringLiteral("context-menu")).toArray();
        QJsonObject params;
        for (const QString &param : action.params) {
            params.insert(param, QStringLiteral("server-given"));
        }
        QJsonObject entry{{QStringLiteral("name"), action.name}, {QStringLiteral("url"), action.url},
            {QStringLiteral("mimetype_filters"), action.mimetypeFilters}};
        if (!action.method.isEmpty()) {
            entry.insert(QStringLiteral("method"), action.method);
        }
        if (!action.icon.isEmpty()) {
            entry.insert(QStringLiteral("icon"), action.icon);
        }
        if (!params.isEmpty()) {
            entry.insert(QStringLiteral("params"), params);
        }
        menu.append(entry);
        app.insert(QStringLiteral("version"), 0.1);
        app.insert(QStringLiteral("context-menu"), menu);
        apps.insert(action.appId, app);
    }
    caps->insert(QStringLiteral("client_integration"), apps);
}

}
