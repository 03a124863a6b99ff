#include "gui/filedetails/fileactivitylistmodel.h"

#include "common/syncjournaldb.h"
#include "gui/account/accountstate.h"
#include "gui/filedetails/syncfolderlookup.h"
#include "libsync/account/capabilities.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileActivityListModel, "brimvale.gui.fileactivitylistmodel", QtInfoMsg)

namespace {
    QDateTime activityTime(const QJsonObject &activity)
    {
        return QDateTime::fromString(activity.value(QLatin1String("datetime")).toString(), Qt::ISODate);
    }
}

FileActivityListModel::FileActivityListModel(QObject *parent)
    : QAbstractListModel(parent)
{
    connect(this, &FileActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

int FileActivityListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
}

QHash<int, QByteArray> FileActivityListModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[SubjectRole] = "subject";
    roles[DateTimeRole] = "dateTime";
    roles[ActivityIdRole] = "activityId";
    return roles;
}

QVariant FileActivityListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size()) {
        return {};
    }
    const Row &row = _rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case SubjectRole:
        return row.subject;
    case DateTimeRole:
        return row.dateTime;
    case ActivityIdRole:
        return row.id;
    default:
        return {};
    }
}

qint64 FileActivityListModel::fileIdOf(const SyncJournalFileRecord &record)
{
    // Server file ids exceed 32 bits on large instances.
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
    const QDateTime oldestAllowed = now.addDays(-maxActivityAgeDays);
    QJsonArray recent;
    for (const QJsonValue &value : activities) {
        const QDateTime time = activityTime(value.toObject());
        if (!time.isValid() || time >= oldestAllowed) {
            recent.append(value);
        }
    }
    return recent;
}

void FileActivityListModel::setAccountState(AccountState *accountState)
{
    if (_accountState != accountState) {
        _accountState = accountState;
        emit accountStateChanged();
    }
}

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    if (_localPath == localPath) {
        return;
    }
    _localPath = localPath;
    emit localPathChanged();
    load();
}

void FileActivityListModel::setCurrentlyFetching(bool fetching)
{
    if (_currentlyFetching != fetching) {
        _currentlyFetching = fetching;
        emit currentlyFetchingChanged();
    }
}

void FileActivityListModel::load()
{
    if (!_accountState || _localPath.isEmpty() || _currentlyFetching) {
        return;
    }
    const SyncFolderLookup *lookup = SyncFolderLookup::instance();
    const auto folder = lookup ? SyncFolders::folderForPath(lookup->folders(), _localPath) : std::nullopt;
    if (!folder) {
        qCWarning(lcFileActivityListModel) << "Invalid folder for localPath:" << _localPath << "will not load activity list model.";
        return;
    }
    SyncJournalFileRecord record;
    if (!folder->journal || !folder->journal->getFileRecord(SyncFolders::relativeLocalPath(*folder, _localPath), &record)
        || !record.isValid()) {
        qCWarning(lcFileActivityListModel) << "Invalid file record for path:" << _localPath << "will not load activity list model.";
        return;
    }
    _fileId = fileIdOf(record);
    const AccountPtr account = _accountState->account();
    if (_accountState->isConnected() && account && account->capabilities().hasActivities()) {
        startFetchJob();
    }
}

void FileActivityListModel::startFetchJob()
{
    if (!_accountState || !_accountState->isConnected() || _fileId == -1) {
        return;
    }
    setCurrentlyFetching(true);
    auto *job = new JsonApiJob(_accountState->account(), filterPath, this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::activitiesReceived);
    job->addQueryParams(filterQuery(_fileId));
    job->start();
}

void FileActivityListModel::activitiesReceived(const QJsonDocument &json, int statusCode)
{
    setCurrentlyFetching(false);
    if (statusCode != 200 && statusCode != 100) {
        qCWarning(lcFileActivityListModel) << "Activity request for" << _localPath << "answered" << statusCode;
        return;
    }
    const QJsonArray activities = recentActivities(
        json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray(), _clock());
    QList<Row> rows;
    for (const QJsonValue &value : activities) {
        const QJsonObject activity = value.toObject();
        rows.append({activity.value(QLatin1String("activity_id")).toVariant().toLongLong(),
            activity.value(QLatin1String("subject")).toString(), activityTime(activity)});
    }
    beginResetModel();
    _rows = rows;
    endResetModel();
}

}
