/*
 * Loads the tags of one server path and offers them as a flat list cut to a chosen number of rows.
 * Construction, a new path and a new account all lead to fetchFileTags, whose reply replaces the
 * whole list. The rows shown and the overflow text both derive from the same tag list and limit.
 */
#include "gui/filedetails/filetagmodel.h"

#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileTagModel, "brimvale.gui.filetagmodel", QtInfoMsg)

FileTagModel::FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent)
    : QAbstractListModel(parent)
    , _serverRelativePath(serverRelativePath)
    , _account(account)
{
    fetchFileTags();
}

int FileTagModel::rowsFor(int maxTags) const
{
    // With 5 tags, a limit of 3 gives 3 rows, while a limit of 8 or of 0 gives all 5.
    return maxTags <= 0 ? int(_tags.size()) : std::min(int(_tags.size()), maxTags);
}

int FileTagModel::rowCount(const QModelIndex &parent) const
{
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : rowsFor(_maxTags);
}

QVariant FileTagModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= _tags.size()) {
        return {};
    }
    return _tags.at(index.row());
}

void FileTagModel::fetchFileTags()
{
    if (!_account || _serverRelativePath.isEmpty()) {
        qCWarning(lcFileTagModel) << "Cannot fetch filetags as account is null, or server relative path is empty";
        return;
    }
    qCDebug(lcFileTagModel) << "Starting fetch of filetags for file at:" << _serverRelativePath;
    auto *job = new PropfindJob(_account, _serverRelativePath, this);
    // The request needs the names qualified with the namespace, whereas the reply map is read
    // below by the bare names.
    const QByteArray ns = QByteArray(DavNamespaces::brimvale) + ':';
    job->setProperties({ns + "tags", ns + "system-tags"});
    connect(job, &PropfindJob::result, this, &FileTagModel::processFileTagRequestFinished);
    connect(job, &PropfindJob::finishedWithError, this, &FileTagModel::processFileTagRequestFinishedWithError);
    job->start();
}

void FileTagModel::processFileTagRequestFinished(const QVariantMap &result)
{
    // An empty result leaves the list as it is, without a model reset.
    if (result.isEmpty()) {
        qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, but received empty results..." << _serverRelativePath;
        return;
    }
    qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, processing results..." << _serverRelativePath;
    beginResetModel();
    // Personal tags come as plain strings, system tags as maps whose "tag" entry holds the name;
    // the order here is the row order.
    _tags = result.value(QStringLiteral("tags")).toStringList();
    const QVariantList systemTags = result.value(QStringLiteral("system-tags")).toList();
    for (const QVariant &systemTag : systemTags) {
        _tags.append(systemTag.toMap().value(QStringLiteral("tag")).toString());
    }
    emit totalTagsChanged();
    // Runs before the reset ends, so views that reload then find the overflow text matching the
    // new tags.
    updateOverflowTagsString();
    endResetModel();
}

void FileTagModel::processFileTagRequestFinishedWithError()
{
    qCWarning(lcFileTagModel) << "File tag fetch request job ended with error.";
}

void FileTagModel::setServerRelativePath(const QString &serverRelativePath)
{
    if (_serverRelativePath == serverRelativePath) {
        return;
    }
    _serverRelativePath = serverRelativePath;
    emit serverRelativePathChanged();
    resetForNewFile();
}

void FileTagModel::setAccount(const AccountPtr &account)
{
    if (_account == account) {
        return;
    }
    _account = account;
    emit accountChanged();
    resetForNewFile();
}

void FileTagModel::resetForNewFile()
{
    beginResetModel();
    // Cleared before the new request, so the old file's tags are not shown while the reply is
    // awaited.
    _tags.clear();
    emit totalTagsChanged();
    endResetModel();
    fetchFileTags();
}

void FileTagModel::setMaxTags(int maxTags)
{
    if (_maxTags == maxTags) {
        return;
    }
    // Views are reset only if the number of visible rows changes. With 2 tags, going from 5 to 3
    // keeps 2 rows and needs no reset; going from 5 to 1 does. rowCount reads _maxTags, so in that
    // case the assignment must lie inside the reset.
    if (rowsFor(maxTags) != rowsFor(_maxTags)) {
        beginResetModel();
        _maxTags = maxTags;
        endResetModel();
    } else {
        _maxTags = maxTags;
    }
    emit maxTagsChanged();
    updateOverflowTagsString();
}

void FileTagModel::updateOverflowTagsString()
{
    // For tags a, b, c, d and a limit of 2 the text is "c, d"; with no limit, or one that covers
    // all tags, it is empty.
    _overflowTagsString = _maxTags > 0 && _maxTags < _tags.size() ? _tags.mid(_maxTags).join(QStringLiteral(", ")) : QString();
    qDebug() << "Overflow tags:" << _overflowTagsString;
    emit overflowTagsStringChanged();
}

}
