/*
 * Lists the actions a server offers for one file and runs the chosen one, keeping its outcome as a
 * response of text and link. The setters collect account, local path and file id in whatever order
 * they arrive; once enough is known, parseEndpoints() turns the server's capabilities into rows.
 * createRequest() sends the action of a row as a network job, and processRequest() turns the reply
 * into the response. Paths from the server are joined to the account's address by
 * accountAddress(), which returns an empty string for a result that leaves the account's origin.
 */
#include "gui/integration/fileactionsmodel.h"

#include "common/syncjournaldb.h"
#include "gui/account/accountstate.h"
#include "gui/activity/activity.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "libsync/account/capabilities.h"
#include "libsync/account/account.h"
#include "libsync/network/ocsjobs.h"
#include "common/utility.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMimeDatabase>
#include <QtGui/QDesktopServices>
#include <QtNetwork/QNetworkAccessManager>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileActions, "brimvale.gui.fileactions", QtInfoMsg)

const QString FileActionsModel::defaultActionIcon = QStringLiteral("image://svgimage-custom-color/convert_to_text.svg/");

namespace {
    const QString iconProvider = QStringLiteral("image://tray-image-provider/");
    const char rowProperty[] = "row";

    // A file action's request: its parameters stay in the URL's query for
    // every verb. Qt's HTTP layer sends the query of a POST without body as
    // a form body instead, so such a POST goes out under its own verb name
    // with an explicit empty body.
    class FileActionJob : public JsonApiJob
    {
    public:
        using JsonApiJob::JsonApiJob;

        // For POST this does the base class's preparation itself: it adds the JSON format
        // parameter, the OCS header and the account's TLS configuration. The format has to be
        // added before the URL is built, because concatUrlPath() takes the query from
        // additionalParams().
        void start() override
        {
            if (verbToString() != "POST") {
                JsonApiJob::start();
                return;
            }
            additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
            QNetworkRequest request = this->request();
            request.setRawHeader("OCS-APIREQUEST", "true");
            // States the empty body explicitly, as no data is passed to sendCustomRequest().
            request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
            request.setUrl(Utility::concatUrlPath(account()->url(), path(), additionalParams()));
            request.setSslConfiguration(account()->getOrCreateSslConfig());
            QNetworkAccessManager *manager = account()->networkAccessManager();
            if (!manager) {
                JsonApiJob::start(); // reports the missing access manager
                return;
            }
            // The request is already on its way here, so the job takes over its reply and
            // continues with AbstractNetworkJob::start(), passing over JsonApiJob::start().
            adoptRequest(manager->sendCustomRequest(request, QByteArrayLiteral("POST")));
            AbstractNetworkJob::start();
        }
    };
}

FileActionsModel::FileActionsModel(QObject *parent)
    : QAbstractListModel(parent)
{
    // Makes the list type known to the meta-object system under its full name, so that it can be
    // found by that name at run time.
    qRegisterMetaType<QueryList>("FRW::FileActionsModel::QueryList");
}

int FileActionsModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: its rows have no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : int(_fileActions.size());
}

QHash<int, QByteArray> FileActionsModel::roleNames() const
{
    // Starts from the base roles, so that the standard names such as "display" stay available
    // beside the added ones.
    QHash<int, QByteArray> roles = QAbstractListModel::roleNames();
    roles.insert(FileActionIconRole, "actionIcon");
    roles.insert(FileActionNameRole, "name");
    roles.insert(FileActionUrlRole, "url");
    roles.insert(FileActionMethodRole, "method");
    roles.insert(FileActionParamsRole, "params");
    roles.insert(FileActionResponseLabelRole, "responseLabel");
    roles.insert(FileActionResponseUrlRole, "responseUrl");
    return roles;
}

QVariant FileActionsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _fileActions.size()) {
        return {};
    }
    const FileAction &action = _fileActions.at(index.row());
    switch (role) {
    case FileActionIconRole:
        return action.icon;
    case FileActionNameRole:
        return action.name;
    case FileActionUrlRole:
        return action.url;
    case FileActionMethodRole:
        return action.method;
    case FileActionParamsRole:
        return QVariant::fromValue(action.params);
    // The two response roles come from the one shared _response, so they read the same in each
    // row. A new response is announced by responseChanged.
    case FileActionResponseLabelRole:
        return _response.label;
    case FileActionResponseUrlRole:
        return _response.url;
    default:
        return {};
    }
}

