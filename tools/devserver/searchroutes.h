#pragma once
// The server's unified search (its provider list and the paged search of one
// provider) and the verification of "open locally" links: the server issues a
// token for one path of one user and confirms it when the client asks.

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace DevServer {

class Server;
struct Request;
struct Response;

struct SearchProvider
{
    QString id;
    QString name; // an empty name is answered as it is; clients skip such providers
    std::optional<int> order; // left out of the answer when unset
};

struct SearchEntry
{
    QString title;
    QString subline;
    QString resourceUrl;
    QString thumbnailUrl;
    QString icon;
    bool rounded = false;
};

class SearchRoutes
{
public:
    explicit SearchRoutes(Server *server);

    void setProviders(const QList<SearchProvider> &providers) { _providers = providers; }
    // Entries a provider finds for a term: those whose title or subline holds
    // the term, ignoring case, served in pages of pageSize.
    void setEntries(const QString &providerId, const QList<SearchEntry> &entries) { _entries.insert(providerId, entries); }
    void setPageSize(const QString &providerId, int pageSize) { _pageSizes.insert(providerId, pageSize); }

    // Edit locally: a token of 128 letters and digits for the user's path
    // ("a/b.txt" or "/a/b.txt"), valid until the server stops.
    QString issueEditToken(const QString &user, const QString &path);

private:
    void providers(const Request &request, Response &response, const QString &user);
    void search(const Request &request, Response &response, const QString &user);
    void openLocalEditor(const Request &request, Response &response, const QString &user);

    Server *_server;
    QList<SearchProvider> _providers;
    QHash<QString, QList<SearchEntry>> _entries;
    QHash<QString, int> _pageSizes;
    QHash<QString, QPair<QString, QString>> _editTokens; // token -> user, path with a leading "/"
};

}
