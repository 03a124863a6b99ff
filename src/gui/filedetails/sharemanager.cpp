/*
 * Creates and lists shares for one account and turns the server's JSON into share objects. Each
 * public call starts a job and returns at once; results and errors come back as signals. Creating
 * a recipient share takes two requests, as the shares received by the user are read first to limit
 * the permissions passed on. For an encrypted folder the folder's user metadata is updated before
 * that. The parse functions at the end choose the class of each object from its share type, and a
 * created share also triggers an update of the folder that holds it.
 */
#include "gui/filedetails/sharemanager.h"

#include "common/utility.h"
#include "gui/filedetails/ocssharejob.h"
#include "gui/filedetails/syncfolderlookup.h"
#include "libsync/propagation/encrypted/updatee2eefolderusersmetadatajob.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>

namespace FRW {

Q_LOGGING_CATEGORY(lcSharing, "brimvale.gui.sharing", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUserGroupShare, "brimvale.gui.usergroupshare", QtInfoMsg)

namespace {
    // The server version below which public links live under public.php.
    constexpr int publicLinkIndexPhpVersion = 0x080000;

    // For replies about a single share, where "data" is an object. Missing levels give an empty
    // object.
    QJsonObject replyData(const QJsonDocument &reply)
    {
        return reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    }

    // For list replies, where "data" is an array. Anything else there gives an empty array, and so
    // an empty list.
    QJsonArray replyDataArray(const QJsonDocument &reply)
    {
        return reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
    }

    // Accepts numbers as well as text: an id sent as 42 becomes "42", whereas toString on the JSON
    // value would give an empty string.
    QString text(const QJsonObject &entry, const char *key)
    {
        return entry.value(QLatin1String(key)).toVariant().toString();
    }

    // "expiration" holds "yyyy-MM-dd hh:mm:ss" or null; anything else gives no date.
    QDate expiration(const QJsonObject &entry)
    {
        const QJsonValue value = entry.value(QLatin1String("expiration"));
        return value.isString() ? QDateTime::fromString(value.toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss")).date() : QDate();
    }

    QString note(const QJsonObject &entry)
    {
        const QJsonValue value = entry.value(QLatin1String("note"));
        return value.isString() ? value.toString() : QString();
    }

    Share::Permissions permissions(const QJsonObject &entry)
    {
        // A missing entry gives 0, which means no rights, not the default of 31.
        return Share::Permissions(entry.value(QLatin1String("permissions")).toInt());
    }

    Share::ShareType shareType(const QJsonObject &entry)
    {
        // A missing or non-numeric type gives 0, which is TypeUser.
        return Share::ShareType(entry.value(QLatin1String("share_type")).toInt());
    }
}

ShareManager::ShareManager(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
}

// Connects only the error path; the caller adds its own result slot before sending.
OcsShareJob *ShareManager::newJob()
{
    auto *job = new OcsShareJob(_account);
    connect(job, &OcsJob::ocsError, this, &ShareManager::slotOcsError);
    return job;
}

void ShareManager::createLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    job->createLinkShare(path, name, password);
}

void ShareManager::createSecureFileDropLinkShare(const QString &path, const QString &name, const QString &password)
{
    auto *job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotLinkShareCreated);
    job->createSecureFileDropLinkShare(path, name, password);
}

// Limits the requested rights to those the user received on the same path. If the item was
// received with 17 (read and share), a request for 19 gives 19 & 17 = 17, and the default of 31
// also gives 17. For an item that was not received, the request stays as it is.
Share::Permissions ShareManager::effectivePermissions(Share::Permissions requested, const QJsonDocument &sharedWithMe, const QString &path)
{
    // Starts as "no restriction", which remains if no received share matches.
    int existing = Share::SharePermissionDefault;
    const QJsonArray received = replyDataArray(sharedWithMe);
    for (const QJsonValue &element : received) {
        const QJsonObject entry = element.toObject();
        // If several entries match the path, the last one decides.
        if (entry.value(QLatin1String("file_target")) == QJsonValue(path)) {
            existing = entry.value(QLatin1String("permissions")).toInt();
        }
    }
    int effective = int(requested);
    // The default asks for whatever is possible, so it takes over the existing rights.
    if (effective == Share::SharePermissionDefault) {
        effective = existing;
    }
    // With real limits, the AND removes each bit the user does not hold.
    if (existing != Share::SharePermissionDefault) {
        effective &= existing;
    }
    return Share::Permissions(effective);
}

