/*
 * Turns typed text into a list of possible recipients. A new search string empties the list and
 * restarts a timer; when it fires, fetch sends the request, and shareesFetched replaces the rows
 * with the parsed reply. A generation counter and the lookup mode, both remembered by each
 * request, decide whether its reply still counts. The blocklist is applied twice, to incoming
 * results and to rows already shown when it changes. After an accepted reply the last row is the
 * shared search item, which offers a global search or heads its results.
 */
#include "gui/filedetails/shareemodel.h"

#include "gui/account/accountstate.h"
#include "gui/filedetails/ocssharejob.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcShareeModel, "com.brimvale.shareemodel")

namespace {
    // Keys of the result arrays in a reply. Rows appear in this order within each part of the
    // reply.
    const char *const categories[] = {"users", "groups", "emails", "remotes", "circles", "rooms", "lookup"};

    // Compares type and id together, because a user and a group may both be called "sales". A null
    // pointer equals nothing, so a null blocklist entry blocks nothing.
    bool sameSharee(const ShareePtr &a, const ShareePtr &b)
    {
        return a && b && a->type() == b->type() && a->shareWith() == b->shareWith();
    }

    bool isSearchRow(const ShareePtr &sharee)
    {
        return sharee && (sharee->type() == Sharee::LookupServerSearch || sharee->type() == Sharee::LookupServerSearchResults);
    }
}

ShareeModel::ShareeModel(QObject *parent)
    : QAbstractListModel(parent)
{
    // Single shot: each start() begins the pause anew, so a run of keystrokes leads to one
    // request.
    _searchDelayTimer.setSingleShot(true);
    _searchDelayTimer.setInterval(searchDelayMs);
    connect(&_searchDelayTimer, &QTimer::timeout, this, &ShareeModel::fetch);
    connect(GuiTheme::instance(), &GuiTheme::darkModeChanged, this, &ShareeModel::slotDarkModeChanged);

    // One item is created here and then changed in place for each reply. Its coloured icon has to
    // be switched on, or IconRole would return an empty URL for it.
    _searchGloballyItem = ShareePtr::create(QString(), tr("Search globally"), Sharee::LookupServerSearch, QStringLiteral("magnifying-glass.svg"));
    _searchGloballyItem->setUseColouredIcon(true);
}

int ShareeModel::rowCount(const QModelIndex &parent) const
{
    // A list has no child rows, so a valid parent gives 0.
    return parent.isValid() || !_accountState ? 0 : int(_sharees.size());
}

QHash<int, QByteArray> ShareeModel::roleNames() const
{
    auto roles = QAbstractListModel::roleNames();
    roles[ShareeRole] = "sharee";
    roles[AutoCompleterStringMatchRole] = "autoCompleterStringMatch";
    roles[TypeRole] = "type";
    roles[IconRole] = "icon";
    return roles;
}

QVariant ShareeModel::data(const QModelIndex &index, int role) const
{
    // Also catches an invalid index, whose row is -1.
    if (index.row() < 0 || index.row() >= _sharees.size()) {
        return {};
    }
    const ShareePtr &sharee = _sharees.at(index.row());
    if (!sharee) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return sharee->format();
    case ShareeRole:
        return QVariant::fromValue(sharee);
    case AutoCompleterStringMatchRole:
        // Name and id together let the completer match either: "Anna (anna01)" is found by both.
        return QString(sharee->displayName() + QStringLiteral(" (") + sharee->shareWith() + QLatin1Char(')'));
    case TypeRole:
        return int(sharee->type());
    case IconRole:
        return sharee->iconUrlColoured();
    default:
        qCWarning(lcShareeModel) << "Got unknown role" << role << "returning null value.";
        return {};
    }
}

QVariantList ShareeModel::shareeBlocklist() const
{
    QVariantList list;
    for (const ShareePtr &sharee : _shareeBlocklist) {
        list.append(QVariant::fromValue(sharee));
    }
    return list;
}

void ShareeModel::setAccountState(AccountState *accountState)
{
    if (_accountState != accountState) {
        _accountState = accountState;
        emit accountStateChanged();
    }
}

