#pragma once
// After a run that created items on the server, their journal records lack
// what only a listing tells: the permissions, and the ETags their folders
// took on while files arrived in them. The next run would list every such
// folder again to learn them. One listing of the whole tree (PROPFIND with
// "Depth: infinity") fills them in, but only where the server's entry is the
// very item the journal recorded (same file id, ETag, size and time, no lock),
// and a folder's ETag only where everything in it is known that way: whatever
// changed on the server meanwhile stays for the next run to find. A server
// that refuses such a listing changes nothing.

#include "libsync/reziviorlib.h"
#include "libsync/account/account.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <vector>

namespace FRW {

class LsColJob;
class SyncJournalDb;

class REZIVIROR_EXPORT RemoteMetadataCatchUp : public QObject
{
    Q_OBJECT
public:
    // remotePath: the sync folder's path below the account's WebDAV root.
    RemoteMetadataCatchUp(AccountPtr account, SyncJournalDb *journal, const QString &remotePath, QObject *parent = nullptr);
    ~RemoteMetadataCatchUp() override;

    void start();
    void abort();

signals:
    // The number of journal records completed; -1 when the listing failed
    // or was refused.
    void finished(int updatedRecords);

private:
    struct Entry
    {
        QString name;
        QByteArray etag;
        QByteArray fileId;
        RemotePermissions remotePerm;
        qint64 modtime = 0;
        qint64 size = -1;
        bool isDirectory = false;
        bool plain = false; // no share, lock or encryption: nothing else to learn
    };

    void entryListed(const QString &path, const QMap<QString, QString> &properties);
    void listingDone();
    int applyToJournal();

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _remotePath;
    QPointer<LsColJob> _job;
    QString _listedPath;
    // The listed entries by the path of their folder below the sync folder ("" is its root).
    QHash<QString, std::vector<Entry>> _children;
    bool _refused = false;
};

}
