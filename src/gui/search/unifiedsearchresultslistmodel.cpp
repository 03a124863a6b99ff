/*
 * Holds the rows of a search that asks all known providers of one account at once. A new term
 * starts a typing pause; when it ends, the provider list is fetched if none is held yet, and each
 * provider gets its own job. Each answer is parsed into rows and inserted at its provider's place,
 * so answers may arrive in any order. _searchJobConnections stands for the running searches:
 * cutting its connections is how answers to an old term are kept out. A click either asks one
 * provider for its next page or opens a result in a local folder or the browser.
 */
#include "gui/search/unifiedsearchresultslistmodel.h"

#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>

namespace FRW {

// Shares its category name with the records' file, so one logging rule governs both.
Q_LOGGING_CATEGORY(lcUnifiedSearch, "brimvale.gui.unifiedsearch", QtInfoMsg)

namespace {
    // A search of one provider. Its path carries the provider id as one
    // encoded segment, which the plain job would encode a second time.
    class ProviderSearchJob : public JsonApiJob
    {
    public:
        // Expects a path already encoded, as searchPathForProvider() returns it.
        ProviderSearchJob(const AccountPtr &account, const QString &encodedPath)
            : JsonApiJob(account, encodedPath)
        {
        }

        // Builds the URL and sends the request itself instead of calling JsonApiJob::start(), so
        // that the path stays as it was encoded.
        void start() override
        {
            // Must come before the query is set on the URL below, which takes the parameters as
            // they are at that moment.
            additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
            request().setRawHeader("OCS-APIREQUEST", "true");
            QUrl url = account()->url();
            // Working on the encoded path in tolerant mode keeps a "%2F" in the provider id as it
            // is. A server under "/cloud" gives "/cloud/ocs/v2.php/...", the slash being added
            // only where it is missing.
            QString base = url.path(QUrl::FullyEncoded);
            if (!base.endsWith(QLatin1Char('/'))) {
                base += QLatin1Char('/');
            }
            url.setPath(base + path(), QUrl::TolerantMode);
            url.setQuery(additionalParams());
            sendRequest("GET", url, request());
            AbstractNetworkJob::start();
        }
    };

    // One source shared by all models of the process; it is empty until setSyncFolderSource()
    // fills it.
    UnifiedSearchResultsListModel::SyncFolderSource &syncFolderSource()
    {
        static UnifiedSearchResultsListModel::SyncFolderSource source;
        return source;
    }

    QList<SearchSyncFolder> folderManagersFolders()
    {
        QList<SearchSyncFolder> out;
        if (FolderMan *manager = FolderMan::instance()) {
            for (Folder *folder : manager->map()) {
                // A folder without an account state gets a null account and so matches no search.
                out.append({folder->path(), folder->remotePath(), folder->accountState() ? folder->accountState()->account() : AccountPtr()});
            }
        }
        return out;
    }

    QList<SearchSyncFolder> syncFolders()
    {
        const auto &source = syncFolderSource();
        // The folders are gathered anew at each call, so a click sees the folders as they are at
        // that time.
        return source ? source() : folderManagersFolders();
    }