void ShareeModel::setShareItemIsFolder(bool shareItemIsFolder)
{
    if (_shareItemIsFolder != shareItemIsFolder) {
        _shareItemIsFolder = shareItemIsFolder;
        emit shareItemIsFolderChanged();
    }
}

void ShareeModel::setLookupMode(LookupMode lookupMode)
{
    if (_lookupMode != lookupMode) {
        _lookupMode = lookupMode;
        emit lookupModeChanged();
    }
}

// Also emits shareesReady, so that views react to the emptied list as they do to a filled one.
void ShareeModel::clearSharees()
{
    beginResetModel();
    _sharees.clear();
    endResetModel();
    emit shareesReady();
}

void ShareeModel::setFetchOngoing(bool ongoing)
{
    _fetchOngoing = ongoing;
    emit fetchOngoingChanged();
}

void ShareeModel::setSearchString(const QString &searchString)
{
    if (_searchString == searchString) {
        return;
    }
    // Old rows go at once, so that results of the previous text are not offered during the pause.
    clearSharees();
    _searchString = searchString;
    // Raised here as well as in fetch, so a reply that arrives during the pause is already out of
    // date.
    ++_searchGeneration;
    emit searchStringChanged();
    // For an empty string the timer runs too, but fetch then returns without a request.
    _searchDelayTimer.start();
}

// Skips the typing pause. The mode must be set before fetch, which reads it for the request and
// for the check of the reply.
void ShareeModel::searchGlobally()
{
    setLookupMode(GlobalSearch);
    clearSharees();
    fetch();
}

void ShareeModel::fetch()
{
    if (!_accountState || !_accountState->account() || _searchString.isEmpty()) {
        qCInfo(lcShareeModel) << "Not fetching sharees for searchString: " << _searchString;
        return;
    }
    setFetchOngoing(true);
    // A reply counts only while it answers the search as it stands now.
    const quint64 generation = ++_searchGeneration;
    const LookupMode mode = _lookupMode;
    const auto isCurrent = [this, generation, mode] { return generation == _searchGeneration && mode == _lookupMode; };

    // Counted separately from the generation: several requests may be open at once, though at most
    // the newest is current.
    ++_requestsInFlight;
    auto *job = new OcsShareeJob(_accountState->account());
    // Passing this as context ends the connection when the model is destroyed, so the lambda never
    // runs on a dead model.
    connect(job, &OcsShareeJob::shareeJobFinished, this, [this, isCurrent](const QJsonDocument &reply) {
        // Count down first, because dropStaleReply checks whether this was the last open request.
        --_requestsInFlight;
        if (isCurrent()) {
            shareesFetched(reply);
        } else {
            dropStaleReply();
        }
    });
    connect(job, &OcsJob::ocsError, this, [this, isCurrent](int code, const QString &message) {
        --_requestsInFlight;
        if (isCurrent()) {
            setFetchOngoing(false);
            emit displayErrorMessage(code, message);
        } else {
            dropStaleReply();
        }
    });
    // Asks for the first page only, so at most resultsPerPage matches are requested.
    job->searchSharees(_searchString, _shareItemIsFolder ? QStringLiteral("folder") : QStringLiteral("file"), 1, resultsPerPage,
        _lookupMode == GlobalSearch);
}

// Keeps the busy state while a newer request is open. With two requests open, the first stale
// reply leaves a count of 1 and the flag on; if the second is stale too, the count is 0 and the
// flag goes off.
void ShareeModel::dropStaleReply()
{
    qCInfo(lcShareeModel) << "Dropping a reply to an earlier search";
    if (_requestsInFlight == 0 && _fetchOngoing) {
        setFetchOngoing(false);
    }
}

bool ShareeModel::isBlocked(const ShareePtr &sharee) const
{
    return std::any_of(_shareeBlocklist.cbegin(), _shareeBlocklist.cend(), [&](const ShareePtr &b) { return sameSharee(b, sharee); });
}