void ShareManager::createShare(const QString &path, Share::ShareType shareType, const QString &shareWith, Share::Permissions permissions,
    const QString &password)
{
    auto *job = newJob();
    // The lambda copies path, recipient, permissions and password, because it runs after this
    // method has returned. An error in the first request goes to slotOcsError and the share is not
    // created.
    connect(job, &OcsShareJob::shareJobFinished, this, [=, this](const QJsonDocument &reply) {
        auto *create = newJob();
        connect(create, &OcsShareJob::shareJobFinished, this, &ShareManager::slotShareCreated);
        create->createShare(path, shareType, shareWith, int(effectivePermissions(permissions, reply, path)), password);
    });
    // The search for the path happens in effectivePermissions, over all entries of this reply.
    job->getSharedWithMe(QString());
}

// First step for encrypted folders: adds the recipient to the folder's metadata. The share itself
// is created only in the finished slot, after that has succeeded.
void ShareManager::createE2eeShareJob(const QString &path, const ShareePtr &sharee, Share::Permissions permissions, const QString &password)
{
    // The folder that holds the shared path: its journal and root belong to the encrypted folder.
    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    const auto holding = lookup ? SyncFolders::foldersHolding(lookup->folders(), _account, path) : QList<SyncFolderRef>();
    // Reported as an error with code 0, as no request was made that could have a status.
    if (holding.isEmpty() || !sharee) {
        emit serverError(0, QStringLiteral("Failed creating share"));
        return;
    }
    // Refers into the local list, which therefore has to live until the job has been constructed.
    const SyncFolderRef &folder = holding.last();
    auto *job = new UpdateE2eeFolderUsersMetadataJob(_account, folder.journal, folder.remotePath, UpdateE2eeFolderUsersMetadataJob::Add,
        path, sharee->shareWith(), sharee->displayName(), QSslCertificate(), this);
    // The job carries what createShare will need later, so several such jobs can run without
    // shared members. It must be set before start.
    job->setUserData({sharee, int(permissions), password});
    connect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, &ShareManager::slotCreateE2eeShareJobFinised);
    job->start(false);
}

void ShareManager::slotCreateE2eeShareJobFinised(int statusCode, const QString &message)
{
    // Relies on sender(), so this slot works only when called through the job's signal.
    auto *job = qobject_cast<UpdateE2eeFolderUsersMetadataJob *>(sender());
    if (!job) {
        qCWarning(lcUserGroupShare) << "slotCreateE2eeShareJobFinised must be called by UpdateE2eeShareMetadataJob::finished signal!";
        return;
    }
    // Makes sure that one job leads to at most one share.
    disconnect(job, &UpdateE2eeFolderUsersMetadataJob::finished, this, &ShareManager::slotCreateE2eeShareJobFinised);
    const auto userData = job->userData();
    const ShareePtr sharee = userData.recipient;
    if (!sharee) {
        qCWarning(lcUserGroupShare) << "missing userData Map in UpdateE2eeShareMetadataJob instance!";
        emit serverError(-1, tr("Error"));
        return;
    }
    // Without updated metadata no share is created; the job's own code and message are passed on.
    if (statusCode != 200) {
        emit serverError(statusCode, message);
        return;
    }
    // The cast works because recipient types have equal numbers in both enums, for example Group
    // and TypeGroup with 1.
    createShare(job->path(), Share::ShareType(sharee->type()), sharee->shareWith(), Share::Permissions(userData.permissions),
        userData.password);
}

void ShareManager::fetchShares(const QString &path)
{
    auto *job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharesFetched);
    // The answer arrives through sharesFetched, as a complete list and not as changes to an
    // earlier one.
    job->getShares(path);
}

void ShareManager::fetchSharedWithMe(const QString &path)
{
    auto *job = newJob();
    connect(job, &OcsShareJob::shareJobFinished, this, &ShareManager::slotSharedWithMeFetched);
    job->getSharedWithMe(path);
}

void ShareManager::slotSharesFetched(const QJsonDocument &reply)
{
    emit sharesFetched(parseShares(reply));
}

void ShareManager::slotSharedWithMeFetched(const QJsonDocument &reply)
{
    emit sharedWithMeFetched(parseShares(reply));
}

// Serves both ordinary links and file drop links, whose jobs are connected here.
void ShareManager::slotLinkShareCreated(const QJsonDocument &reply)
{
    QString message;
    // A 403 inside a finished reply is treated as a demand for a password. It has to be checked
    // first, since such a reply is not parsed as a share.
    if (OcsJob::getJsonReturnCode(reply, message) == 403) {
        emit linkShareRequiresPassword(message);
        return;
    }
    const auto share = parseLinkShare(replyData(reply));
    emit linkShareCreated(share);
    // The local pointer keeps the share alive here even if no receiver of the signal has stored
    // it.
    SyncFolders::updateFolder(_account, share->path());
}

