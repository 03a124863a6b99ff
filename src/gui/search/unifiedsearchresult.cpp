/*
 * Turns the server's search answers, given as JSON, into provider and result records, and works
 * out the links, icons and categories that go with them. resultsFromJson() completes a row in one
 * go: makeResourceUrl() puts its link on the server, and the icon functions run once for dark and
 * once for light. An icon is tried as a server path, then as a full URL, then as a bundled file,
 * and last by keyword. serverFolderOfFileResult() goes the other way and reads a folder back out
 * of a finished link. No function keeps state between calls.
 */
#include "gui/search/unifiedsearchresult.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>

namespace FRW {

Q_LOGGING_CATEGORY(lcUnifiedSearchRecords, "brimvale.gui.unifiedsearch", QtInfoMsg)

namespace {
    QString themeFolder(bool darkMode)
    {
        return darkMode ? QStringLiteral(":/client/theme/white/") : QStringLiteral(":/client/theme/black/");
    }

    // The file of the first row whose word the text holds, ignoring case.
    QString firstMatch(const QString &text, const QList<QPair<const char *, const char *>> &table, const char *otherwise)
    {
        // Row order decides, not the place in the text: with "file" listed before "mail", the text
        // "mail-files" gives the "file" row.
        for (const auto &[word, file] : table) {
            if (text.contains(QLatin1String(word), Qt::CaseInsensitive)) {
                return QLatin1String(file);
            }
        }
        return QLatin1String(otherwise);
    }

    bool startsAsServerPath(const QString &text)
    {
        return text.startsWith(QLatin1Char('/')) || text.startsWith(QLatin1Char('\\'));
    }

    // The server URL with its path replaced by a server path that may carry a query.
    QString serverPathUrl(const QString &serverPath, const QUrl &serverUrl, Qt::SplitBehavior split)
    {
        // The piece before "?" becomes the path, the next one the query. For "/a?" SkipEmptyParts
        // leaves one piece and no "?" in the result, while KeepEmptyParts leaves an empty second
        // piece and so a trailing "?".
        const QStringList pieces = serverPath.split(QLatin1Char('?'), split);
        QUrl url = serverUrl;
        // The whole path is replaced: a server under /cloud and the path /a/b.png give /a/b.png,
        // without /cloud.
        url.setPath(pieces.value(0), QUrl::DecodedMode);
        url.setQuery(QString());
        QString text = url.toString();
        if (pieces.size() >= 2) {
            // The query is joined on as text after toString(), so QUrl does not change its
            // encoding.
            text += QLatin1Char('?') + pieces.at(1);
        }
        return text;
    }
}

namespace UnifiedSearch {

QList<UnifiedSearchProvider> providersFromJson(const QJsonValue &data)
{
    QList<UnifiedSearchProvider> out;
    const QJsonArray list = data.toArray();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        UnifiedSearchProvider provider;
        provider._id = object.value(QStringLiteral("id")).toString();
        provider._name = object.value(QStringLiteral("name")).toString();
        // Going through QVariant accepts a number as well as a numeric string such as "10". A
        // missing order becomes 0, not the INT_MAX the struct starts with.
        provider._order = object.value(QStringLiteral("order")).toVariant().toInt();
        if (provider._name.isEmpty() || provider._id == QLatin1String(skippedProviderId)) {
            continue;
        }
        out.append(provider);
    }
    return out;
}

QList<UnifiedSearchResult> resultsFromJson(const QJsonValue &entries, const UnifiedSearchProvider &provider, const QUrl &serverUrl)
{
    QList<UnifiedSearchResult> out;
    const QJsonArray list = entries.toArray();
    for (const QJsonValue &value : list) {
        const QJsonObject entry = value.toObject();
        // Covers an empty object and also a value that is no object, which toObject() turns into
        // an empty one.
        if (entry.isEmpty()) {
            continue;
        }
        UnifiedSearchResult row;
        // The provider's id, name and order are copied into the row because the model sorts and
        // finds rows by them alone.
        row._providerId = provider._id;
        row._providerName = provider._name;
        row._order = provider._order;
        row._title = entry.value(QStringLiteral("title")).toString();
        row._subline = entry.value(QStringLiteral("subline")).toString();
        row._isRounded = entry.value(QStringLiteral("rounded")).toBool();
        row._resourceUrl = makeResourceUrl(entry.value(QStringLiteral("resourceUrl")).toString(), serverUrl);
        const QString thumbnail = entry.value(QStringLiteral("thumbnailUrl")).toString();
        const QString icon = entry.value(QStringLiteral("icon")).toString();
        std::tie(row._darkIcons, row._darkIconsIsThumbnail) = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, serverUrl, true);
        std::tie(row._lightIcons, row._lightIconsIsThumbnail) = iconsFromThumbnailAndFallbackIcon(thumbnail, icon, serverUrl, false);
        out.append(row);
    }
    return out;
}

