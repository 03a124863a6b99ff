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

void RemoteMetadataCatchUp::start()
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
    _job = new LsColJob(_account, Utility::trailingSlashPath(_remotePath));
    _job->setDepth("infinity");
    _job->setProperties(props);
    _job->setCollectExtraFolderInfos(false);
    connect(_job.data(), &LsColJob::directoryListingIterated, this, &RemoteMetadataCatchUp::entryListed);
    connect(_job.data(), &LsColJob::finishedWithoutError, this, &RemoteMetadataCatchUp::listingDone);
    connect(_job.data(), &LsColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        qCInfo(lcMetadataCatchUp) << "The tree listing was not given:" << (reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0)
                                  << (_job ? _job->errorString() : QString());
        _children.clear();
        emit finished(-1);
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
    if (path == _listedPath) {
        return;
    }
    if (!path.startsWith(_listedPath + QLatin1Char('/'))) {
        _refused = true;
        return;
    }
    const QString relative = path.mid(_listedPath.size() + 1);
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    RemoteInfo info;
    info.size = -1;
    const auto algorithm = _account->serverHasMountRootProperty() ? RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty
                                                                  : RemotePermissions::MountedPermissionAlgorithm::KeepAsSent;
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
    if (entry.isDirectory && !entry.name.isEmpty()) {
        // Listed, even when empty: an empty folder is checked against the journal too.
        _children[relative];
    }
    _children[slash < 0 ? QString() : relative.left(slash)].push_back(std::move(entry));
}

void RemoteMetadataCatchUp::listingDone()
{
    if (_refused) {
        qCWarning(lcMetadataCatchUp) << "The tree listing held a path outside the folder; nothing taken from it";
        _children.clear();
        emit finished(-1);
        return;
    }
    const int updated = applyToJournal();
    _children.clear();
    emit finished(updated);
}

int RemoteMetadataCatchUp::applyToJournal()
{
    // Deepest folders first: a folder is known once everything in it is.
    QStringList folders = _children.keys();
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) {
        const auto depth = [](const QString &p) { return p.isEmpty() ? -1 : int(p.count(QLatin1Char('/'))); };
        return depth(a) > depth(b);
    });
    QHash<QString, bool> folderKnown;
    int updated = 0;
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
                    if (_journal->setFileRecord(rec)) {
                        ++updated;
                    }
                }
                known = sameContent && rec._remotePerm == entry.remotePerm;
            } else if (sameItem && folderKnown.value(childPath, false)) {
                // A folder whose contents all match: its present ETag is the one of what the journal holds.
                const bool takePerm = rec._remotePerm.isNull() && entry.plain;
                if ((takePerm || rec._remotePerm == entry.remotePerm) && (takePerm || rec._etag != entry.etag)) {
                    if (takePerm) {
                        rec._remotePerm = entry.remotePerm;
                        rec._isShared = false;
                    }
                    rec._etag = entry.etag;
                    if (_journal->setFileRecord(rec)) {
                        ++updated;
                    }
                }
                known = rec._remotePerm == entry.remotePerm && rec._etag == entry.etag;
            }
            allKnown = allKnown && known;
        }
        folderKnown.insert(folder, allKnown);
    }
    _journal->commit(QStringLiteral("tree listing after upload"));
    qCInfo(lcMetadataCatchUp) << "Took permissions and ETags of" << updated << "records from one tree listing";
    return updated;
}

}
