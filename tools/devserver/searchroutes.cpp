/*
 * Answers unified search from in-memory lists and confirms tokens issued for opening a file
 * locally. The constructor registers three routes on the server with handlers bound to this
 * object, so it must live as long as those routes can be called. Search data comes in through the
 * setters in the header, and a search filters it anew on every request, so no paging state is kept
 * between calls. Edit tokens are stored by issueEditToken and looked up by openLocalEditor, and
 * both bring the path to the same form before it is stored or compared.
 */
#include "devserver/searchroutes.h"

#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>

namespace DevServer {

namespace {
    const QString providersPath = QStringLiteral("/ocs/v2.php/search/providers");
    const QString openLocalEditorPath = QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor");
    constexpr int defaultPageSize = 5;

    QString searchPathWithSlash(const QString &path)
    {
        return QLatin1Char('/') + ServerModel::cleanPath(path);
    }

    // The segments of the raw path after the prefix, each decoded on its own,
    // so that an encoded "/" stays inside its segment.
    QStringList segmentsAfter(const QByteArray &rawPath, const QString &prefix)
    {
        // The rest starts with "/", which makes the first part empty; dropping empty parts also
        // ignores doubled and trailing slashes. "/files/search" becomes "files" and "search".
        const QByteArray rest = rawPath.mid(prefix.toUtf8().size());
        QStringList out;
        for (const QByteArray &part : rest.split('/')) {
            if (!part.isEmpty()) {
                out.append(QUrl::fromPercentEncoding(part));
            }
        }
        return out;
    }
}

SearchRoutes::SearchRoutes(Server *server)
    : _server(server)
{
    using namespace std::placeholders;
    server->addRoute("GET", providersPath, std::bind(&SearchRoutes::providers, this, _1, _2, _3));
    // The pattern ends in "/" before the star, so the bare provider list path does not match here
    // and stays with the route above.
    server->addRoute("GET", providersPath + QStringLiteral("/*"), std::bind(&SearchRoutes::search, this, _1, _2, _3));
    server->addRoute("POST", openLocalEditorPath + QStringLiteral("/*"), std::bind(&SearchRoutes::openLocalEditor, this, _1, _2, _3));
}

QString SearchRoutes::issueEditToken(const QString &user, const QString &path)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QString token;
    token.reserve(128);
    for (int i = 0; i < 128; ++i) {
        // bounded(62) yields 0 to 61, which covers the 26 + 26 + 10 characters and leaves out the
        // terminating zero of the array.
        token.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]));
    }
    _editTokens.insert(token, {user, searchPathWithSlash(path)});
    return token;
}

void SearchRoutes::providers(const Request &request, Response &response, const QString &)
{
    QJsonArray list;
    for (const SearchProvider &provider : std::as_const(_providers)) {
        QJsonObject entry{{QStringLiteral("id"), provider.id}, {QStringLiteral("name"), provider.name}};
        if (provider.order) {
            entry.insert(QStringLiteral("order"), *provider.order);
        }
        list.append(entry);
    }
    Server::ocsAnswer(request, response, 200, QString(), list);
}

void SearchRoutes::search(const Request &request, Response &response, const QString &)
{
    const QStringList segments = segmentsAfter(request.rawPath, providersPath);
    // Exactly two segments are accepted, the provider id and "search"; a shorter or longer path
    // gets 404, while an unknown id in a well-formed path gets 400 below.
    if (segments.size() != 2 || segments.at(1) != QLatin1String("search")) {
        Server::ocsAnswer(request, response, 404, QStringLiteral("Not found"), QJsonArray());
        return;
    }
    const QString id = segments.at(0);
    const auto known = std::find_if(_providers.cbegin(), _providers.cend(), [&id](const SearchProvider &p) { return p.id == id; });
    if (known == _providers.cend()) {
        Server::ocsAnswer(request, response, 400, QStringLiteral("Provider %1 is unknown").arg(id), QJsonArray());
        return;
    }
    const QString term = request.queryItem(QStringLiteral("term"));
    QList<SearchEntry> found;
    for (const SearchEntry &entry : _entries.value(id)) {
        // An empty term must be tested apart, because contains() is true for an empty string and
        // would return all entries.
        if (!term.isEmpty() && (entry.title.contains(term, Qt::CaseInsensitive) || entry.subline.contains(term, Qt::CaseInsensitive))) {
            found.append(entry);
        }
    }
    const int pageSize = _pageSizes.value(id, defaultPageSize);
    // The cursor is an offset into the matches. A missing or non-numeric one reads as 0, and one
    // out of range is clamped, so the loop cannot index outside the list.
    const int offset = qBound(0, request.queryItem(QStringLiteral("cursor")).toInt(), int(found.size()));
    const int end = std::min(int(found.size()), offset + pageSize);
    QJsonArray entries;
    for (int i = offset; i < end; ++i) {
        const SearchEntry &entry = found.at(i);
        entries.append(QJsonObject{{QStringLiteral("title"), entry.title}, {QStringLiteral("subline"), entry.subline},
            {QStringLiteral("resourceUrl"), entry.resourceUrl}, {QStringLiteral("thumbnailUrl"), entry.thumbnailUrl},
            {QStringLiteral("icon"), entry.icon}, {QStringLiteral("rounded"), entry.rounded}});
    }
    // With 12 matches and a page size of 5, cursor 5 serves entries 5 to 9 and returns cursor 10
    // with isPaginated true; cursor 10 serves the last two and returns 12 with false.
    const QJsonObject data{{QStringLiteral("name"), known->name}, {QStringLiteral("isPaginated"), end < found.size()},
        {QStringLiteral("cursor"), end}, {QStringLiteral("entries"), entries}};
    Server::ocsAnswer(request, response, 200, QString(), data);
}

void SearchRoutes::openLocalEditor(const Request &request, Response &response, const QString &user)
{
    const QStringList segments = segmentsAfter(request.rawPath, openLocalEditorPath);
    const auto issued = segments.size() == 1 ? _editTokens.constFind(segments.at(0)) : _editTokens.constEnd();
    const QString path = request.queryItem(QStringLiteral("path"));
    // The end test must come first, since the later ones dereference the iterator. A wrong token,
    // user or path gets the same answer. The token is not removed on success, so it can be
    // confirmed again.
    if (issued == _editTokens.constEnd() || issued->first != user || path.isEmpty() || searchPathWithSlash(path) != issued->second) {
        Server::ocsAnswer(request, response, 404, QStringLiteral("Token not found"), QJsonArray());
        return;
    }
    Server::ocsAnswer(request, response, 200, QString(), QJsonObject{{QStringLiteral("userId"), user}, {QStringLiteral("pathHash"), QString()}});
}

}
