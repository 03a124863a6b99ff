// File records: storing and reading every field, lookups by path, inode, file
// id and subtree, deletions, checksum types, and the discovery hints and tree
// queries built on them.
#include "common/syncjournaldb.h"
#include "journal/journaltestutils.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QThread>
#include <QtTest/QTest>

using namespace FRW;
using JournalTest::Fixture;
using JournalTest::record;

namespace {
// Collects what getFilesBelowPath() hands to the callback, in the order it comes. If the query
// reports failure, the rows gathered so far are dropped and a single record with the path
// "<failed>" takes their place, so a failed query can't pass for an empty subtree when paths are
// compared.
QList<SyncJournalFileRecord> below(SyncJournalDb &db, const QByteArray &path)
{
    QList<SyncJournalFileRecord> rows;
    const bool ok = db.getFilesBelowPath(path, [&](const SyncJournalFileRecord &r) { rows.append(r); });
    return ok ? rows : QList<SyncJournalFileRecord>{record("<failed>")};
}
// The same for the direct children of a folder, with the same "<failed>" marker for a listing that
// returns false.
QList<SyncJournalFileRecord> childrenOf(SyncJournalDb &db, const QByteArray &path)
{
    QList<SyncJournalFileRecord> rows;
    const bool ok = db.listFilesInPath(path, [&](const SyncJournalFileRecord &r) { rows.append(r); });
    return ok ? rows : QList<SyncJournalFileRecord>{record("<failed>")};
}
// Every field of a record, nulls told from empty values.
QStringList everyField(const SyncJournalFileRecord &r)
{
    // Hex keeps bytes outside ASCII readable in a failure message. An empty array gives an empty
    // string while a null one gives "<null>", so the two compare as different.
    const auto bytes = [](const QByteArray &v) { return v.isNull() ? QStringLiteral("<null>") : QString::fromLatin1(v.toHex()); };
    // The quotes serve the same end for strings: an empty text shows as two quote characters, a
    // null one as <null>. QString's own comparison treats the two as equal.
    const auto text = [](const QString &v) { return v.isNull() ? QStringLiteral("<null>") : QLatin1Char('"') + v + QLatin1Char('"'); };
    const auto number = [](qint64 v) { return QString::number(v); };
    const auto &lock = r._lockstate;
    // The list goes well beyond operator==, which ignores the lock, sharing and quota values among
    // others. A field added to the record needs an entry here, or the listing tests won't notice
    // when it gets lost.
    return {bytes(r._path), number(qint64(r._inode)), number(r._modtime), number(r._type), bytes(r._etag), bytes(r._fileId),
        number(r._fileSize), bytes(r._remotePerm.toDbValue()), number(r._ignoredChildrenRemote), bytes(r._checksumHeader),
        bytes(r._e2eMangledName), number(int(r._e2eEncryptionStatus)), number(lock._locked), text(lock._lockOwnerDisplayName),
        text(lock._lockOwnerId), number(lock._lockOwnerType), text(lock._lockOwnerEditor), number(lock._lockTime),
        number(lock._lockTimeout), text(lock._lockToken), number(r._isShared), number(r._lastShareStateFetchedTimestamp),
        number(r._sharedByMe), number(r._isLivePhoto), text(r._livePhotoFile), number(r._folderQuota.bytesUsed),
        number(r._folderQuota.bytesAvailable)};
}
// A folder's listing as the discovery's read-ahead takes it: the rows read on
// a thread of its own, the records built on another one.
bool readOnAnotherThread(SyncJournalDb &db, const QByteArray &path, std::vector<SyncJournalFileRecord> &records, quint64 &stamp)
{
    // Holds the function that readFilesInPathRows() returns. It is declared outside the first
    // thread because it has to outlive it: the second thread calls it after the first has ended.
    std::function<void(std::vector<SyncJournalFileRecord> &)> build;
    // The lambda works on this function's locals and on the caller's stamp by reference, so the
    // thread has to be waited for before build or stamp is looked at.
    std::unique_ptr<QThread> reader(QThread::create([&] { build = db.readFilesInPathRows(path, stamp); }));
    reader->start();
    // An empty function counts as a failed read. The wait comes first in the condition, so build
    // is only tested once the reading thread is done with it.
    if (!reader->wait(60000) || !build)
        return false;
    // Building gets no access to the database object here, only the function and the output
    // vector. That shows the rows read earlier are enough to make the records.
    std::unique_ptr<QThread> builder(QThread::create([&] { build(records); }));
    builder->start();
    return builder->wait(60000);
}

using JournalAction = std::function<void(Fixture &)>;
QByteArray etagOf(SyncJournalDb &db, const QByteArray &path)
{
    SyncJournalFileRecord rec;
    db.getFileRecord(path, &rec);
    return rec.isValid() ? rec._etag : QByteArray("<none>");
}
}

// Lets QTest keep the function in a data column and QFETCH take it out again. The macro
// specialises a Qt template and so has to stand at global scope, after the unnamed namespace is
// closed.
Q_DECLARE_METATYPE(JournalAction)

