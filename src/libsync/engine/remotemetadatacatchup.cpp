#include "libsync/engine/remotemetadatacatchup.h"

#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"

#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcMetadataCatchUp, "brimvale.sync.engine.metadatacatchup", QtInfoMsg)

RemoteMetadataCatchUp::RemoteMetadataCatchUp(AccountPtr account, SyncJournalDb *journal, const QString &remotePath, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _journal(journal)
    , _remotePath(remotePath)
{
}

RemoteMetadataCatchUp::~RemoteMetadataCatchUp()
{
    abort();
}

void RemoteMetadataCatchUp::setRecordCount(qint64 records)
{
    _byTopLevelFolder = records > LsColXMLParser::maximumEntries / 5;
    _onePassFallback = records <= LsColXMLParser::maximumEntries;
}

void RemoteMetadataCatchUp::start()
{
    startListing(QString(), !_byTopLevelFolder);
}

void RemoteMetadataCatchUp::startListing(const QString &folder, bool wholeSubtree)
{
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    const QByteArray bv = QByteArray(DavNamespaces::brimvale) + ':';
    // What decides whether an item is the one the journal holds, and no more: the
    // answer holds every item of the tree.
    QList<QByteArray> props{"resourcetype", "getlastmodified", "getcontentlength", "getetag", fr + "id", fr + "permissions",
        fr + "share-types", bv + "is-encrypted", bv + "is-mount-root"};
    if (_account->capabilities().filesLockAvailable()) {
        props << bv + "lock";
    }
    _passFolder = folder;
    _listedPath = QString();
    _permissionAlgorithm.reset();
    _refused = false;
    const QString path = folder.isEmpty() ? _remotePath : Utility::trailingSlashPath(_remotePath) + folder;
    _job = new LsColJob(_account, Utility::trailingSlashPath(path));
    _job->setDepth(wholeSubtree ? "infinity" : "1");
    _job->setProperties(props);
    _job->setCollectExtraFolderInfos(false);
    connect(_job.data(), &LsColJob::directoryListingIterated, this, &RemoteMetadataCatchUp::entryListed);
    connect(_job.data(), &LsColJob::finishedWithoutError, this, &RemoteMetadataCatchUp::listingDone);
    connect(_job.data(), &LsColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        qCInfo(lcMetadataCatchUp) << "The tree listing was not given:" << _passFolder
                                  << (reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0)
                                  << (_job ? _job->errorString() : QString());
        listingFailed();
    });
    _job->start();
}

void RemoteMetadataCatchUp::abort()
{
    if (_job) {
        disconnect(_job.data(), nullptr, this, nullptr);
        if (_job->reply()) {
            _job->reply()->abort();
        }
        _job = nullptr;
    }
}

void RemoteMetadataCatchUp::entryListed(const QString &path, const QMap<QString, QString> &properties)
{
    if (_refused || !_job) {
        return;
    }
    if (_listedPath.isNull()) {
        _listedPath = _job->listedPath();
    }
    const bool self = path == _listedPath;
    if (self && _passFolder.isEmpty()) {
        return;
    }
    if (!self && !path.startsWith(_listedPath + QLatin1Char('/'))) {
        _refused = true;
        return;
    }
    // Below the sync folder: a top-level folder's own entry is its name.
    const QString relative = self ? _passFolder
        : _passFolder.isEmpty()    ? path.mid(_listedPath.size() + 1)
                                   : _passFolder + QLatin1Char('/') + path.mid(_listedPath.size() + 1);
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    RemoteInfo info;
    info.size = -1;
    // The same for every entry of a listing: asked of the account once per listing.
    if (!_permissionAlgorithm) {
        _permissionAlgorithm = _account->serverHasMountRootProperty() ? RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty
                                                                      : RemotePermissions::MountedPermissionAlgorithm::KeepAsSent;
    }
    const auto algorithm = *_permissionAlgorithm;
    LsColJob::propertyMapToRemoteInfo(properties, algorithm, info);
    Entry entry;
    entry.name = slash < 0 ? relative : relative.mid(slash + 1);
    if (entry.name.isEmpty() || info.etag.isEmpty() || info.fileId.isEmpty() || info.remotePerm.isNull()) {
        // Not an entry the journal could take: its folder stays unknown.
        entry.name.clear();
    }
    entry.etag = info.etag;
    entry.fileId = info.fileId;
    entry.remotePerm = info.remotePerm;
    entry.modtime = info.modtime;
    entry.size = info.size;
    entry.isDirectory = info.isDirectory;
    entry.plain = !info.isShared && !info.remotePerm.hasPermission(RemotePermissions::Shared)
        && !info.remotePerm.hasPermission(RemotePermissions::Mounted) && !info.remotePerm.hasPermission(RemotePermissions::InsideMount)
        && info.remotePerm.hasPermission(RemotePermissions::Write)
        && !info.isEncrypted && info.lockStatus != SyncFileItemEnums::LockStatus::LockedItem;
    const bool rootPassByFolder = _byTopLevelFolder && _passFolder.isEmpty();
    if (entry.isDirectory && !entry.name.isEmpty() && !rootPassByFolder) {
        // Listed, even when empty: an empty folder is checked against the journal too.
        _children[relative];
    }
    if (rootPassByFolder) {
        // The root's entries wait for the passes of its folders.
        if (entry.isDirectory && !entry.name.isEmpty()) {
            _pendingFolders.append(entry.name);
        }
        _rootEntries.push_back(std::move(entry));
        return;
    }
    if (self) {
        // The folder's entry as its own listing gave it, ahead of its contents.
        const auto same = std::find_if(_rootEntries.begin(), _rootEntries.end(), [&entry](const Entry &e) { return e.name == entry.name; });
        if (same != _rootEntries.end()) {
            *same = std::move(entry);
        }
        return;
    }
    _children[slash < 0 ? QString() : relative.left(slash)].push_back(std::move(entry));
}