void ShareManager::slotShareCreated(const QJsonDocument &reply)
{
    // Yields a plain Share for every recipient type; note and expiry are read only when shares are
    // fetched.
    const SharePtr share = parseShare(replyData(reply));
    emit shareCreated(share);
    SyncFolders::updateFolder(_account, share->path());
}

void ShareManager::slotOcsError(int statusCode, const QString &message)
{
    emit serverError(statusCode, message);
}

// Keeps the order of the reply and makes one object per entry, so none is skipped.
QList<SharePtr> ShareManager::parseShares(const QJsonDocument &reply) const
{
    // Share entries carry link tokens and addresses: only their number is logged.
    const QJsonArray entries = replyDataArray(reply);
    qCDebug(lcSharing) << _account->serverVersion() << "Fetched" << entries.size() << "shares";

    QList<SharePtr> shares;
    for (const QJsonValue &element : entries) {
        const QJsonObject entry = element.toObject();
        switch (shareType(entry)) {
        case Share::TypeLink:
            shares.append(parseLinkShare(entry));
            break;
        case Share::TypeUser:
        case Share::TypeGroup:
        case Share::TypeEmail:
        case Share::TypeRemote:
        case Share::TypeRoom:
            shares.append(parseUserGroupShare(entry));
            break;
        // Types not named above, TypeTeam among them, become a plain Share without note or expiry.
        default:
            shares.append(parseShare(entry));
            break;
        }
    }
    qCDebug(lcSharing) << "Sending " << shares.size() << "shares";
    return shares;
}

// Prefers the URL sent by the server and builds one from the token only if there is none.
QSharedPointer<LinkShare> ShareManager::parseLinkShare(const QJsonObject &entry) const
{
    const QString token = entry.value(QLatin1String("token")).toString();
    QUrl url;
    if (entry.contains(QLatin1String("url"))) {
        url = QUrl(entry.value(QLatin1String("url")).toString());
    } else if (_account->serverVersionInt() < publicLinkIndexPhpVersion) {
        // Older form, with the token in the query: token "abc" gives
        // public.php?service=files&t=abc.
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("service"), QStringLiteral("files"));
        query.addQueryItem(QStringLiteral("t"), token);
        url = QUrl(Utility::concatUrlPath(_account->url(), QStringLiteral("public.php"), query).toString());
    } else {
        // Newer form, with the token in the path: index.php/s/abc.
        url = QUrl(Utility::concatUrlPath(_account->url(), QStringLiteral("index.php/s/") + token).toString());
    }
    // A password protected link names its password holder in "share_with".
    const bool isPasswordSet = entry.value(QLatin1String("share_with")).isString();
    // Text of the wrong JSON type becomes empty here, except for the id, which may be a number.
    // Downloads count as hidden only if the field is the number 1; a missing field gives 0 and so
    // false.
    return QSharedPointer<LinkShare>::create(_account, text(entry, "id"), entry.value(QLatin1String("uid_owner")).toString(),
        entry.value(QLatin1String("uid_file_owner")).toString(), entry.value(QLatin1String("displayname_owner")).toString(),
        entry.value(QLatin1String("path")).toString(), token, permissions(entry), isPasswordSet, url, expiration(entry), note(entry),
        entry.value(QLatin1String("label")).toString(), entry.value(QLatin1String("hide_download")).toInt() == 1);
}

ShareePtr ShareManager::parseSharee(const QJsonObject &entry) const
{
    // The share type is cast to a sharee type. No icon is passed, so the icon URL stays empty.
    return ShareePtr::create(text(entry, "share_with"), text(entry, "share_with_displayname"), Sharee::Type(shareType(entry)));
}

// Unlike a link, a recipient share counts as password protected when its "password" field is not
// empty.
QSharedPointer<UserGroupShare> ShareManager::parseUserGroupShare(const QJsonObject &entry) const
{
    return QSharedPointer<UserGroupShare>::create(_account, text(entry, "id"), text(entry, "uid_owner"), text(entry, "uid_file_owner"),
        text(entry, "displayname_owner"), text(entry, "path"), shareType(entry), !text(entry, "password").isEmpty(), permissions(entry),
        parseSharee(entry), expiration(entry), note(entry));
}

// Reads the same fields as parseUserGroupShare except expiry and note, which the base class cannot
// hold.
SharePtr ShareManager::parseShare(const QJsonObject &entry) const
{
    return SharePtr::create(_account, text(entry, "id"), text(entry, "uid_owner"), text(entry, "uid_file_owner"),
        text(entry, "displayname_owner"), text(entry, "path"), shareType(entry), !text(entry, "password").isEmpty(), permissions(entry),
        parseSharee(entry));
}

}