class TestJournalFileRecords : public QObject
{
    Q_OBJECT

private slots:
    // Gives the fields values that differ from those of a plain record, stores the record once and
    // reads it back by path, inode, mangled name and file id. A column missing from the store or
    // mixed up on reading shows as a wrong value.
    void everyFieldRoundTrips()
    {
        Fixture f;
        SyncJournalFileRecord rec;
        rec._path = "Docs/caf\xc3\xa9.txt";
        // The top bit is set, so the value doesn't fit a signed 64-bit integer, the only integer
        // kind SQLite stores. It has to go in as -16 and come back as the same unsigned number,
        // also when it is searched for by inode below.
        rec._inode = 0xFFFFFFFFFFFFFFF0ULL;
        rec._modtime = 1700000123;
        rec._type = ItemTypeVirtualFile;
        rec._etag = "\"abc\"";
        rec._fileId = "00001234hzxyz";
        // More than 32 bits can hold (4294967295), so a size cut to an int anywhere on the way
        // would show.
        rec._fileSize = 5000000000LL;
        rec._remotePerm = RemotePermissions::fromDbValue("WDGm");
        rec._ignoredChildrenRemote = true;
        rec._checksumHeader = "SHA1:abc";
        rec._e2eMangledName = "Docs/0f3a";
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        rec._lockstate = {true, QStringLiteral("Ann"), QStringLiteral("ann"), 2, QStringLiteral("office"), 1700, 3600,
                          QStringLiteral("tok")};
        rec._isShared = true;
        rec._lastShareStateFetchedTimestamp = 1700000123456LL;
        rec._sharedByMe = true;
        rec._isLivePhoto = true;
        rec._livePhotoFile = QStringLiteral("Docs/live.mov");
        rec._folderQuota = {123, 456};
        QVERIFY(f.db->setFileRecord(rec));

        SyncJournalFileRecord back;
        QVERIFY(f.db->getFileRecord(rec._path, &back));
        QVERIFY(back.isValid());
        // Equality covers only part of the record, so the fields it leaves out are compared one by
        // one after it.
        QCOMPARE(back, rec);
        // The letters come back in the fixed order that toDbValue() writes, not in the order they
        // were given: "WDGm" turns into "GWDm".
        QCOMPARE(back._remotePerm.toDbValue(), QByteArray("GWDm"));
        QCOMPARE(back._e2eMangledName, rec._e2eMangledName);
        QCOMPARE(back._e2eEncryptionStatus, rec._e2eEncryptionStatus);
        QCOMPARE(back._lockstate._locked, true);
        QCOMPARE(back._lockstate._lockOwnerDisplayName, QStringLiteral("Ann"));
        QCOMPARE(back._lockstate._lockOwnerId, QStringLiteral("ann"));
        QCOMPARE(back._lockstate._lockOwnerType, qint64(2));
        QCOMPARE(back._lockstate._lockOwnerEditor, QStringLiteral("office"));
        QCOMPARE(back._lockstate._lockTime, qint64(1700));
        QCOMPARE(back._lockstate._lockTimeout, qint64(3600));
        QCOMPARE(back._lockstate._lockToken, QStringLiteral("tok"));
        QCOMPARE(back._isShared, true);
        QCOMPARE(back._lastShareStateFetchedTimestamp, 1700000123456LL);
        QCOMPARE(back._sharedByMe, true);
        QCOMPARE(back._isLivePhoto, true);
        QCOMPARE(back._livePhotoFile, QStringLiteral("Docs/live.mov"));
        QCOMPARE(back._folderQuota.bytesUsed, qint64(123));
        QCOMPARE(back._folderQuota.bytesAvailable, qint64(456));
        QVERIFY(back.isVirtualFile());
        // Only the leading digits count, and their zeros are kept: "00001234hzxyz" gives
        // "00001234", not "1234".
        QCOMPARE(back.numericFileId(), QByteArray("00001234"));

        SyncJournalFileRecord byInode;
        QVERIFY(f.db->getFileRecordByInode(rec._inode, &byInode));
        QCOMPARE(byInode._path, rec._path);
        SyncJournalFileRecord byMangled;
        QVERIFY(f.db->getFileRecordByE2eMangledName(QStringLiteral("Docs/0f3a"), &byMangled));
        QCOMPARE(byMangled._path, rec._path);
        QByteArrayList byId;
        QVERIFY(f.db->getFileRecordsByFileId("00001234hzxyz", [&](const SyncJournalFileRecord &r) { byId.append(r._path); }));
        QCOMPARE(byId, QByteArrayList{rec._path});

        // A second store of the same path replaces the whole row.
        auto changed = record(rec._path);
        QVERIFY(f.db->setFileRecord(changed));
        QVERIFY(f.db->getFileRecord(rec._path, &back));
        QCOMPARE(back, changed);
        // The plain record has no quota and no lock, so the 123 bytes and the lock of the first
        // store have to be gone. An update that touched only the values that are set would leave
        // them behind.
        QCOMPARE(back._folderQuota.bytesUsed, qint64(-1));
        QCOMPARE(back._lockstate._locked, false);
    }