void RemoteMetadataCatchUp::listingDone()
{
    if (_refused) {
        qCWarning(lcMetadataCatchUp) << "The tree listing held a path outside the folder; nothing taken from it";
        listingFailed();
        return;
    }
    if (!_byTopLevelFolder) {
        _updated = applyToJournal();
        _children.clear();
        emit finished(_updated);
        return;
    }
    if (_passFolder.isEmpty()) {
        if (_pendingFolders.size() > maximumFolderPasses) {
            qCInfo(lcMetadataCatchUp) << "Too many top-level folders to list one by one:" << _pendingFolders.size();
            _pendingFolders.clear();
            _rootEntries.clear();
            if (_onePassFallback) {
                _byTopLevelFolder = false;
                startListing(QString(), true);
                return;
            }
            emit finished(-1);
            return;
        }
    } else {
        _updated += applyToJournal();
        _children.clear();
    }
    startNextFolderPass();
}

void RemoteMetadataCatchUp::listingFailed()
{
    _children.clear();
    if (_byTopLevelFolder && !_passFolder.isEmpty()) {
        // That folder stays unknown; the others are still completed.
        _folderKnown.insert(_passFolder, false);
        startNextFolderPass();
        return;
    }
    _pendingFolders.clear();
    _rootEntries.clear();
    emit finished(-1);
}

void RemoteMetadataCatchUp::startNextFolderPass()
{
    if (_pendingFolders.isEmpty()) {
        finishPasses();
        return;
    }
    startListing(_pendingFolders.takeFirst(), true);
}

void RemoteMetadataCatchUp::finishPasses()
{
    // The root last: its folders' entries are known once their passes are applied.
    _passFolder.clear();
    _children.clear();
    _children.insert(QString(), std::move(_rootEntries));
    _rootEntries.clear();
    _updated += applyToJournal();
    _children.clear();
    emit finished(_updated);
}

int RemoteMetadataCatchUp::applyToJournal()
{
    // Deepest folders first: a folder is known once everything in it is.
    QStringList folders = _children.keys();
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) {
        const auto depth = [](const QString &p) { return p.isEmpty() ? -1 : int(p.count(QLatin1Char('/'))); };
        return depth(a) > depth(b);
    });
    QHash<QString, bool> &folderKnown = _folderKnown;
    int updated = 0;
    // The run's last commit left no transaction open: without one, every
    // record below would be a commit (and a write-ahead log append) of its own.
    _journal->commitIfNeededAndStartNewTransaction(QStringLiteral("tree listing after upload: start"));
    // Written together at the end: each record is read once, in its folder's
    // listing, before anything of it is written.
    QList<SyncJournalDb::RemoteListingFields> writes;
    for (const QString &folder : std::as_const(folders)) {
        const std::vector<Entry> &listed = _children.value(folder);
        QHash<QString, SyncJournalFileRecord> records;
        const bool ok = _journal->listFilesInPath(folder.toUtf8(), [&records](const SyncJournalFileRecord &rec) {
            const QString path = rec.path();
            records.insert(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), rec);
        });
        bool allKnown = ok && qsizetype(listed.size()) == records.size();
        for (const Entry &entry : listed) {
            auto it = entry.name.isEmpty() ? records.end() : records.find(entry.name);
            if (it == records.end()) {
                allKnown = false;
                continue;
            }
            SyncJournalFileRecord &rec = *it;
            const QString childPath = folder.isEmpty() ? entry.name : folder + QLatin1Char('/') + entry.name;
            const bool sameItem = rec.isValid() && rec._fileId == entry.fileId
                && rec._type == (entry.isDirectory ? ItemTypeDirectory : ItemTypeFile) && !rec._lockstate._locked && !rec.isE2eEncrypted();
            bool known = false;
            if (sameItem && !entry.isDirectory) {
                const bool sameContent = rec._etag == entry.etag && rec._fileSize == entry.size && rec._modtime == entry.modtime;
                if (sameContent && rec._remotePerm.isNull() && entry.plain) {
                    rec._remotePerm = entry.remotePerm;
                    rec._isShared = false;
                    writes.append({rec._path, rec._remotePerm, rec._isShared, rec._etag});
                }
                known = sameContent && rec._remotePerm == entry.remotePerm;
            } else if (sameItem && folderKnown.value(childPath, false)) {
                // A folder whose contents all match: its present ETag and time are the ones of
                // what the journal holds. The time too: the server moved it with every item
                // that arrived, and a listing of the folder above finding it apart from the
                // record would rewrite the record in the next run.
                const bool takePerm = rec._remotePerm.isNull() && entry.plain;
                const bool takeTime = entry.modtime > 0 && rec._modtime != entry.modtime;
                if ((takePerm || rec._remotePerm == entry.remotePerm) && (takePerm || takeTime || rec._etag != entry.etag)) {
                    if (takePerm) {
                        rec._remotePerm = entry.remotePerm;
                        rec._isShared = false;
                    }
                    rec._etag = entry.etag;
                    if (takeTime) {
                        rec._modtime = entry.modtime;
                    }
                    writes.append({rec._path, rec._remotePerm, rec._isShared, rec._etag, rec._modtime});
                }
                known = rec._remotePerm == entry.remotePerm && rec._etag == entry.etag;
            }
            allKnown = allKnown && known;
        }
        folderKnown.insert(folder, allKnown);
    }
    updated += _journal->setRemoteListingFields(writes);
    _journal->commit(QStringLiteral("tree listing after upload"));
    qCInfo(lcMetadataCatchUp) << "Took permissions and ETags of" << updated << "records from one tree listing";
    return updated;
}

}
