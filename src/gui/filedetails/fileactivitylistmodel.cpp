/*
 * Feeds an activity list with the server activities of a single file. A new path or a changed
 * account state runs load, which finds the sync folder for the path, reads the file's journal
 * record there and keeps its numeric id. startFetchJob then asks the server for the activities of
 * that id, and the reply is cut by age before the base class receives it.
 */
#include "gui/filedetails/fileactivitylistmodel.h"

#include "common/syncjournaldb.h"
#include "gui/account/accountstate.h"
#include "gui/filedetails/syncfolderlookup.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileActivityListModel, "brimvale.gui.fileactivitylistmodel", QtInfoMsg)

FileActivityListModel::FileActivityListModel(QObject *parent)
    : ActivityListModel(parent)
{
    // A single file's rows carry no action buttons.
    setDisplayActions(false);
    // load gives up without an account state, so a path set before the account is loaded by this
    // signal.
    connect(this, &ActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

qint64 FileActivityListModel::fileIdOf(const SyncJournalFileRecord &record)
{
    return record.numericFileId().toLongLong();
}

QUrlQuery FileActivityListModel::filterQuery(qint64 fileId)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sort"), QStringLiteral("asc"));
    query.addQueryItem(QStringLiteral("object_type"), QStringLiteral("files"));
    query.addQueryItem(QStringLiteral("object_id"), QString::number(fileId));
    return query;
}

QJsonArray FileActivityListModel::recentActivities(const QJsonArray &activities, const QDateTime &now)
{
    // With the 30 days named in the header, a call on 31 March at 12:00 UTC puts the cut at 1
    // March 12:00 UTC; an entry of exactly that time stays.
    const QDateTime oldestAllowed = now.addDays(-maxActivityAgeDays);
    QJsonArray recent;
    for (const QJsonValue &value : activities) {
        const QDateTime time
            = QDateTime::fromString(value.toObject().value(QLatin1String("datetime")).toString(), Qt::ISODate);
        // An entry whose datetime is missing or unreadable is kept, because its age cannot be
        // judged.
        if (!time.isValid() || time >= oldestAllowed) {
            recent.append(value);
        }
    }
    return recent;
}

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    // Setting the same path again does not reload; call load for that.
    if (_localPath == localPath) {
        return;
    }
    _localPath = localPath;
    emit localPathChanged();
    load();
}

void FileActivityListModel::load()
{
    if (!accountState() || _localPath.isEmpty() || currentlyFetching()) {
        return;
    }
    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    const auto folder = lookup ? SyncFolders::folderForPath(lookup->folders(), _localPath) : std::nullopt;
    if (!folder) {
        qCWarning(lcFileActivityListModel) << "Invalid folder for localPath:" << _localPath << "will not load activity list model.";
        return;
    }
    SyncJournalFileRecord record;
    // The tests run from left to right, so the journal is checked for null before it is read, and
    // a read that reports success must still have filled in a valid record.
    if (!folder->journal || !folder->journal->getFileRecord(SyncFolders::relativeLocalPath(*folder, _localPath), &record)
        || !record.isValid()) {
        qCWarning(lcFileActivityListModel) << "Invalid file record for path:" << _localPath << "will not load activity list model.";
        return;
    }
    _fileId = fileIdOf(record);
    slotRefreshActivity();
}

void FileActivityListModel::startFetchJob()
{
    // An id of -1 means that load has not yet resolved a file, so there is nothing to filter by.
    if (!accountState() || !accountState()->isConnected() || _fileId == -1) {
        return;
    }
    setAndRefreshCurrentlyFetching(true);
    auto *job = new JsonApiJob(accountState()->account(), filterPath, this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::fileActivitiesReceived);
    job->addQueryParams(filterQuery(_fileId));
    // One request holds the whole stream: no further pages.
    setDoneFetching(true);
    setHideOldActivities(true);
    job->start();
}

void FileActivityListModel::fileActivitiesReceived(const QJsonDocument &json, int statusCode)
{
    QJsonObject ocs = json.object().value(QLatin1String("ocs")).toObject();
    // The QJson getters return copies, so the shortened array has to be put back into ocs, and ocs
    // back into root below, for the base class to see it. A reply without data becomes an empty
    // array.
    ocs.insert(QLatin1String("data"), recentActivities(ocs.value(QLatin1String("data")).toArray(), clock().currentDateTimeUtc()));
    QJsonObject root = json.object();
    root.insert(QLatin1String("ocs"), ocs);
    activitiesReceived(QJsonDocument(root), statusCode);
}

}
