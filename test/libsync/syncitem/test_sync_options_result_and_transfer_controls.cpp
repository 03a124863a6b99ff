// Sync options (chunk bounds, environment overrides, file filter), the sync
// result's counting of finished items, the transfer controls register and the
// client status names.
#include "common/utility.h"
#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/syncitem/syncoptions.h"
#include "libsync/syncitem/syncresult.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QThread>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// Checks sync options, the tally of finished items, the transfer register and the status name
// lookup through the private slots of one Qt test class. A slot whose name ends in _data supplies
// rows to the slot of the same name, which then runs once per row. Slots build their own objects
// and share only process-wide state: the environment variables listed here, the
// fsCasePreserving_override flag and the ManagedTransferController singleton. A variable set by a
// new row must also stand in this list, or cleanup() leaves it set for the slots that follow.
const char *const overrideVariables[] = {"FERROW_CHUNK_SIZE", "FERROW_MIN_CHUNK_SIZE", "FERROW_MAX_CHUNK_SIZE",
                                         "FERROW_TARGET_CHUNK_UPLOAD_DURATION", "FERROW_MAX_PARALLEL"};

// Leaves the error text untouched, so a test that needs one adds it through editDetails() before
// handing the item to processCompletedItem().
SyncFileItemPtr finished(const QString &path, SyncFileItem::Status status, SyncInstructions instruction,
                         SyncFileItem::Direction direction, ItemType type = ItemTypeFile)
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_status = status;
    item->_instruction = instruction;
    item->_direction = direction;
    item->_type = type;
    return item;
}
}