    QString typeAsString(UnifiedSearchResult::Type type)
    {
        switch (type) {
        case UnifiedSearchResult::Default:
            return QStringLiteral("Default");
        case UnifiedSearchResult::FetchMoreTrigger:
            return QStringLiteral("FetchMoreTrigger");
        }
        // Reached only by a value outside the enum. The switch has no default, which lets the
        // compiler warn when a new type is not handled.
        return QString();
    }

}

// Finds the local folder that mirrors a server folder. With remote path "/Photos" synced to
// /home/u/Pics, the server folder "/Photos/2024" leads to /home/u/Pics/2024. A sync folder that
// does not fit, or whose local folder does not exist, is passed over and the next one tried; an
// empty result means none fits.
QString UnifiedSearch::localFolderForServerFolder(const QList<SearchSyncFolder> &folders, const AccountPtr &account, const QString &serverFolder)
{
    if (serverFolder.isEmpty()) {
        return QString();
    }
    for (const SearchSyncFolder &folder : folders) {
        if (!account || folder.account != account) {
            continue;
        }
        // The root becomes an empty prefix, so that the test below for prefix plus "/" works for
        // it too: "" and "/" match "/Docs".
        const QString remote = folder.remotePath == QLatin1String("/") ? QString() : folder.remotePath;
        QString below;
        if (serverFolder == remote || (remote.isEmpty() && serverFolder == QLatin1String("/"))) {
            below = QString();
        } else if (serverFolder.startsWith(remote + QLatin1Char('/'))) {
            // Skips the prefix and its slash: "/Photos" has 7 characters, so "/Photos/2024" is cut
            // at 8 and leaves "2024".
            below = serverFolder.mid(remote.size() + 1);
        } else {
            continue;
        }
        // canonicalFilePath() resolves links and is empty for a path that does not exist. Both
        // sides need it, or a sync root that is itself reached through a link would never match.
        const QString root = QFileInfo(folder.localRoot).canonicalFilePath();
        const QFileInfo local(QDir(folder.localRoot).filePath(below));
        const QString canonical = local.canonicalFilePath();
        // A link in the tree may lead out of the sync folder: only what stays inside counts.
        if (root.isEmpty() || canonical.isEmpty() || !local.isDir()) {
            continue;
        }
        // The added slash keeps a neighbour such as /home/u/Sync2 from passing as inside
        // /home/u/Sync.
        if (canonical == root || canonical.startsWith(root + QLatin1Char('/'))) {
            return canonical;
        }
    }
    return QString();
}

UnifiedSearchResultsListModel::UnifiedSearchResultsListModel(AccountState *accountState, QObject *parent)
    : QAbstractListModel(parent)
    , _accountState(accountState)
{
    // Runs for the model's whole life; a job's duration is the difference between two readings.
    _operationalClock.start();
    _unifiedSearchTextEditingFinishedTimer.setSingleShot(true);
    // searchState() is worked out from several values, so a change of any of them is passed on as
    // searchStateChanged. The row signals below belong to it too, since rows outrank the other
    // states.
    for (auto signal : {&UnifiedSearchResultsListModel::isSearchInProgressChanged,
             &UnifiedSearchResultsListModel::currentFetchMoreInProgressProviderIdChanged, &UnifiedSearchResultsListModel::searchTermChanged,
             &UnifiedSearchResultsListModel::errorStringChanged, &UnifiedSearchResultsListModel::waitingForSearchTermEditEndChanged}) {
        connect(this, signal, this, &UnifiedSearchResultsListModel::searchStateChanged);
    }
    connect(this, &QAbstractItemModel::rowsInserted, this, &UnifiedSearchResultsListModel::searchStateChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &UnifiedSearchResultsListModel::searchStateChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &UnifiedSearchResultsListModel::searchStateChanged);
    connect(this, &UnifiedSearchResultsListModel::currentFetchMoreInProgressProviderIdChanged, this,
        &UnifiedSearchResultsListModel::canEditSearchChanged);
    // The model can be made without an account state; searches then end early for want of an
    // account.
    if (accountState) {
        connect(accountState, &AccountState::isConnectedChanged, this, &UnifiedSearchResultsListModel::canEditSearchChanged);
    }
}

UnifiedSearchResultsListModel::~UnifiedSearchResultsListModel()
{
    // If searches are still running, listeners get a last isSearchInProgressChanged from here.
    disconnectAndClearSearchJobs();
}

void UnifiedSearchResultsListModel::setSyncFolderSource(SyncFolderSource source)
{
    // Passing an empty function brings back the folders of FolderMan.
    syncFolderSource() = std::move(source);
}

AccountPtr UnifiedSearchResultsListModel::account() const
{
    // Null when there is no account state, so callers test the result each time they need it.
    return _accountState ? _accountState->account() : AccountPtr();
}

bool UnifiedSearchResultsListModel::isAccountConnected() const
{
    return _accountState && _accountState->isConnected();
}

int UnifiedSearchResultsListModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(_results.size());
}