// A null state or the current one is ignored, so an account can be replaced but not cleared. The
// address is stored before setupFileProperties() runs, because that method builds the file icon's
// URL from it.
void FileActionsModel::setAccountState(AccountState *accountState)
{
    if (!accountState || accountState == _accountState) {
        return;
    }
    _accountState = accountState;
    _accountUrl = accountState->account()->url().toString();
    emit accountStateChanged();
    if (!_localPath.isEmpty()) {
        setupFileProperties();
    }
    // Tested after setupFileProperties(), which may just have found the file id in the sync
    // journal.
    if (!_fileId.isEmpty() && !_localPath.isEmpty()) {
        qCDebug(lcFileActions) << "File id is set with" << _fileId << ", calling parseEndpoints().";
        parseEndpoints();
    }
}

// The path may come before the account: the file properties are then worked out without its
// address, and setAccountState() works them out again. An empty path is ignored and does not clear
// the old one.
void FileActionsModel::setLocalPath(const QString &localPath)
{
    if (localPath.isEmpty() || localPath == _localPath) {
        return;
    }
    _localPath = localPath;
    setupFileProperties();
    // The id may come from an earlier setFileId() or from the journal record that
    // setupFileProperties() has just read; without one the actions wait for setFileId().
    if (!_fileId.isEmpty()) {
        qCDebug(lcFileActions) << "File id is set with" << _fileId << ", calling parseEndpoints().";
        parseEndpoints();
    }
    emit fileChanged();
}

void FileActionsModel::setFileId(const QByteArray &fileId)
{
    if (fileId == _fileId) {
        qCDebug(lcFileActions) << "New file id is equal to current _fileId:" << fileId;
        return;
    }
    if (fileId.isEmpty()) {
        qCDebug(lcFileActions) << "New file id is empty, keeping current _fileId.";
        return;
    }
    _fileId = fileId;
    // With the account or the path still absent the id is only stored; the setter that supplies
    // the missing part calls parseEndpoints() later.
    if (_accountState && !_localPath.isEmpty()) {
        parseEndpoints();
    }
    emit fileChanged();
}

void FileActionsModel::setRemoteItemPath(const QString &remoteItemPath)
{
    if (remoteItemPath == _remoteItemPath) {
        return;
    }
    _remoteItemPath = remoteItemPath;
    emit fileChanged();
}

void FileActionsModel::setResponse(const Response &response)
{
    _response = response;
    emit responseChanged();
}

// Joins by plain text and then compares scheme, host and port with those of the account. If the
// account's address ends in its host, adding "@b/x" makes "b" the host and the old host the user
// name, so the result is refused. An empty string means refused, and callers have to test for it.
QString FileActionsModel::accountAddress(const QString &accountUrl, const QString &serverPath)
{
    const QString joined = accountUrl + serverPath;
    const QUrl account(accountUrl);
    const QUrl result(joined);
    // The joined text is fetched or opened with the account in mind: it must
    // not name another origin through a "@", a port or a host of its own.
    if (!result.isValid() || result.scheme() != account.scheme() || result.host() != account.host() || result.port() != account.port()
        || !result.userInfo().isEmpty()) {
        return {};
    }
    return joined;
}

