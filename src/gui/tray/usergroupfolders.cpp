// The tray user's team folders: the list the folder button shows (the
// account's sync folder first, then the server's team folders) and opening
// one locally or in the browser.
#include "gui/tray/user.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "gui/folders/folder.h"
#include "gui/guiutility.h"
#include "libsync/account/capabilities.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkReply>

#include <algorithm>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    constexpr char teamFoldersPath[] = "/index.php/apps/groupfolders/folders";

    // The index must be within the list, since at() does not accept others. The entries are stored
    // as QVariant and have to be unpacked for each access.
    TrayFolderInfo entryAt(const QVariantList &list, int i)
    {
        return list.at(i).value<TrayFolderInfo>();
    }

    // Compares position by position, so equal entries in another order count as a change; the
    // fixed order made in slotGroupFoldersFetched is what makes this test useful.
    bool sameList(const QVariantList &a, const QVariantList &b)
    {
        if (a.size() != b.size()) {
            return false;
        }
        for (int i = 0; i < a.size(); ++i) {
            if (!entryAt(a, i).sameEntry(entryAt(b, i))) {
                return false;
            }
        }
        return true;
    }
}

void User::slotAccountCapabilitiesChangedRefreshGroupFolders()
{
    if (account()->capabilities().groupFoldersAvailable()) {
        slotFetchGroupFolders();
        return;
    }
    // When the server no longer offers team folders, the list is dropped without a request, and
    // listeners hear of it only if there was something to drop.
    if (!_groupFolders.isEmpty()) {
        _groupFolders.clear();
        emit groupFoldersChanged();
    }
}

void User::slotFetchGroupFolders()
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    query.addQueryItem(QStringLiteral("applicable"), QStringLiteral("1"));
    const QUrl url = Utility::concatUrlPath(account()->url(), QLatin1String(teamFoldersPath), query);
    QNetworkRequest request;
    // Marks the request as an OCS API call, which the server expects from clients that are not its
    // own web pages.
    request.setRawHeader("OCS-APIREQUEST", "true");
    auto *job = account()->sendRequest("GET", url, request);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &User::slotGroupFoldersFetched);
}

void User::slotGroupFoldersFetched(QNetworkReply *reply)
{
    // Without a reply the list stays as it was; the failures further down empty it instead.
    if (!reply) {
        qCWarning(lcActivity) << "Team folders fetch error";
        return;
    }
    // Kept for comparison, because the member is rebuilt from nothing and the signal should go out
    // only when the outcome differs.
    const QVariantList old = _groupFolders;
    _groupFolders.clear();
    const QByteArray body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError) {
        if (!old.isEmpty()) {
            emit groupFoldersChanged();
        }
        qCWarning(lcActivity) << "Team folders fetch error" << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << body;
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(lcActivity) << "Team folders JSON parse error" << parseError.error << parseError.errorString();
        if (!old.isEmpty()) {
            emit groupFoldersChanged();
        }
        return;
    }
    // The folders are the values of an object. If data is an array, as it may be when there are
    // none, toObject gives an empty object and the list ends up empty.
    const QJsonObject folders = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        addGroupFolder(it.value().toObject().value(QStringLiteral("mount_point")).toString());
    }
    // The JSON object is walked in the order of its keys as strings, where "10" comes before "2",
    // so the entries are sorted by path. This has to happen before the local folder is put in
    // front, or that entry would be sorted in among the others.
    std::stable_sort(_groupFolders.begin(), _groupFolders.end(), [](const QVariant &a, const QVariant &b) {
        return a.value<TrayFolderInfo>()._fullPath < b.value<TrayFolderInfo>()._fullPath;
    });
    // The local folder is shown only next to team folders; without any of them the list stays
    // empty.
    if (!_groupFolders.isEmpty() && hasLocalFolder()) {
        prependLocalFolder();
    }
    if (!sameList(old, _groupFolders)) {
        emit groupFoldersChanged();
    }
}

// "/Team//Docs" becomes the full path "/Team/Docs" with the name "Docs" and the parent "Team". An
// empty mount point, or one of slashes alone, adds nothing.
void User::addGroupFolder(const QString &mountPoint)
{
    if (mountPoint.isEmpty()) {
        return;
    }
    const QString fullPath = QString(mountPoint).replace(QStringLiteral("//"), QStringLiteral("/"));
    QStringList segments = fullPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty()) {
        return;
    }
    const QString name = segments.takeLast();
    _groupFolders.append(QVariant::fromValue(TrayFolderInfo(name, segments.join(QLatin1Char('/')), fullPath, TrayFolderInfo::GroupFolder)));
}

void User::prependLocalFolder()
{
    // A first entry that is no team folder is the local one already, so a repeated call does not
    // add it twice.
    if (!_groupFolders.isEmpty() && !entryAt(_groupFolders, 0).isGroupFolder()) {
        return;
    }
    const Folder *folder = getFolder();
    if (!folder) {
        return;
    }
    QStringList segments = folder->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The comma expression drops the folder's own name before joining: "/home/me/Cloud/" gives
    // "home/me". A folder directly below the root has "/" as its parent.
    const QString parentPath = segments.size() >= 2 ? (segments.removeLast(), segments.join(QLatin1Char('/'))) : QStringLiteral("/");
    _groupFolders.prepend(QVariant::fromValue(TrayFolderInfo(folder->shortGuiLocalPath(), parentPath, folder->path(), TrayFolderInfo::SyncFolder)));
}

void User::openFolderLocallyOrInBrowser(const QString &fullRemotePath) const
{
    Folder *folder = getFolder();
    if (!folder) {
        return;
    }
    // Turns the server path into one relative to the sync folder, the form used for the journal
    // lookup. With the remote path "/Team", "/Team/" has 6 characters, so "/Team/Docs" becomes
    // "Docs"; with "/" just the leading slash is removed below.
    QString relative = folder->remotePath() == QLatin1String("/") ? fullRemotePath : fullRemotePath.mid(folder->remotePathTrailingSlash().size());
    if (relative.startsWith(QLatin1Char('/'))) {
        relative.remove(0, 1);
    }
    SyncJournalFileRecord record;
    // The lookup must succeed and also yield a valid record; a folder the journal does not know is
    // opened in the browser instead.
    if (folder->journalDb()->getFileRecord(relative, &record) && record.isValid()) {
        qCInfo(lcActivity) << "Opening locally a folder" << fullRemotePath;
        Utility::openLocalPath(folder->path() + record.path());
        return;
    }
    QUrl url = Utility::concatUrlPath(account()->url(), QStringLiteral("/index.php/apps/files/"), QUrlQuery());
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("dir"), fullRemotePath);
    url.setQuery(query);
    // The prefix "http" matches https as well, so only an address with some other scheme is
    // changed.
    if (!url.scheme().startsWith(QLatin1String("http"))) {
        url.setScheme(QStringLiteral("https"));
    }
    qCInfo(lcActivity) << "Opening in browser a folder" << fullRemotePath;
    Utility::openBrowser(url);
}

}