QVariant UnifiedSearchResultsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= _results.size()) {
        return QVariant();
    }
    const UnifiedSearchResult &row = _results.at(index.row());
    switch (role) {
    case ProviderNameRole:
        return row._providerName;
    case ProviderIdRole:
        return row._providerId;
    case DarkImagePlaceholderRole:
        // Placeholders are worked out from the provider id on each call, while the icons were
        // fixed when the row was made.
        return UnifiedSearch::imagePlaceholderUrlForProviderId(row._providerId, true);
    case LightImagePlaceholderRole:
        return UnifiedSearch::imagePlaceholderUrlForProviderId(row._providerId, false);
    case DarkIconsRole:
        return row._darkIcons;
    case LightIconsRole:
        return row._lightIcons;
    case DarkIconsIsThumbnailRole:
        return row._darkIconsIsThumbnail;
    case LightIconsIsThumbnailRole:
        return row._lightIconsIsThumbnail;
    case TitleRole:
        return row._title;
    case SublineRole:
        return row._subline;
    case ResourceUrlRole:
        return row._resourceUrl;
    case RoundedRole:
        return row._isRounded;
    case TypeRole:
        return int(row._type);
    case TypeAsStringRole:
        return typeAsString(row._type);
    default:
        return QVariant();
    }
}

QHash<int, QByteArray> UnifiedSearchResultsListModel::roleNames() const
{
    // The base class's roles are kept beside the model's own. QML delegates bind to these names,
    // so renaming one breaks them without a compile error.
    auto roles = QAbstractListModel::roleNames();
    roles.insert({{ProviderNameRole, "providerName"}, {ProviderIdRole, "providerId"}, {DarkImagePlaceholderRole, "darkImagePlaceholder"},
        {LightImagePlaceholderRole, "lightImagePlaceholder"}, {DarkIconsRole, "darkIcons"}, {LightIconsRole, "lightIcons"},
        {DarkIconsIsThumbnailRole, "darkIconsIsThumbnail"}, {LightIconsIsThumbnailRole, "lightIconsIsThumbnail"}, {TitleRole, "resultTitle"},
        {SublineRole, "subline"}, {ResourceUrlRole, "resourceUrlRole"}, {RoundedRole, "isRounded"}, {TypeRole, "type"},
        {TypeAsStringRole, "typeAsString"}});
    return roles;
}

// The order of the tests is the precedence: rows first, then an error, then the missing term, then
// waiting.
UnifiedSearchResultsListModel::SearchState UnifiedSearchResultsListModel::searchState() const
{
    // Rows hide an error, so one failing provider does not take away what the others found.
    if (!_results.isEmpty()) {
        return SearchState::Results;
    }
    if (hasSearchError()) {
        // While other providers may still answer, the error is held back; it shows only once
        // nothing is running and there are still no rows.
        return isSearchInProgress() || isFetchMoreInProgress() ? SearchState::None : SearchState::SearchError;
    }
    if (!hasSearchTerm()) {
        return SearchState::Placeholder;
    }
    if (isSearchInProgress() || _waitingForSearchTermEditEnd) {
        return SearchState::Skeleton;
    }
    return SearchState::NothingFound;
}

void UnifiedSearchResultsListModel::setSearchTerm(const QString &term)
{
    // The same term again changes nothing: no new search and no restart of the pause.
    if (term == _searchTerm) {
        return;
    }
    _searchTerm = term;
    emit searchTermChanged();
    if (!_errorString.isEmpty()) {
        _errorString.clear();
        emit errorStringChanged();
    }
    // From here on answers to the former term no longer reach the model; they would otherwise add
    // their rows to the new term's list.
    disconnectAndClearSearchJobs();
    clearCurrentFetchMoreInProgressProviderId();

    // The timeout is connected anew below; without this cut each term typed would add a
    // connection, and the slot would run several times for one timeout.
    _unifiedSearchTextEditingFinishedTimer.disconnect(this);
    // Typing "ab" quickly starts the pause at "a", stops it here at "b" and starts it afresh, so
    // only "ab" is searched.
    if (_unifiedSearchTextEditingFinishedTimer.isActive()) {
        _unifiedSearchTextEditingFinishedTimer.stop();
        _waitingForSearchTermEditEnd = false;
        emit waitingForSearchTermEditEndChanged();
    }
    // An empty term starts no pause: the old search is cut, the rows are cleared, and the
    // placeholder state follows.
    if (!_searchTerm.isEmpty()) {
        _unifiedSearchTextEditingFinishedTimer.setInterval(_typingPause);
        connect(&_unifiedSearchTextEditingFinishedTimer, &QTimer::timeout, this, &UnifiedSearchResultsListModel::slotSearchTermEditingFinished);
        _unifiedSearchTextEditingFinishedTimer.start();
        _waitingForSearchTermEditEnd = true;
        emit waitingForSearchTermEditEndChanged();
    }
    if (!_results.isEmpty()) {
        beginResetModel();
        _results.clear();
        endResetModel();
    }
}

