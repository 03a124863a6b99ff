/*
 * Drives one propagation at a time and records what came of it, so that a test can compare both
 * sides afterwards. A test puts content in place with writeLocal() or putRemote(), describes it
 * with uploadItem() or downloadItem(), may arm faults on the server, and hands the items to run().
 * That call builds a new propagator from the fixture's current options and limits, so these have
 * to be set before it. Its signals fill the result lists, which result() searches, while
 * readLocal(), remoteData() and requestsTo() show the state of the disk, the server's model and
 * the traffic.
 */
#pragma once
// File transfers run through a propagator against the development server on
// loopback HTTP: a local folder in a temporary directory, its journal on disk,
// an account with the server's capabilities, hand-made item lists.

#include "testutils/networkjobfixture.h"

#include "common/checksums.h"
#include "common/syncjournaldb.h"
#include "common/vfs.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/config/filesystem.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"

#include <QtCore/QCryptographicHash>
#include <functional>
#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace TransferTest {

// A snapshot taken when an item completes: path, status and error are copied at that moment, while
// item keeps the pointer for checks on other fields.
struct Completed
{
    QString path;
    FRW::SyncFileItem::Status status = FRW::SyncFileItem::NoStatus;
    QString error;
    FRW::SyncFileItemPtr item;
};

// The same size and seed give the same bytes in every run, so a failing transfer can be repeated.
// Different seeds are the way to get differing contents of equal size.
inline QByteArray randomBytes(qint64 size, quint32 seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    // Whole 32-bit words are filled first and the loop adds the remaining 0 to 3 bytes: for size
    // 10, two words cover bytes 0 to 7 and the loop writes bytes 8 and 9.
    gen.fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
    for (qint64 i = (size / 4) * 4; i < size; ++i) {
        data[i] = char(gen.bounded(256));
    }
    return data;
}