class TestSyncOptionsResultAndTransferControls : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after every slot and after every data row. The environment belongs to the
    // whole process, so without it the "chunk size" row's 2000000 would still apply in the rows
    // for the other variables.
    void cleanup()
    {
        for (const char *name : overrideVariables) {
            qunsetenv(name);
        }
    }

    void optionDefaults()
    {
        const SyncOptions options;
        QCOMPARE(options._newBigFolderSizeLimit, -1);
        QCOMPARE(options._initialChunkSize, 104857600);
        QCOMPARE(options._targetChunkUploadDuration.count(), 60000);
        QCOMPARE(options._parallelNetworkJobs, 6);
        QCOMPARE(options.minChunkSize(), SyncOptions::chunkV2MinChunkSize);
        QCOMPARE(options.maxChunkSize(), SyncOptions::chunkV2MaxChunkSize);
        // A default object already carries a virtual-file object in Off mode, so mode() can be
        // asked without a null check.
        QVERIFY(options._vfs);
        QCOMPARE(options._vfs->mode(), Vfs::Off);
        // An invalid expression stands for "no pattern set". It differs from an empty
        // QRegularExpression, which is valid and matches any text.
        QVERIFY(!options.fileRegex().isValid());
        QVERIFY(!options.isCmd());

        // Copies share the virtual-file object.
        const SyncOptions copy = options;
        QCOMPARE(copy._vfs.data(), options._vfs.data());
    }

    void chunkBounds()
    {
        SyncOptions options;
        // The setters clamp instead of rejecting: 1000 is raised to 5000000, and the 10000000000
        // below is cut to 5000000000.
        options.setMinChunkSize(1000);
        QCOMPARE(options.minChunkSize(), 5000000);
        options.setMaxChunkSize(10000000000);
        QCOMPARE(options.maxChunkSize(), 5000000000);
        // The maximum cannot drop below the minimum, so 1000 becomes 5000000 and both bounds are
        // now equal. The next step depends on this: 9000000 is pulled back to 5000000 because of
        // the lowered maximum.
        options.setMaxChunkSize(1000);
        QCOMPARE(options.maxChunkSize(), 5000000);
        options.setMinChunkSize(9000000);
        QCOMPARE(options.minChunkSize(), 5000000); // cannot pass the maximum

        SyncOptions big;
        // Writing the field directly changes no bound; verifyChunkSizes() then widens the range to
        // include the initial size. Here the maximum follows to 10000000000, beyond what
        // setMaxChunkSize() accepts, while the minimum stays at 5000000.
        big._initialChunkSize = 10000000000;
        big.verifyChunkSizes();
        QCOMPARE(big.maxChunkSize(), 10000000000);
        QCOMPARE(big.minChunkSize(), 5000000);

        SyncOptions small;
        // The same widening downwards: the minimum falls to 1000, a value setMinChunkSize() would
        // have raised to 5000000.
        small._initialChunkSize = 1000;
        small.verifyChunkSizes();
        QCOMPARE(small.minChunkSize(), 1000);
        QCOMPARE(small.maxChunkSize(), 5000000000);
    }

    // Each row sets one variable and lists the expected value of all five options, so it also
    // proves that the other four keep their defaults.
    void environmentOverrides_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("initial");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<int>("parallel");
        // The types must fit the columns exactly, as Qt Test does not convert row data. That is
        // why the rows wrap their literals in qint64() and leave only the last number a plain int.
        const qint64 i = 104857600, mn = 5000000, mx = 5000000000, d = 60000;
        // 2000000 lies below the minimum of 5000000, yet the minimum stays put: reading the
        // environment does not widen the bounds the way verifyChunkSizes() does.
        QTest::newRow("chunk size") << QByteArray("FERROW_CHUNK_SIZE") << QByteArray("2000000") << qint64(2000000) << mn << mx << d << 6;
        // Empty text, text that is no number and 0 all leave the default of 104857600 in place.
        QTest::newRow("empty chunk size") << QByteArray("FERROW_CHUNK_SIZE") << QByteArray("") << i << mn << mx << d << 6;
        QTest::newRow("chunk size text") << QByteArray("FERROW_CHUNK_SIZE") << QByteArray("big") << i << mn << mx << d << 6;
        QTest::newRow("chunk size 0") << QByteArray("FERROW_CHUNK_SIZE") << QByteArray("0") << i << mn << mx << d << 6;
        // The value is stored as given, so 1000 survives here although setMinChunkSize(1000)
        // yields 5000000.
        QTest::newRow("min bypasses clamp") << QByteArray("FERROW_MIN_CHUNK_SIZE") << QByteArray("1000") << i << qint64(1000) << mx << d << 6;
        // 4294967295 is the largest unsigned 32-bit number and is taken. One more, in the next
        // row, does not parse and leaves 5000000000, a default that is itself too large to be
        // given through the variable.
        QTest::newRow("max as unsigned 32") << QByteArray("FERROW_MAX_CHUNK_SIZE") << QByteArray("4294967295") << i << mn << qint64(4294967295) << d << 6;
        QTest::newRow("max beyond 32 bits") << QByteArray("FERROW_MAX_CHUNK_SIZE") << QByteArray("4294967296") << i << mn << mx << d << 6;
        QTest::newRow("duration") << QByteArray("FERROW_TARGET_CHUNK_UPLOAD_DURATION") << QByteArray("3000") << i << mn << mx << qint64(3000) << 6;
        QTest::newRow("parallel") << QByteArray("FERROW_MAX_PARALLEL") << QByteArray("2") << i << mn << mx << d << 2;
        // Only a positive number replaces the default of 6; 0, -3 and "many" are ignored.
        QTest::newRow("parallel 0") << QByteArray("FERROW_MAX_PARALLEL") << QByteArray("0") << i << mn << mx << d << 6;
        QTest::newRow("parallel negative") << QByteArray("FERROW_MAX_PARALLEL") << QByteArray("-3") << i << mn << mx << d << 6;
        QTest::newRow("parallel text") << QByteArray("FERROW_MAX_PARALLEL") << QByteArray("many") << i << mn << mx << d << 6;
    }

    void environmentOverrides()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        // Must come before fillFromEnvironmentVariables(), which picks the value up.
        qputenv(variable.constData(), value);
        SyncOptions options;
        options.fillFromEnvironmentVariables();
        QTEST(options._initialChunkSize, "initial");
        QTEST(options.minChunkSize(), "minimum");
        QTEST(options.maxChunkSize(), "maximum");
        // The cast gives the count the exact type of the "duration" column, which QTEST needs for
        // its comparison.
        QTEST(qint64(options._targetChunkUploadDuration.count()), "duration");
        QTEST(options._parallelNetworkJobs, "parallel");
    }

    void filePattern_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("matches");
        // The pattern has to cover the whole last part of the path, which may begin at the start
        // of the text or after either kind of slash. "dir/ba.txt" fails because "a.txt" starts in
        // mid-name, "a.txt/x" because the name is followed by more path.
        QTest::newRow("in folder") << "dir/a.txt" << true;
        QTest::newRow("at root") << "a.txt" << true;
        QTest::newRow("windows separator") << "dir\\a.txt" << true;
        QTest::newRow("longer name") << "dir/ba.txt" << false;
        QTest::newRow("below") << "a.txt/x" << false;
    }

    void filePattern()
    {
        QFETCH(QString, path);
        SyncOptions options;
        // QRegularExpression::match() searches anywhere in the text, so the bare pattern would
        // also hit "dir/ba.txt". The setter must therefore add the anchoring that the rows expect.
        options.setFilePattern(QStringLiteral("a\\.txt"));
        QVERIFY(options.fileRegex().isValid());
        QTEST(options.fileRegex().match(path).hasMatch(), "matches");
    }

    void pathPatternFollowsCasePreservation()
    {
        // The flag is global to the process, so the value found here is put back at the end for
        // the slots that run later.
        const bool saved = fsCasePreserving_override;
        fsCasePreserving_override = true;
        SyncOptions options;
        // With the flag on, letter case is ignored and "^Dir/" matches "dir/x".
        options.setPathPattern(QStringLiteral("^Dir/"));
        QVERIFY(options.fileRegex().match(QStringLiteral("dir/x")).hasMatch());
        fsCasePreserving_override = false;
        // A QRegularExpression carries its case option with it, so the pattern is set again for
        // the new flag value to take effect.
        options.setPathPattern(QStringLiteral("^Dir/"));
        QVERIFY(!options.fileRegex().match(QStringLiteral("dir/x")).hasMatch());
        fsCasePreserving_override = saved;
    }

    void resultStatusAndReset()
    {
        SyncResult result;
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(result.syncTime().isNull());
        QCOMPARE(result.statusString(), QStringLiteral("Undefined"));

        result.setFolder(QStringLiteral("alias"));
        // Setting a status also stamps the sync time, in UTC; before this call it was null.
        result.setStatus(SyncResult::Problem);
        QCOMPARE(result.statusString(), QStringLiteral("Success, some files were ignored."));
        QVERIFY(result.syncTime().isValid());
        QCOMPARE(result.syncTime().timeSpec(), Qt::UTC);
        result.appendErrorString(QStringLiteral("first"));
        result.appendErrorString(QStringLiteral("second"));
        // errorString() gives only the first of the collected texts, while errorStrings() keeps
        // both.
        QCOMPARE(result.errorString(), QStringLiteral("first"));
        QCOMPARE(result.errorStrings().size(), 2);
        // Old conflicts alone are enough for hasUnresolvedConflicts(); no item has been processed
        // yet.
        result.setNumOldConflictItems(2);
        QVERIFY(result.hasUnresolvedConflicts());

        // Clears the folder alias and the sync time along with the status, errors and conflict
        // counts, so a reused result needs its folder set again.
        result.reset();
        QCOMPARE(result.status(), SyncResult::Undefined);
        QVERIFY(result.folder().isEmpty());
        QVERIFY(result.errorString().isEmpty());
        QVERIFY(!result.hasUnresolvedConflicts());
        QVERIFY(result.syncTime().isNull());

        // The position in this list is the numeric status, from 0 for "Undefined" to 9 for "Sync
        // paused", so the list must follow the order of the enum.
        const QStringList texts{"Undefined", "Not yet started", "Preparing to sync", "Sync running",
                                "Sync request cancelled", "Success", "Success, some files were ignored.",
                                "Error", "Setup error", "Sync paused"};
        for (int s = 0; s < texts.size(); ++s) {
            result.setStatus(SyncResult::Status(s));
            QCOMPARE(result.statusString(), texts.at(s));
        }
        // A number without a text gives an empty string, not the text of some other status.
        result.setStatus(SyncResult::Status(42));
        QVERIFY(result.statusString().isEmpty());
    }

    void resultCountsDownloadsOnly()
    {
        SyncResult result;
        // A successful upload leaves the count of new items at 0; the same instruction with
        // direction Down is counted below.
        const auto upload = finished("up.txt", SyncFileItem::Success, LODIX_INSTRUCTION_NEW, SyncFileItem::Up);
        result.processCompletedItem(upload);
        QCOMPARE(result.numNewItems(), 0);
        QVERIFY(!result.foundFilesNotSynced());

        const auto newA = finished("a", SyncFileItem::Success, LODIX_INSTRUCTION_NEW, SyncFileItem::Down);
        // A type change counts as a new item, so this one and newA make 2, while firstItemNew()
        // stays with newA because it was processed first.
        const auto newB = finished("b", SyncFileItem::Success, LODIX_INSTRUCTION_TYPE_CHANGE, SyncFileItem::Down);
        const auto removed = finished("r", SyncFileItem::Success, LODIX_INSTRUCTION_REMOVE, SyncFileItem::Down);
        const auto renamed = finished("m", SyncFileItem::Success, LODIX_INSTRUCTION_RENAME, SyncFileItem::Down);
        const auto updated = finished("u", SyncFileItem::Success, LODIX_INSTRUCTION_SYNC, SyncFileItem::Down);
        // A pure metadata update goes into none of the four counters, which is why the updated
        // count stays at 1.
        const auto meta = finished("x", SyncFileItem::Success, LODIX_INSTRUCTION_UPDATE_METADATA, SyncFileItem::Down);
        for (const auto &item : {newA, newB, removed, renamed, updated, meta}) {
            result.processCompletedItem(item);
        }
        QCOMPARE(result.numNewItems(), 2);
        QCOMPARE(result.firstItemNew(), newA);
        QCOMPARE(result.numRemovedItems(), 1);
        QCOMPARE(result.firstItemDeleted(), removed);
        QCOMPARE(result.numRenamedItems(), 1);
        QCOMPARE(result.firstItemRenamed(), renamed);
        QCOMPARE(result.numUpdatedItems(), 1);
        QCOMPARE(result.firstItemUpdated(), updated);
        // All items so far are files; only folders can raise this flag, as the data rows further
        // down show.
        QVERIFY(!result.folderStructureWasChanged());
        QVERIFY(!result.foundFilesNotSynced());

        // A download that carries an error text is not counted.
        auto withText = finished("w", SyncFileItem::Success, LODIX_INSTRUCTION_NEW, SyncFileItem::Down);
        withText->editDetails()._errorString = QStringLiteral("warning");
        result.processCompletedItem(withText);
        QCOMPARE(result.numNewItems(), 2);
    }

    void resultCountsProblems()
    {
        SyncResult result;
        auto fatal = finished("x", SyncFileItem::FatalError, LODIX_INSTRUCTION_NEW, SyncFileItem::Up);
        fatal->editDetails()._errorString = QStringLiteral("y");
        auto normal = finished("n", SyncFileItem::NormalError, LODIX_INSTRUCTION_SYNC, SyncFileItem::Down);
        normal->editDetails()._errorString = QStringLiteral("broken");
        // The order matters: the first error processed becomes firstItemError(). Errors count in
        // both directions, the fatal one being an upload and the normal one a download, and each
        // is listed as "path: text".
        result.processCompletedItem(fatal);
        result.processCompletedItem(normal);
        QCOMPARE(result.errorStrings(), QStringList({"x: y", "n: broken"}));
        QCOMPARE(result.numErrorItems(), 2);
        QCOMPARE(result.firstItemError(), fatal);
        QVERIFY(result.foundFilesNotSynced());
        // An item skipped for an error (a soft one, or one held back since an
        // earlier error) is an error item too; one whose error was silenced is not.
        auto skipped = finished("s", SyncFileItem::BlacklistedError, LODIX_INSTRUCTION_IGNORE, SyncFileItem::Down);
        skipped->editDetails()._errorString = QStringLiteral("broken (skipped due to earlier error)");
        auto silenced = finished("q", SyncFileItem::SoftError, LODIX_INSTRUCTION_SYNC, SyncFileItem::Down);
        result.processCompletedItem(skipped);
        result.processCompletedItem(silenced);
        // The two errors above plus the skipped item make 3; the silenced one has no error text
        // and adds nothing. The skipped item's text is not listed, so errorStrings() stays at 2.
        QCOMPARE(result.numErrorItems(), 3);
        QCOMPARE(result.errorStrings().size(), 2);

        // The instruction separates new conflicts from old: CONFLICT means found in this run, and
        // NONE means left from before. The name clash further down counts as old too, which gives
        // 1 new and 2 old.
        const auto newConflict = finished("c", SyncFileItem::Conflict, LODIX_INSTRUCTION_CONFLICT, SyncFileItem::None);
        const auto oldConflict = finished("o", SyncFileItem::Conflict, LODIX_INSTRUCTION_NONE, SyncFileItem::None);
        const auto clash = finished("k", SyncFileItem::FileNameClash, LODIX_INSTRUCTION_IGNORE, SyncFileItem::None);
        const auto locked = finished("l", SyncFileItem::FileLocked, LODIX_INSTRUCTION_SYNC, SyncFileItem::Up);
        for (const auto &item : {newConflict, oldConflict, clash, locked}) {
            result.processCompletedItem(item);
        }
        QCOMPARE(result.numNewConflictItems(), 1);
        QCOMPARE(result.firstNewConflictItem(), newConflict);
        QCOMPARE(result.numOldConflictItems(), 2);
        QCOMPARE(result.numLockedItems(), 1);
        QCOMPARE(result.firstItemLocked(), locked);
        QVERIFY(result.hasLockedFiles());
        // Two items with the SYNC instruction went in, one failed and one locked, and neither
        // counts as updated.
        QCOMPARE(result.numUpdatedItems(), 0);

        // Needs a fresh object, as the errors above have already set foundFilesNotSynced() on the
        // other one. An ignored file sets it without counting as an error.
        SyncResult ignoredOnly;
        ignoredOnly.processCompletedItem(
            finished("i", SyncFileItem::FileIgnored, LODIX_INSTRUCTION_IGNORE, SyncFileItem::None));
        QVERIFY(ignoredOnly.foundFilesNotSynced());
        QCOMPARE(ignoredOnly.numErrorItems(), 0);
    }

    void resultNotesFolderStructureChanges_data()
    {
        // The enums travel as plain int, which Qt Test can store without a registered meta type,
        // and are cast back in the test.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("changed");
        QTest::newRow("new folder") << int(ItemTypeDirectory) << int(LODIX_INSTRUCTION_NEW) << true;
        QTest::newRow("removed virtual folder") << int(ItemTypeVirtualDirectory) << int(LODIX_INSTRUCTION_REMOVE) << true;
        QTest::newRow("renamed folder") << int(ItemTypeDirectory) << int(LODIX_INSTRUCTION_RENAME) << true;
        QTest::newRow("folder type change") << int(ItemTypeDirectory) << int(LODIX_INSTRUCTION_TYPE_CHANGE) << true;
        QTest::newRow("folder metadata") << int(ItemTypeDirectory) << int(LODIX_INSTRUCTION_UPDATE_METADATA) << false;
        QTest::newRow("new file") << int(ItemTypeFile) << int(LODIX_INSTRUCTION_NEW) << false;
    }

    void resultNotesFolderStructureChanges()
    {
        QFETCH(int, type);
        QFETCH(int, instruction);
        SyncResult result;
        // The direction is Up on purpose: unlike the counters for new or removed items, the folder
        // flag is also raised by uploads.
        result.processCompletedItem(
            finished("d", SyncFileItem::Success, SyncInstructions(instruction), SyncFileItem::Up, ItemType(type)));
        QTEST(result.folderStructureWasChanged(), "changed");
    }

    void transferControls()
    {
        ManagedTransferController controller;
        QSignalSpy changed(&controller, &ManagedTransferController::transferControlChanged);
        const QString root = QStringLiteral("C:/Sync");

        // Asking about a path that was never set is valid and gives the defaults, not paused and
        // Normal.
        QVERIFY(!controller.isPaused(root, "never.txt"));
        QCOMPARE(controller.priority(root, "never.txt"), ManagedTransferController::Priority::Normal);

        controller.setPaused(root, "a/b/c.txt", true);
        QVERIFY(controller.isPaused(root, "a/b/c.txt"));
        // Differently spelled paths name the same transfer.
        QVERIFY(controller.isPaused(QStringLiteral("C:/Sync/"), QStringLiteral("a//b/./c.txt")));
        // The lookup takes the whole path, not a prefix.
        QVERIFY(!controller.isPaused(root, "a/b/c.txt.bak"));
        // Root and relative path are separate parts of the key. Joined, this pair spells the same
        // full path as the paused one, yet it names another transfer.
        QVERIFY(!controller.isPaused(QStringLiteral("C:/Sync/a"), QStringLiteral("b/c.txt")));
        controller.setPaused(root, "a/b/c.txt", false);
        QVERIFY(!controller.isPaused(root, "a/b/c.txt"));

        controller.setPriority(root, "f", ManagedTransferController::Priority::High);
        controller.setPaused(root, "f", true);
        // Going back to Normal must not discard the entry while the pause still holds; the two
        // settings are independent.
        controller.setPriority(root, "f", ManagedTransferController::Priority::Normal);
        QVERIFY(controller.isPaused(root, "f"));
        QCOMPARE(controller.priority(root, "f"), ManagedTransferController::Priority::Normal);
        controller.setPriority(root, "f", ManagedTransferController::Priority::Low);
        QCOMPARE(controller.priority(QStringLiteral("C:/Sync/"), "./f"), ManagedTransferController::Priority::Low);
        // Drops pause and priority together, so both questions below get the defaults again.
        controller.clearCompleted(root, "f");
        QVERIFY(!controller.isPaused(root, "f"));
        QCOMPARE(controller.priority(root, "f"), ManagedTransferController::Priority::Normal);

        // Writes that change nothing still tell, with the caller's own spelling.
        changed.clear();
        controller.setPaused(root, "none//x", false);
        controller.clearCompleted(root, "none");
        QCOMPARE(changed.size(), 2);
        // Argument 1 is the relative path, passed on as "none//x" even though lookups normalise
        // it, so a receiver that compares paths must allow for other spellings.
        QCOMPARE(changed.at(0).at(1).toString(), QStringLiteral("none//x"));
        QVERIFY(!controller.isPaused(root, "none//x"));
    }

    void transferControlsReceiversMayCallBack()
    {
        ManagedTransferController controller;
        bool seen = false;
        // Sender and receiver live in one thread, so the lambda runs inside setPaused(). The new
        // state must be stored before the signal goes out, and a non-recursive lock still held at
        // that point would hang the isPaused() call.
        connect(&controller, &ManagedTransferController::transferControlChanged, this,
                [&](const QString &root, const QString &path) { seen = controller.isPaused(root, path); });
        controller.setPaused(QStringLiteral("/r"), QStringLiteral("p"), true);
        QVERIFY(seen);
    }

    void transferControlsAcrossThreads()
    {
        // The singleton outlives this slot, so what is written here would stay for later users of
        // the same root. The final loop checks that no path is left paused.
        ManagedTransferController *controller = ManagedTransferController::instance();
        QCOMPARE(ManagedTransferController::instance(), controller);
        QThread *writer = QThread::create([controller] {
            for (int i = 0; i < 2000; ++i) {
                // Each of the 50 paths is written 40 times. The writes from 1950 to 1999 pass
                // false and cover the remainders 0 to 49 once each, so every path ends unpaused.
                controller->setPaused(QStringLiteral("/root"), QString::number(i % 50), i < 1950);
            }
        });
        writer->start();
        for (int i = 0; i < 2000; ++i) {
            // The answers depend on timing and are not checked; these calls only have to overlap
            // with the writer.
            controller->isPaused(QStringLiteral("/root"), QString::number(i % 50));
            controller->priority(QStringLiteral("/root"), QString::number(i % 50));
        }
        // The thread must have ended before its object is deleted, and the check below is only
        // meaningful once the last write is done.
        QVERIFY(writer->wait());
        delete writer;
        // The last write of every path unpaused it, so nothing is left.
        for (int i = 0; i < 50; ++i) {
            QVERIFY(!controller->isPaused(QStringLiteral("/root"), QString::number(i)));
        }
    }

    void clientStatusNames()
    {
        const QList<QByteArray> names{"DownloadError.CONFLICT_CASECLASH", "DownloadError.CONFLICT_INVALID_CHARACTERS",
                                      "DownloadError.SERVER_ERROR", "DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE",
                                      "E2EeError.General", "UploadError.SERVER_ERROR", "UploadResult.VIRUS_DETECTED"};
        // The position in the list is the numeric status, so a status added to the enum makes this
        // comparison fail until its name is entered here.
        QCOMPARE(names.size(), ClientStatusReportingStatusCount);
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(clientStatusstatusStringFromNumber(ClientStatusReportingStatus(i)), names.at(i));
        }
        // Has to exist before the invalid calls, so that their log messages are collected.
        TestUtils::MessageCollector log;
        // Valid numbers run from 0 to 6, so 7 is the first one past the end and -1 lies just
        // before the start. Both give an empty name, and the first is also logged with its number.
        QVERIFY(clientStatusstatusStringFromNumber(ClientStatusReportingStatus(7)).isEmpty());
        QVERIFY(clientStatusstatusStringFromNumber(ClientStatusReportingStatus(-1)).isEmpty());
        QVERIFY(log.contains(QStringLiteral("Invalid status: 7")));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncOptionsResultAndTransferControls)
#include "test_sync_options_result_and_transfer_controls.moc"
