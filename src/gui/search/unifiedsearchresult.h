#pragma once
// The records of the unified search (a result row, a search provider) and the
// rules that turn the server's answers into them: absolute links, icon lists
// for the tray's image provider, placeholder icons and provider categories.

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <climits>

namespace FRW {

struct UnifiedSearchResult
{
    enum Type : quint8 {
        Default = 0,
        FetchMoreTrigger = 1,
    };

    QString _title;
    QString _subline;
    QString _providerId;
    QString _providerName;
    bool _isRounded = false;
    qint32 _order = INT_MAX;
    QUrl _resourceUrl;
    QString _darkIcons;
    QString _lightIcons;
    bool _darkIconsIsThumbnail = false;
    bool _lightIconsIsThumbnail = false;
    Type _type = Default;
};

struct UnifiedSearchProvider
{
    QString _id;
    QString _name;
    qint32 _cursor = -1;
    qint32 _pageSize = -1;
    bool _isPaginated = false;
    qint32 _order = INT_MAX;
};

namespace UnifiedSearch {
    // Providers the search never asks.
    inline constexpr char skippedProviderId[] = "parlo-message-current";
    // Fewer entries than this in one answer end a provider's paging.
    inline constexpr int minimumEntriesForNextPage = 5;
    // Longest term length the usage event reports.
    inline constexpr int maximumReportedQueryLength = 1024;

    // The usable providers of the provider list's "data" array.
    QList<UnifiedSearchProvider> providersFromJson(const QJsonValue &data);
    // The result rows of a search answer's "entries" for a provider.
    QList<UnifiedSearchResult> resultsFromJson(const QJsonValue &entries, const UnifiedSearchProvider &provider, const QUrl &serverUrl);

    // The request path of one provider's search: the id is one encoded segment.
    QString searchPathForProvider(const QString &providerId);

    QUrl makeResourceUrl(const QString &resourceUrl, const QUrl &serverUrl);
    QPair<QString, bool> iconsFromThumbnailAndFallbackIcon(const QString &thumbnailUrl, const QString &fallbackIcon, const QUrl &serverUrl, bool darkMode);
    QString thumbnailUrlForServer(const QString &thumbnailUrl, const QUrl &serverUrl);
    QString fallbackIconUrlForServer(const QString &fallbackIcon, const QUrl &serverUrl, bool darkMode);
    QString iconUrlForDefaultIconName(const QString &iconName, bool darkMode);
    QString genericIconUrlForIconName(const QString &iconName, bool darkMode);
    QString imagePlaceholderUrlForProviderId(const QString &providerId, bool darkMode);
    QString categoryForProviderId(const QString &providerId);

    // The server folder a file result ("dir" and "scrollto" of its link)
    // lies in, made canonical; empty when the link names no file or its path
    // leaves the user's root.
    QString serverFolderOfFileResult(const QUrl &resourceUrl);
}

}