void ShareeModel::shareesFetched(const QJsonDocument &reply)
{
    setFetchOngoing(false);
    // Results carry addresses and user ids: only their size is logged.
    qCInfo(lcShareeModel) << "Reply: " << reply.toJson(QJsonDocument::Compact).size() << "bytes";

    // Missing or differently typed parts become empty objects, so such a reply leads to an empty
    // result.
    const QJsonObject data = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
    const QJsonObject exact = data.value(QLatin1String("exact")).toObject();

    QList<ShareePtr> found;
    // Exact matches sit in a nested object with the same category keys. Reading both with one loop
    // puts them after the other matches.
    for (const QJsonObject &part : {data, exact}) {
        for (const char *category : categories) {
            const QJsonArray entries = part.value(QLatin1String(category)).toArray();
            for (const QJsonValue &element : entries) {
                const QJsonObject entry = element.toObject();
                const QJsonObject value = entry.value(QLatin1String("value")).toObject();
                QString displayName = entry.value(QLatin1String("label")).toString();
                const QString additional = value.value(QLatin1String("shareWithAdditionalInfo")).toString();
                if (!additional.isEmpty()) {
                    //: sharee (shareWithAdditionalInfo)
                    displayName = tr("%1 (%2)").arg(displayName, additional);
                }
                // Going through QVariant keeps an id that was sent as a number; toString on the
                // JSON value would return an empty text for it.
                auto sharee = ShareePtr::create(value.value(QLatin1String("shareWith")).toVariant().toString(), displayName,
                    Sharee::Type(value.value(QLatin1String("shareType")).toInt()));
                if (!isBlocked(sharee)) {
                    found.append(sharee);
                }
            }
        }
    }

    // The whole list is exchanged, so the search row has to be added inside the same reset, or
    // views would miss it.
    beginResetModel();
    _sharees = found;
    insertSearchGloballyItem(found);
    endResetModel();

    emit shareesReady();
    // Must follow insertSearchGloballyItem, which labels the row by the mode of the finished
    // search. Going back to local makes the next typed search a local one.
    setLookupMode(LocalSearch);
}

void ShareeModel::insertSearchGloballyItem(const QList<ShareePtr> &newShareesFetched)
{
    const auto it = std::find_if(_sharees.begin(), _sharees.end(), isSearchRow);
    if (it != _sharees.end()) {
        _sharees.erase(it);
    }
    // After a global search the row is only a heading (or says that nothing was found), so its
    // type changes along with its text.
    if (_lookupMode == GlobalSearch) {
        _searchGloballyItem->setDisplayName(newShareesFetched.isEmpty() ? tr("No results found") : tr("Global search results"));
        _searchGloballyItem->setType(Sharee::LookupServerSearchResults);
    } else {
        _searchGloballyItem->setDisplayName(tr("Search globally"));
        _searchGloballyItem->setType(Sharee::LookupServerSearch);
    }
    _sharees.append(_searchGloballyItem);
}

void ShareeModel::setShareeBlocklist(const QVariantList &shareeBlocklist)
{
    _shareeBlocklist.clear();
    for (const QVariant &value : shareeBlocklist) {
        // A value that holds no ShareePtr converts to a null pointer.
        _shareeBlocklist.append(value.value<ShareePtr>());
    }
    emit shareeBlocklistChanged();
    // Only removes rows. A sharee taken off the blocklist comes back with the next fetch.
    filterSharees();
}

void ShareeModel::filterSharees()
{
    // Runs from the end so that a removal does not shift the rows still to be checked.
    for (int row = int(_sharees.size()) - 1; row >= 0; --row) {
        if (isBlocked(_sharees.at(row))) {
            beginRemoveRows(QModelIndex(), row, row);
            _sharees.removeAt(row);
            endRemoveRows();
        }
    }
    emit shareesReady();
}

void ShareeModel::slotDarkModeChanged()
{
    for (int row = 0; row < _sharees.size(); ++row) {
        // Only rows whose icon URL really changed are reported to the views.
        if (_sharees.at(row) && _sharees.at(row)->updateIconUrlColoured()) {
            emit dataChanged(index(row), index(row), {IconRole});
        }
    }
}

}