// The checksum in the form "SHA1:" plus lower-case hex. putRemote() stores it on the node, and
// downloadItem() carries it from there into the item.
inline QByteArray sha1Header(const QByteArray &data)
{
    return "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

struct Run : NetworkJobTest::Fixture
{
    // The order of these members matters: localRoot is initialised from dir, and the propagator
    // holds a raw pointer to the journal, so it is declared after the journal in order to be
    // destroyed before it.
    QTemporaryDir dir;
    // The trailing slash is needed because local() simply appends the relative path.
    QString localRoot = dir.path() + QStringLiteral("/sync/");
    std::unique_ptr<FRW::SyncJournalDb> journal;
    QSet<QString> bulkExclusions;
    FRW::SyncOptions options;
    std::unique_ptr<FRW::FerrowPropagator> propagator;
    QList<Completed> completed;
    QList<FRW::SyncFileItem::Status> finished;
    qint32 uploadLimit = 0;
    qint32 downloadLimit = 0;
    // Called with each run's propagator before it starts (to watch its signals).
    std::function<void(FRW::FerrowPropagator *)> beforeStart;
    // The retry count of every transfer progress report of the last run, by file.
    QList<QPair<QString, int>> retryCounts;

    Run()
    {
        QDir().mkpath(localRoot);
        journal = std::make_unique<FRW::SyncJournalDb>(dir.path() + QStringLiteral("/journal.db"));
        options._vfs.reset(new FRW::VfsOff);
        account->setServerVersion(server.version());
        account->setCapabilities(serverCapabilities());
    }

    QVariantMap serverCapabilities() const
    {
        return server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
    }

    // Replaces some capabilities, as a server of another configuration would announce them.
    void setCapability(const QString &group, const QString &key, const QVariant &value)
    {
        // Each call starts again from the server's own capabilities, so a second call drops the
        // change made by the first. The group is a copy and must be inserted back; a group that
        // does not exist yet starts as an empty map.
        QVariantMap caps = serverCapabilities();
        QVariantMap g = caps.value(group).toMap();
        g.insert(key, value);
        caps.insert(group, g);
        account->setCapabilities(caps);
    }

    // Returns true once the propagator has reported its end and false on a timeout; whether the
    // items succeeded has to be read from completed or finished. The propagator stays alive
    // afterwards, until the next run or the end of the fixture.
    bool run(FRW::SyncFileItemVector items, int timeoutMs = 60000)
    {
        completed.clear();
        finished.clear();
        // The assignment destroys the propagator of the previous run, and its connections go with
        // it because it is also their context object.
        propagator = std::make_unique<FRW::FerrowPropagator>(account, localRoot, QStringLiteral("/"), journal.get(), bulkExclusions);
        propagator->setSyncOptions(options);
        propagator->_uploadRateLimit = uploadLimit;
        propagator->_downloadRateLimit = downloadLimit;
        QObject::connect(propagator.get(), &FRW::FerrowPropagator::itemCompleted, propagator.get(),
            [this](const FRW::SyncFileItemPtr &item, FRW::ErrorCategory) {
                // The path recorded is the item's destination(), so this is the name result() must
                // be asked for.
                completed.append({item->destination(), item->_status, item->details()._errorString, item});
            });
        QObject::connect(propagator.get(), &FRW::FerrowPropagator::finished, propagator.get(),
            [this](FRW::SyncFileItem::Status status) { finished.append(status); });
        retryCounts.clear();
        QObject::connect(propagator.get(), &FRW::FerrowPropagator::transferProgress, propagator.get(),
            [this](const FRW::SyncFileItem &item, qint64, int, int, qint64, qint64, int retryCount, int) {
                retryCounts.append({item._file, retryCount});
            });
        if (beforeStart) {
            beforeStart(propagator.get());
        }
        propagator->start(std::move(items));
        QElapsedTimer timer;
        timer.start();
        // The signals arrive through this thread's event loop, so it is turned in short slices,
        // with the end and the timeout checked between them.
        while (finished.isEmpty() && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // A few more turns let events that were queued around the end be handled before the test
        // looks at the results.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return !finished.isEmpty();
    }

    Completed result(const QString &path) const
    {
        // The first entry wins if a path completed more than once. A path that never completed
        // gives NoStatus and a telling error text instead of an empty result.
        for (const auto &c : completed) {
            if (c.path == path) {
                return c;
            }
        }
        return {QString(), FRW::SyncFileItem::NoStatus, QStringLiteral("<not completed>"), {}};
    }

    QString local(const QString &path) const { return localRoot + path; }

    void writeLocal(const QString &path, const QByteArray &data, qint64 mtime = 1700000000)
    {
        const QString full = local(path);
        QDir().mkpath(QFileInfo(full).path());
        QFile f(full);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        f.close();
        // The time is set after closing, since writing out the data would change it again.
        FRW::FileSystem::setModTime(full, mtime);
    }

    QByteArray readLocal(const QString &path) const
    {
        QFile f(local(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Every file of a local folder, hidden ones included.
    QStringList localEntries(const QString &folder = QString()) const
    {
        return QDir(local(folder)).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    DevServer::Node *putRemote(const QString &path, const QByteArray &data, qint64 mtime = 1700000000)
    {
        // Everything before the last slash: "A/b.txt" gives "A", while "b.txt" gives an empty
        // parent and needs no folder.
        const QString parent = path.section(QLatin1Char('/'), 0, -2);
        if (!parent.isEmpty()) {
            model.mkdir(QStringLiteral("alice"), parent);
        }
        DevServer::Node *n = nullptr;
        model.putFile(QStringLiteral("alice"), path, data, mtime, sha1Header(data), &n);
        return n;
    }

    QByteArray remoteData(const QString &path) const
    {
        const DevServer::Node *n = model.node(QStringLiteral("alice"), path);
        return n ? model.readFile(QStringLiteral("alice"), n) : QByteArray("<missing>");
    }

    QList<DevServer::RecordedRequest> requestsTo(const QByteArray &method, const QString &pathPart) const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.requests()) {
            // An empty method matches every request, and pathPart may stand anywhere in the path.
            if ((method.isEmpty() || r.method == method) && r.path.contains(pathPart)) {
                out.append(r);
            }
        }
        return out;
    }

    // The n-th request (counted from 1) of a method below a path prefix gets
    // the fault: a status instead of the real answer, or the answer cut off.
    void faultOnNth(const QByteArray &method, const QString &prefix, int n, int status, qint64 dropAfter = -1, int times = 1,
        bool heldBack = false)
    {
        // The counter is shared because the lambda below outlives this call and holds its captures
        // as constants; through the pointer it can still count.
        auto seen = std::make_shared<int>(0);
        DevServer::Fault f;
        f.method = method;
        f.path = prefix + QLatin1Char('*');
        f.status = status;
        f.dropAfterBytes = dropAfter;
        f.times = times;
        f.holdBack = heldBack;
        // The first request has no predecessor whose handling could arm the fault, so it is armed
        // at once.
        if (n == 1) {
            server.addFault(f);
            return;
        }
        QObject::connect(&server, &DevServer::Server::requestHandled, &server,
            [this, seen, n, f, method, prefix](const QByteArray &m, const QString &path, int) {
                // The fault is armed when request n - 1 has been handled, so it meets the next
                // one: with n = 3, the second match arms it. Only matching requests reach the
                // increment, and the test for equality lets it happen once.
                if (m == method && path.startsWith(prefix) && ++*seen == n - 1) {
                    server.addFault(f);
                }
            });
    }

    void fault(const QByteArray &method, const QString &path, int status, qint64 dropAfter = -1, int times = 1,
        const DevServer::HeaderList &headers = {}, const QByteArray &body = {})
    {
        DevServer::Fault f;
        f.method = method;
        f.path = path;
        f.status = status;
        f.dropAfterBytes = dropAfter;
        f.times = times;
        f.headers = headers;
        f.body = body;
        server.addFault(f);
    }
};

// A download of a server file as discovery would describe it.
inline FRW::SyncFileItemPtr downloadItem(const QString &path, const DevServer::Node *node,
    SyncInstructions instruction = LODIX_INSTRUCTION_NEW)
{
    // node must not be null. Its values are taken over now, so the item goes on describing this
    // state of the server file even if a test changes the node before the run.
    FRW::SyncFileItemPtr i(new FRW::SyncFileItem);
    i->_file = path;
    i->_journalPath = path;
    i->_instruction = instruction;
    i->_direction = FRW::SyncFileItem::Down;
    i->_type = ItemTypeFile;
    i->_size = node->size;
    i->_modtime = node->mtime;
    i->_etag = node->etag;
    i->_fileId = QByteArray::number(node->fileId);
    i->_checksumHeader = node->checksum;
    i->_remotePerm = FRW::RemotePermissions::fromDbValue("WDNVR");
    return i;
}

// An upload of a local file as discovery would describe it.
inline FRW::SyncFileItemPtr uploadItem(const QString &path, qint64 size, qint64 mtime = 1700000000,
    SyncInstructions instruction = LODIX_INSTRUCTION_NEW, const QByteArray &etag = QByteArray())
{
    // The size and time must be those of the local file. The default time equals that of
    // writeLocal(), so a file written and described with the defaults agrees.
    FRW::SyncFileItemPtr i(new FRW::SyncFileItem);
    i->_file = path;
    i->_journalPath = path;
    i->_instruction = instruction;
    i->_direction = FRW::SyncFileItem::Up;
    i->_type = ItemTypeFile;
    i->_size = size;
    i->_modtime = mtime;
    i->_etag = etag;
    return i;
}

}
