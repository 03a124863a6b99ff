// Item lists run through the propagator against the development server: the
// requests in their order, the journal, blacklist and conflict rows, the local
// disk, one finished per run, abort, the scheduling limits, and the remote
// mkdir, delete and move jobs with their answers.

#include "testutils/propagationfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include "libsync/config/filesystem.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/propagation/propagateremotemove.h"
#include "libsync/propagation/propagatorjobs.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;
using namespace PropagationTest;

namespace {

// A job that never ends and ignores every abort, to show the abort time-out.
class StuckJob : public PropagatorJob
{
public:
    using PropagatorJob::PropagatorJob;
    // The first call moves the job from NotYetStarted to Running and reports that something was
    // started. Later calls return false, so a scheduling pass that asks again is told there is
    // nothing more to start. The state goes no further than Running and no end is reported, which
    // keeps the run open until the propagator gives up by itself.
    bool scheduleSelfOrChild() override
    {
        if (_state != NotYetStarted)
            return false;
        _state = Running;
        return true;
    }
    // Counts the calls and drops the abort type. The job neither changes its state nor reports
    // back, so a propagator waiting for an answer has to run into its time-out; abortTimesOut
    // reads the counter afterwards.
    void abort(PropagatorJob::AbortType) override { ++aborts; }
    int aborts = 0;
};

// A virtual-file plug-in whose placeholders are in use by another program.
class LockedVfs : public VfsOff
{
public:
    // The end of the path decides: a path ending in "busy" is reported as Locked, every other one
    // as Ok. That lets one run hold a folder that fails ("busy") and one that passes ("calm") with
    // the same plug-in. The rest of the behaviour is inherited from VfsOff.
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &path, const SyncFileItem &,
        const QString &, UpdateMetadataTypes) override
    {
        if (path.endsWith(QLatin1String("busy")))
            return ConvertToPlaceholderResult::Locked;
        return ConvertToPlaceholderResult::Ok;
    }
};

// Describes a canned answer for one request of alice. The path is appended to her files root as it
// is, so it has to begin with a slash: "/F" becomes "/remote.php/dav/files/alice/F". The tests add
// the fault to the server before the run starts, since a request that is already answered can no
// longer be changed.
DevServer::Fault fault(const QByteArray &method, const QString &path, int status, const DevServer::HeaderList &headers = {})
{
    DevServer::Fault f;
    f.method = method;
    f.path = QStringLiteral("/remote.php/dav/files/alice") + path;
    f.status = status;
    f.headers = headers;
    return f;
}

// Matches every request of this method below alice's files through the wildcard and keeps the
// answers back. The requests stay in flight until the test calls releaseAllHeld(), which makes the
// number of parallel requests countable.
DevServer::Fault held(const QByteArray &method)
{
    return DevServer::Fault::heldBack(method, QStringLiteral("/remote.php/dav/files/alice/*"), -1);
}

// Processes events between the checks instead of sleeping, because the jobs and replies make their
// progress in this event loop. It returns without a word when the time is up, so a test that
// depends on the condition has to compare it once more afterwards, as schedulingLimits and
// abortTimesOut do.
void waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The user whose tree the server model holds. The same name is written out in the paths of fault()
// and held() and in the expected Destination and If headers, so a different user needs all of
// these changed together.
const QString alice = QStringLiteral("alice");

// An item as discovery makes it of a local file it found unchanged: with its size and time.
SyncFileItemPtr seenHere(SyncFileItemPtr i, const QString &localRoot)
{
    // The values are read from the disk, so the file has to be written before this is called. The
    // root and the relative path are joined without a separator, so localRoot must end in a slash.
    // The item itself is changed and the same pointer handed back, which allows the call inside a
    // list of items.
    i->_size = FileSystem::getSize(localRoot + i->_file);
    i->_modtime = FileSystem::getModTime(localRoot + i->_file);
    return i;
}

}