QString searchPathForProvider(const QString &providerId)
{
    // The encoding also covers "/", so an id "a/b" becomes "a%2Fb" and cannot add a path segment.
    return QStringLiteral("ocs/v2.php/search/providers/%1/search").arg(QString::fromLatin1(QUrl::toPercentEncoding(providerId)));
}

QUrl makeResourceUrl(const QString &resourceUrl, const QUrl &serverUrl)
{
    const QUrl url(resourceUrl);
    // A link with a scheme stays as it is, and an empty one stays an empty URL instead of becoming
    // the server's address.
    if (!url.isRelative() || resourceUrl.isEmpty()) {
        return url;
    }
    // A relative link keeps its own query and fragment on the server's origin.
    QUrl absolute = serverUrl;
    // Path reading and writing must use matching modes: decoded here and set as decoded, a "%25"
    // comes out as "%25" again. The query stays encoded, since decoding would turn a "%26" inside
    // a value into a separator.
    absolute.setPath(url.path(QUrl::FullyDecoded), QUrl::DecodedMode);
    absolute.setQuery(url.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    absolute.setFragment(url.fragment(QUrl::FullyEncoded), QUrl::TolerantMode);
    return absolute;
}

// Returns the icon list, its parts joined by ";", and whether it begins with a thumbnail.
// Thumbnail "T" and fallback "F" give "T;F" and true, "T" alone gives "T" and true, "F" alone
// gives "F" and false.
QPair<QString, bool> iconsFromThumbnailAndFallbackIcon(const QString &thumbnailUrl, const QString &fallbackIcon, const QUrl &serverUrl, bool darkMode)
{
    if (thumbnailUrl.isEmpty() && fallbackIcon.isEmpty()) {
        return {QString(), false};
    }
    // Without a server nothing can be resolved, so both parts are passed on as received, with the
    // ";" even if one is empty, and not marked as a thumbnail.
    if (serverUrl.isEmpty()) {
        return {thumbnailUrl + QLatin1Char(';') + fallbackIcon, false};
    }
    const QString thumbnail = thumbnailUrlForServer(thumbnailUrl, serverUrl);
    const QString fallback = fallbackIconUrlForServer(fallbackIcon, serverUrl, darkMode);
    qCDebug(lcUnifiedSearchRecords) << "SEARCH" << thumbnail << fallback;
    if (thumbnail.isEmpty()) {
        return {fallback, false};
    }
    if (fallback.isEmpty()) {
        return {thumbnail, true};
    }
    return {thumbnail + QLatin1Char(';') + fallback, true};
}

QString thumbnailUrlForServer(const QString &thumbnailUrl, const QUrl &serverUrl)
{
    return startsAsServerPath(thumbnailUrl) ? serverPathUrl(thumbnailUrl, serverUrl, Qt::SkipEmptyParts) : thumbnailUrl;
}

QString fallbackIconUrlForServer(const QString &fallbackIcon, const QUrl &serverUrl, bool darkMode)
{
    if (startsAsServerPath(fallbackIcon)) {
        return serverPathUrl(fallbackIcon, serverUrl, Qt::KeepEmptyParts);
    }
    // The empty name is caught here because iconUrlForDefaultIconName() would answer it with
    // change.svg, and a missing fallback could no longer be told from a real one.
    return fallbackIcon.isEmpty() ? QString() : iconUrlForDefaultIconName(fallbackIcon, darkMode);
}

QString iconUrlForDefaultIconName(const QString &iconName, bool darkMode)
{
    const QUrl url(iconName);
    if (url.isValid() && !url.scheme().isEmpty()) {
        return iconName;
    }
    const QString folder = themeFolder(darkMode);
    if (iconName.startsWith(QLatin1String("icon-"))) {
        // Only the piece between the first and second "-" counts: "icon-calendar-dark" looks for
        // calendar.svg, first in the theme's folder, then in the one shared by both themes, before
        // the keyword match.
        const QString piece = iconName.split(QLatin1Char('-')).value(1);
        const QString themed = folder + piece + QStringLiteral(".svg");
        if (QFile::exists(themed)) {
            return themed;
        }
        const QString plain = QStringLiteral(":/client/theme/") + piece + QStringLiteral(".svg");
        if (QFile::exists(plain)) {
            return plain;
        }
        return genericIconUrlForIconName(iconName, darkMode);
    }
    // Reached by names that have neither a scheme nor the "icon-" prefix; they are not matched by
    // keyword.
    return folder + QStringLiteral("change.svg");
}

QString genericIconUrlForIconName(const QString &iconName, bool darkMode)
{
    return themeFolder(darkMode)
        + firstMatch(iconName,
            {{"message", "wizard-parlo.svg"}, {"parlo", "wizard-parlo.svg"}, {"folder", "folder.svg"}, {"deck", "deck.svg"},
                {"contacts", "wizard-groupware.svg"}, {"calendar", "calendar.svg"}, {"mail", "email.svg"}},
            "change.svg");
}

QString imagePlaceholderUrlForProviderId(const QString &providerId, bool darkMode)
{
    return themeFolder(darkMode)
        + firstMatch(providerId,
            {{"message", "wizard-parlo.svg"}, {"parlo", "wizard-parlo.svg"}, {"file", "edit.svg"}, {"deck", "deck.svg"},
                {"calendar", "calendar.svg"}, {"mail", "email.svg"}, {"comment", "comment.svg"}},
            "change.svg");
}

QString categoryForProviderId(const QString &providerId)
{
    // Words match anywhere in the id, so "contact" also covers "contacts". "app" stands last so
    // that a "calendar-app" counts as planning, not as system.
    return firstMatch(providerId,
        {{"file", "files"}, {"parlo", "communications"}, {"mail", "communications"}, {"message", "communications"},
            {"contact", "communications"}, {"calendar", "planning"}, {"deck", "planning"}, {"task", "planning"}, {"setting", "system"},
            {"app", "system"}},
        "other");
}

QString serverFolderOfFileResult(const QUrl &resourceUrl)
{
    const QUrlQuery query(resourceUrl);
    const QString dir = query.queryItemValue(QStringLiteral("dir"), QUrl::FullyDecoded);
    const QString scrollTo = query.queryItemValue(QStringLiteral("scrollto"), QUrl::FullyDecoded);
    if (dir.isEmpty() || scrollTo.isEmpty()) {
        return QString();
    }
    // For dir "Photos/../Docs" and scrollto "a.txt" this gives "/Docs/a.txt", and the folder
    // returned is "/Docs".
    const QString file = QDir::cleanPath(QLatin1Char('/') + dir + QLatin1Char('/') + scrollTo);
    // Cleaning keeps a ".." it cannot resolve: such a path leaves the root.
    if (!file.startsWith(QLatin1Char('/')) || file.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        return QString();
    }
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    // A file directly in the root has its last slash at 0; cutting there would give an empty
    // string, which callers read as "no file".
    return slash <= 0 ? QStringLiteral("/") : file.left(slash);
}

}

}