    // Each row gives the header to store, the header expected back, and the type names expected in
    // the checksumtype table. A header without a colon has no type, so neither a checksum nor a
    // type is kept. The split is at the first colon: "MD5:a:b" is type MD5 with checksum "a:b".
    void checksumHeaders_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("readBack");
        QTest::addColumn<QString>("storedTypes");
        QTest::newRow("empty") << QByteArray() << QByteArray() << "";
        QTest::newRow("without colon") << QByteArray("abc") << QByteArray() << "";
        QTest::newRow("SHA1") << QByteArray("SHA1:abc") << QByteArray("SHA1:abc") << "SHA1";
        QTest::newRow("colon in checksum") << QByteArray("MD5:a:b") << QByteArray("MD5:a:b") << "MD5";
    }
    void checksumHeaders()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, readBack);
        QFETCH(QString, storedTypes);
        Fixture f;
        auto rec = record("a");
        rec._checksumHeader = header;
        QVERIFY(f.db->setFileRecord(rec));
        SyncJournalFileRecord back;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &back));
        QCOMPARE(back._checksumHeader, readBack);
        if (!storedTypes.isEmpty()) {
            // The journal is new, so the first type stored gets id 1.
            QCOMPARE(f.db->getChecksumType(1), storedTypes.toUtf8());
            // The type id is kept across closing; the same name maps to the same id.
            QVERIFY(f.db->updateFileRecordChecksum(QStringLiteral("a"), "def", storedTypes.toUtf8()));
            QVERIFY(f.db->getFileRecord(QByteArray("a"), &back));
            // The update passes checksum and type separately, and reading joins them again with a
            // colon: "def" and SHA1 come back as "SHA1:def".
            QCOMPARE(back._checksumHeader, storedTypes.toUtf8() + ":def");
        }
        // group_concat over no rows is NULL, which the query helper shows as "NULL". With a type
        // stored, the bare name proves that the update reused the row; a second one would give
        // "SHA1,SHA1".
        QCOMPARE(f.query("SELECT group_concat(name) FROM checksumtype"), QStringList{storedTypes.isEmpty() ? "NULL" : storedTypes});
    }

    // Finding nothing is a success with an invalid record, whereas false means that the database
    // couldn't be asked. Callers rely on the difference: a failure taken for "not there" would
    // make known files look new.
    void lookupsOfNothing()
    {
        Fixture f;
        // Starts out valid on purpose: a lookup that finds nothing has to reset the record it was
        // given, not leave the old contents in it.
        SyncJournalFileRecord rec = record("stale");
        // A fresh journal answers from its empty-table flag.
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(f.db->getFileRecordByInode(0, &rec));
        // From here on the table has a row, so the lookups that follow can't be answered by the
        // empty-table flag.
        QVERIFY(f.db->setFileRecord(record("a")));
        QVERIFY(f.db->getFileRecord(QByteArray(), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(f.db->getFileRecord(QByteArray("missing"), &rec));
        QVERIFY(!rec.isValid());
        // An empty set of ids matches nothing, even with a record in the table.
        QVERIFY(!f.db->hasFileIds({}));

        // Without a usable database the lookups fail rather than answer "nothing".
        f.db->close();
        // The countdown makes one attempt fail and is then used up, which is why it is set again
        // before the next call. The last store runs without it and reports no error, so a closed
        // journal opens again by itself when it is used.
        f.db->simulatedFailureCountdown = 0;
        QVERIFY(!f.db->getFileRecord(QByteArray("a"), &rec));
        f.db->simulatedFailureCountdown = 0;
        QVERIFY(!f.db->setFileRecord(record("b")));
        QCOMPARE(f.db->setFileRecord(record("c")).error(), QString());
    }

    void invalidModtimeIsLoggedAndStored()
    {
        Fixture f;
        auto rec = record("a");
        rec._modtime = 0;
        // Has to exist before the store, as it can only collect messages logged during its
        // lifetime.
        TestUtils::MessageCollector log;
        QVERIFY(f.db->setFileRecord(rec));
        QVERIFY(log.contains(QStringLiteral("invalid modification time")));
        SyncJournalFileRecord back;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &back));
        QVERIFY(back.isValid());
    }

    // Covers subtree and child listings, then recursive and plain deletion, on paths that share a
    // prefix with "a" without being below it.
    void treeQueries()
    {
        Fixture f;
        // "ab" and "a-b" begin with "a" but lie outside its subtree. "a-b" also tests the order:
        // '-' sorts before '/', so "a-b/" comes before "a/" although "a" alone would come before
        // "a-b".
        for (const QByteArray p : {"a", "a/x", "a/x/y", "ab", "a-b", "b", "b/z"})
            QVERIFY(f.db->setFileRecord(record(p, p.contains("x") && !p.contains("y") ? ItemTypeDirectory : ItemTypeFile)));
        // Stored below "enc" but with a mangled name below "a", so that the tree queries have to
        // show which of the two names they go by.
        auto mangled = record("enc/0f3a");
        mangled._e2eMangledName = "a/secret";
        QVERIFY(f.db->setFileRecord(mangled));

        // The subtree query matches the path or the mangled name, hence "enc/0f3a" in the result.
        // The folder "a" itself is not part of it.
        QCOMPARE(JournalTest::paths(below(*f.db, "a")), (QByteArrayList{"a/x", "a/x/y", "enc/0f3a"}));
        QCOMPARE(JournalTest::paths(below(*f.db, "")),
                 (QByteArrayList{"a-b", "a", "a/x", "a/x/y", "ab", "b", "b/z", "enc/0f3a"}));
        // Direct children only, and by path alone: "a/x/y" is too deep for either listing, and the
        // mangled name "a/secret" doesn't bring "enc/0f3a" into the listing of "a".
        QCOMPARE(JournalTest::paths(childrenOf(*f.db, "")), (QByteArrayList{"a-b", "a", "ab", "b"}));
        QCOMPARE(JournalTest::paths(childrenOf(*f.db, "a")), (QByteArrayList{"a/x"}));

        // Recursive deletion takes "a" and the paths below it but leaves "enc/0f3a", though the
        // subtree query for "a" reports that row. The two don't cover the same set.
        QVERIFY(f.db->deleteFileRecord(QStringLiteral("a"), true));
        QCOMPARE(JournalTest::paths(below(*f.db, "")), (QByteArrayList{"a-b", "ab", "b", "b/z", "enc/0f3a"}));
        // Without the recursive flag only the row itself goes; "b/z" stays behind without a
        // parent.
        QVERIFY(f.db->deleteFileRecord(QStringLiteral("b")));
        QCOMPARE(JournalTest::paths(below(*f.db, "")), (QByteArrayList{"a-b", "ab", "b/z", "enc/0f3a"}));
        // Deleting a path that has no row is a success.
        QVERIFY(f.db->deleteFileRecord(QStringLiteral("never-there")));
    }

    // A folder's listing gives what a lookup of each path gives (checksum
    // headers included, with types stored after an earlier listing), in the
    // order of the paths with a '/' appended.
    void folderListingsMatchLookups()
    {
        Fixture f;
        // The bytes after "a" lie on both sides of '/' (0x2F): space, '-' and '.' below it, '0',
        // 'b' and 0x7F above. An order by the bare path would differ from the one expected here.
        const QByteArrayList names{"a", "a-b", "a.b", "a0", "ab", "A", "caf\xc3\xa9", "z", "a b", "a\x7f"};
        for (const auto &name : names) {
            for (const QByteArray &folder : {QByteArray(), QByteArray("d"), QByteArray("d/a")}) {
                auto rec = record(folder.isEmpty() ? name : folder + '/' + name, name == "a" ? ItemTypeDirectory : ItemTypeFile);
                // Names with an odd number of bytes get a checksum, the others none, so both kinds
                // are mixed in one listing: "a-b" gets "SHA1:a-b" and "a0" gets nothing.
                rec._checksumHeader = name.size() % 2 ? QByteArray("SHA1:") + name : QByteArray();
                QVERIFY(f.db->setFileRecord(rec));
            }
        }
        QVERIFY(f.db->setFileRecord(record("d")));
        QVERIFY(f.db->setFileRecord(record("d/a", ItemTypeDirectory)));

        // Compares one folder's listing with a plain SQL query for the order and with single
        // lookups for the contents. A failed check inside returns from the lambda only, so the
        // test goes on to the next folder but still counts as failed.
        const auto check = [&](const QByteArray &folder) {
            const auto listed = childrenOf(*f.db, folder);
            // The second LIKE shuts out deeper paths: for "d" it keeps "d/a" and drops "d/a/z".
            // LIKE ignores the case of ASCII letters and reads '%' and '_' as wildcards, so new
            // folder names have to be picked with that in mind.
            const QString where = folder.isEmpty() ? QStringLiteral("path NOT LIKE '%/%'")
                                                   : QStringLiteral("path LIKE '%1/%' AND path NOT LIKE '%1/%/%'").arg(QString::fromUtf8(folder));
            const QStringList expected = f.query("SELECT path FROM metadata WHERE " + where.toUtf8() + " ORDER BY path||'/'");
            QStringList got;
            for (const auto &rec : listed) {
                got.append(QString::fromUtf8(rec._path));
                SyncJournalFileRecord one;
                QVERIFY(f.db->getFileRecord(rec._path, &one));
                QCOMPARE(rec, one);
                QCOMPARE(rec._checksumHeader, one._checksumHeader);
            }
            QCOMPARE(got, expected);
        };
        check("");
        check("d");
        check("d/a");
        // A type stored after the first listings shows in the next ones.
        QVERIFY(f.db->updateFileRecordChecksum(QStringLiteral("d/a/z"), "0123", "SHA256"));
        check("d/a");
        // "z" sorts last among the names, so the last row is "d/a/z". Its type SHA256 was unknown
        // when the earlier listings ran; type names remembered from then would not be enough.
        QCOMPARE(childrenOf(*f.db, "d/a").last()._checksumHeader, QByteArray("SHA256:0123"));
    }

    // The listing builds its records apart from the rows it read: every field
    // comes out as a lookup of the path gives it, nulls and empty texts apart.
    void folderListingsCarryEveryField()
    {
        // The folder gets one child for each group of fields, so a value read from the wrong
        // column turns up in a record where it doesn't belong.
        Fixture f;
        QVERIFY(f.db->setFileRecord(record("d", ItemTypeDirectory)));
        auto plain = record("d/plain");
        plain._checksumHeader = "SHA1:abc";
        plain._remotePerm = RemotePermissions::fromDbValue("WDNV");
        QVERIFY(f.db->setFileRecord(plain));
        auto locked = record("d/locked");
        locked._lockstate = {true, QStringLiteral("Ann"), QStringLiteral("ann"), 2, QStringLiteral("office"), 1700, 3600,
                             QStringLiteral("tok")};
        locked._checksumHeader = "MD5:0f";
        QVERIFY(f.db->setFileRecord(locked));
        auto live = record("d/live.jpg");
        live._isLivePhoto = true;
        live._livePhotoFile = QStringLiteral("d/live.mov");
        live._fileSize = 5000000000LL;
        live._inode = 0xFFFFFFFFFFFFFFF0ULL;
        QVERIFY(f.db->setFileRecord(live));
        auto shared = record("d/shared", ItemTypeDirectory);
        shared._isShared = true;
        shared._sharedByMe = true;
        shared._lastShareStateFetchedTimestamp = 1700000123456LL;
        shared._folderQuota = {123, 456};
        shared._ignoredChildrenRemote = true;
        QVERIFY(f.db->setFileRecord(shared));
        auto encrypted = record("d/secret");
        encrypted._e2eMangledName = "d/0f3a";
        encrypted._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(f.db->setFileRecord(encrypted));
        // This row and the next start out plain and are rewritten by the SQL below. The order of
        // its statements matters: "d/odd" copies the checksum type id of "d/plain" before a later
        // statement sets that id to NULL.
        QVERIFY(f.db->setFileRecord(record("d/odd")));
        QVERIFY(f.db->setFileRecord(record("d/no-type")));
        // What other writers (or older versions) may leave: empty texts instead of nulls,
        // an empty checksum, a checksum without a type, a type that is not stored.
        f.sqlWhileClosed("UPDATE metadata SET md5 = '', fileid = NULL, remotePerm = '', lockOwnerId = '', livePhotoFile = '', "
                         "e2eMangledName = NULL, contentChecksum = '', contentChecksumTypeId = "
                         "(SELECT contentChecksumTypeId FROM metadata WHERE path = 'd/plain') WHERE path = 'd/odd';"
                         "UPDATE metadata SET contentChecksum = 'ff', contentChecksumTypeId = 999 WHERE path = 'd/no-type';"
                         "UPDATE metadata SET contentChecksumTypeId = NULL WHERE path = 'd/plain';"
                         "UPDATE metadata SET contentChecksum = 'aa' WHERE path = 'd/plain';");

        const auto listed = childrenOf(*f.db, "d");
        // The checks further down pick rows by their position in this list: 1 is "d/locked", 2
        // "d/no-type", 3 "d/odd", 4 "d/plain" and 6 "d/shared". A new child of "d" may shift them.
        QCOMPARE(JournalTest::paths(listed), (QByteArrayList{"d/live.jpg", "d/locked", "d/no-type", "d/odd", "d/plain", "d/secret", "d/shared"}));
        for (const auto &rec : listed) {
            SyncJournalFileRecord one;
            QVERIFY(f.db->getFileRecord(rec._path, &one));
            // Compares the text form because operator== would pass over the lock, sharing and
            // quota fields, and over null against empty.
            QCOMPARE(everyField(rec), everyField(one));
        }
        // The fixture holds what it is meant to: the values differ from a plain record's.
        QCOMPARE(listed.at(3)._etag, QByteArray(""));
        QVERIFY(listed.at(3)._fileId.isNull());
        // An empty checksum with a known type still gives a header, just the type and the colon.
        QCOMPARE(listed.at(3)._checksumHeader, QByteArray("SHA1:"));
        QCOMPARE(listed.at(3)._lockstate._lockOwnerId, QString(""));
        // Needed besides the comparison above, which a null string would pass as well.
        QVERIFY(!listed.at(3)._lockstate._lockOwnerId.isNull());
        // A checksum whose type can't be resolved gives no header at all: here the id 999 has no
        // row in the type table, and in "d/plain" below the id is NULL.
        QVERIFY(listed.at(2)._checksumHeader.isNull());
        QVERIFY(listed.at(4)._checksumHeader.isNull());
        QCOMPARE(listed.at(1)._lockstate._lockToken, QStringLiteral("tok"));
        QCOMPARE(listed.at(6)._folderQuota.bytesAvailable, qint64(456));

        // The same through a read on another thread.
        std::vector<SyncJournalFileRecord> records;
        quint64 stamp = 0;
        QVERIFY(readOnAnotherThread(*f.db, "d", records, stamp));
        QCOMPARE(int(records.size()), listed.size());
        for (int i = 0; i < listed.size(); ++i)
            QCOMPARE(everyField(records.at(size_t(i))), everyField(listed.at(i)));
    }

    // A folder's listing read on another thread holds while the change stamp
    // it came with is still the journal's: every kind of write moves it, reads do not.
    void listingReadAheadAndChangeStamp_data()
    {
        // Each row holds an action to run on the fixture after the read-ahead, and whether it has
        // to move the stamp. The fixture then holds "d", "d/x" and "d/y", which gives the counts
        // of 2 and 3 in the first row.
        QTest::addColumn<JournalAction>("action");
        QTest::addColumn<bool>("changes");
        using Action = JournalAction;
        QTest::newRow("lookups and listings") << Action([](Fixture &f) {
            SyncJournalFileRecord rec;
            QVERIFY(f.db->getFileRecord(QByteArray("d/x"), &rec));
            QCOMPARE(childrenOf(*f.db, "d").size(), 2);
            QCOMPARE(f.db->fileRecordCount(), 3);
        }) << false;
        QTest::newRow("record stored") << Action([](Fixture &f) { QVERIFY(f.db->setFileRecord(record("d/z"))); }) << true;
        // The stamp belongs to the whole journal, not to a folder: a record outside "d" moves it
        // too. A listing may thus be thrown away needlessly, but a stale one isn't taken for
        // current.
        QTest::newRow("record elsewhere stored") << Action([](Fixture &f) { QVERIFY(f.db->setFileRecord(record("other"))); }) << true;
        QTest::newRow("record deleted") << Action([](Fixture &f) { QVERIFY(f.db->deleteFileRecord(QStringLiteral("d/y"))); }) << true;
        QTest::newRow("local metadata updated") << Action([](Fixture &f) {
            QVERIFY(f.db->updateLocalMetadata(QStringLiteral("d/x"), 77, 8, 9, {}));
        }) << true;
        QTest::newRow("folder scheduled for remote discovery") << Action([](Fixture &f) {
            f.db->schedulePathForRemoteDiscovery(QStringLiteral("d/x"));
        }) << true;
        QTest::newRow("table cleared") << Action([](Fixture &f) { QVERIFY(f.db->clearFileTable()); }) << true;
        // While the journal is closed others can write to its file, so a stamp from before can't
        // vouch for the rows any more, even if nothing was changed.
        QTest::newRow("reopened") << Action([](Fixture &f) {
            f.db->close();
            QVERIFY(f.db->open());
        }) << true;
    }

    void listingReadAheadAndChangeStamp()
    {
        QFETCH(JournalAction, action);
        QFETCH(bool, changes);
        Fixture f;
        QVERIFY(f.db->setFileRecord(record("d", ItemTypeDirectory)));
        // Stored before "d/x", so the order of insertion differs from the order of the listing.
        QVERIFY(f.db->setFileRecord(record("d/y")));
        QVERIFY(f.db->setFileRecord(record("d/x")));

        std::vector<SyncJournalFileRecord> records;
        quint64 stamp = 0;
        QVERIFY(readOnAnotherThread(*f.db, "d", records, stamp));
        // Nothing was written since the read, so the stamp handed out with the rows has to be the
        // current one.
        QCOMPARE(stamp, f.db->changeStamp());
        // The same records, in the same order, as a listing on this thread.
        const auto listed = childrenOf(*f.db, "d");
        QCOMPARE(int(records.size()), listed.size());
        for (int i = 0; i < listed.size(); ++i)
            QCOMPARE(records.at(size_t(i)), listed.at(i));

        // The listing made just above is a read and must not have moved the stamp either;
        // otherwise the rows that expect no change would fail here.
        action(f);
        QCOMPARE(f.db->changeStamp() != stamp, changes);
    }

    // The trigger lets the deletion of "a/y" fail while "a" and "a/x" could go. All three rows
    // have to be there afterwards, so rows already deleted must be rolled back with the failed
    // one.
    void recursiveDeleteIsAllOrNothing()
    {
        Fixture f;
        for (const QByteArray p : {"a", "a/x", "a/y"})
            QVERIFY(f.db->setFileRecord(record(p)));
        f.sqlWhileClosed("CREATE TRIGGER keep_y BEFORE DELETE ON metadata WHEN old.path = 'a/y' "
                         "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
        QVERIFY(!f.db->deleteFileRecord(QStringLiteral("a"), true));
        QCOMPARE(JournalTest::paths(below(*f.db, "")), (QByteArrayList{"a", "a/x", "a/y"}));
    }

    void localMetadataUpdateKeepsTheRest()
    {
        Fixture f;
        auto rec = record("a");
        rec._checksumHeader = "MD5:1";
        QVERIFY(f.db->setFileRecord(rec));
        SyncJournalFileLockInfo lock;
        lock._locked = true;
        lock._lockOwnerId = QStringLiteral("bob");
        // The numbers are modification time, size and inode, in this order. Three different values
        // make a swap of two of them visible.
        QVERIFY(f.db->updateLocalMetadata(QStringLiteral("a"), 42, 43, 44, lock));
        SyncJournalFileRecord back;
        QVERIFY(f.db->getFileRecord(QByteArray("a"), &back));
        QCOMPARE(back._modtime, qint64(42));
        QCOMPARE(back._fileSize, qint64(43));
        QCOMPARE(back._inode, quint64(44));
        QCOMPARE(back._lockstate._lockOwnerId, QStringLiteral("bob"));
        // Etag, file id and checksum aren't passed to the update and have to survive it. An update
        // that rewrote the whole row would lose them.
        QCOMPARE(back._etag, rec._etag);
        QCOMPARE(back._fileId, rec._fileId);
        QCOMPARE(back._checksumHeader, QByteArray("MD5:1"));
    }

    void fileIdsAndEquality()
    {
        Fixture f;
        auto rec = record("a");
        rec._fileId = "00001234abc";
        QVERIFY(f.db->setFileRecord(rec));
        // One match is enough: 99 isn't stored, but 1234 is the number that leads "00001234abc".
        QVERIFY(f.db->hasFileIds({99, 1234}));
        QVERIFY(!f.db->hasFileIds({99, 12345}));

        SyncJournalFileRecord other = rec;
        other._lockstate._locked = true;
        other._isShared = true;
        other._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        other._folderQuota.bytesUsed = 9;
        other._isLivePhoto = true;
        // Lock state, sharing, encryption status, quota and the live photo flag don't take part in
        // equality. Code that has to notice changes in them must compare them itself.
        QCOMPARE(other, rec);
        // Permissions do count, so this one change makes the records unequal.
        other._remotePerm = RemotePermissions::fromDbValue("G");
        QVERIFY(!(other == rec));
        rec._fileId = "abc";
        // An id that doesn't begin with a digit has no numeric part; the result is empty, not "0".
        QCOMPARE(rec.numericFileId(), QByteArray());
    }

    // A push message's ids are matched against the number that leads each
    // stored file id, whatever follows it; every message asks this of every
    // folder's journal, so each id is looked up in an index, never by reading
    // all rows.
    void fileIdsMatchTheirLeadingNumberThroughAnIndex()
    {
        Fixture f;
        const QList<QPair<QByteArray, QByteArray>> stored{
            {"padded", "00001234hzdevsrv1a2b"}, {"plain", "77oc"}, {"digits only", "505"}, {"no digits", "abc"}};
        for (const auto &[path, id] : stored) {
            auto rec = record(path);
            rec._fileId = id;
            QVERIFY(f.db->setFileRecord(rec));
        }
        QVERIFY(f.db->hasFileIds({1234}));
        QVERIFY(f.db->hasFileIds({1, 77}));
        QVERIFY(f.db->hasFileIds({505}));
        // Near misses for whole-number matching: 123 is the start of 1234 and 12340 goes beyond
        // it, 7 and 50 are the starts of 77 and 505, and 2 occurs inside other ids only. A text or
        // prefix comparison could let some of them through.
        QVERIFY(!f.db->hasFileIds({123, 12340, 7, 50, 2}));
        QVERIFY(f.db->hasFileIds({99, 1234}));

        // SQLite uses an index on an expression only if the query holds the same expression. The
        // statement is written out here, so the plan shown is for this text; a change to the
        // lookup's SQL has to be repeated here to keep the check meaningful.
        const QStringList plan = f.query("EXPLAIN QUERY PLAN SELECT 1 FROM metadata, json_each('[\"1\",\"2\"]') file_ids WHERE "
                                         "CAST(metadata.fileid AS INTEGER) = CAST(file_ids.value AS INTEGER) LIMIT 1;");
        // SEARCH means that rows are found through the index; a SCAN of metadata would read all of
        // them for each message. The plan is printed when the check fails.
        QVERIFY2(plan.join(QLatin1Char('\n')).contains(QLatin1String("SEARCH metadata USING INDEX metadata_fileid_number")),
                 qPrintable(plan.join(QLatin1Char('\n'))));
    }

    void etagInvalidationAndFilter()
    {
        Fixture f;
        for (const QByteArray p : {"a", "a/b", "a/b/c", "a/b/c/d", "a/x", "ab"})
            QVERIFY(f.db->setFileRecord(record(p, ItemTypeDirectory)));
        QVERIFY(f.db->setFileRecord(record("a/file", ItemTypeFile)));

        // Given with a trailing slash, yet the row "a/b/c" is hit. The path and its ancestors lose
        // their etags, while the child "a/b/c/d", the sibling "a/x" and "ab" keep theirs.
        QVERIFY(f.db->schedulePathForRemoteDiscovery(QByteArray("a/b/c/")));
        for (const QByteArray p : {"a", "a/b", "a/b/c"})
            QCOMPARE(etagOf(*f.db, p), QByteArray("_invalid_"));
        for (const QByteArray p : {"a/b/c/d", "a/x", "ab", "a/file"})
            QCOMPARE(etagOf(*f.db, p), QByteArray("etag"));

        // While the filter holds a/b/c/, fresh etags of it and its ancestors are not stored.
        for (const QByteArray p : {"a/b", "a/b/c/d", "ab", "a-b"})
            QVERIFY(f.db->setFileRecord(record(p, ItemTypeDirectory, "fresh")));
        // The store succeeded, but the etag stayed invalid. Keeping the fresh one would make the
        // folder look up to date and the scheduled discovery would not get down to "a/b/c".
        QCOMPARE(etagOf(*f.db, "a/b"), QByteArray("_invalid_"));
        QCOMPARE(etagOf(*f.db, "a/b/c/d"), QByteArray("fresh"));
        QCOMPARE(etagOf(*f.db, "ab"), QByteArray("fresh"));
        QCOMPARE(etagOf(*f.db, "a-b"), QByteArray("fresh"));
        // Once the filter is gone, the very same store takes effect.
        f.db->clearEtagStorageFilter();
        QVERIFY(f.db->setFileRecord(record("a/b", ItemTypeDirectory, "fresh")));
        QCOMPARE(etagOf(*f.db, "a/b"), QByteArray("fresh"));

        QVERIFY(f.db->forceRemoteDiscoveryNextSync());
        // Only folders are invalidated here; the file's etag stays as it was.
        QCOMPARE(f.query("SELECT group_concat(path) FROM metadata WHERE md5 != '_invalid_'"), QStringList{"a/file"});
    }

    void avoidRenames()
    {
        Fixture f;
        for (const QByteArray p : {"a", "a/x", "ab"}) {
            auto rec = record(p, ItemTypeDirectory);
            // All three share an inode, so the result shows that rows are picked by path and not
            // by inode.
            rec._inode = 7;
            QVERIFY(f.db->setFileRecord(rec));
        }
        QVERIFY(f.db->avoidRenamesOnNextSync(QByteArray("a")));
        // The folder and the rows below it lose file id and inode, the values by which a moved
        // item could be recognised. The etag is invalidated on "a" alone, and "ab" isn't touched.
        // The file id is empty rather than NULL, as || with a NULL would make the whole text NULL.
        QCOMPARE(f.query("SELECT path || ':' || fileid || ':' || inode || ':' || md5 FROM metadata ORDER BY path"),
                 (QStringList{"a::0:_invalid_", "a/x::0:etag", "ab:id-ab:7:etag"}));
    }

    void virtualFilesInSubtrees()
    {
        Fixture f;
        QVERIFY(f.db->setFileRecord(record("a", ItemTypeDirectory)));
        QVERIFY(f.db->setFileRecord(record("a/sub", ItemTypeDirectory)));
        QVERIFY(f.db->setFileRecord(record("a/x", ItemTypeVirtualFile)));
        QVERIFY(f.db->setFileRecord(record("a/y", ItemTypeFile)));
        QVERIFY(f.db->setFileRecord(record("b", ItemTypeDirectory)));
        QVERIFY(f.db->setFileRecord(record("b/z", ItemTypeVirtualFile)));

        // Gives two digits, hydrated then dehydrated: "01" means only virtual files. "none" stands
        // for a query that failed, not for a subtree without files.
        auto kinds = [&](const QByteArray &p) {
            const auto r = f.db->hasHydratedOrDehydratedFiles(p);
            return r ? QString::number(r->hasHydrated) + QString::number(r->hasDehydrated) : QStringLiteral("none");
        };
        QCOMPARE(kinds("a"), QStringLiteral("11"));
        QCOMPARE(kinds("b"), QStringLiteral("01"));
        // Folders count as neither kind, and a path without a row gives the same "00" as an empty
        // folder.
        QCOMPARE(kinds("a/sub"), QStringLiteral("00"));
        QCOMPARE(kinds("nothing"), QStringLiteral("00"));
        QCOMPARE(kinds(""), QStringLiteral("11"));

        QVERIFY(f.db->markVirtualFileForDownloadRecursively("a"));
        // The virtual file goes from type 4 to 5 and keeps its etag; the plain file stays at 0.
        // The folders, type 2, get invalid etags, "a/sub" included although it holds nothing to
        // download.
        QCOMPARE(f.query("SELECT path || ':' || type || ':' || md5 FROM metadata ORDER BY path"),
                 (QStringList{"a:2:_invalid_", "a/sub:2:_invalid_", "a/x:5:etag", "a/y:0:etag", "b:2:etag", "b/z:4:etag"}));
        QCOMPARE(kinds("b"), QStringLiteral("01"));
        // An empty path means the whole journal, which now reaches "b" too.
        QVERIFY(f.db->markVirtualFileForDownloadRecursively(""));
        QCOMPARE(f.query("SELECT path || ':' || type || ':' || md5 FROM metadata WHERE path LIKE 'b%' ORDER BY path"),
                 (QStringList{"b:2:_invalid_", "b/z:5:etag"}));
        // A file marked for download has no contents yet, so type 5 must not count as hydrated.
        QVERIFY(!f.db->hasHydratedOrDehydratedFiles("b")->hasHydrated);

        f.db->simulatedFailureCountdown = 0;
        QCOMPARE(kinds("a"), QStringLiteral("none"));
    }

    void encryptedFolderWalks()
    {
        Fixture f;
        // "enc" and "enc/sub" are both encrypted, which tells a search for the topmost encrypted
        // folder from one for the nearest. "m" has the newest status used here and serves as the
        // one that needs no migration.
        auto enc = record("enc", ItemTypeDirectory);
        enc._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        auto sub = record("enc/sub", ItemTypeDirectory);
        sub._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV1_2;
        sub._e2eMangledName = "enc/0a1b";
        auto migrated = record("m", ItemTypeDirectory);
        migrated._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        for (const auto &r : {enc, sub, migrated, record("enc/sub/file.txt"), record("plain", ItemTypeDirectory),
                              record("plain/file.txt"), record("top.txt")})
            QVERIFY(f.db->setFileRecord(r));

        SyncJournalFileRecord rec;
        {
            TestUtils::MessageCollector log;
            // Nothing is left of these paths once slashes are taken off, so they are refused with
            // a log message instead of being looked up.
            QVERIFY(!f.db->getRootE2eFolderRecord(QStringLiteral("/"), &rec));
            QVERIFY(!f.db->getRootE2eFolderRecord(QString(), &rec));
            QVERIFY(!f.db->getRootE2eFolderRecord(QStringLiteral("//"), &rec));
            QVERIFY(log.contains(QStringLiteral("Invalid folder path!")));
        }
        // Slashes at both ends are accepted. The answer is the topmost encrypted folder, "enc",
        // although "enc/sub" is encrypted as well.
        QVERIFY(f.db->getRootE2eFolderRecord(QStringLiteral("/enc/sub/"), &rec));
        QCOMPARE(rec._path, QByteArray("enc"));

        // In contrast to the root lookup, this one gives the nearest encrypted folder above the
        // file.
        QVERIFY(f.db->findEncryptedAncestorForRecord(QStringLiteral("enc/sub/file.txt"), &rec));
        QCOMPARE(rec._path, QByteArray("enc/sub"));
        // A file at the top has no folder above it: the call succeeds and the record is invalid.
        QVERIFY(f.db->findEncryptedAncestorForRecord(QStringLiteral("top.txt"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(f.db->findEncryptedAncestorForRecord(QStringLiteral("plain/file.txt"), &rec));
        // Without an encrypted ancestor the record can still be valid, so callers have to ask
        // isE2eEncrypted() and not only isValid().
        QVERIFY(rec.isValid());
        QVERIFY(!rec.isE2eEncrypted());

        QByteArrayList listed;
        QVERIFY(f.db->listAllE2eeFoldersWithEncryptionStatusLessThan(4, [&](const SyncJournalFileRecord &r) { listed.append(r._path); }));
        // "m" is left out because its status isn't below 4, and "plain" because it isn't
        // encrypted, though a bare "less than" would let an unencrypted status in.
        QCOMPARE(listed, (QByteArrayList{"enc", "enc/sub"}));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the code moc makes for it has to be
// included after the class, as the next line does.
HALVIK_TEST_GUILESS_MAIN(TestJournalFileRecords)
#include "test_journal_file_records.moc"
