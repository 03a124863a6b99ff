// The sync item record: its path order, its helpers, the round trip through a
// real journal file and building items from WebDAV properties.
#include "common/syncjournaldb.h"
#include "libsync/config/filesystem.h"
#include "libsync/syncitem/syncfileitem.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <algorithm>

using namespace FRW;

namespace {
using Props = QMap<QString, QString>;

// Builds an item through the shared pointer type that the sort and order tests use. With a rename
// target given, destination() yields that target instead of the path.
SyncFileItemPtr itemAt(const QString &path, const QString &renameTarget = {})
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->editDetails()._renameTarget = renameTarget;
    return item;
}

// Reduces a sorted vector to its paths, so that one comparison checks the whole order and prints
// readable text when it fails.
QStringList destinations(const SyncFileItemVector &items)
{
    QStringList out;
    for (const auto &item : items) {
        out.append(item->destination());
    }
    return out;
}

// Parses the properties under the fixed path dir/entry, with the permission text kept as sent, so
// the tests differ in their properties alone.
SyncFileItemPtr fromProps(const Props &props)
{
    return SyncFileItem::fromProperties(QStringLiteral("dir/entry"), props,
                                        RemotePermissions::MountedPermissionAlgorithm::KeepAsSent);
}
}

// Covers the item from its bare defaults to its conversions. The first tests check packed storage,
// compact text forms, ordering and status helpers on items built by hand. The later ones turn
// items into journal records and back, and WebDAV property maps into items. A theme through all of
// them is that rarely used values live in a separate details part, which plain items must do
// without. No state is shared between the tests: each one builds its own items, and the one that
// needs files makes its own directory.
class TestSyncItemRecord : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        const SyncFileItem item;
        QCOMPARE(item._type, ItemTypeSkip);
        QCOMPARE(item._direction, SyncFileItem::None);
        QCOMPARE(item._status, SyncFileItem::NoStatus);
        QCOMPARE(item._instruction, LODIX_INSTRUCTION_NONE);
        QCOMPARE(item._affectedItems, 1u);
        // For the quota -1 stands for unknown, which keeps it apart from a real 0 bytes.
        QCOMPARE(item.details()._folderQuota.bytesUsed, -1);
        QCOMPARE(item.details()._folderQuota.bytesAvailable, -1);
        QVERIFY(item._remotePerm.isNull());
        QVERIFY(item.isEmpty());
        // Looking up the key by value shows that the enumeration is registered with Qt's
        // meta-object system, on which the packed field test below relies as well.
        QCOMPARE(QMetaEnum::fromType<SyncFileItem::Status>().valueToKey(SyncFileItem::FileNameClash), "FileNameClash");
    }

    void bitFieldsHoldTheirRanges()
    {
        SyncFileItem item;
        item._type = ItemTypeVirtualDirectory;
        item._direction = SyncFileItem::Down;
        item._status = SyncFileItem::Success;
        item._hasBlacklistEntry = 1;
        item._isSelectiveSync = 1;
        QCOMPARE(item._type, ItemTypeVirtualDirectory);
        QCOMPARE(item._direction, SyncFileItem::Down);
        QCOMPARE(item._status, SyncFileItem::Success);
        QVERIFY(item.isDirectory());
        // The fields are read from a copy as well, because the bits must survive copying. The
        // restoration flag was not set and must still be 0 next to neighbours that were.
        const SyncFileItem copy = item;
        QCOMPARE(copy._status, SyncFileItem::Success);
        QCOMPARE(copy._hasBlacklistEntry, 1u);
        QCOMPARE(copy._isRestoration, 0u);
    }

    // Every value of each enumeration that the item packs into a few bits
    // reads back the same from a copy, with the other packed fields at their
    // largest values beside it: a field a bit too narrow (a signed one turns
    // its largest value negative) or overlapping a neighbour shows here.
    void packedEnumerationsHoldEveryValue()
    {
        using Enc = EncryptionStatusEnums::ItemEncryptionStatus;
        using SetGet = int (*)(SyncFileItem &, int);
        // One packed field of the item, described so that a single loop can drive them all. The
        // accessors are lambdas without captures, which convert to plain function pointers.
        struct Field
        {
            // Used in the failure text only, to tell which field and value went wrong.
            const char *name;
            QMetaEnum values;
            // Writes the value into the given item but reads it from a temporary copy, so one call
            // covers both the bit width and the copying. The item keeps the value afterwards.
            SetGet setAndReadCopy;
        };
        // A field is tested only if it has an entry here, so a newly packed enumeration needs a
        // line of its own. The values themselves come from the meta enum, so new enumerators are
        // picked up without a change.
        const Field fields[] = {
            {"instruction", QMetaEnum::fromType<SyncInstructions>(),
             [](SyncFileItem &i, int v) { i._instruction = SyncInstructions(v); return int(SyncFileItem(i)._instruction); }},
            {"type", QMetaEnum::fromType<ItemType>(),
             [](SyncFileItem &i, int v) { i._type = ItemType(v); return int(SyncFileItem(i)._type); }},
            {"direction", QMetaEnum::fromType<SyncFileItem::Direction>(),
             [](SyncFileItem &i, int v) { i._direction = SyncFileItem::Direction(v); return int(SyncFileItem(i)._direction); }},
            {"status", QMetaEnum::fromType<SyncFileItem::Status>(),
             [](SyncFileItem &i, int v) { i._status = SyncFileItem::Status(v); return int(SyncFileItem(i)._status); }},
            {"encryption", QMetaEnum::fromType<Enc>(),
             [](SyncFileItem &i, int v) { i._e2eEncryptionStatus = Enc(v); return int(SyncFileItem(i)._e2eEncryptionStatus); }},
            {"server encryption", QMetaEnum::fromType<Enc>(),
             [](SyncFileItem &i, int v) {
                 // Shares its enumeration with the two other encryption fields but has its own
                 // bits, so it needs a separate entry.
                 i._e2eEncryptionServerCapability = Enc(v);
                 return int(SyncFileItem(i)._e2eEncryptionServerCapability);
             }},
            {"remote encryption", QMetaEnum::fromType<Enc>(),
             [](SyncFileItem &i, int v) { i._e2eEncryptionStatusRemote = Enc(v); return int(SyncFileItem(i)._e2eEncryptionStatusRemote); }},
            {"lock", QMetaEnum::fromType<SyncFileItemEnums::LockStatus>(),
             [](SyncFileItem &i, int v) { i._locked = SyncFileItemEnums::LockStatus(v); return int(SyncFileItem(i)._locked); }},
            {"options", QMetaEnum::fromType<SyncFileItem::SynchronizationOptions>(),
             [](SyncFileItem &i, int v) {
                 i._synchronizationOptions = SyncFileItem::SynchronizationOptions(v);
                 return int(SyncFileItem(i)._synchronizationOptions);
             }},
        };
        // Walks the keys instead of using their count, since enumerators need not be consecutive:
        // values 1, 2 and 4 give 4, not 3.
        const auto largest = [](const QMetaEnum &values) {
            int out = 0;
            for (int k = 0; k < values.keyCount(); ++k) {
                out = std::max(out, values.value(k));
            }
            return out;
        };
        // One item is used throughout, filled with the largest values first, so that the loop
        // below varies a single field among full neighbours.
        SyncFileItem item;
        for (const Field &field : fields) {
            field.setAndReadCopy(item, largest(field.values));
        }
        for (const Field &field : fields) {
            const int before = largest(field.values);
            for (int k = 0; k < field.values.keyCount(); ++k) {
                // The value goes through int both ways. In a signed field of 3 bits, for example,
                // 7 would read back as -1 and fail the comparison.
                const int value = field.values.value(k);
                QVERIFY2(field.setAndReadCopy(item, value) == value, qPrintable(QStringLiteral("%1 = %2").arg(QLatin1String(field.name)).arg(value)));
            }
            // Puts the field back to its largest value, so the next field is again tested beside
            // full neighbours.
            field.setAndReadCopy(item, before);
            for (const Field &other : fields) {
                const int expected = largest(other.values);
                QVERIFY2(other.setAndReadCopy(item, expected) == expected, qPrintable(QStringLiteral("%1 beside %2").arg(QLatin1String(other.name), QLatin1String(field.name))));
            }
        }
        // These members are not written anywhere in this test, so they must still hold their
        // defaults after all the packed writes.
        QCOMPARE(item._affectedItems, 1u);
        QCOMPARE(item._httpErrorCode, quint16(0));
        QVERIFY(item._remotePerm.isNull());
    }

    // Every transferred item has a request id and a server time: they give
    // back exactly the text they were set to, and only a text unlike what this
    // client sends and servers answer makes the item's details.
    void requestIdAndResponseTime_data()
    {
        // Chooses which of the two setters the row tests. The compact column says whether the text
        // must fit in the item itself, without creating details.
        QTest::addColumn<bool>("isRequestId");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("compact");

        const auto id = [](const char *tag, const QByteArray &text, bool compact) { QTest::newRow(tag) << true << text << compact; };
        id("id empty", "", true);
        // A fresh id on each run, in lower case and without braces, as QUuid writes it.
        id("id this client's form", QUuid::createUuid().toByteArray(QUuid::WithoutBraces), true);
        id("id fixed", "0f8fad5b-d9cb-469f-a165-70867728950e", true);
        // Upper case and braces name the same UUID as the row before, but a UUID value alone would
        // be written back in lower case without braces. The exact text has to be kept, and that
        // takes details.
        id("id upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", false);
        id("id in braces", "{0f8fad5b-d9cb-469f-a165-70867728950e}", false);
        id("id of zeros", "00000000-0000-0000-0000-000000000000", false);
        id("id of another form", "req-1", false);
        // Has the right length and its dashes in the right places, but g is not a hexadecimal
        // digit, so checking the shape alone is not enough.
        id("id with a stray character", "0f8fad5b-d9cb-469f-a165-70867728950g", false);

        const auto date = [](const char *tag, const QByteArray &text, bool compact) { QTest::newRow(tag) << false << text << compact; };
        date("date empty", "", true);
        date("date", "Sun, 06 Nov 1994 08:49:37 GMT", true);
        // This is second 0 of Unix time, which must not be confused with the empty text of a time
        // that was not set. The next row is second -1, a negative value that is just as valid.
        date("date at 1970", "Thu, 01 Jan 1970 00:00:00 GMT", true);
        date("date just before 1970", "Wed, 31 Dec 1969 23:59:59 GMT", true);
        // The year 1900 was not a leap year although it divides by 4, so 1 March follows 28
        // February. The 2000 row covers the opposite case, a century year that does have 29
        // February.
        date("date before 1900's March", "Thu, 01 Mar 1900 00:00:00 GMT", true);
        date("date on a leap day", "Tue, 29 Feb 2000 12:00:00 GMT", true);
        // The years 1000 and 9999 bound what fits into four digits without padding.
        date("date first of four digits", "Wed, 01 Jan 1000 00:00:00 GMT", true);
        date("date last of four digits", "Fri, 31 Dec 9999 23:59:59 GMT", true);
        // 6 November 1994 was a Sunday. A text rebuilt from the time alone would say Sun and lose
        // the Mon that was set, so this one has to be kept as it is.
        date("date with a wrong weekday", "Mon, 06 Nov 1994 08:49:37 GMT", false);
        date("date of no day", "Sat, 31 Feb 2001 00:00:00 GMT", false);
        // Second 60 would roll over into the next minute if it were turned into a plain count of
        // seconds, and the text would come back changed.
        date("date on a leap second", "Sun, 06 Nov 1994 08:49:60 GMT", false);
        date("date of another form", "Sunday, 06-Nov-94 08:49:37 GMT", false);
        date("date of another zone", "Sun, 06 Nov 1994 08:49:37 UTC", false);
        // The trailing space makes up for the missing digit, so the text is 29 characters long
        // like a valid date and its length alone does not give it away.
        date("date without a padded day", "Sun, 6 Nov 1994 08:49:37 GMT ", false);
        date("date in lower case", "sun, 06 nov 1994 08:49:37 GMT", false);
        date("date short", "123456", false);
    }

    void requestIdAndResponseTime()
    {
        QFETCH(bool, isRequestId);
        QFETCH(QByteArray, text);
        QFETCH(bool, compact);
        // Picks the setter from the row's flag, so ids and dates run through the same steps below.
        const auto set = [isRequestId](SyncFileItem &item, const QByteArray &value) {
            isRequestId ? item.setRequestId(value) : item.setResponseTimestamp(value);
        };
        const auto get = [isRequestId](const SyncFileItem &item) { return isRequestId ? item.requestId() : item.responseTimestamp(); };

        SyncFileItem item;
        set(item, text);
        QCOMPARE(get(item), text);
        // Must be checked before the other value is set, since that one may create details itself.
        QCOMPARE(item.hasDetails(), !compact);
        // Reads from a copy, as the text must survive copying in either form.
        QCOMPARE(get(SyncFileItem(item)), text);

        // Each setting replaces the one before, whichever form each takes.
        const QByteArray other = isRequestId ? QByteArray("another") : QByteArray("Thu, 01 Jan 1970 00:00:01 GMT");
        set(item, other);
        // For ids the other text is not a UUID, while for dates it is a valid one. Compact id rows
        // therefore switch to kept text and back, and the date rows with kept text switch to the
        // compact form and back.
        QCOMPARE(get(item), other);
        set(item, text);
        QCOMPARE(get(item), text);
        // The value that was not set must stay empty, so the two may not share storage.
        QCOMPARE(isRequestId ? item.responseTimestamp() : item.requestId(), QByteArray());
    }

    // The order treats the slash as lower than any other character, which keeps a folder's content
    // right behind the folder.
    void pathOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        QTest::newRow("prefix first") << "a" << "a/b" << true;
        QTest::newRow("longer after prefix") << "a/b" << "a" << false;
        QTest::newRow("equal") << "a/b" << "a/b" << false;
        // By character code the dash (0x2D) comes before the slash (0x2F), so a plain string
        // comparison would give the opposite answer. The same holds for the space (0x20) two rows
        // down.
        QTest::newRow("slash before dash") << "a/b" << "a-b" << true;
        QTest::newRow("dash after slash") << "a-b" << "a/b/c" << false;
        QTest::newRow("slash before space") << "a/z" << "a b" << true;
        QTest::newRow("plain characters") << "ab" << "ac" << true;
        // Z is 0x5A and a is 0x61, so the order is by code unit and does not fold case.
        QTest::newRow("code units") << "Z" << "a" << true;
        // U+00E4 is above z (0x7A). A comparison by locale would usually place it near a.
        QTest::newRow("non-ascii after ascii") << QStringLiteral("\u00e4") << "z" << false;
        QTest::newRow("empty before all") << "" << "a" << true;
    }

    void pathOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QCOMPARE(*itemAt(a) < *itemAt(b), less);
        // Comparing the pointers must compare the items they point to. An order by address would
        // change from run to run and make sorting a vector of them meaningless.
        QCOMPARE(itemAt(a) < itemAt(b), less);
    }

    void sortingPutsFoldersBeforeTheirContent()
    {
        SyncFileItemVector items{itemAt("ab"), itemAt("a-b"), itemAt("a/b/c"), itemAt("a"), itemAt("a/b")};
        std::sort(items.begin(), items.end());
        // Plain string order would give a, a-b, a/b, a/b/c, ab, with a-b between the folder a and
        // its content.
        QCOMPARE(destinations(items), QStringList({"a", "a/b", "a/b/c", "a-b", "ab"}));

        // A rename sorts under its target.
        SyncFileItemVector renamed{itemAt("z"), itemAt("m", "a/x"), itemAt("a")};
        std::sort(renamed.begin(), renamed.end());
        QCOMPARE(renamed.at(1)->_file, QStringLiteral("m"));
    }

    // The three helpers are separate questions, not a partition: a row may be true for both tabs,
    // for one of them, or for neither.
    void statusHelpers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<bool>("issues");
        QTest::addColumn<bool>("protocol");
        QTest::newRow("success") << int(SyncFileItem::Success) << int(LODIX_INSTRUCTION_NEW) << "" << false << false << true;
        // An error text outweighs the Success status: the item counts as failed and moves from the
        // protocol to the issues.
        QTest::newRow("success with text") << int(SyncFileItem::Success) << int(LODIX_INSTRUCTION_NEW) << "x" << true << true << false;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << int(LODIX_INSTRUCTION_SYNC) << "" << true << true << false;
        // A conflict is listed among the issues without being an error.
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << int(LODIX_INSTRUCTION_CONFLICT) << "" << false << true << false;
        // Success with a conflict instruction appears in neither tab, so the instruction matters
        // here and not only the status.
        QTest::newRow("resolved conflict") << int(SyncFileItem::Success) << int(LODIX_INSTRUCTION_CONFLICT) << "" << false << false << false;
        // The text makes it an error and an issue, yet unlike a success with text the restoration
        // stays in the protocol as well.
        QTest::newRow("restoration with text") << int(SyncFileItem::Restoration) << int(LODIX_INSTRUCTION_NEW) << "r" << true << true << true;
        QTest::newRow("ignored") << int(SyncFileItem::FileIgnored) << int(LODIX_INSTRUCTION_IGNORE) << "" << false << false << true;
    }

    void statusHelpers()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(QString, error);
        SyncFileItem item;
        item._status = SyncFileItem::Status(status);
        item._instruction = SyncInstructions(instruction);
        item.editDetails()._errorString = error;
        // QTEST compares with the column of the given name in the current row, so these columns
        // need no QFETCH.
        QTEST(item.hasErrorStatus(), "hasError");
        QTEST(item.showInIssuesTab(), "issues");
        QTEST(item.showInProtocolTab(), "protocol");
    }

    // Pins one version for each outcome. 0.9, which is below the versions that map to an encrypted
    // state, gives NotEncrypted.
    void encryptionMappings()
    {
        using namespace EncryptionStatusEnums;
        QCOMPARE(itemStatusFromApiVersion(2.0), ItemEncryptionStatus::EncryptedMigratedV2_0);
        QCOMPARE(itemStatusFromApiVersion(1.2), ItemEncryptionStatus::EncryptedMigratedV1_2);
        QCOMPARE(itemStatusFromApiVersion(1.1), ItemEncryptionStatus::Encrypted);
        QCOMPARE(itemStatusFromApiVersion(0.9), ItemEncryptionStatus::NotEncrypted);
    }

    // Everything the journal stores comes back from a real journal file.
    void journalRoundTrip()
    {
        // A directory for this test alone holds both the local file and the journal.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file on disk already has the new name, as it would after a rename, because the
        // record is made for the destination.
        const QString localFile = dir.filePath(QStringLiteral("renamed.txt"));
        {
            QFile f(localFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Four bytes, matching the size given to the item below.
            f.write("data");
        }

        SyncFileItem item;
        item._file = QStringLiteral("old.txt");
        item.editDetails()._renameTarget = QStringLiteral("renamed.txt");
        item._type = ItemTypeFile;
        item._modtime = 1700000000;
        item._etag = "etag-1";
        item._fileId = "00000042hzid";
        item._size = 4;
        item._inode = 1; // replaced by the file's real inode
        item._remotePerm = RemotePermissions::fromDbValue("WDNVRS");
        item._ignoredChildrenRemote = 1;
        item._checksumHeader = "SHA1:abcdef";
        item.editDetails()._e2eMangledName = QStringLiteral("mangled");
        item._e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV1_2;
        item._locked = SyncFileItemEnums::LockStatus::LockedItem;
        item.editDetails()._lockOwnerId = QStringLiteral("alice");
        item.editDetails()._lockOwnerDisplayName = QStringLiteral("Alice");
        item.editDetails()._lockOwnerType = SyncFileItemEnums::LockOwnerType::AppLock;
        item.editDetails()._lockEditorApp = QStringLiteral("office");
        item.editDetails()._lockTime = 1700000100;
        item.editDetails()._lockTimeout = 1800;
        item.editDetails()._lockToken = QStringLiteral("tok");
        item._isShared = true;
        item._sharedByMe = true;
        // This value is in milliseconds, about 1.7 * 10^12, so it does not fit into 32 bits and
        // shows that the journal keeps the full width.
        item._lastShareStateFetchedTimestamp = 1700000000123;
        item._isLivePhoto = true;
        item.editDetails()._livePhotoFile = QStringLiteral("renamed.mov");
        item.editDetails()._folderQuota = {100, 200};

        const SyncJournalFileRecord rec = item.toSyncJournalFileRecordWithInode(localFile);
        // The record is filed under the rename target, not under old.txt. The lookup in the
        // journal and the path of the item read back depend on this.
        QCOMPARE(rec._path, QByteArray("renamed.txt"));
        quint64 realInode = 0;
        // The inode is asked for independently, so the check does not rest on the conversion that
        // it tests.
        QVERIFY(FileSystem::getInode(localFile, &realInode));
        QCOMPARE(rec._inode, realInode);

        SyncJournalDb db(dir.filePath(QStringLiteral(".sync_journal.db")));
        QVERIFY(db.setFileRecord(rec));
        SyncJournalFileRecord stored;
        QVERIFY(db.getFileRecord(QByteArray("renamed.txt"), &stored));
        QVERIFY(stored.isValid());

        const SyncFileItemPtr back = SyncFileItem::fromSyncJournalFileRecord(stored);
        QCOMPARE(back->_file, QStringLiteral("renamed.txt"));
        // Compared with the record, because the item was given the placeholder inode 1.
        QCOMPARE(back->_inode, rec._inode);
        QCOMPARE(back->_modtime, item._modtime);
        QCOMPARE(back->_type, ItemTypeFile);
        QCOMPARE(back->_etag, item._etag);
        QCOMPARE(back->_fileId, item._fileId);
        QCOMPARE(back->_size, item._size);
        QCOMPARE(back->_remotePerm, item._remotePerm);
        QCOMPARE(back->_ignoredChildrenRemote, 1u);
        QCOMPARE(back->_checksumHeader, item._checksumHeader);
        QCOMPARE(back->details()._e2eMangledName, item.details()._e2eMangledName);
        QCOMPARE(back->_e2eEncryptionStatus, item._e2eEncryptionStatus);
        // This field was not set on the item. Reading the record fills it from the one stored
        // encryption status, so it must equal that status.
        QCOMPARE(back->_e2eEncryptionServerCapability, item._e2eEncryptionStatus);
        QCOMPARE(back->_locked, SyncFileItemEnums::LockStatus::LockedItem);
        QCOMPARE(back->details()._lockOwnerId, item.details()._lockOwnerId);
        QCOMPARE(back->details()._lockOwnerDisplayName, item.details()._lockOwnerDisplayName);
        QCOMPARE(back->details()._lockOwnerType, item.details()._lockOwnerType);
        QCOMPARE(back->details()._lockEditorApp, item.details()._lockEditorApp);
        QCOMPARE(back->details()._lockTime, item.details()._lockTime);
        QCOMPARE(back->details()._lockTimeout, item.details()._lockTimeout);
        QCOMPARE(back->details()._lockToken, item.details()._lockToken);
        QCOMPARE(back->_isShared, true);
        QCOMPARE(back->_sharedByMe, true);
        QCOMPARE(back->_lastShareStateFetchedTimestamp, item._lastShareStateFetchedTimestamp);
        QCOMPARE(back->_isLivePhoto, true);
        QCOMPARE(back->details()._livePhotoFile, item.details()._livePhotoFile);
        QCOMPARE(back->details()._folderQuota.bytesUsed, 100);
        QCOMPARE(back->details()._folderQuota.bytesAvailable, 200);
        // What the run decides is not taken from the journal.
        QCOMPARE(back->_direction, SyncFileItem::None);
        QCOMPARE(back->_instruction, LODIX_INSTRUCTION_NONE);
        QCOMPARE(back->_status, SyncFileItem::NoStatus);

        // The same record written again is unchanged.
        const SyncJournalFileRecord again = back->toSyncJournalFileRecordWithInode(localFile);
        // Converting back and forth must reach a fixed point. A value that changed on the way
        // would make an untouched file look modified in the journal. The local file must still
        // exist here, as its inode is looked up again.
        QVERIFY(again == stored);
    }

    // A failed inode lookup is logged but does not stop the conversion, and the record falls back
    // to the inode the item already has.
    void missingLocalFileKeepsTheItemsInode()
    {
        // The collector has to exist before the conversion runs, or the message would be missed.
        TestUtils::MessageCollector log;
        SyncFileItem item;
        item._file = QStringLiteral("gone");
        item._inode = 77;
        const auto rec = item.toSyncJournalFileRecordWithInode(QStringLiteral("/nonexistent/for/sure/gone"));
        QCOMPARE(rec._inode, 77u);
        QVERIFY(log.contains(QStringLiteral("Failed to query the 'inode' for file")));
    }

    // Dehydration and download are actions under way, so the record takes the type that the file
    // has once they are done. The last two rows are settled types that must pass through
    // unchanged.
    void virtualFileTypesAreStoredAsTheirResult_data()
    {
        QTest::addColumn<int>("itemType");
        QTest::addColumn<int>("recordType");
        QTest::newRow("dehydration") << int(ItemTypeVirtualFileDehydration) << int(ItemTypeVirtualFile);
        QTest::newRow("download") << int(ItemTypeVirtualFileDownload) << int(ItemTypeFile);
        QTest::newRow("virtual") << int(ItemTypeVirtualFile) << int(ItemTypeVirtualFile);
        QTest::newRow("folder") << int(ItemTypeDirectory) << int(ItemTypeDirectory);
    }

    void virtualFileTypesAreStoredAsTheirResult()
    {
        QFETCH(int, itemType);
        QFETCH(int, recordType);
        SyncFileItem item;
        item._file = QStringLiteral("f");
        item._type = ItemType(itemType);
        // The type does not depend on the local file, so an empty path is enough here.
        QCOMPARE(int(item.toSyncJournalFileRecordWithInode(QString())._type), recordType);
    }

    // The invalid state exists in the journal's enumeration and is read as plain Encrypted.
    // Writing the item back then stores Encrypted, so the invalid state is gone after one round
    // trip, while the item counts as encrypted throughout.
    void invalidMigrationStateIsWrittenBackAsEncrypted()
    {
        SyncJournalFileRecord rec;
        rec._path = "e";
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid;
        const auto item = SyncFileItem::fromSyncJournalFileRecord(rec);
        QCOMPARE(item->_e2eEncryptionStatus, EncryptionStatusEnums::ItemEncryptionStatus::Encrypted);
        QVERIFY(item->isEncrypted());
        QCOMPARE(item->toSyncJournalFileRecordWithInode(QString())._e2eEncryptionStatus,
                 EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted);
    }

    // A run holds every item at once: plain items carry no details, and a copy
    // of an item has details of its own.
    void detailsAreMadeOnlyWhenUsed()
    {
        // These are ordinary properties of a file, all of which must fit into the item itself.
        QVERIFY(!fromProps({{"resourcetype", ""}, {"size", "3"}, {"getetag", "\"e\""}, {"id", "1"}, {"permissions", "WDNVR"}})->hasDetails());
        SyncJournalFileRecord rec;
        rec._path = "a/b.txt";
        rec._etag = "e";
        QVERIFY(!SyncFileItem::fromSyncJournalFileRecord(rec)->hasDetails());
        // A single value that belongs to the details is enough to create them, here the name of
        // the live photo file.
        rec._livePhotoFile = QStringLiteral("b.mov");
        QCOMPARE(SyncFileItem::fromSyncJournalFileRecord(rec)->details()._livePhotoFile, QStringLiteral("b.mov"));

        const auto locked = fromProps({{"resourcetype", ""}, {"lock", "1"}, {"lock-owner", "bob"}, {"lock-time", "5"}});
        QCOMPARE(locked->details()._lockOwnerId, QStringLiteral("bob"));
        QCOMPARE(locked->details()._lockTime, qint64(5));

        SyncFileItem item;
        // Setting a detail to its default on an item without details must not create them, so
        // callers can pass values on without checking whether they are empty.
        item.setDetail(&SyncFileItem::Details::_lockToken, QString());
        item.setDetail(&SyncFileItem::Details::_folderQuota, FolderQuota{});
        QVERIFY(!item.hasDetails());
        // Reading details works without having any: the defaults are returned.
        QVERIFY(item.details()._lockToken.isEmpty());
        item.setDetail(&SyncFileItem::Details::_errorString, QStringLiteral("failed"));
        QVERIFY(item.hasErrorStatus());
        // Once details exist a default value has to be written like any other, or the old error
        // text would stay and the item would still count as failed.
        item.setDetail(&SyncFileItem::Details::_errorString, QString());
        QVERIFY(!item.hasErrorStatus());

        item.editDetails()._renameTarget = QStringLiteral("new");
        SyncFileItem copy = item;
        // Changing the copy must leave the original alone, so copying duplicates the details
        // instead of sharing them.
        copy.editDetails()._renameTarget = QStringLiteral("other");
        QCOMPARE(item.destination(), QStringLiteral("new"));
        QCOMPARE(copy.destination(), QStringLiteral("other"));
        // Assigning a fresh item must drop the details the copy had, without touching those of the
        // original.
        copy = SyncFileItem();
        QVERIFY(!copy.hasDetails());
        QCOMPARE(item.destination(), QStringLiteral("new"));
    }

    void lockStateFromRecord()
    {
        SyncJournalFileRecord rec;
        rec._lockstate._locked = true;
        rec._lockstate._lockOwnerId = QStringLiteral("bob");
        // The record stores the owner type as a number, and 2 must become TokenLock.
        rec._lockstate._lockOwnerType = 2;
        rec._lockstate._lockToken = QStringLiteral("t");
        SyncFileItem item;
        item._etag = "keep";
        item.updateLockStateFromDbRecord(rec);
        QCOMPARE(item._locked, SyncFileItemEnums::LockStatus::LockedItem);
        QCOMPARE(item.details()._lockOwnerId, QStringLiteral("bob"));
        QCOMPARE(item.details()._lockOwnerType, SyncFileItemEnums::LockOwnerType::TokenLock);
        QCOMPARE(item.details()._lockToken, QStringLiteral("t"));
        // The record's own etag is empty, so this shows that the update takes the lock state and
        // nothing else.
        QCOMPARE(item._etag, QByteArray("keep"));

        // A default lock state must clear what was set before. Merely skipping empty values would
        // leave bob as the owner of an unlocked file.
        rec._lockstate = {};
        item.updateLockStateFromDbRecord(rec);
        QCOMPARE(item._locked, SyncFileItemEnums::LockStatus::UnlockedItem);
        QVERIFY(item.details()._lockOwnerId.isEmpty());
    }

    // One file with nearly all properties set, to check how each text is converted and which parts
    // are dropped.
    void fromPropertiesFile()
    {
        const auto item = fromProps({
            {"resourcetype", ""},
            {"size", "2147483647"},
            {"id", "00000042hzid"},
            {"permissions", "WDNVR"},
            {"getetag", "\"abc\""},
            {"getlastmodified", "Tue, 14 Nov 2023 22:13:20 GMT"},
            {"checksums", "SHA1:aaaa MD5:bbbb"},
            {"lock", "1"},
            {"lock-owner", "alice"},
            {"lock-owner-displayname", "Alice"},
            {"lock-owner-editor", "office"},
            {"lock-owner-type", "1"},
            {"lock-time", "1700000000"},
            {"lock-timeout", "notanumber"},
            {"lock-token", "tok"},
            {"metadata-files-live-photo", "entry.mov"},
        });
        QCOMPARE(item->_file, QStringLiteral("dir/entry"));
        QCOMPARE(item->_journalPath, QStringLiteral("dir/entry"));
        QCOMPARE(item->_type, ItemTypeFile);
        QCOMPARE(item->_size, 2147483647);
        QCOMPARE(item->_fileId, QByteArray("00000042hzid"));
        QVERIFY(item->_remotePerm.hasPermission(RemotePermissions::Write));
        // The permission text WDNVR has no S in it and no share types are given, so the file does
        // not count as shared.
        QVERIFY(!item->_isShared);
        // The quotes around the ETag are removed, so it can be compared with the etag of a journal
        // record.
        QCOMPARE(item->_etag, QByteArray("abc"));
        // 22:13:20 GMT on 14 November 2023 is exactly 1700000000 seconds after 1970.
        QCOMPARE(item->_modtime, 1700000000);
        // Two checksums are offered, separated by a space, and a single one is kept, here the
        // SHA1.
        QCOMPARE(item->_checksumHeader, QByteArray("SHA1:aaaa"));
        QCOMPARE(item->_locked, SyncFileItemEnums::LockStatus::LockedItem);
        QCOMPARE(item->details()._lockOwnerId, QStringLiteral("alice"));
        QCOMPARE(item->details()._lockOwnerDisplayName, QStringLiteral("Alice"));
        QCOMPARE(item->details()._lockEditorApp, QStringLiteral("office"));
        QCOMPARE(item->details()._lockOwnerType, SyncFileItemEnums::LockOwnerType::AppLock);
        QCOMPARE(item->details()._lockTime, 1700000000);
        // The timeout text is not a number and becomes 0, while the other lock values around it
        // are still taken.
        QCOMPARE(item->details()._lockTimeout, 0);
        QCOMPARE(item->details()._lockToken, QStringLiteral("tok"));
        QVERIFY(item->_isLivePhoto);
        QCOMPARE(item->details()._livePhotoFile, QStringLiteral("entry.mov"));
        // Stamped with the time of parsing, so no exact value can be expected.
        QVERIFY(item->_lastShareStateFetchedTimestamp > 0);
        QCOMPARE(item->_direction, SyncFileItem::None);
        QCOMPARE(item->_e2eEncryptionStatus, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
    }

    void fromPropertiesValues_data()
    {
        // The alias is needed for the macros: the comma in QMap<QString, QString> would split the
        // type into two arguments of QFETCH.
        QTest::addColumn<Props>("props");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<int>("encryption");
        QTest::addColumn<qint64>("quotaUsed");
        // The size sent for a collection is ignored, so the item stays at 0 instead of 500.
        QTest::newRow("folder has no size")
            << Props{{"resourcetype", "<d:collection/>"}, {"size", "500"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
        QTest::newRow("size beyond 32 bits") << Props{{"size", "3000000000"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
        // The whole text has to be a number. The leading 12 is not used on its own.
        QTest::newRow("size not a number") << Props{{"size", "12x"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
        QTest::newRow("bad date") << Props{{"getlastmodified", "yesterday"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
        // The encryption column holds the number of the enumeration value. Only the text 1 turns
        // it on, as the next row shows with true, which stays at 0.
        QTest::newRow("encrypted") << Props{{"is-encrypted", "1"}} << qint64(0) << qint64(0) << 3 << qint64(-1);
        QTest::newRow("encrypted as true") << Props{{"is-encrypted", "true"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
        // The used bytes exceed 32 bits and must come through in full. A negative number of
        // available bytes does not make the quota invalid.
        QTest::newRow("folder quota")
            << Props{{"resourcetype", "collection"}, {"quota-used-bytes", "5000000000"}, {"quota-available-bytes", "-3"}}
            << qint64(0) << qint64(0) << 0 << qint64(5000000000);
        // Both quota properties are needed. With one missing, neither is taken and both stay at
        // -1.
        QTest::newRow("half a quota")
            << Props{{"resourcetype", "collection"}, {"quota-used-bytes", "5"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
        // Without a resource type the entry counts as a file, and a quota is read for folders
        // only.
        QTest::newRow("file quota ignored")
            << Props{{"quota-used-bytes", "5"}, {"quota-available-bytes", "6"}} << qint64(0) << qint64(0) << 0 << qint64(-1);
    }

    void fromPropertiesValues()
    {
        QFETCH(Props, props);
        const auto item = fromProps(props);
        QTEST(item->_size, "size");
        QTEST(item->_modtime, "modtime");
        QTEST(int(item->_e2eEncryptionStatus), "encryption");
        // The same column is used twice, because both encryption fields are filled from the one
        // property.
        QTEST(int(item->_e2eEncryptionServerCapability), "encryption");
        QTEST(item->details()._folderQuota.bytesUsed, "quotaUsed");
        // The quota is taken as a pair: where the used bytes are unknown, the available bytes must
        // be unknown too.
        if (item->details()._folderQuota.bytesUsed == -1) {
            QCOMPARE(item->details()._folderQuota.bytesAvailable, -1);
        }
    }

    // The server sent share types but no permissions. The item then gets a permission set that
    // holds Shared, and this set is no longer null although it does not grant Write.
    void shareTypesWithoutPermissionsMarkShared()
    {
        const auto item = fromProps({{"share-types", "0"}});
        QVERIFY(!item->_remotePerm.isNull());
        QVERIFY(item->_remotePerm.hasPermission(RemotePermissions::Shared));
        QVERIFY(!item->_remotePerm.hasPermission(RemotePermissions::Write));
        QVERIFY(item->_isShared);

        // The counterpart without any properties: the permissions stay null, so it was the share
        // types that filled them above.
        const auto plain = fromProps({});
        QVERIFY(plain->_remotePerm.isNull());
        QVERIFY(!plain->_isShared);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncItemRecord)
#include "test_sync_item_record.moc"
