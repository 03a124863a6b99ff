#pragma once
// A propagation run against the development server: a local folder in a
// temporary directory, its journal on disk, an account on the loopback server
// and a propagator that is handed hand-made item lists.

#include "testutils/networkjobfixture.h"

#include "common/syncjournaldb.h"
#include "common/vfs.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"

#include <QtCore/QTemporaryDir>

#include <limits>
#include <memory>

namespace PropagationTest {

struct Completed
{
    QString path;
    FRW::SyncFileItem::Status status;
    QString error;
    FRW::ErrorCategory category;
};

struct Run : NetworkJobTest::Fixture
{
    QTemporaryDir dir;
    QString localRoot = dir.path() + QStringLiteral("/sync/");
    std::unique_ptr<FRW::SyncJournalDb> journal;
    QSet<QString> bulkExclusions;
    FRW::SyncOptions options;
    QString remoteRoot = QStringLiteral("/");
    std::unique_ptr<FRW::FerrowPropagator> propagator;

    QList<Completed> completed;
    QList<FRW::SyncFileItem::Status> finished;
    QStringList touched;

    Run()
    {
        QDir().mkpath(localRoot);
        journal = std::make_unique<FRW::SyncJournalDb>(dir.path() + QStringLiteral("/journal.db"));
        options._vfs.reset(new FRW::VfsOff);
    }

    FRW::FerrowPropagator *make()
    {
        propagator = std::make_unique<FRW::FerrowPropagator>(account, localRoot, remoteRoot, journal.get(), bulkExclusions);
        propagator->setSyncOptions(options);
        // No listing looked at the files the items stand for: their times are trusted as the
        // items and records hold them, however recent.
        propagator->_listingStartNs = std::numeric_limits<qint64>::max();
        QObject::connect(propagator.get(), &FRW::FerrowPropagator::itemCompleted, propagator.get(),
            [this](const FRW::SyncFileItemPtr &item, FRW::ErrorCategory category) {
                completed.append({ item->destination(), item->_status, item->details()._errorString, category });
            });
        QObject::connect(propagator.get(), &FRW::FerrowPropagator::finished, propagator.get(),
            [this](FRW::SyncFileItem::Status status) { finished.append(status); });
        QObject::connect(propagator.get(), &FRW::FerrowPropagator::touchedFile, propagator.get(),
            [this](const QString &path) { touched.append(path); });
        return propagator.get();
    }

    // Runs the items through a new propagator and waits for its end (and a
    // little beyond, so that a second finished would be seen).
    bool run(FRW::SyncFileItemVector items)
    {
        make();
        propagator->start(std::move(items));
        return waitFinished();
    }

    bool waitFinished(int timeoutMs = 20000)
    {
        QElapsedTimer timer;
        timer.start();
        while (finished.isEmpty() && timer.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return !finished.isEmpty();
    }

    Completed completedItem(const QString &path) const
    {
        for (const auto &c : completed) {
            if (c.path == path)
                return c;
        }
        return { QString(), FRW::SyncFileItem::NoStatus, QStringLiteral("<not completed>"), FRW::ErrorCategory::NoError };
    }

    // The requests that reached the WebDAV tree, as "METHOD path" relative to alice's root.
    QStringList davRequests() const
    {
        QStringList out;
        const QString prefix = QStringLiteral("/remote.php/dav/files/alice");
        for (const auto &r : server.requests()) {
            if (r.path.startsWith(prefix))
                out.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path.mid(prefix.size()));
        }
        return out;
    }

    FRW::SyncJournalFileRecord record(const QString &path)
    {
        FRW::SyncJournalFileRecord rec;
        journal->getFileRecord(path, &rec);
        return rec;
    }

    // A journal row as an earlier run would have left it.
    void putRecord(const QString &path, ItemType type, const QByteArray &etag = "e1", const QByteArray &fileId = "id")
    {
        FRW::SyncJournalFileRecord rec;
        rec._path = path.toUtf8();
        rec._type = type;
        rec._etag = etag;
        rec._fileId = fileId;
        rec._modtime = 1700000000;
        // A file here is recorded as the run that synced it left it.
        const QFileInfo local(localRoot + path);
        if (local.isFile() && !local.isSymLink()) {
            rec._fileSize = local.size();
            rec._modtime = local.lastModified().toSecsSinceEpoch();
        }
        rec._remotePerm = FRW::RemotePermissions::fromDbValue("WDNVCKR");
        rec._checksumHeader = "SHA1:abc";
        journal->setFileRecord(rec);
    }

    void writeLocal(const QString &path, const QByteArray &data = "data")
    {
        const QString full = localRoot + path;
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        f.open(QIODevice::WriteOnly);
        f.write(data);
    }

    bool localExists(const QString &path) const { return QFileInfo::exists(localRoot + path); }
};

inline FRW::SyncFileItemPtr item(const QString &path, SyncInstructions instruction, FRW::SyncFileItem::Direction direction,
    ItemType type = ItemTypeFile, const QString &renameTarget = QString())
{
    FRW::SyncFileItemPtr i(new FRW::SyncFileItem);
    i->_file = path;
    i->_journalPath = path;
    i->_instruction = instruction;
    i->_direction = direction;
    i->_type = type;
    i->editDetails()._renameTarget = renameTarget;
    i->_modtime = 1700000000;
    i->_etag = "etag-" + path.toUtf8();
    // A server-side removal sends the ETag its run saw as a condition; these
    // hand-made items never saw the server, so they delete without one.
    if (instruction == LODIX_INSTRUCTION_REMOVE && direction == FRW::SyncFileItem::Up)
        i->_etag.clear();
    return i;
}

}