void UnifiedSearchResultsListModel::slotSearchTermEditingFinished()
{
    _waitingForSearchTermEditEnd = false;
    emit waitingForSearchTermEditEndChanged();
    _unifiedSearchTextEditingFinishedTimer.disconnect(this);

    const AccountPtr acc = account();
    if (!acc) {
        qCCritical(lcUnifiedSearch) << "Account state is invalid. Could not start search!";
        return;
    }
    // The provider list is fetched once and kept for later terms. As long as it is empty, each
    // finished pause asks for it again.
    if (!_providers.isEmpty()) {
        startSearch();
        return;
    }
    auto *job = new JsonApiJob(acc, QStringLiteral("ocs/v2.php/search/providers"));
    connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotFetchProvidersFinished);
    job->start();
}

void UnifiedSearchResultsListModel::slotFetchProvidersFinished(const QJsonDocument &json, int statusCode)
{
    // sender() names the job only while the slot runs from its signal; a direct call finds none
    // and is reported as a failure.
    auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        qCCritical(lcUnifiedSearch) << "Failed to fetch providers.";
        appendError(tr("Failed to fetch providers."));
        return;
    }
    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch) << QStringLiteral("%1: Failed to fetch search providers for '%2'. Error: %3")
                                           .arg(statusCode)
                                           .arg(_searchTerm, job->errorString());
        appendError(tr("Failed to fetch search providers for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }
    // The list sits under "ocs" and then "data"; a missing level gives an empty value and so no
    // providers.
    const auto providers = UnifiedSearch::providersFromJson(json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")));
    for (const UnifiedSearchProvider &provider : providers) {
        _providers.insert(provider._id, provider);
    }
    // The list may come after the term was cleared: nothing is searched then.
    if (!_providers.isEmpty() && !_searchTerm.isEmpty()) {
        startSearch();
    }
}

void UnifiedSearchResultsListModel::startSearch()
{
    // Cuts what may still be running, so that each provider has one live search after this call.
    disconnectAndClearSearchJobs();
    if (!account()) {
        return;
    }
    if (!_results.isEmpty()) {
        beginResetModel();
        _results.clear();
        endResetModel();
    }
    for (const UnifiedSearchProvider &provider : std::as_const(_providers)) {
        // The cursor -1 asks for the first page, since only a cursor above 0 is sent.
        startSearchForProvider(provider._id, -1);
    }
}

// Starts one provider's search, for its first page or for the page at the cursor. The context the
// answer needs travels as properties on the job, because the slot is given only the JSON and the
// status.
void UnifiedSearchResultsListModel::startSearchForProvider(const QString &providerId, qint32 cursor)
{
    const AccountPtr acc = account();
    if (!acc) {
        return;
    }
    auto *job = new ProviderSearchJob(acc, UnifiedSearch::searchPathForProvider(providerId));
    // The term goes as typed: every byte but the unreserved ones encoded, so
    // "&", "+" and "%" reach the server unchanged.
    QString query = QStringLiteral("term=") + QString::fromLatin1(QUrl::toPercentEncoding(_searchTerm));
    // A cursor above 0 means a further page, and the mark makes the answer extend the provider's
    // rows instead of adding a new block.
    if (cursor > 0) {
        query += QStringLiteral("&cursor=") + QString::number(cursor);
        job->setProperty("appendResults", true);
    }
    job->addQueryParams(QUrlQuery(query));
    job->setProperty("providerId", providerId);
    job->setProperty("operationalTelemetryStartedMs", _operationalClock.elapsed());
    // Only the length of the term is kept for the usage event, capped at 1024, not the term
    // itself.
    job->setProperty("operationalTelemetryQueryLength", int(std::min<qsizetype>(_searchTerm.size(), UnifiedSearch::maximumReportedQueryLength)));

    // Read before the insert, so that only the step from idle to busy is signalled: with three
    // providers the first one emits and the other two do not.
    const bool wasInProgress = isSearchInProgress();
    _searchJobConnections.insert(providerId,
        connect(job, &JsonApiJob::jsonReceived, this, &UnifiedSearchResultsListModel::slotSearchForProviderFinished));
    if (isSearchInProgress() && !wasInProgress) {
        emit isSearchInProgressChanged();
    }
    // Started only after the connection is made and recorded, so that no answer can come before
    // the model listens.
    job->start();
}

// Handles the answer of one provider, for a first page and a further one alike. The usage event
// and the progress flags come before the status test, so a failed search is counted and ends its
// waiting too.
void UnifiedSearchResultsListModel::slotSearchForProviderFinished(const QJsonDocument &json, int statusCode)
{
    auto *job = qobject_cast<JsonApiJob *>(sender());
    if (!job) {
        const QString line = tr("Search has failed for '%2'.").arg(_searchTerm);
        qCCritical(lcUnifiedSearch) << line;
        appendError(line);
        return;
    }
    const QString providerId = job->property("providerId").toString();
    if (providerId.isEmpty()) {
        return;
    }
    const QJsonObject data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    const bool fetchedMore = job->property("appendResults").toBool();
    // Carries the provider's category instead of its id. An answer without entries counts as 0
    // results.
    recordOperationalEvent(QStringLiteral("search.performance"),
        QJsonObject{{QStringLiteral("queryLength"), qBound(0, job->property("operationalTelemetryQueryLength").toInt(), UnifiedSearch::maximumReportedQueryLength)},
            {QStringLiteral("durationMs"), std::max<qint64>(0, _operationalClock.elapsed() - job->property("operationalTelemetryStartedMs").toLongLong())},
            {QStringLiteral("resultCount"), data.value(QStringLiteral("entries")).toArray().size()},
            {QStringLiteral("providerCategory"), UnifiedSearch::categoryForProviderId(providerId)}, {QStringLiteral("success"), statusCode == 200},
            {QStringLiteral("httpStatus"), statusCode}, {QStringLiteral("fetchedMore"), fetchedMore}});

    if (!_searchJobConnections.isEmpty()) {
        _searchJobConnections.remove(providerId);
        // Only the last provider to answer signals the end of the search.
        if (_searchJobConnections.isEmpty()) {
            emit isSearchInProgressChanged();
        }
    }
    // Releasing the page request before the status test lets the user click again after a failure.
    if (providerId == _currentFetchMoreInProgressProviderId) {
        clearCurrentFetchMoreInProgressProviderId();
    }
    if (statusCode != 200) {
        qCCritical(lcUnifiedSearch)
            << QStringLiteral("%1: Search has failed for '%2'. Error: %3").arg(statusCode).arg(_searchTerm, job->errorString());
        // Rows of other providers stay; only this provider's line is added to the error text.
        appendError(tr("Search has failed for '%1'. Error: %2").arg(_searchTerm, job->errorString()));
        return;
    }
    if (!data.isEmpty()) {
        parseResultsForProvider(data, providerId, fetchedMore);
    }
}

// Updates the provider's paging state from the answer and hands the rows on. That state must be
// settled first, since adding and appending rows read it to decide about the fetch-more row.
void UnifiedSearchResultsListModel::parseResultsForProvider(const QJsonObject &data, const QString &providerId, bool fetchedMore)
{
    const qint32 cursor = data.value(QStringLiteral("cursor")).toVariant().toInt();
    const QJsonArray entries = data.value(QStringLiteral("entries")).toArray();
    auto found = _providers.find(providerId);
    if (found == _providers.end()) {
        return;
    }
    // A reference, so that the new cursor is stored and the next fetch-more click continues from
    // it.
    UnifiedSearchProvider &provider = *found;
    // An empty page ends the paging. Only a further page can have left a fetch-more row behind, so
    // only then is one removed.
    if (entries.isEmpty()) {
        provider._isPaginated = false;
        if (fetchedMore) {
            removeFetchMoreTrigger(providerId);
        }
        return;
    }
    provider._isPaginated = data.value(QStringLiteral("isPaginated")).toBool();
    provider._cursor = cursor;
    // The first cursor received is taken as the page size and kept. If it is 25, a later answer
    // with 10 entries is below it and counts as the last page.
    if (provider._pageSize == -1) {
        provider._pageSize = cursor;
    }
    // A short page ends the paging even if the server says there is more, and so does one with
    // fewer than 5 entries whatever the page size is.
    if ((provider._pageSize != -1 && entries.size() < provider._pageSize) || entries.size() < UnifiedSearch::minimumEntriesForNextPage) {
        provider._isPaginated = false;
    }
    const QUrl serverUrl = account() ? account()->url() : QUrl();
    const auto rows = UnifiedSearch::resultsFromJson(entries, provider, serverUrl);
    if (fetchedMore) {
        appendResultsToProvider(rows, provider);
    } else {
        addResultsForProvider(rows, provider);
    }
}

void UnifiedSearchResultsListModel::addResultsForProvider(QList<UnifiedSearchResult> rows, const UnifiedSearchProvider &provider)
{
    // The fetch-more row comes last in the block and carries the provider's order and name, so
    // that later inserts sort it with its provider.
    if (provider._cursor > 0 && provider._isPaginated) {
        UnifiedSearchResult trigger;
        trigger._type = UnifiedSearchResult::FetchMoreTrigger;
        trigger._providerId = provider._id;
        trigger._providerName = provider._name;
        trigger._order = provider._order;
        rows.append(trigger);
    }
    if (rows.isEmpty()) {
        return;
    }
    if (_results.isEmpty()) {
        beginInsertRows(QModelIndex(), 0, int(rows.size()) - 1);
        _results = rows;
        endInsertRows();
        return;
    }
    // Blocks are sorted by order, then by name. With orders 1 and 5 in the list, a provider of
    // order 3 goes before the first row of order 5; if no row sorts later, the block goes to the
    // end.
    const auto at = std::find_if(_results.cbegin(), _results.cend(), [&provider](const UnifiedSearchResult &row) {
        return row._order > provider._order || (row._order == provider._order && row._providerName > provider._name);
    });
    // Turned into an index before inserting, because inserting invalidates the iterator.
    const int first = int(at - _results.cbegin());
    // The last row is inclusive: 3 rows from index 4 are announced as 4 to 6. The number announced
    // must equal the number inserted below, or attached views lose track of the rows.
    beginInsertRows(QModelIndex(), first, first + int(rows.size()) - 1);
    for (int i = 0; i < rows.size(); ++i) {
        _results.insert(first + i, rows.at(i));
    }
    endInsertRows();
}

void UnifiedSearchResultsListModel::appendResultsToProvider(const QList<UnifiedSearchResult> &rows, const UnifiedSearchProvider &provider)
{
    if (rows.isEmpty()) {
        return;
    }
    // Looks for the provider's last real row, so that new rows land above its fetch-more row. With
    // results at 0 to 4 and the trigger at 5, five new rows take 5 to 9 and the trigger moves to
    // 10.
    int last = -1;
    for (int i = int(_results.size()) - 1; i >= 0; --i) {
        if (_results.at(i)._providerId == provider._id && _results.at(i)._type == UnifiedSearchResult::Default) {
            last = i;
            break;
        }
    }
    if (last < 0) {
        return;
    }
    beginInsertRows(QModelIndex(), last + 1, last + int(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        _results.insert(last + 1 + i, rows.at(i));
    }
    endInsertRows();
    // After the last page there is nothing more to ask for, so the fetch-more row goes.
    if (!provider._isPaginated) {
        removeFetchMoreTrigger(provider._id);
    }
}

void UnifiedSearchResultsListModel::removeFetchMoreTrigger(const QString &providerId)
{
    // Removes one row and stops, as a provider's block is given at most one fetch-more row.
    for (int i = int(_results.size()) - 1; i >= 0; --i) {
        if (_results.at(i)._providerId == providerId && _results.at(i)._type == UnifiedSearchResult::FetchMoreTrigger) {
            beginRemoveRows(QModelIndex(), i, i);
            _results.removeAt(i);
            endRemoveRows();
            return;
        }
    }
}

void UnifiedSearchResultsListModel::fetchMoreTriggerClicked(const QString &providerId)
{
    // One page at a time, and none while a search runs.
    if (isSearchInProgress() || isFetchMoreInProgress()) {
        return;
    }
    const auto found = _providers.constFind(providerId);
    // constFind() does not add an unknown id to the list, and a provider whose paging has ended is
    // not asked again.
    if (found == _providers.constEnd() || found->_id != providerId || !found->_isPaginated) {
        return;
    }
    // Set before the job starts; the answer or a new term clears it.
    _currentFetchMoreInProgressProviderId = providerId;
    emit currentFetchMoreInProgressProviderIdChanged();
    startSearchForProvider(providerId, found->_cursor);
}

// Opens the folder holding a file result if it is synced here, and the link in the browser in all
// other cases. What opens locally is the folder, not the file itself.
void UnifiedSearchResultsListModel::resultClicked(const QString &providerId, const QUrl &resourceUrl)
{
    const QString category = UnifiedSearch::categoryForProviderId(providerId);
    const QString serverFolder = UnifiedSearch::serverFolderOfFileResult(resourceUrl);
    // Both are needed: a provider that deals in files, and a link from which a folder could be
    // read.
    if (providerId.contains(QLatin1String("file"), Qt::CaseInsensitive) && !serverFolder.isEmpty()) {
        const AccountPtr acc = account();
        if (!acc) {
            return;
        }
        // Only a synced folder of this account opens locally: a reply never
        // names a local file for the desktop to run.
        const QString local = UnifiedSearch::localFolderForServerFolder(syncFolders(), acc, serverFolder);
        if (!local.isEmpty()) {
            recordOperationalEvent(QStringLiteral("search.resultOpened"),
                QJsonObject{{QStringLiteral("providerCategory"), category}, {QStringLiteral("openedLocally"), true}});
            qCInfo(lcUnifiedSearch) << "Opening file:" << local;
            Utility::openLocalPath(local);
            return;
        }
    }
    recordOperationalEvent(QStringLiteral("search.resultOpened"),
        QJsonObject{{QStringLiteral("providerCategory"), category}, {QStringLiteral("openedLocally"), false}});
    Utility::openBrowser(resourceUrl);
}

// The jobs are not stopped; only their answers no longer arrive.
void UnifiedSearchResultsListModel::disconnectAndClearSearchJobs()
{
    for (const auto &connection : std::as_const(_searchJobConnections)) {
        disconnect(connection);
    }
    const bool wasInProgress = !_searchJobConnections.isEmpty();
    // Cleared before the signal, so that a listener asking for the progress already finds none.
    _searchJobConnections.clear();
    if (wasInProgress) {
        emit isSearchInProgressChanged();
    }
}

void UnifiedSearchResultsListModel::clearCurrentFetchMoreInProgressProviderId()
{
    if (!_currentFetchMoreInProgressProviderId.isEmpty()) {
        _currentFetchMoreInProgressProviderId.clear();
        emit currentFetchMoreInProgressProviderIdChanged();
    }
}

void UnifiedSearchResultsListModel::recordOperationalEvent(const QString &eventType, const QJsonObject &payload)
{
    // Listeners get the event even without an account; the account records it as well when there
    // is one.
    emit operationalEventRecorded(eventType, payload);
    if (const AccountPtr acc = account()) {
        acc->recordManagedClientEvent(eventType, payload);
    }
}

void UnifiedSearchResultsListModel::appendError(const QString &line)
{
    // Several providers may fail in one search, so their lines add up until a new term clears
    // them.
    _errorString += line + QLatin1Char('\n');
    emit errorStringChanged();
}

}