// Accepts absolute web addresses only: the scheme must be http or https and a host must be
// present, so a bare path or a "file" URL gives false.
bool FileActionsModel::isBrowserUrl(const QString &url)
{
    const QUrl parsed(url);
    return parsed.isValid() && (parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https"))
        && !parsed.host().isEmpty();
}

bool FileActionsModel::openResponseUrl() const
{
    if (!isBrowserUrl(_response.url)) {
        qCWarning(lcFileActions) << "Not opening a link that is no web address:" << _response.url;
        return false;
    }
    return QDesktopServices::openUrl(QUrl(_response.url));
}

// Derives the path sent to the server, the file type and the icon from _localPath, and takes the
// file id from the journal if the record has one. If the journal cannot be read, it returns with
// only _filePath updated.
void FileActionsModel::setupFileProperties()
{
    qCDebug(lcFileActions) << "Setting up file properties for:" << _localPath;
    _filePath = _localPath;
    // Outside a sync folder there is no record to tell whether the file is virtual, so the type is
    // taken from the name alone.
    auto mode = QMimeDatabase::MatchExtension;
    if (Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr) {
        qCDebug(lcFileActions) << "Found synchronization folder for" << _localPath;
        // Cuts off the folder and its slash: with the folder "/home/u/Sync" (12 characters),
        // mid(13) turns "/home/u/Sync/a/b.txt" into "a/b.txt".
        _filePath = _localPath.mid(folder->cleanPath().size() + 1);
        SyncJournalFileRecord record;
        if (!folder->journalDb()->getFileRecord(_filePath, &record)) {
            qCWarning(lcFileActions) << "Invalid file record for path:" << _localPath;
            return;
        }
        if (!record._fileId.isEmpty()) {
            qCDebug(lcFileActions) << "Setting fileId from DB:" << record._fileId;
            _fileId = record._fileId;
        }
        // The content of a virtual file is never read to find its type.
        mode = record.isVirtualFile() ? QMimeDatabase::MatchExtension : QMimeDatabase::MatchDefault;
    }
    _mimeType = QMimeDatabase().mimeTypeForFile(_localPath, mode);
    _fileIcon = _accountUrl + Activity::relativeFileTypeIconPath(_mimeType);
}

// Builds one row from a capability entry. It reads _fileId and _filePath as they are now, so the
// rows have to be rebuilt when either changes.
FileActionsModel::FileAction FileActionsModel::actionFromEntry(const QVariantMap &entry) const
{
    FileAction action;
    action.name = entry.value(QStringLiteral("name")).toString();
    action.url = entry.value(QStringLiteral("url")).toString();
    // With the id "42", "files/{fileId}/run" becomes "files/42/run".
    action.url.replace(QStringLiteral("{fileId}"), QString::fromUtf8(_fileId));
    action.method = entry.value(QStringLiteral("method")).toString();
    const QString icon = entry.value(QStringLiteral("icon")).toString();
    // An empty icon is not passed on, since joining it would give the bare account address, which
    // is no picture. Both an empty and a refused icon end up with the default one.
    const QString iconUrl = icon.isEmpty() ? QString() : accountAddress(_accountUrl, icon);
    if (!icon.isEmpty() && iconUrl.isEmpty()) {
        qCWarning(lcFileActions) << "Ignoring an action icon outside the account's server:" << icon;
    }
    action.icon = iconUrl.isEmpty() ? defaultActionIcon : iconProvider + iconUrl;
    QStringList keys = entry.value(QStringLiteral("params")).toMap().keys();
    std::sort(keys.begin(), keys.end());
    for (const QString &key : std::as_const(keys)) {
        QByteArray value;
        // Only the names of the parameters are taken from the entry; the values come from this
        // model. "fileId" and "filePath" are filled in, while another key, say "mode", keeps an
        // empty value and is left out of the request.
        if (key == QLatin1String("fileId")) {
            value = _fileId;
        } else if (key == QLatin1String("filePath")) {
            value = _filePath.toUtf8();
        }
        if (!value.isEmpty()) {
            action.params.append(QueryItem{key, value});
        }
    }
    return action;
}

void FileActionsModel::setActions(const QList<FileAction> &actions)
{
    // The list is replaced between the two reset calls, so that views drop their old indexes and
    // read all rows again. Jobs still running keep the row number they were started with.
    beginResetModel();
    _fileActions = actions;
    endResetModel();
    emit fileActionModelChanged();
}

// Rebuilds the rows from the current account, file type and file id. Each early exit empties the
// list, so no actions of a previous file stay on offer. With no account state there is no address
// to link to, so that case is only logged.
void FileActionsModel::parseEndpoints()
{
    if (!_accountState) {
        qCWarning(lcFileActions) << "No account state available for" << _localPath;
        setActions({});
        return;
    }
    // Comes before the lookup of actions, so that being offline is reported as such and not as a
    // server without actions.
    if (!_accountState->isConnected()) {
        qCWarning(lcFileActions) << "The account is not connected" << _accountUrl;
        //: account url
        setResponse({tr("Your account is offline %1.").arg(_accountUrl), _accountUrl});
        setActions({});
        return;
    }
    if (!_mimeType.isValid()) {
        qCWarning(lcFileActions) << "The mime type found for the file is not valid" << _localPath;
        //: file name
        setResponse({tr("The file type for %1 is not valid.").arg(_localPath), _accountUrl});
        setActions({});
        return;
    }
    const QList<QVariantMap> entries = _accountState->account()->capabilities().fileActionsByMimeType(_mimeType);
    if (entries.isEmpty()) {
        qCWarning(lcFileActions) << "contextMenuByMimeType is empty, nothing was returned by capabilities" << _localPath;
        //: file mimetype, e.g text/plain files
        setResponse({tr("No file actions were returned by the server for %1 files.").arg(_mimeType.filterString()), _accountUrl});
        setActions({});
        return;
    }
    QList<FileAction> actions;
    for (const QVariantMap &entry : entries) {
        actions.append(actionFromEntry(entry));
    }
    setActions(actions);
    qCDebug(lcFileActions) << "File" << _localPath << "has" << actions.size() << "actions available.";
}

void FileActionsModel::createRequest(int row)
{
    if (!_accountState) {
        qCWarning(lcFileActions) << "No account state for" << _localPath;
        return;
    }
    if (row < 0 || row >= _fileActions.size()) {
        qCWarning(lcFileActions) << "No file action in row" << row << "for" << _localPath;
        return;
    }
    // A reference into the list, valid only until setActions() replaces it; nothing uses it after
    // the job has started.
    const FileAction &action = _fileActions.at(row);
    auto *job = new FileActionJob(_accountState->account(), action.url, this);
    connect(job, &JsonApiJob::jsonReceived, this, &FileActionsModel::processRequest);
    QUrlQuery query;
    for (const QueryItem &param : action.params) {
        query.addQueryItem(param.name, QString::fromUtf8(param.value));
    }
    // Query and verb have to be set before start(), which chooses the way of sending by the verb
    // and puts the parameters into the URL.
    job->addQueryParams(query);
    job->setVerb(SimpleApiJob::stringToVerb(action.method));
    // The job carries its row so that processRequest() can name the action; several jobs may run
    // at once without sharing a member for it.
    job->setProperty(rowProperty, row);
    job->start();
}

// Reads one child of the reply; true means that *response was filled. On false it is left
// untouched, so the caller can go on with the next child. Element, text and url must all be
// non-empty, and the element has to be exactly "URL".
bool FileActionsModel::readReplyChild(const QJsonObject &child, Response *response) const
{
    const QString element = child.value(QStringLiteral("element")).toString();
    const QString text = child.value(QStringLiteral("text")).toString();
    const QString url = child.value(QStringLiteral("url")).toString();
    if (element.isEmpty() || text.isEmpty() || url.isEmpty()) {
        return false;
    }
    if (element != QLatin1String("URL")) {
        qCWarning(lcFileActions) << "Unsupported file action response element" << element << "for" << _localPath;
        return false;
    }
    const QUrl parsed = QUrl::fromUserInput(url);
    QString link;
    if (!parsed.isRelative()) {
        link = parsed.toString();
    } else {
        link = accountAddress(_accountUrl, url);
        if (link.isEmpty()) {
            qCWarning(lcFileActions) << "Ignoring a file action link outside the account's server:" << url;
            return false;
        }
    }
    *response = {text, link};
    return true;
}

void FileActionsModel::processRequest(const QJsonDocument &json, int statusCode)
{
    // sender() is only set while a signal is being delivered, so this must stay a slot of the
    // job's signal and cannot be called directly.
    const QVariant rowValue = sender() ? sender()->property(rowProperty) : QVariant();
    // An invalid QVariant converts to 0, which would pass for the first row, so a missing property
    // is turned into -1.
    const int row = rowValue.isValid() ? rowValue.toInt() : -1;
    if (row < 0 || row >= _fileActions.size()) {
        // The list was rebuilt while the request ran: its name is gone.
        qCWarning(lcFileActions) << "Dropping the reply of a file action no longer listed, row" << row << "for" << _localPath;
        return;
    }
    const QString actionName = _fileActions.at(row).name;
    if (statusCode != 200) {
        qCWarning(lcFileActions) << "File action did not succeed for" << _localPath;
        //: file action error message
        setResponse({tr("%1 did not succeed, please try again later. If you need help, contact your server administrator.").arg(actionName),
            _accountUrl});
        return;
    }
    const QJsonObject top = json.object();
    const QJsonObject data = top.value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    const QJsonObject topRoot = top.value(QStringLiteral("root")).toObject();
    // The root object may stand at the top of the reply or inside "ocs" and "data"; the top one
    // wins unless it is empty. Missing keys yield empty objects, so the chain needs no checks in
    // between.
    const QJsonObject root = !topRoot.isEmpty() ? topRoot : data.value(QStringLiteral("root")).toObject();
    const QString tooltip = data.value(QStringLiteral("tooltip")).toString();
    //: file action success message
    const QString successText = !tooltip.isEmpty() ? tooltip : tr("%1 done.").arg(actionName);

    QString link;
    // Chooses the link for a reply without one of its own: the remote path of the sync folder
    // comes first, then the item path set from outside.
    if (Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(_localPath) : nullptr) {
        link = accountAddress(_accountUrl, folder->remotePath());
    } else if (!_remoteItemPath.isEmpty()) {
        link = accountAddress(_accountUrl, _remoteItemPath);
    } else {
        qCWarning(lcFileActions) << "Failed to find folder for path and no remote item path available:" << _localPath;
        return;
    }
    // accountAddress() refused the path, so the link falls back to the account's address and the
    // response still leads somewhere.
    if (link.isEmpty()) {
        link = _accountUrl;
    }

    const QJsonArray rows = root.value(QStringLiteral("rows")).toArray();
    // The first usable child in reply order becomes the response and ends the search; unusable
    // ones are passed over.
    for (const QJsonValue &replyRow : rows) {
        const QJsonArray children = replyRow.toObject().value(QStringLiteral("children")).toArray();
        for (const QJsonValue &child : children) {
            Response response;
            if (readReplyChild(child.toObject(), &response)) {
                setResponse(response);
                return;
            }
        }
    }
    // Reached when there are no rows or no child could be used: the action itself succeeded, so
    // the success text is shown with the fallback link.
    setResponse({successText, link});
}

}