// Each test builds a Run of its own and prepares options, faults, server nodes, journal rows and
// local files before the propagator starts. Run::run() takes the items through to the end; tests
// that need to act in between call make(), start() and waitFinished() themselves. Results are then
// read from completed, finished, the recorded requests, the journal and the disk. An item that got
// no completion shows up in completedItem() with the error "<not completed>", which several tests
// use to prove that nothing ran for it.
class TestPropagationRuns : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before the first test function. The temporary folder is static so that it
    // lasts until the process ends; as a plain local it would be deleted on return and the
    // variables would point to a folder that is gone. localRemovalHonoursTheTrash later reads
    // XDG_DATA_HOME back to find the trashed file.
    void initTestCase()
    {
        // Trash goes into a folder of the test's own.
        static QTemporaryDir home;
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    }

    // One list with every kind of non-transfer item: the requests come in the
    // tree's order with the deletions last, and the journal and disk follow.
    void itemListRunsThroughTheTree()
    {
        Run r;
        r.options._parallelNetworkJobs = 1; // one request at a time: a fixed order
        // The server holds the nodes that the Up items act on. lr.txt and a.txt have no node:
        // their changes travel Down, so for them the server is already in its final state.
        r.model.putFile(alice, QStringLiteral("old.txt"), "o", 1700000000);
        r.model.putFile(alice, QStringLiteral("gone.txt"), "g", 1700000000);
        r.model.mkdir(alice, QStringLiteral("D"));
        r.model.putFile(alice, QStringLiteral("D/x.txt"), "x", 1700000000);
        r.putRecord(QStringLiteral("old.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("gone.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("D"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("D/x.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("lr.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("a.txt"), ItemTypeFile);
        r.writeLocal(QStringLiteral("new.txt"), "o"); // the local rename already happened
        r.writeLocal(QStringLiteral("lr.txt"));
        r.writeLocal(QStringLiteral("a.txt"), "aaa");

        // The list is in path order, capital letters first, with a folder directly before its
        // content. D/x.txt has to follow D so that it is taken as part of that folder's removal
        // rather than as an item of its own.
        SyncFileItemVector items{
            item(QStringLiteral("A"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory),
            item(QStringLiteral("D"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory),
            item(QStringLiteral("D/x.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up),
            item(QStringLiteral("L"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory),
            item(QStringLiteral("a.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeFile, QStringLiteral("b.txt")),
            item(QStringLiteral("gone.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up),
            seenHere(item(QStringLiteral("lr.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down), r.localRoot),
            item(QStringLiteral("old.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Up, ItemTypeFile, QStringLiteral("new.txt")),
            item(QStringLiteral("skip.txt"), LODIX_INSTRUCTION_NONE, SyncFileItem::None),
        };
        QVERIFY(r.run(items));

        // Items going Down send nothing, so four of the nine items account for these five
        // requests. A new folder needs two: MKCOL, then PROPFIND to read back what the server
        // made. The file deletion of gone.txt keeps its place before the move of old.txt, while
        // the folder deletion of D waits for the end. D/x.txt has no DELETE because the one for D
        // covers it.
        QCOMPARE(r.davRequests(),
            QStringList({ QStringLiteral("MKCOL /A"), QStringLiteral("PROPFIND /A"), QStringLiteral("DELETE /gone.txt"),
                QStringLiteral("MOVE /old.txt"), QStringLiteral("DELETE /D") }));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        // Nine items give seven completions: D/x.txt is handled within the removal of D, and
        // skip.txt carries the NONE instruction and gets no job.
        QCOMPARE(r.completed.size(), 7);
        for (const auto &c : r.completed)
            QVERIFY2(c.status == SyncFileItem::Success, qPrintable(c.path + QLatin1Char(' ') + c.error));
        // The removal of D counts the item inside it.
        QCOMPARE(items.at(1)->_affectedItems, 2u);

        // Server
        QVERIFY(r.model.node(alice, QStringLiteral("A")));
        // D/x.txt needs no check of its own here, as the model can hold no child without its
        // folder.
        QVERIFY(!r.model.node(alice, QStringLiteral("D")));
        QVERIFY(!r.model.node(alice, QStringLiteral("gone.txt")));
        QVERIFY(r.model.node(alice, QStringLiteral("new.txt")));
        // Disk
        QVERIFY(QFileInfo(r.localRoot + QStringLiteral("L")).isDir());
        QVERIFY(!r.localExists(QStringLiteral("lr.txt")));
        QVERIFY(!r.localExists(QStringLiteral("a.txt")));
        QVERIFY(r.localExists(QStringLiteral("b.txt")));
        // Journal: folders get their ETag when their directory job is done.
        QCOMPARE(r.record(QStringLiteral("A"))._etag, QByteArray("etag-A"));
        QVERIFY(!r.record(QStringLiteral("A"))._fileId.isEmpty());
        QCOMPARE(r.record(QStringLiteral("L"))._etag, QByteArray("etag-L"));
        // The row of D/x.txt has to go with that of D although the item was not completed
        // separately. A row left behind would describe a file that exists on neither side.
        QVERIFY(!r.record(QStringLiteral("D")).isValid());
        QVERIFY(!r.record(QStringLiteral("D/x.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("gone.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("lr.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("old.txt")).isValid());
        // A rename transfers no content, so the checksum header must be present under the new path
        // without an upload or download. The same holds for b.txt below, which was renamed in the
        // other direction.
        QCOMPARE(r.record(QStringLiteral("new.txt"))._checksumHeader, QByteArray("SHA1:abc"));
        QVERIFY(!r.record(QStringLiteral("a.txt")).isValid());
        QCOMPARE(r.record(QStringLiteral("b.txt"))._checksumHeader, QByteArray("SHA1:abc"));
        // Every local change was announced.
        QVERIFY(r.touched.contains(r.localRoot + QStringLiteral("b.txt")));
        QVERIFY(r.touched.contains(r.localRoot + QStringLiteral("lr.txt")));
    }

    // A move made here for the server's is on the disk before the journal records it: a crash
    // in between kept the record without the move, and the next run took the file for removed
    // at its new name and for new at its old one.
    void localMoveIsRecordedOnlyOnceItsFolderIsFlushed_data()
    {
        QTest::addColumn<bool>("flushWorks");
        QTest::newRow("flushed") << true;
        QTest::newRow("flush fails") << false;
    }
    void localMoveIsRecordedOnlyOnceItsFolderIsFlushed()
    {
        // Both rows move the file on the disk; they differ in what the folder flush reports, and
        // therefore in which of the two journal rows may exist at the end.
        QFETCH(bool, flushWorks);
        QStringList flushed; // outlives the run's propagator, which flushes once more when it goes
        Run r;
        r.putRecord(QStringLiteral("a.txt"), ItemTypeFile);
        // Brings the a.txt row into the journal file before the run. Otherwise the "flush fails"
        // case could not tell an old row that was kept from one that had not been written in the
        // first place.
        QVERIFY(r.journal->commit(QStringLiteral("an earlier run")));
        r.writeLocal(QStringLiteral("a.txt"), "aaa");
        // No item creates "sub", so the target folder of the move has to exist beforehand.
        QVERIFY(QDir().mkpath(r.localRoot + QStringLiteral("sub")));
        // make() builds the propagator without starting it, which leaves room to replace its flush
        // function before start(). The replacement notes each folder relative to the sync root, so
        // the target folder appears as "sub", and reports the outcome the data row asks for.
        r.make()->_folderFlushes = FolderFlushes([&](const QString &folder) {
            flushed.append(QDir(r.localRoot).relativeFilePath(folder));
            return flushWorks;
        });
        r.propagator->start({item(QStringLiteral("a.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeFile, QStringLiteral("sub/b.txt"))});
        QVERIFY(r.waitFinished());
        // The file is at its new place in both cases: a failed flush does not take the move back,
        // it only keeps the journal from recording it.
        QVERIFY(r.localExists(QStringLiteral("sub/b.txt")));
        QVERIFY(flushed.contains(QStringLiteral("sub")));

        // What the journal file holds once closed, as after a crash here.
        r.journal->close();
        // A second database object on the same file, opened after the first was closed, sees what
        // really reached the file and nothing that was merely pending in the first object.
        SyncJournalDb reopened(r.journal->databaseFilePath());
        SyncJournalFileRecord moved;
        SyncJournalFileRecord original;
        QVERIFY(reopened.getFileRecord(QStringLiteral("sub/b.txt"), &moved));
        QVERIFY(reopened.getFileRecord(QStringLiteral("a.txt"), &original));
        // Exactly one of the two rows may exist. With a working flush that is sub/b.txt, with a
        // failing one a.txt. Both at once would describe the file twice, and neither would make it
        // look unknown.
        QCOMPARE(moved.isValid(), flushWorks);
        QCOMPARE(original.isValid(), !flushWorks);
    }

    // With nothing to do the run must still report its end, since whoever started it waits for
    // that signal. It counts as a success.
    void emptyListFinishesOnce()
    {
        Run r;
        QVERIFY(r.run({}));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        r.propagator->abort(); // after the end nothing more is emitted
        // Gives a late second signal 200 ms to arrive. The return value is of no interest here;
        // the count below decides.
        r.waitFinished(200);
        QCOMPARE(r.finished.size(), 1);
    }

    // A failing item is kept in the blacklist and the run reports its error
    // after the deletions.
    void failedItemsGoToTheBlacklist()
    {
        Run r;
        r.model.putFile(alice, QStringLiteral("a.txt"), "a", 1700000000);
        r.model.putFile(alice, QStringLiteral("b.txt"), "b", 1700000000);
        // The fault covers a.txt alone. The success of b.txt then shows that one failed deletion
        // does not keep the next item from running, while the run as a whole still ends with the
        // error.
        r.server.addFault(fault("DELETE", QStringLiteral("/a.txt"), 500));
        QVERIFY(r.run({ item(QStringLiteral("a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up),
            item(QStringLiteral("b.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up) }));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
        QCOMPARE(r.completedItem(QStringLiteral("a.txt")).status, SyncFileItem::NormalError);
        QCOMPARE(r.completedItem(QStringLiteral("b.txt")).status, SyncFileItem::Success);
        const auto entry = r.journal->errorBlacklistEntry(QStringLiteral("a.txt"));
        QVERIFY(entry.isValid());
        // A first failure starts the retry count at 1 with an ignore duration of 25. The id of the
        // failed request is stored with the entry too, so that the failure can be matched with the
        // server's side.
        QCOMPARE(entry._retryCount, 1);
        QCOMPARE(entry._ignoreDuration, 25);
        QVERIFY(!entry._requestId.isEmpty());

        // The next success of the path wipes its entry.
        Run again;
        // The second run takes over the journal with the entry in it but has a server of its own
        // without the fault, so the same DELETE goes through this time. After the move the first
        // run has no journal any more and must not be asked for records.
        again.journal = std::move(r.journal);
        again.model.putFile(alice, QStringLiteral("a.txt"), "a", 1700000000);
        auto retry = item(QStringLiteral("a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        // Marks the item as one that failed before, in agreement with the entry that came along in
        // the journal.
        retry->_hasBlacklistEntry = true;
        QVERIFY(again.run({ retry }));
        QCOMPARE(again.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        QVERIFY(!again.journal->errorBlacklistEntry(QStringLiteral("a.txt")).isValid());
    }

    // An answer of 0 installs no fault and lets the server reply by itself, which gives 204. A 404
    // is a success as well: the resource is gone, and that was the goal. A 200 is refused even
    // though it is a success code in HTTP, so the records stay and the deletion is not taken as
    // done. The error "*" leaves the text unchecked, because the wording for a locked file is not
    // the point of that row.
    void deleteAnswers_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recordKept");
        QTest::newRow("204") << 0 << int(SyncFileItem::Success) << QString() << false;
        QTest::newRow("404") << 404 << int(SyncFileItem::Success) << QString() << false;
        QTest::newRow("200") << 200 << int(SyncFileItem::NormalError)
                             << QStringLiteral("Wrong HTTP code returned by server. Expected 204, but received \"200 OK\".")
                             << true;
        QTest::newRow("423") << 423 << int(SyncFileItem::FileLocked) << QStringLiteral("*") << true;
    }
    void deleteAnswers()
    {
        QFETCH(int, answer);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, recordKept);
        Run r;
        r.model.mkdir(alice, QStringLiteral("F"));
        r.model.putFile(alice, QStringLiteral("F/in.txt"), "i", 1700000000);
        // The folder has a child with a row of its own, although the list below names the folder
        // alone. Both rows must share one fate: gone after a success, kept after a failure.
        r.putRecord(QStringLiteral("F"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("F/in.txt"), ItemTypeFile);
        if (answer)
            r.server.addFault(fault("DELETE", QStringLiteral("/F"), answer));
        QVERIFY(r.run({ item(QStringLiteral("F"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory) }));
        const auto c = r.completedItem(QStringLiteral("F"));
        QCOMPARE(int(c.status), status);
        if (error != QLatin1String("*"))
            QCOMPARE(c.error, error);
        QCOMPARE(r.record(QStringLiteral("F")).isValid(), recordKept);
        QCOMPARE(r.record(QStringLiteral("F/in.txt")).isValid(), recordKept);
        // A locked resource fails this run but is worth another attempt, so the propagator has to
        // ask for a further sync.
        if (answer == 423)
            QVERIFY(r.propagator->_followUpSyncNeeded);
    }

    // Locked items send their token for the full resource; a permanent
    // deletion skips the trash bin; suffix virtual files lose their suffix.
    void deleteHeaders()
    {
        Run r;
        // Item paths are relative to this remote folder: "fé 1.txt" is deleted as "Sub Dir/fé
        // 1.txt". Both the space in the root and the accented letter in the name have to survive
        // the URL encoding.
        r.remoteRoot = QStringLiteral("/Sub Dir/");
        r.model.mkdir(alice, QStringLiteral("Sub Dir"));
        r.model.putFile(alice, QStringLiteral("Sub Dir/fé 1.txt"), "x", 1700000000);
        r.model.putFile(alice, QStringLiteral("Sub Dir/p.txt"), "x", 1700000000);
        auto locked = item(QStringLiteral("fé 1.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        locked->_locked = SyncFileItemEnums::LockStatus::LockedItem;
        locked->editDetails()._lockToken = QStringLiteral("tok-1");
        auto permanent = item(QStringLiteral("p.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        permanent->_synchronizationOptions = SyncFileItem::SynchronizationOptions::WantsPermanentDeletion;
        QVERIFY(r.run({ locked, permanent }));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });

        const auto deletes = r.server.requests("DELETE");
        QCOMPARE(deletes.size(), 2);
        // The number of parallel requests is not limited here, so the two deletions may reach the
        // server in either order. They are told apart by their path and not by their position.
        const auto &lockedRequest = deletes.at(0).path.contains(QStringLiteral("fé")) ? deletes.at(0) : deletes.at(1);
        const auto &permanentRequest = deletes.at(0).path.contains(QStringLiteral("fé")) ? deletes.at(1) : deletes.at(0);
        // WebDAV's If header names the resource in angle brackets before the token in parentheses.
        // The expected value uses the full encoded URL: the space becomes %20 and é, two bytes in
        // UTF-8, becomes %C3%A9. An unencoded or relative form would not match.
        QCOMPARE(lockedRequest.header("If"),
            "<" + r.url(QStringLiteral("/remote.php/dav/files/alice/Sub%20Dir/f%C3%A9%201.txt")).toEncoded()
                + "> (<opaquelocktoken:tok-1>)");
        QVERIFY(lockedRequest.header("X-BV-Skip-Trashbin").isEmpty());
        // The checks are made crosswise: each request carries the header of its own item and lacks
        // that of the other, so neither option leaks into a neighbouring deletion.
        QCOMPARE(permanentRequest.header("X-BV-Skip-Trashbin"), QByteArray("true"));
        QVERIFY(permanentRequest.header("If").isEmpty());
    }

    // An answer of 0 lets the server create the folder itself. A 405 is what WebDAV returns for
    // MKCOL on an existing resource; the folder is there, so the item succeeds. A 200 does not
    // confirm a creation and fails the item.
    void mkcolAnswers_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("201") << 0 << int(SyncFileItem::Success) << QString();
        QTest::newRow("405 exists") << 405 << int(SyncFileItem::Success) << QString();
        QTest::newRow("200") << 200 << int(SyncFileItem::NormalError)
                             << QStringLiteral("Wrong HTTP code returned by server. Expected 201, but received \"200 OK\".");
    }
    void mkcolAnswers()
    {
        QFETCH(int, answer);
        QFETCH(int, status);
        QFETCH(QString, error);
        Run r;
        // The fault answers the MKCOL but not the PROPFIND that follows it, so the folder has to
        // exist in the model for that second request to find it. The FR-FileId header gives the
        // item its file id, which is compared further down.
        if (answer == 405) {
            r.model.mkdir(alice, QStringLiteral("N"));
            r.server.addFault(fault("MKCOL", QStringLiteral("/N"), 405, { { "FR-FileId", "00000042abc" } }));
        } else if (answer) {
            r.server.addFault(fault("MKCOL", QStringLiteral("/N"), answer));
        }
        auto dir = item(QStringLiteral("N"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        auto child = item(QStringLiteral("N/sub"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(r.run({ dir, child }));
        const auto c = r.completedItem(QStringLiteral("N"));
        QCOMPARE(int(c.status), status);
        QCOMPARE(c.error, error);
        if (status == SyncFileItem::Success) {
            // The order is fixed even without a limit on parallel jobs: the child folder can be
            // created only after its parent exists, so it waits until both requests of N are
            // through.
            QCOMPARE(r.davRequests(),
                QStringList({ QStringLiteral("MKCOL /N"), QStringLiteral("PROPFIND /N"), QStringLiteral("MKCOL /N/sub"),
                    QStringLiteral("PROPFIND /N/sub") }));
            const auto propfind = r.server.requests("PROPFIND").first();
            // Depth 0 asks for the folder itself and not for its content, which is enough to fill
            // in the properties of a folder just created.
            QCOMPARE(propfind.header("Depth"), QByteArray("0"));
            QVERIFY(propfind.body.contains("share-types"));
            QVERIFY(propfind.body.contains("is-mount-root"));
            // A folder that was there already may hold what no listing of this client showed:
            // it keeps no fresh ETag, and the next run lists it.
            QCOMPARE(r.record(QStringLiteral("N"))._etag, answer == 405 ? QByteArray("_invalid_") : QByteArray("etag-N"));
            if (answer == 405)
                QCOMPARE(dir->_fileId, QByteArray("00000042abc"));
            QVERIFY(!dir->_remotePerm.isNull());
        } else {
            // A failed folder starts none of its children and writes no row.
            QCOMPARE(r.davRequests(), QStringList{ QStringLiteral("MKCOL /N") });
            QVERIFY(!r.record(QStringLiteral("N")).isValid());
            QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
        }
    }

    // A placeholder in use fails its item softly; the run goes on.
    void placeholderInUseIsASoftError()
    {
        Run r;
        // The options are read when the run is set up, so the plug-in has to be in place before
        // run(). reset() hands the object over to the options.
        r.options._vfs.reset(new LockedVfs);
        QVERIFY(r.run({ item(QStringLiteral("busy"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory),
            item(QStringLiteral("calm"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory) }));
        QCOMPARE(r.completedItem(QStringLiteral("busy")).status, SyncFileItem::SoftError);
        QCOMPARE(r.completedItem(QStringLiteral("busy")).error, QStringLiteral("The file busy is currently in use"));
        QCOMPARE(r.completedItem(QStringLiteral("calm")).status, SyncFileItem::Success);
        // A soft error must leave the run going; a pending abort here would mean that it was
        // treated like a fatal one. The run's own result is nevertheless SoftError, since one of
        // its items did not get through.
        QVERIFY(!r.propagator->_abortPending);
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::SoftError });
    }

    void moveSucceeds()
    {
        Run r;
        r.model.mkdir(alice, QStringLiteral("Dir"));
        r.model.putFile(alice, QStringLiteral("Dir/in.txt"), "i", 1700000000);
        r.model.putFile(alice, QStringLiteral("x.txt"), "x", 1700000000);
        r.putRecord(QStringLiteral("Dir"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("Dir/in.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("x.txt"), ItemTypeFile);
        // Two entries that look alike: "Dir/ex/" lies inside the renamed folder, "Dirty/" merely
        // begins with the same letters. The rewrite has to compare up to the slash, as otherwise
        // "Dirty/" would turn into "New Dirty/".
        r.journal->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            { QStringLiteral("Dir/ex/"), QStringLiteral("Dirty/") });
        // For a rename going Up the local side has already changed, so the files are written under
        // their new names while the journal and the server still have the old ones.
        r.writeLocal(QStringLiteral("New Dir/in.txt"));
        r.writeLocal(QStringLiteral("ünï 100%.txt"));

        auto dir = item(QStringLiteral("Dir"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Up, ItemTypeDirectory,
            QStringLiteral("New Dir"));
        auto child = item(QStringLiteral("New Dir/in.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Up, ItemTypeFile,
            QStringLiteral("New Dir/in.txt"));
        // The child is listed under its new folder with the same name as source and target, so it
        // needs no MOVE of its own. Its record still sits under the old path, and the journal path
        // tells the run where to find it.
        child->_journalPath = QStringLiteral("Dir/in.txt");
        auto file = item(QStringLiteral("x.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Up, ItemTypeFile,
            QStringLiteral("ünï 100%.txt"));
        QVERIFY(r.run({ dir, child, file }));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });

        const auto moves = r.server.requests("MOVE");
        QCOMPARE(moves.size(), 2); // the child moved with its folder
        // "Overwrite: F" makes the server refuse the move with 412 when something already stands
        // at the target, instead of replacing it. moveFailureUndoesTheLocalRename covers that
        // answer.
        for (const auto &m : moves)
            QCOMPARE(m.header("Overwrite"), QByteArray("F"));
        // The Destination is an encoded path without scheme and host. In the second one ü becomes
        // %C3%BC, ï becomes %C3%AF, the space %20 and the percent sign itself %25; left as it is,
        // the percent sign would be read as the start of an escape.
        QCOMPARE(moves.at(0).header("Destination"), QByteArray("/remote.php/dav/files/alice/New%20Dir"));
        QCOMPARE(moves.at(1).header("Destination"),
            QByteArray("/remote.php/dav/files/alice/%C3%BCn%C3%AF%20100%25.txt"));
        QVERIFY(r.model.node(alice, QStringLiteral("New Dir/in.txt")));
        QVERIFY(r.model.node(alice, QStringLiteral("ünï 100%.txt")));

        QVERIFY(r.record(QStringLiteral("New Dir/in.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("Dir/in.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("Dir")).isValid());
        QCOMPARE(r.record(QStringLiteral("ünï 100%.txt"))._checksumHeader, QByteArray("SHA1:abc"));
        // The propagator remembers the renamed folder from old to new path. Paths below it that
        // were planned under the old name can be translated with this entry.
        QCOMPARE(r.propagator->_renamedFolders.value(QStringLiteral("Dir")), QStringLiteral("New Dir"));
        bool ok = false;
        QCOMPARE(r.journal->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok),
            QStringList({ QStringLiteral("New Dir/ex/"), QStringLiteral("Dirty/") }));
    }

    // With 412 and 500 the server has refused, so the local file goes back to its old name and
    // matches the server again; 412 counts as a soft error. A 204 is not a refusal but also not
    // the expected 201: the item fails, yet the local name is left as it is.
    void moveFailureUndoesTheLocalRename_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("undone");
        QTest::newRow("412") << 412 << int(SyncFileItem::SoftError) << true;
        QTest::newRow("500") << 500 << int(SyncFileItem::NormalError) << true;
        QTest::newRow("204 wrong code") << 204 << int(SyncFileItem::NormalError) << false;
    }
    void moveFailureUndoesTheLocalRename()
    {
        QFETCH(int, answer);
        QFETCH(int, status);
        QFETCH(bool, undone);
        Run r;
        r.model.putFile(alice, QStringLiteral("a.txt"), "a", 1700000000);
        r.putRecord(QStringLiteral("a.txt"), ItemTypeFile);
        r.writeLocal(QStringLiteral("b.txt"), "a");
        r.server.addFault(fault("MOVE", QStringLiteral("/a.txt"), answer));
        QVERIFY(r.run({ item(QStringLiteral("a.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Up, ItemTypeFile,
            QStringLiteral("b.txt")) }));
        // The completion is reported under the new name, also when the file has been moved back to
        // the old one.
        const auto c = r.completedItem(QStringLiteral("b.txt"));
        QCOMPARE(int(c.status), status);
        if (answer == 204)
            QCOMPARE(c.error, QStringLiteral("Wrong HTTP code returned by server. Expected 201, but received \"204 No Content\"."));
        QCOMPARE(r.localExists(QStringLiteral("a.txt")), undone);
        QCOMPARE(r.localExists(QStringLiteral("b.txt")), !undone);
        // In none of the three cases may the journal follow the rename: the old row is what the
        // next run compares with. The server still has a.txt as well, since the fault answers in
        // place of the real move.
        QVERIFY(r.record(QStringLiteral("a.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("b.txt")).isValid());
        QVERIFY(r.model.node(alice, QStringLiteral("a.txt")));
    }

    // With the default limits three slow transfers run at once; small or
    // quick jobs (file deletions) fill up to six.
    void schedulingLimits_data()
    {
        // "parallel" is the configured number of jobs and "inFlight" what may be open at once.
        // With 6 jobs, moves stop at 3 and file deletions use all 6. With 1 job a move must still
        // be possible, so the share for slow jobs may not drop to zero.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("inFlight");
        QTest::newRow("moves: 3") << QByteArray("MOVE") << 6 << 3;
        QTest::newRow("file deletions: 6") << QByteArray("DELETE") << 6 << 6;
        QTest::newRow("file deletions, 4 jobs: 4") << QByteArray("DELETE") << 4 << 4;
        QTest::newRow("moves, 1 job: 1") << QByteArray("MOVE") << 1 << 1;
    }
    void schedulingLimits()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, parallel);
        QFETCH(int, inFlight);
        Run r;
        r.options._parallelNetworkJobs = parallel;
        SyncFileItemVector items;
        // Ten items are more than the highest limit of 6, so there is work waiting in each row and
        // a limit that is too loose would show up as further requests.
        for (int i = 0; i < 10; ++i) {
            const QString name = QStringLiteral("f%1").arg(i);
            r.model.putFile(alice, name, "x", 1700000000);
            r.writeLocal(name + QStringLiteral("-moved"));
            items.append(method == "MOVE"
                    ? item(name, LODIX_INSTRUCTION_RENAME, SyncFileItem::Up, ItemTypeFile, name + QStringLiteral("-moved"))
                    : item(name, LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up));
        }
        r.server.addFault(held(method));
        r.make();
        // The list is moved into the propagator and must not be used after this. The fault has to
        // be in place by now, or the first answers would arrive before they can be counted.
        r.propagator->start(std::move(items));
        waitUntil([&] { return r.server.heldReplyCount() >= inFlight; });
        // Some more scheduling passes: no further request may start.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The count is taken twice, once from the requests the server is holding and once from the
        // propagator's own list of active jobs. If they differed, a job would occupy a place
        // without having a request open, or a request would run uncounted.
        QCOMPARE(r.server.heldReplyCount(), inFlight);
        QCOMPARE(r.propagator->_activeJobList.size(), inFlight);

        // Release answers as they come; the limit holds throughout.
        QElapsedTimer timer;
        timer.start();
        // The fault stays active, so the requests that start after a release are held in their
        // turn. With three places, ten moves need at least four rounds. Releasing again in every
        // pass until the run ends keeps the test from waiting on answers that nobody lets go.
        while (r.finished.isEmpty() && timer.elapsed() < 20000) {
            QVERIFY(r.server.heldReplyCount() <= inFlight);
            r.server.releaseAllHeld();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        QVERIFY(r.waitFinished());
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        QCOMPARE(r.completed.size(), 10);
    }

    // Uploads that fail before sending anything (their files are gone, so no
    // modification time can be read or set) give their places back at once. As
    // many of them as there are transfer places, behind a job that ended at once
    // in the same pass (and so queued the next pass before they were freed), once
    // stalled the run for good.
    void uploadsFailingBeforeTheirRequestFreeTheirPlaces()
    {
        Run r;
        // An ignored item finishes without a request. It stands first in the list so that its end
        // triggers the next scheduling pass before the uploads behind it have failed.
        SyncFileItemVector items{ item(QStringLiteral("ignored.txt"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::None) };
        for (int i = 0; i < 4; ++i) {
            auto gone = item(QStringLiteral("gone%1").arg(i), LODIX_INSTRUCTION_NEW, SyncFileItem::Up);
            // The size is what the item claims; there is no such file on the disk, so the upload
            // fails before its first request.
            gone->_size = 4;
            items.append(gone);
        }
        r.writeLocal(QStringLiteral("z.txt"), "zzz");
        auto last = item(QStringLiteral("z.txt"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up);
        last->_size = 3;
        // The item and the file on the disk get the same time, a minute in the past. If the two
        // differed, the upload would have reason to take the file for one changed since discovery.
        last->_modtime = QDateTime::currentSecsSinceEpoch() - 60;
        FileSystem::setModTime(r.localRoot + QStringLiteral("z.txt"), last->_modtime);
        items.append(last);
        r.make();
        r.propagator->start(std::move(items));
        QVERIFY(r.waitFinished());
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
        for (int i = 0; i < 4; ++i)
            QCOMPARE(r.completedItem(QStringLiteral("gone%1").arg(i)).status, SyncFileItem::NormalError);
        // z.txt comes last and can upload only if the failed items gave up their places. Its
        // content on the server proves that the transfer really took place.
        QCOMPARE(r.completedItem(QStringLiteral("z.txt")).status, SyncFileItem::Success);
        QCOMPARE(r.model.readFile(alice, r.model.node(alice, QStringLiteral("z.txt"))), QByteArray("zzz"));
        // A job left in this list after the end would hold a place that no later transfer could
        // use.
        QVERIFY(r.propagator->_activeJobList.isEmpty());
    }

    // Abort: running requests are cut and the run ends once; a job that does
    // not answer the abort is given up after the time-out.
    void abortCutsRunningRequests()
    {
        Run r;
        for (int i = 0; i < 4; ++i)
            r.model.putFile(alice, QStringLiteral("f%1").arg(i), "x", 1700000000);
        r.server.addFault(held("DELETE"));
        SyncFileItemVector items;
        for (int i = 0; i < 4; ++i)
            items.append(item(QStringLiteral("f%1").arg(i), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up));
        r.make();
        r.propagator->start(std::move(items));
        // Four file deletions stay below the default limit of six, so all four are open together
        // before the abort.
        waitUntil([&] { return r.server.heldReplyCount() == 4; });
        r.propagator->abort();
        // A second abort during the first one must change nothing: the run still ends once, as the
        // single entry in finished shows.
        r.propagator->abort();
        QVERIFY(r.waitFinished());
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
        // Errors caused by the abort are soft.
        for (const auto &c : r.completed)
            QCOMPARE(c.status, SyncFileItem::SoftError);
        // The answers are let go only after the results have been checked, so none of the outcomes
        // above can come from a server reply.
        r.server.releaseAllHeld();
    }

    void abortTimesOut()
    {
        Run r;
        r.make();
        // The empty list gives a run without work of its own. Nothing processes events before the
        // next two statements, and the test relies on the run still being open when the extra job
        // joins the root job.
        r.propagator->start({});
        // The job is looked at again after the run has ended, so it must not be deleted along with
        // the end of the run.
        auto *stuck = new StuckJob(r.propagator.get());
        r.propagator->rootJob()->appendJob(stuck);
        waitUntil([&] { return stuck->_state == PropagatorJob::Running; });
        // waitUntil() may have returned because its time was up. Without this check the abort
        // would be tried on a job that was not started, and the time-out would go untested.
        QCOMPARE(stuck->_state, PropagatorJob::Running);
        r.propagator->abort();
        // The limit given here must be longer than the propagator's own abort time-out, otherwise
        // the test would stop waiting before the propagator gives up on the job.
        QVERIFY(r.waitFinished(10000));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
        QCOMPARE(stuck->aborts, 2); // asynchronous, then synchronous at the time-out
    }

    void localJobsOnDisk()
    {
        Run r;
        r.writeLocal(QStringLiteral("T")); // a file where a folder must go
        r.writeLocal(QStringLiteral("C"), "mine"); // a file in the way of a conflicting folder
        // R and Old are both two levels deep, but the item list names just the top folder of each.
        // The removal and the rename have to deal with the deeper files and rows by themselves.
        r.writeLocal(QStringLiteral("R/inner/deep.txt"));
        r.putRecord(QStringLiteral("R"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("R/inner"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("R/inner/deep.txt"), ItemTypeFile);
        r.writeLocal(QStringLiteral("Old/sub/f.txt"));
        r.putRecord(QStringLiteral("Old"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("Old/sub"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("Old/sub/f.txt"), ItemTypeFile);

        auto typeChange = item(QStringLiteral("T"), LODIX_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Down, ItemTypeDirectory);
        // The file as discovery found it, which the folder replaces.
        typeChange->_previousSize = QFileInfo(r.localRoot + QStringLiteral("T")).size();
        typeChange->_previousModtime = QFileInfo(r.localRoot + QStringLiteral("T")).lastModified().toSecsSinceEpoch();
        auto conflict = item(QStringLiteral("C"), LODIX_INSTRUCTION_CONFLICT, SyncFileItem::Down, ItemTypeDirectory);
        // This time is expected again as the base time in the conflict record, which shows that
        // the record takes it from the item and not from the file on the disk.
        conflict->_previousModtime = 1600000000;
        auto readOnly = item(QStringLiteral("RO"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        // The permissions hold read access alone. The folder made from this item must therefore
        // lack the owner's write bit, which is checked at the end.
        readOnly->_remotePerm = RemotePermissions::fromDbValue("R");
        auto rename = item(QStringLiteral("Old"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeDirectory,
            QStringLiteral("New"));
        auto remove = item(QStringLiteral("R"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        QVERIFY(r.run({ conflict, rename, remove, readOnly, typeChange }));

        QCOMPARE(r.completedItem(QStringLiteral("C")).status, SyncFileItem::Conflict);
        QVERIFY(QFileInfo(r.localRoot + QStringLiteral("C")).isDir());
        const QStringList copies = QDir(r.localRoot).entryList({ QStringLiteral("C (conflicted copy *") });
        QCOMPARE(copies.size(), 1);
        // The record is stored under the name of the copy and points back to "C" as its base path.
        // The name contains parts the test cannot predict, so it is taken from the directory
        // listing.
        const auto conflictRecord = r.journal->conflictRecord(copies.first().toUtf8());
        QVERIFY(conflictRecord.isValid());
        QCOMPARE(conflictRecord.basePath, QByteArray("C"));
        QCOMPARE(conflictRecord.baseModtime, 1600000000);
        QVERIFY(r.propagator->_followUpSyncNeeded);

        QVERIFY(QFileInfo(r.localRoot + QStringLiteral("T")).isDir());
        QVERIFY(!r.localExists(QStringLiteral("R")));
        QVERIFY(!r.record(QStringLiteral("R/inner/deep.txt")).isValid());
        QVERIFY(r.localExists(QStringLiteral("New/sub/f.txt")));
        QVERIFY(!r.localExists(QStringLiteral("Old")));
        // The rows below the renamed folder have to follow it. If they stayed under Old, the next
        // run would see a removed file there and an unknown one under New.
        QVERIFY(r.record(QStringLiteral("New/sub/f.txt")).isValid());
        QVERIFY(!r.record(QStringLiteral("Old/sub/f.txt")).isValid());
        QCOMPARE(r.record(QStringLiteral("RO"))._etag, QByteArray("etag-RO"));
        QVERIFY(!QFileInfo(r.localRoot + QStringLiteral("RO")).permissions().testFlag(QFile::WriteOwner));
        // A conflict that was resolved by making a copy is reported for its item but does not make
        // the run fail.
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        // Gives the folder its write permission back so that the temporary directory can be
        // cleaned up.
        QFile::setPermissions(r.localRoot + QStringLiteral("RO"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // How the sorted list becomes a tree: items inside removed folders, below
    // a conflicting file, below a folder replacing a server file, filtered by
    // pattern, paused, ignored and failed in discovery.
    void treeConstruction()
    {
        Run r;
        r.options._parallelNetworkJobs = 1;
        r.writeLocal(QStringLiteral("d/x.txt"));
        r.writeLocal(QStringLiteral("d/r.txt"));
        r.putRecord(QStringLiteral("d"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("d/x.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("d/r.txt"), ItemTypeFile);
        // The controller is one object for the whole process, so the pause outlives this Run. It
        // is set for the pair of sync root and relative path and lifted at the end of the test.
        ManagedTransferController::instance()->setPaused(r.localRoot, QStringLiteral("paused.bin"), true);

        auto removed = item(QStringLiteral("d"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        auto insideRemove = item(QStringLiteral("d/x.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down);
        auto insideNewDir = item(QStringLiteral("d/n"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto insideIgnore = item(QStringLiteral("d/i"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::Down);
        // The file leaves the folder that is being removed. If the deletion ran first, there would
        // be nothing left to move.
        auto insideRename = item(QStringLiteral("d/r.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeFile,
            QStringLiteral("moved-out.txt"));
        auto conflictFile = item(QStringLiteral("c"), LODIX_INSTRUCTION_CONFLICT, SyncFileItem::Down);
        auto belowConflict = item(QStringLiteral("c/below"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto afterConflict = item(QStringLiteral("c-d"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto error = item(QStringLiteral("err"), LODIX_INSTRUCTION_ERROR, SyncFileItem::None);
        error->editDetails()._errorString = QStringLiteral("Discovery failed");
        auto ignored = item(QStringLiteral("ign"), LODIX_INSTRUCTION_IGNORE, SyncFileItem::None);
        auto paused = item(QStringLiteral("paused.bin"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down);
        auto vfsMeta = item(QStringLiteral("v.txt"), LODIX_INSTRUCTION_UPDATE_VFS_METADATA, SyncFileItem::None);
        auto newDirNoTime = item(QStringLiteral("z"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        // A modification time of 0 counts as invalid. Unlike the other new folders here, this one
        // is meant to fail when its metadata is written.
        newDirNoTime->_modtime = 0;

        // The content of a folder comes directly after it: c/below stands before c-d, although "-"
        // sorts before "/" in plain byte order. With the plain order c-d would come between c and
        // its content and part them.
        QVERIFY(r.run({ conflictFile, belowConflict, afterConflict, removed, insideRemove, insideIgnore, insideNewDir,
            insideRename, error, ignored, paused, vfsMeta, newDirNoTime }));

        // Inside the removed folder only the rename runs (before the deletion).
        QCOMPARE(removed->_affectedItems, 3u);
        QCOMPARE(r.completedItem(QStringLiteral("d")).status, SyncFileItem::Success);
        QCOMPARE(r.completedItem(QStringLiteral("moved-out.txt")).status, SyncFileItem::Success);
        QVERIFY(r.localExists(QStringLiteral("moved-out.txt")));
        QVERIFY(!r.localExists(QStringLiteral("d")));
        QCOMPARE(r.completedItem(QStringLiteral("d/x.txt")).error, QStringLiteral("<not completed>"));
        QCOMPARE(r.completedItem(QStringLiteral("d/i")).error, QStringLiteral("<not completed>"));
        // Below a conflicting file nothing runs; "c-d" is outside it.
        QCOMPARE(belowConflict->_instruction, LODIX_INSTRUCTION_NONE);
        QVERIFY(!r.localExists(QStringLiteral("c/below")));
        QVERIFY(r.localExists(QStringLiteral("c-d")));
        // Discovery's verdicts are reported as they are.
        QCOMPARE(r.completedItem(QStringLiteral("err")).status, SyncFileItem::NormalError);
        QCOMPARE(r.completedItem(QStringLiteral("err")).error, QStringLiteral("Discovery failed"));
        QCOMPARE(r.completedItem(QStringLiteral("ign")).status, SyncFileItem::FileIgnored);
        QCOMPARE(r.completedItem(QStringLiteral("paused.bin")).status, SyncFileItem::FileIgnored);
        QCOMPARE(r.completedItem(QStringLiteral("paused.bin")).error,
            QStringLiteral("This transfer is paused in Halvik Zizir Transfer Center."));
        QCOMPARE(r.completedItem(QStringLiteral("v.txt")).status, SyncFileItem::Success);
        QVERIFY(r.touched.contains(r.localRoot + QStringLiteral("v.txt")));
        // A new local folder without a valid time is an error of that folder.
        QCOMPARE(newDirNoTime->_status, SyncFileItem::NormalError);
        QCOMPARE(newDirNoTime->details()._errorString, QStringLiteral("Error updating metadata due to invalid modification time"));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
        ManagedTransferController::instance()->setPaused(r.localRoot, QStringLiteral("paused.bin"), false);
    }

    // A local file replacing a synced folder: the removals planned below the old folder run
    // with the deletions and before the file's own DELETE and PUT; their journal rows go, the
    // items below a removed subfolder need no request of their own.
    void fileReplacingAFolderRemovesItsContentFirst()
    {
        Run r;
        r.model.mkdir(alice, QStringLiteral("x"));
        r.model.mkdir(alice, QStringLiteral("x/sub"));
        for (const QString path : { QStringLiteral("x/a.txt"), QStringLiteral("x/sub/deep.txt"), QStringLiteral("x/z.txt") }) {
            r.model.putFile(alice, path, "old", 1700000000);
            r.putRecord(path, ItemTypeFile);
        }
        r.putRecord(QStringLiteral("x"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("x/sub"), ItemTypeDirectory);
        r.writeLocal(QStringLiteral("x"), "now a file");
        QVERIFY(FileSystem::setModTime(r.localRoot + QStringLiteral("x"), 1700000000));

        // With the checksum known from discovery the upload goes on from the DELETE's answer
        // without waiting for another thread: it must not wait for the finished DELETE either.
        r.account->setCapabilities({ { QStringLiteral("checksums"),
            QVariantMap{ { QStringLiteral("supportedTypes"), QVariantList{ QStringLiteral("SHA1") } },
                { QStringLiteral("preferredUploadType"), QStringLiteral("SHA1") } } } });
        auto file = item(QStringLiteral("x"), LODIX_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Up);
        // "now a file" has 10 characters, and the size has to agree with the file on the disk.
        file->_size = 10;
        // The checksum is of the type the capabilities above prefer, so the upload can use it as
        // it is and has nothing left to compute.
        file->_checksumHeader = "SHA1:" + QCryptographicHash::hash("now a file", QCryptographicHash::Sha1).toHex();
        auto a = item(QStringLiteral("x/a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        auto sub = item(QStringLiteral("x/sub"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up, ItemTypeDirectory);
        auto deep = item(QStringLiteral("x/sub/deep.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        auto z = item(QStringLiteral("x/z.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up);
        auto other = item(QStringLiteral("y"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(r.run({ file, a, sub, deep, z, other }));

        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        const QStringList requests = r.davRequests();
        // The new folder y comes last in the list but is served first: everything that concerns x
        // waits for the deletions. Then x/sub goes in one request together with deep.txt, followed
        // by the two files, and the old folder itself. Only then is the name free for the PUT.
        // What may come after the PUT is left open.
        QCOMPARE(requests.mid(0, 6),
            QStringList({ QStringLiteral("MKCOL /y"), QStringLiteral("PROPFIND /y"), QStringLiteral("DELETE /x/sub"),
                QStringLiteral("DELETE /x/a.txt"), QStringLiteral("DELETE /x/z.txt"), QStringLiteral("DELETE /x") }));
        QCOMPARE(requests.at(6), QStringLiteral("PUT /x"));
        // The folder x/sub and the file deep.txt below it make two.
        QCOMPARE(sub->_affectedItems, 2u);
        QCOMPARE(r.completedItem(QStringLiteral("x/sub/deep.txt")).error, QStringLiteral("<not completed>"));
        for (const QString path : { QStringLiteral("x/a.txt"), QStringLiteral("x/sub"), QStringLiteral("x") })
            QCOMPARE(r.completedItem(path).status, SyncFileItem::Success);
        for (const QString path : { QStringLiteral("x/a.txt"), QStringLiteral("x/sub"), QStringLiteral("x/sub/deep.txt"), QStringLiteral("x/z.txt") })
            QVERIFY2(!r.record(path).isValid(), qPrintable(path));
        // The folder and the file share one path and so one row: it has to be replaced and not
        // merely removed with the others.
        QCOMPARE(r.record(QStringLiteral("x"))._type, ItemTypeFile);
        QCOMPARE(r.model.readFile(alice, r.model.node(alice, QStringLiteral("x"))), QByteArray("now a file"));
    }

    // A server file replacing a synced folder: the local content is removed first, so the
    // folder is gone when the file arrives and no conflict copy is needed.
    void serverFileReplacingAFolderFindsItGone()
    {
        Run r;
        r.model.putFile(alice, QStringLiteral("x"), "now a file", 1700000000);
        r.writeLocal(QStringLiteral("x/a.txt"));
        r.writeLocal(QStringLiteral("x/sub/deep.txt"));
        r.putRecord(QStringLiteral("x"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("x/a.txt"), ItemTypeFile);
        r.putRecord(QStringLiteral("x/sub"), ItemTypeDirectory);
        r.putRecord(QStringLiteral("x/sub/deep.txt"), ItemTypeFile);

        auto file = item(QStringLiteral("x"), LODIX_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Down);
        // The length of "now a file" on the server, which the download is expected to deliver.
        file->_size = 10;
        auto a = seenHere(item(QStringLiteral("x/a.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down), r.localRoot);
        auto sub = item(QStringLiteral("x/sub"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        auto deep = seenHere(item(QStringLiteral("x/sub/deep.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down), r.localRoot);
        QVERIFY(r.run({ file, a, sub, deep }));

        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
        QFile local(r.localRoot + QStringLiteral("x"));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QCOMPARE(local.readAll(), QByteArray("now a file"));
        // The filter takes in folders as well as files, because a conflict copy made here would be
        // the old folder x under another name.
        QVERIFY(QDir(r.localRoot).entryList({ QStringLiteral("x (conflicted copy*") }, QDir::AllEntries).isEmpty());
        for (const QString path : { QStringLiteral("x/a.txt"), QStringLiteral("x/sub"), QStringLiteral("x/sub/deep.txt") })
            QVERIFY2(!r.record(path).isValid(), qPrintable(path));
        QCOMPARE(r.record(QStringLiteral("x"))._type, ItemTypeFile);
    }

    // The server's file has to go before a folder can take its name, so one item leads to DELETE,
    // MKCOL and PROPFIND. The child is set to NONE and gets no request in this run; the flag for a
    // follow-up sync makes sure that it is picked up by the next one.
    void folderReplacingAServerFileDefersItsContent()
    {
        Run r;
        r.model.putFile(alice, QStringLiteral("T"), "was a file", 1700000000);
        auto folder = item(QStringLiteral("T"), LODIX_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Up, ItemTypeDirectory);
        auto child = item(QStringLiteral("T/sub"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(r.run({ folder, child }));
        QCOMPARE(child->_instruction, LODIX_INSTRUCTION_NONE);
        QVERIFY(r.propagator->_followUpSyncNeeded);
        QCOMPARE(r.davRequests(),
            QStringList({ QStringLiteral("DELETE /T"), QStringLiteral("MKCOL /T"), QStringLiteral("PROPFIND /T") }));
        QVERIFY(r.model.node(alice, QStringLiteral("T"))->isDir);
    }

    void filePatternKeepsMatchesAndTheirFolders()
    {
        Run r;
        // The pattern matches "a/b/c" alone. The folders a and a/b do not match but are kept, as c
        // could not be created without them; a/x and z are dropped. That leaves 3 completions out
        // of 5 items.
        r.options.setPathPattern(QStringLiteral("a/b/c$"));
        auto a = item(QStringLiteral("a"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto ab = item(QStringLiteral("a/b"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto abc = item(QStringLiteral("a/b/c"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto ax = item(QStringLiteral("a/x"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        auto z = item(QStringLiteral("z"), LODIX_INSTRUCTION_NEW, SyncFileItem::Down, ItemTypeDirectory);
        QVERIFY(r.run({ a, ab, abc, ax, z }));
        QVERIFY(r.localExists(QStringLiteral("a/b/c")));
        QVERIFY(!r.localExists(QStringLiteral("a/x")));
        QVERIFY(!r.localExists(QStringLiteral("z")));
        QCOMPARE(r.completed.size(), 3);
    }

    // A new local folder inside a tree that is removed locally brings its
    // parents back to the server instead.
    void newFolderInsideRemovedTreeIsUploaded()
    {
        Run r;
        // The file lies on the disk below the folder tree that the Down removals would clear. It
        // is no item of its own; the test checks that it survives.
        r.writeLocal(QStringLiteral("top/mid/new/f.txt"));
        auto top = item(QStringLiteral("top"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        auto mid = item(QStringLiteral("top/mid"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        auto fresh = item(QStringLiteral("top/mid/new"), LODIX_INSTRUCTION_NEW, SyncFileItem::Up, ItemTypeDirectory);
        QVERIFY(r.run({ top, mid, fresh }));
        // Both removals above the new folder turn into uploads of a new folder. If top were still
        // removed, the local file would be lost, and the server could not create top/mid/new
        // without its parents.
        QCOMPARE(top->_instruction, LODIX_INSTRUCTION_NEW);
        QCOMPARE(top->_direction, SyncFileItem::Up);
        QCOMPARE(mid->_instruction, LODIX_INSTRUCTION_NEW);
        QVERIFY(r.localExists(QStringLiteral("top/mid/new/f.txt")));
        QVERIFY(r.model.node(alice, QStringLiteral("top/mid/new")));
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::Success });
    }

    // Paths that would leave the sync folder are refused before any file operation.
    void pathsOutsideTheSyncFolderAreRefused()
    {
        Run r;
        r.writeLocal(QStringLiteral("inside.txt"));
        // The sync root lies inside r.dir, so this file stands next to it, exactly where
        // "../outside.txt" leads.
        QFile outside(r.dir.path() + QStringLiteral("/outside.txt"));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.close();
        auto escape = item(QStringLiteral("../outside.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down);
        // This target does not begin with "..": "a/.." cancels itself out and the second ".."
        // steps out of the root, to moved.txt beside it. Looking at the start of the path would
        // not be enough to refuse it.
        auto renameOut = item(QStringLiteral("inside.txt"), LODIX_INSTRUCTION_RENAME, SyncFileItem::Down, ItemTypeFile,
            QStringLiteral("a/../../moved.txt"));
        QVERIFY(r.run({ escape, renameOut }));
        QVERIFY(outside.exists());
        // The refused rename must leave its source where it was, so a bad target costs no data.
        QVERIFY(r.localExists(QStringLiteral("inside.txt")));
        QVERIFY(!QFileInfo::exists(r.dir.path() + QStringLiteral("/moved.txt")));
        QCOMPARE(r.completedItem(QStringLiteral("../outside.txt")).status, SyncFileItem::NormalError);
        QCOMPARE(r.completedItem(QStringLiteral("inside.txt")).status, SyncFileItem::NormalError);
        QCOMPARE(r.finished, QList<SyncFileItem::Status>{ SyncFileItem::NormalError });
    }

    // A fatal error (the server cannot be reached) stops the whole run; no
    // blacklist entry is made for it.
    void fatalErrorStopsTheRun()
    {
        Run r;
        // With one job at a time b has not started when a fails. With more, both requests could be
        // under way together and b would get a result of its own.
        r.options._parallelNetworkJobs = 1;
        // Turns the account away from the test server to a port where no server is expected, so
        // the connection fails before there is any HTTP answer.
        r.account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1")));
        QVERIFY(r.run({ item(QStringLiteral("a"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up),
            item(QStringLiteral("b"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Up) }));
        QCOMPARE(r.completedItem(QStringLiteral("a")).status, SyncFileItem::FatalError);
        QCOMPARE(r.completedItem(QStringLiteral("b")).error, QStringLiteral("<not completed>"));
        QCOMPARE(r.finished.size(), 1);
        // The exact status of the run is left open; what counts is that it ends once and not as a
        // success.
        QVERIFY(r.finished.first() != SyncFileItem::Success);
        // The cause lies with the connection and not with the item. An entry would hold back a
        // perfectly good item in the next run.
        QVERIFY(!r.journal->errorBlacklistEntry(QStringLiteral("a")).isValid());
    }

    // The move-to-trash setting holds whatever the virtual-file mode, and a
    // file that must go to the trash is never deleted for good instead.
    void localRemovalHonoursTheTrash()
    {
        const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
        Run r;
        r.options._moveFilesToTrash = true;
        r.writeLocal(QStringLiteral("t.txt"), "keep me");
        r.putRecord(QStringLiteral("t.txt"), ItemTypeFile);
        QVERIFY(r.run({ item(QStringLiteral("t.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down) }));
        QCOMPARE(r.completedItem(QStringLiteral("t.txt")).status, SyncFileItem::Success);
        QVERIFY(!r.localExists(QStringLiteral("t.txt")));
        // On the freedesktop layout the home trash is the Trash folder below XDG_DATA_HOME, with
        // the content in "files". The variable was set in initTestCase, so the user's own trash is
        // not touched.
        QVERIFY(QFileInfo::exists(dataHome + QStringLiteral("/Trash/files/t.txt")));
        QVERIFY(!r.record(QStringLiteral("t.txt")).isValid());

        // The trash cannot be used: a folder whose new file asked for the
        // trash stays with that file, and the item fails.
        Run broken;
        // Takes the trash away for the part that follows, until restore() is called. The first
        // half of the test needed a working one and is finished by now.
        TestUtils::TrashUnavailable noTrash;
        QVERIFY(noTrash.isValid());
        broken.writeLocal(QStringLiteral("D/old.txt"));
        broken.writeLocal(QStringLiteral("D/new.txt"), "never uploaded");
        broken.putRecord(QStringLiteral("D"), ItemTypeDirectory);
        broken.putRecord(QStringLiteral("D/old.txt"), ItemTypeFile);
        auto folder = item(QStringLiteral("D"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down, ItemTypeDirectory);
        auto old = item(QStringLiteral("D/old.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down);
        auto fresh = item(QStringLiteral("D/new.txt"), LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down);
        // Only new.txt asks for the trash, and this Run leaves the general setting alone. old.txt
        // may therefore be deleted outright, while new.txt has to stay, and with it the folder D,
        // which is not empty.
        fresh->_synchronizationOptions = SyncFileItem::SynchronizationOptions::MoveToClientTrashBin;
        // A failing QVERIFY leaves the function at once, so the result is kept in a variable and
        // checked after the trash has been restored.
        const bool ran = broken.run({ folder, old, fresh });
        noTrash.restore();
        QVERIFY(ran);
        QCOMPARE(broken.completedItem(QStringLiteral("D")).status, SyncFileItem::NormalError);
        QCOMPARE(broken.completedItem(QStringLiteral("D")).error,
            QStringLiteral("Temporary error when removing local item removed from server."));
        QVERIFY(broken.localExists(QStringLiteral("D/new.txt")));
        QVERIFY(!broken.localExists(QStringLiteral("D/old.txt")));
        // The journal follows what really happened: the row of the deleted file goes, while that
        // of D stays because the folder is still there and its removal is still to be done.
        QVERIFY(!broken.record(QStringLiteral("D/old.txt")).isValid());
        QVERIFY(broken.record(QStringLiteral("D")).isValid());
    }

    // The display name from the server cannot put a conflict copy elsewhere.
    void conflictNameIsSafe()
    {
        Run r;
        r.account->setCapabilities({ { QStringLiteral("uploadConflictFiles"), true } });
        r.account->setDavDisplayName(QStringLiteral("../../evil/\x01name (x)"));
        r.writeLocal(QStringLiteral("sub/C"), "mine");
        auto conflict = item(QStringLiteral("sub/C"), LODIX_INSTRUCTION_CONFLICT, SyncFileItem::Down, ItemTypeDirectory);
        // "mine" has 4 bytes. The size is expected again on the item announced for the copy.
        conflict->_previousSize = 4;
        r.make();
        QList<SyncFileItemPtr> announced;
        // The connection has to be made between make() and start(), since the copy is announced
        // while the run is under way. For that reason the test does not use run().
        connect(r.propagator.get(), &FerrowPropagator::newItem, this,
            [&announced](const SyncFileItemPtr &i) { announced.append(i); });
        r.propagator->start({ conflict });
        QVERIFY(r.waitFinished());
        // With the conflict-upload capability the copy is announced for upload.
        QCOMPARE(announced.size(), 1);
        QVERIFY(announced.first()->_file.startsWith(QStringLiteral("sub/C (conflicted copy ")));
        QCOMPARE(announced.first()->_direction, SyncFileItem::Up);
        QCOMPARE(announced.first()->_instruction, LODIX_INSTRUCTION_NEW);
        QCOMPARE(announced.first()->_size, 4);
        // C itself is a folder by now, so the filter for files leaves just the conflict copy.
        const QStringList copies = QDir(r.localRoot + QStringLiteral("sub")).entryList(QDir::Files);
        QCOMPARE(copies.size(), 1);
        // From the display name "../../evil/", a control character and "name (x)" remain
        // "....evilname _x_": the slashes and the control character are dropped, and the
        // parentheses become underscores so that they cannot be confused with those of the copy's
        // own suffix. The dots may stay, as without slashes they lead nowhere.
        QVERIFY2(copies.first().startsWith(QStringLiteral("C (conflicted copy ....evilname _x_ ")), qPrintable(copies.first()));
        // Looks in the folder above the sync root and then in the root itself, the places the
        // "../" parts of the name would have led to from sub.
        QVERIFY(QDir(r.dir.path()).entryList({ QStringLiteral("*conflicted*") }).isEmpty());
        QVERIFY(QDir(r.localRoot).entryList({ QStringLiteral("*conflicted*") }).isEmpty());
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the generated
// moc code has to be included after it; without that include the test would not link.
HALVIK_TEST_GUILESS_MAIN(TestPropagationRuns)
#include "test_propagation_runs.moc"
