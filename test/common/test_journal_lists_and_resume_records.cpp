// Selective-sync lists, the error blacklist, and the records that let
// transfers resume: download, upload and poll infos.
#include "common/syncjournaldb.h"
#include "journal/journaltestutils.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtTest/QTest>

using namespace FRW;
using JournalTest::Fixture;

namespace {
// Builds an entry that counts as valid, since it has a last try time plus an etag and a modtime,
// the conditions blacklistRecordValidity pins down. The field values all differ, so two columns
// swapped in storage would show when errorBlacklist reads them back. The category stays at its
// default, which that test expects to read as Normal.
SyncJournalErrorBlacklistRecord blacklisted(const QString &file, int retries = 1)
{
    SyncJournalErrorBlacklistRecord r;
    r._file = file;
    r._retryCount = retries;
    r._errorString = QStringLiteral("Server said no");
    r._lastTryEtag = "etag";
    r._lastTryModtime = 1600000000;
    r._lastTryTime = 1700000000;
    r._ignoreDuration = 60;
    r._renameTarget = QStringLiteral("target");
    r._requestId = "req-1";
    return r;
}
}

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// slot named without that ending. Tests that need a journal create their own Fixture, so no stored
// state passes from one to the next. Failures are forced in two ways: simulatedFailureCountdown =
// 0 makes the next database access fail once, and SQL triggers added through sqlWhileClosed refuse
// chosen rows.
class TestJournalListsAndResumeRecords : public QObject
{
    Q_OBJECT

private slots:
    void selectiveSyncListsReadWrite()
    {
        Fixture f;
        const auto black = SyncJournalDb::SelectiveSyncBlackList;
        // Starts as false, so the check after the call proves that reading an empty list reports
        // success rather than leaving the flag alone.
        bool ok = false;
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), QStringList());
        QVERIFY(ok);

        // Entries are stored with a closing slash, so "a" comes back as "a/" while "b/" is not
        // given a second one. Setting a list does not remove duplicates: three entries go in and
        // three come out.
        QVERIFY(f.db->setSelectiveSyncList(black, {QStringLiteral("a"), QStringLiteral("b/"), QStringLiteral("b/")}));
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), (QStringList{"a/", "b/", "b/"}));
        QVERIFY(ok);
        // Lists are kept apart by type.
        QCOMPARE(f.db->getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &ok), QStringList());

        // Setting replaces the whole list, so the earlier "a/" and double "b/" are gone. The order
        // given here is b, A, but adding returns a sorted list in which capitals come before small
        // letters: A/, Photos/, b/.
        QVERIFY(f.db->setSelectiveSyncList(black, {QStringLiteral("b/"), QStringLiteral("A/")}));
        QCOMPARE(f.db->addSelectiveSyncLists(black, QStringLiteral("Photos"), &ok), (QStringList{"A/", "Photos/", "b/"}));
        QVERIFY(ok);
        // The slash is added before the comparison with existing entries, so "Photos/" matches
        // what "Photos" stored and the list does not grow.
        QCOMPARE(f.db->addSelectiveSyncLists(black, QStringLiteral("Photos/")), (QStringList{"A/", "Photos/", "b/"}));
        // Entries are handled one by one, not as a tree. "Photos/2020/" is added although its
        // parent is already listed, and removing "Photos" afterwards takes out that one entry and
        // leaves the child in place.
        QCOMPARE(f.db->addSelectiveSyncLists(black, QStringLiteral("Photos/2020")), (QStringList{"A/", "Photos/", "Photos/2020/", "b/"}));
        QCOMPARE(f.db->removeSelectiveSyncLists(black, QStringLiteral("Photos")), (QStringList{"A/", "Photos/2020/", "b/"}));
        QCOMPARE(f.db->removeSelectiveSyncLists(black, QStringLiteral("missing")), (QStringList{"A/", "Photos/2020/", "b/"}));
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), (QStringList{"A/", "Photos/2020/", "b/"}));

        QVERIFY(f.db->setSelectiveSyncList(black, {}));
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), QStringList());

        // A failed read also returns an empty list, so callers can tell it from a list that really
        // is empty only by the flag, which was true for the same result just above.
        f.db->simulatedFailureCountdown = 0;
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), QStringList());
        QVERIFY(!ok);
    }

    void selectiveSyncFailuresWriteNothing()
    {
        Fixture f;
        const auto black = SyncJournalDb::SelectiveSyncBlackList;
        QVERIFY(f.db->setSelectiveSyncList(black, {QStringLiteral("keep/")}));
        // The trigger names 'bad/' with its slash because that is the form that reaches the table,
        // so it also stops the plain "bad" passed to addSelectiveSyncLists below. It is stored in
        // the database file and therefore still applies once the journal is opened again.
        f.sqlWhileClosed("CREATE TRIGGER no_bad BEFORE INSERT ON selectivesync WHEN new.path = 'bad/' "
                         "BEGIN SELECT RAISE(ABORT, 'bad entry'); END;");
        // A replacement that fails half way leaves the old list as it was.
        QVERIFY(!f.db->setSelectiveSyncList(black, {QStringLiteral("new/"), QStringLiteral("bad/")}));
        bool ok = false;
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), QStringList{"keep/"});
        // Starts as true, so the check below passes only if the failing call itself sets it to
        // false.
        bool added = true;
        f.db->addSelectiveSyncLists(black, QStringLiteral("bad"), &added);
        QVERIFY(!added);
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), QStringList{"keep/"});

        // When the current list cannot be read, adding or removing stores nothing.
        f.sqlWhileClosed("CREATE TABLE selectivesync_log(p); "
                         "CREATE TRIGGER log_writes AFTER INSERT ON selectivesync BEGIN INSERT INTO selectivesync_log VALUES (new.path); END;");
        // If adding went on after the failed read, it would take the current list as empty and
        // replace "keep/" with "other/" alone, so the user's earlier choice would be lost.
        f.db->simulatedFailureCountdown = 0;
        QCOMPARE(f.db->addSelectiveSyncLists(black, QStringLiteral("other"), &added), QStringList());
        QVERIFY(!added);
        // The countdown is used up by the failure before, so it has to be set again for the
        // removal. It is left alone before the read that follows, which must succeed.
        f.db->simulatedFailureCountdown = 0;
        f.db->removeSelectiveSyncLists(black, QStringLiteral("keep"), &added);
        QVERIFY(!added);
        QCOMPARE(f.db->getSelectiveSyncList(black, &ok), QStringList{"keep/"});
        // Comparing the list is not enough, because a rewrite that put "keep/" back would look the
        // same. The insert trigger logs a row even then, so a count of 0 proves that nothing was
        // written.
        QCOMPARE(f.query("SELECT count(*) FROM selectivesync_log"), QStringList{"0"});
    }

    void findPathInSelectiveSyncList_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        // The nested entry "c/d/" has a parent that is not listed itself, so the rows can show
        // that a match reaches down from an entry but not up to the folders above it.
        const QStringList ac{"a/", "c/d/"};
        QTest::newRow("entry") << ac << "a" << true;
        QTest::newRow("below entry") << ac << "a/b" << true;
        // Guards against a plain prefix test: "ab" begins with "a", but the entry is "a/", and the
        // slash keeps sibling names apart.
        QTest::newRow("prefix without slash") << ac << "ab" << false;
        QTest::newRow("parent of entry") << ac << "c" << false;
        QTest::newRow("below nested entry") << ac << "c/d/e" << true;
        QTest::newRow("unrelated") << ac << "b" << false;
        // A single "/" covers the whole tree, including the root, whose path is the empty string.
        QTest::newRow("whole folder") << QStringList{"/"} << "x/y" << true;
        QTest::newRow("whole folder, root") << QStringList{"/"} << "" << true;
        QTest::newRow("empty list") << QStringList() << "a" << false;
        QTest::newRow("case-sensitive") << QStringList{"A/"} << "a" << false;
    }
    void findPathInSelectiveSyncList()
    {
        QFETCH(QStringList, list);
        QFETCH(QString, path);
        QFETCH(bool, found);
        QCOMPARE(SyncJournalDb::findPathInSelectiveSyncList(list, path), found);
    }

    void errorBlacklist()
    {
        Fixture f;
        QVERIFY(!f.db->errorBlacklistEntry(QString()).isValid());
        QVERIFY(!f.db->errorBlacklistEntry(QStringLiteral("missing")).isValid());
        // The return value is the number of entries removed: 0 for an empty table here, 1 after a
        // single entry further down, and -1 when the database fails, so a failure is never taken
        // for an empty table.
        QCOMPARE(f.db->wipeErrorBlacklist(), 0);

        QVERIFY(f.db->setErrorBlacklistEntry(blacklisted(QStringLiteral("Dir/File.txt"), 1)));
        // A second write for the same path replaces the first. Together with full.bin that makes
        // two entries, not three, and the retry count read back is 2.
        QVERIFY(f.db->setErrorBlacklistEntry(blacklisted(QStringLiteral("Dir/File.txt"), 2)));
        auto full = blacklisted(QStringLiteral("full.bin"));
        // Gives this entry a category other than the default so that wiping by category has
        // something to find. By then Dir/File.txt is already gone, so the count must drop to 0.
        full._errorCategory = SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage;
        QVERIFY(f.db->setErrorBlacklistEntry(full));
        QCOMPARE(f.db->errorBlackListEntryCount(), 2);

        const auto entry = f.db->errorBlacklistEntry(QStringLiteral("Dir/File.txt"));
        QVERIFY(entry.isValid());
        QCOMPARE(entry._retryCount, 2);
        QCOMPARE(entry._errorString, QStringLiteral("Server said no"));
        QCOMPARE(entry._lastTryEtag, QByteArray("etag"));
        QCOMPARE(entry._lastTryModtime, qint64(1600000000));
        QCOMPARE(entry._lastTryTime, qint64(1700000000));
        QCOMPARE(entry._ignoreDuration, qint64(60));
        QCOMPARE(entry._renameTarget, QStringLiteral("target"));
        QCOMPARE(entry._requestId, QByteArray("req-1"));
        QCOMPARE(entry._errorCategory, SyncJournalErrorBlacklistRecord::Normal);

        // Names that differ only in letter case are one item here: lookup and wipe agree.
        const auto other = f.db->errorBlacklistEntry(QStringLiteral("dir/file.TXT"));
        QVERIFY(other.isValid());
        // The record carries the path that was asked for, not the spelling under which it was
        // stored.
        QCOMPARE(other._file, QStringLiteral("dir/file.TXT"));
        QVERIFY(f.db->wipeErrorBlacklistEntry(QStringLiteral("dir/file.TXT")));
        QVERIFY(!f.db->errorBlacklistEntry(QStringLiteral("Dir/File.txt")).isValid());

        QVERIFY(f.db->wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::InsufficientRemoteStorage));
        QCOMPARE(f.db->errorBlackListEntryCount(), 0);

        for (const QString p : {"a", "b", "c"})
            QVERIFY(f.db->setErrorBlacklistEntry(blacklisted(p)));
        // The argument names the paths to keep, not those to delete. With all three named nothing
        // goes, with only "b" named "a" and "c" go, and with an empty set everything goes, which
        // is why the wipe after it finds 0.
        QVERIFY(f.db->deleteStaleErrorBlacklistEntries({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        QCOMPARE(f.db->errorBlackListEntryCount(), 3);
        QVERIFY(f.db->deleteStaleErrorBlacklistEntries({QStringLiteral("b")}));
        QCOMPARE(f.query("SELECT group_concat(path) FROM blacklist"), QStringList{"b"});
        QVERIFY(f.db->deleteStaleErrorBlacklistEntries({}));
        QCOMPARE(f.db->wipeErrorBlacklist(), 0);
        QVERIFY(f.db->setErrorBlacklistEntry(blacklisted(QStringLiteral("x"))));
        QCOMPARE(f.db->wipeErrorBlacklist(), 1);

        f.db->simulatedFailureCountdown = 0;
        QCOMPARE(f.db->wipeErrorBlacklist(), -1);
    }

    void blacklistRecordValidity_data()
    {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<qint64>("modtime");
        QTest::addColumn<qint64>("lastTry");
        QTest::addColumn<bool>("valid");
        // An entry needs something to compare a later version of the file with, so either an etag
        // or a modtime other than 0 is enough, and with neither it is invalid.
        QTest::newRow("no etag, no modtime") << QByteArray() << qint64(0) << qint64(100) << false;
        QTest::newRow("modtime only") << QByteArray() << qint64(5) << qint64(100) << true;
        QTest::newRow("etag only") << QByteArray("e") << qint64(0) << qint64(100) << true;
        // Has both an etag and a modtime, so the missing last try time alone makes it invalid.
        QTest::newRow("never tried") << QByteArray("e") << qint64(5) << qint64(0) << false;
    }
    void blacklistRecordValidity()
    {
        QFETCH(QByteArray, etag);
        QFETCH(qint64, modtime);
        QFETCH(qint64, lastTry);
        QFETCH(bool, valid);
        // Built directly in memory, without a journal. The file name is set in each row so that
        // the outcome rests on the three columns alone.
        SyncJournalErrorBlacklistRecord r;
        r._file = QStringLiteral("f");
        r._lastTryEtag = etag;
        r._lastTryModtime = modtime;
        r._lastTryTime = lastTry;
        QCOMPARE(r.isValid(), valid);
    }

    void downloadAndUploadInfos()
    {
        Fixture f;
        // A path without a note gives a default record, not an error. Its _valid flag is what
        // callers check.
        QCOMPARE(f.db->getDownloadInfo(QStringLiteral("none")), SyncJournalDb::DownloadInfo());
        QCOMPARE(f.db->getUploadInfo(QStringLiteral("none")), SyncJournalDb::UploadInfo());
        // Storing a default record, whose _valid is false, is how a note is deleted. Deleting one
        // that does not exist counts as success.
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("none"), {}));

        SyncJournalDb::DownloadInfo d{QStringLiteral(".a.~tmp"), "e1", 1, true};
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("a"), d));
        // Written again under the same path with one field changed, so the read must give the new
        // error count and the table must still hold one row.
        d._errorCount = 2;
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("a"), d));
        QCOMPARE(f.db->getDownloadInfo(QStringLiteral("a")), d);
        QCOMPARE(f.db->downloadInfoCount(), 1);
        auto invalid = d;
        // The two records are otherwise equal, so this shows that comparison takes _valid into
        // account.
        invalid._valid = false;
        QVERIFY(!(invalid == d));

        SyncJournalDb::UploadInfo u;
        u._chunk = 3;
        // The largest 32-bit unsigned value, which would come back negative if it were handled as
        // a signed int on the way. The size below is likewise more than 32 bits can hold.
        u._transferid = 4294967295U;
        u._size = 5000000000LL;
        u._modtime = 1700000000;
        u._errorCount = 1;
        u._valid = true;
        u._contentChecksum = "SHA1:abc";
        QVERIFY(f.db->setUploadInfo(QStringLiteral("big"), u));
        QCOMPARE(f.db->getUploadInfo(QStringLiteral("big")), u);
        QVERIFY(f.db->setUploadInfo(QStringLiteral("big"), {}));
        QVERIFY(!f.db->getUploadInfo(QStringLiteral("big"))._valid);
    }

    // A note held until the next commit: every commit (a close commits too)
    // and every other reader of the notes sees what a note written at once
    // would have left.
    void transferNotesHeldUntilCommit()
    {
        Fixture f;
        // Taking this look also ends the run: a held note shows up here without an explicit
        // commit, as the second "a" below does. That is why startRun opens the journal again
        // before more notes are held. Rows are sorted by path so that the expected lists have a
        // fixed order.
        const auto onDisk = [&f] { return f.query("SELECT path, tmpfile, etag FROM downloadinfo ORDER BY path"); };
        const SyncJournalDb::DownloadInfo a{QStringLiteral(".a.~1"), "ea", 0, true};
        const SyncJournalDb::DownloadInfo b{QStringLiteral(".b.~2"), "eb", 0, true};
        // What a sync run does first: the changes go into a transaction.
        const auto startRun = [&f] {
            QVERIFY(f.db->open());
            f.db->commitIfNeededAndStartNewTransaction(QStringLiteral("run"));
        };

        // Ended before a commit: no statement at all, nothing on disk.
        startRun();
        // Taken before the note is held and compared after it has been removed again. An equal
        // stamp shows that the pair caused no change in the database, which a look at the empty
        // table alone could not prove.
        const quint64 stamp = f.db->changeStamp();
        f.db->setDownloadInfoUntilCommit(QStringLiteral("a"), a);
        QCOMPARE(f.db->getDownloadInfo(QStringLiteral("a")), a);
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("a"), {}));
        QVERIFY(!f.db->getDownloadInfo(QStringLiteral("a"))._valid);
        QCOMPARE(f.db->changeStamp(), stamp);
        QVERIFY(f.db->commit(QStringLiteral("after a")));
        QCOMPARE(onDisk(), QStringList());

        // Still running at a commit or a close: recorded, and its end removes it from the file.
        startRun();
        f.db->setDownloadInfoUntilCommit(QStringLiteral("a"), a);
        f.db->setDownloadInfoUntilCommit(QStringLiteral("b"), b);
        QVERIFY(f.db->commit(QStringLiteral("both running")));
        // The commit has already written both notes, so dropping "a" from memory would not be
        // enough: its row has to be deleted as well, while "b" stays.
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("a"), {}));
        QCOMPARE(onDisk(), QStringList{QStringLiteral("b|.b.~2|eb")});
        startRun();
        f.db->setDownloadInfoUntilCommit(QStringLiteral("a"), a);
        QCOMPARE(onDisk(), (QStringList{QStringLiteral("a|.a.~1|ea"), QStringLiteral("b|.b.~2|eb")}));
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("a"), {}));
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("b"), {}));
        QCOMPARE(onDisk(), QStringList());

        // Replaced by a note written at once, then counted and cleaned up like any other.
        startRun();
        f.db->setDownloadInfoUntilCommit(QStringLiteral("c"), {QStringLiteral(".c.~3"), "ec", 0, true});
        // The immediate write must also cancel the held version. Otherwise the next commit would
        // write .c.~3 over .c.~4, and the later check of the file would show the old temporary
        // name.
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("c"), {QStringLiteral(".c.~4"), "ec", 1, true}));
        f.db->setDownloadInfoUntilCommit(QStringLiteral("d"), {QStringLiteral(".d.~5"), "ed", 0, true});
        // "c" was written at once and "d" is only held, yet both are counted.
        QCOMPARE(f.db->downloadInfoCount(), 2);
        f.db->setDownloadInfoUntilCommit(QStringLiteral("e"), {QStringLiteral(".e.~6"), "ee", 0, true});
        // Only "c" is to be kept, so "d" and "e" are returned and removed, although both were
        // given only as held notes. If they were missed here, their temporary files would not be
        // reported for removal.
        const auto stale = f.db->getAndDeleteStaleDownloadInfos({QStringLiteral("c")});
        QCOMPARE(stale.size(), 2);
        QCOMPARE(onDisk(), QStringList{QStringLiteral("c|.c.~4|ec")});

        // A close that may not commit drops held notes with the rest of the transaction.
        startRun();
        f.db->setDownloadInfoUntilCommit(QStringLiteral("f"), {QStringLiteral(".f.~7"), "ef", 0, true});
        // A callback that returns false refuses the commit, so the close rolls back instead. It is
        // cleared right after, since it would refuse later commits too.
        f.db->setBeforeCommit(this, [] { return false; });
        f.db->close();
        f.db->clearBeforeCommit(this);
        QVERIFY(!f.db->getDownloadInfo(QStringLiteral("f"))._valid);
        // The one remaining note is "c", which an earlier close had committed and the rollback
        // therefore cannot touch.
        QCOMPARE(f.db->downloadInfoCount(), 1);

        // An upload's note the same way.
        SyncJournalDb::UploadInfo u;
        u._valid = true;
        u._size = 10;
        u._modtime = 1700000000;
        u._contentChecksum = "SHA1:abc";
        startRun();
        f.db->setUploadInfoUntilCommit(QStringLiteral("u1"), u);
        f.db->setUploadInfoUntilCommit(QStringLiteral("u2"), u);
        QCOMPARE(f.db->getUploadInfo(QStringLiteral("u1")), u);
        QVERIFY(f.db->setUploadInfo(QStringLiteral("u1"), {}));
        // "u1" was taken back before it was written and must not be listed, while "u2" is listed
        // although no commit has taken place yet.
        QCOMPARE(f.db->uploadInfoPaths(), QStringList{QStringLiteral("u2")});
        QVERIFY(f.db->setUploadInfo(QStringLiteral("u2"), {}));
        // Held and then never committed explicitly: the query below finds it because the close
        // writes it out.
        f.db->setUploadInfoUntilCommit(QStringLiteral("u3"), u);
        QCOMPARE(f.query("SELECT path, size, contentChecksum FROM uploadinfo"), QStringList{QStringLiteral("u3|10|SHA1:abc")});
    }

    // Notes and conflict records are looked up only where the journal knows
    // it may hold one: what another connection wrote, what a rolled-back
    // transaction took away and what this one writes are all seen.
    void noteAndConflictLookUpsSeeTheDatabase()
    {
        Fixture f;
        // These look-ups and the two deletions after them run on empty tables on purpose. They
        // give the journal the chance to remember that there is nothing to find, and the rows
        // inserted from outside must be found all the same.
        QVERIFY(!f.db->getDownloadInfo(QStringLiteral("a"))._valid);
        QVERIFY(!f.db->getUploadInfo(QStringLiteral("a"))._valid);
        QVERIFY(!f.db->conflictRecord("a").isValid());
        QVERIFY(!f.db->errorBlacklistEntry(QStringLiteral("a")).isValid());
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("none"), {}));
        QVERIFY(f.db->setUploadInfo(QStringLiteral("none"), {}));

        f.sqlWhileClosed("INSERT INTO downloadinfo (path, tmpfile, etag, errorcount) VALUES ('a', '.a.~1', 'ea', 2);"
                         "INSERT INTO uploadinfo (path, chunk, transferid, errorcount, size, modtime, contentChecksum) "
                         "VALUES ('a', 0, 7, 1, 10, 1700000000, 'SHA1:abc');"
                         "INSERT INTO conflicts (path, baseFileId, baseModtime, baseEtag, basePath) VALUES ('a', 'id', 5, 'e', 'b');"
                         "INSERT INTO blacklist (path, lastTryEtag, lastTryModtime, retrycount, errorstring) VALUES ('a', 'eb', 3, 4, 'no');");
        QCOMPARE(f.db->getDownloadInfo(QStringLiteral("a"))._errorCount, 2);
        QCOMPARE(f.db->errorBlacklistEntry(QStringLiteral("a"))._retryCount, 4);
        QCOMPARE(f.db->getUploadInfo(QStringLiteral("a"))._transferid, 7u);
        QCOMPARE(f.db->conflictRecord("a").baseFileId, QByteArray("id"));
        // Deletes rows that this connection did not write. If the journal trusted what it had
        // learned from the empty tables, it could skip the deletion and leave both rows behind,
        // which the counts below would reveal.
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("a"), {}));
        QVERIFY(f.db->setUploadInfo(QStringLiteral("a"), {}));
        QVERIFY(!f.db->getDownloadInfo(QStringLiteral("a"))._valid);
        QVERIFY(!f.db->getUploadInfo(QStringLiteral("a"))._valid);
        QCOMPARE(f.query("SELECT count(*) FROM downloadinfo UNION ALL SELECT count(*) FROM uploadinfo"), (QStringList{QStringLiteral("0"), QStringLiteral("0")}));

        // Written on this connection after it found none.
        QVERIFY(f.db->deleteConflictRecord("a"));
        // Commit and close come before the look-up so that the journal starts afresh on a file
        // without conflicts and finds none. The record written next must undo that finding, or the
        // read after it would miss it. The blacklist steps below follow the same pattern.
        QVERIFY(f.db->commit(QStringLiteral("no conflicts")));
        f.db->close();
        QVERIFY(!f.db->conflictRecord("a").isValid());
        ConflictRecord c;
        c.path = "c";
        c.baseFileId = "idc";
        QVERIFY(f.db->setConflictRecord(c));
        QCOMPARE(f.db->conflictRecord("c").baseFileId, QByteArray("idc"));
        // The one entry wiped is "a", the row that was inserted from outside.
        QCOMPARE(f.db->wipeErrorBlacklist(), 1);
        QVERIFY(f.db->commit(QStringLiteral("no error entries")));
        f.db->close();
        QVERIFY(!f.db->errorBlacklistEntry(QStringLiteral("a")).isValid());
        QVERIFY(f.db->setErrorBlacklistEntry(blacklisted(QStringLiteral("b"), 5)));
        QCOMPARE(f.db->errorBlacklistEntry(QStringLiteral("b"))._retryCount, 5);
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("d"), {QStringLiteral(".d.~1"), "ed", 0, true}));
        QVERIFY(f.db->getDownloadInfo(QStringLiteral("d"))._valid);

        // Taken back with a transaction that could not be committed.
        QVERIFY(f.db->commit(QStringLiteral("d kept")));
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("e"), {QStringLiteral(".e.~1"), "ee", 0, true}));
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("d"), {}));
        f.db->setBeforeCommit(this, [] { return false; });
        f.db->close();
        f.db->clearBeforeCommit(this);
        QVERIFY(!f.db->getDownloadInfo(QStringLiteral("e"))._valid);
        QVERIFY(f.db->getDownloadInfo(QStringLiteral("d"))._valid);
    }

    void staleTransferClean_up()
    {
        Fixture f;
        for (const QString p : {"a", "b", "c"}) {
            QVERIFY(f.db->setDownloadInfo(p, {QStringLiteral(".~") + p, "e", 0, true}));
            SyncJournalDb::UploadInfo u;
            u._valid = true;
            // Uses the letter's character code as the id, so a returned id tells which path it
            // came from: 97 for "a" and 98 for "b". "c" gets 0 to show that an entry with this id
            // is cleaned up and reported too.
            u._transferid = p == QLatin1String("c") ? 0 : uint(p.at(0).unicode());
            QVERIFY(f.db->setUploadInfo(p, u));
        }
        QCOMPARE(f.db->getAndDeleteStaleDownloadInfos({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}).size(), 0);
        // Keeps "b", so the notes of "a" and "c" are deleted and returned. The caller needs their
        // _tmpfile values to remove the partial files.
        const auto stale = f.db->getAndDeleteStaleDownloadInfos({QStringLiteral("b")});
        QCOMPARE(stale.size(), 2);
        QCOMPARE(stale[0]._tmpfile, QStringLiteral(".~a"));
        QVERIFY(stale[0]._valid);
        QCOMPARE(f.db->downloadInfoCount(), 1);

        auto ids = f.db->deleteStaleUploadInfos({QStringLiteral("a")});
        // Sorted so that the test does not depend on the order in which the ids are returned. With
        // "a" kept, they are 0 from "c" and 98 from "b".
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<uint>{0, 'b'}));
        QVERIFY(f.db->getUploadInfo(QStringLiteral("a"))._valid);
        QVERIFY(!f.db->getUploadInfo(QStringLiteral("b"))._valid);

        // When a delete fails, no download row goes and no temporary file is handed out for removal.
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("c"), {QStringLiteral(".~c"), "e", 0, true}));
        f.sqlWhileClosed("CREATE TRIGGER keep_c BEFORE DELETE ON downloadinfo WHEN old.path = 'c' "
                         "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
        QCOMPARE(f.db->getAndDeleteStaleDownloadInfos({}).size(), 0);
        QCOMPARE(f.db->downloadInfoCount(), 2);

        f.db->simulatedFailureCountdown = 0;
        // Two rows are still there, so this 0 comes from the failed read. The count, unlike
        // wipeErrorBlacklist, has no separate value for failure.
        QCOMPARE(f.db->downloadInfoCount(), 0);
    }

    void pollInfos()
    {
        Fixture f;
        QVERIFY(f.db->getPollInfos().isEmpty());
        SyncJournalDb::PollInfo p{QStringLiteral("up.bin"), QStringLiteral("/poll/1"), 1700000000, 12};
        QVERIFY(f.db->setPollInfo(p));
        // Poll notes are not unique by path: the same note stored twice gives two rows, which
        // together with "other" makes three.
        QVERIFY(f.db->setPollInfo(p));
        QVERIFY(f.db->setPollInfo({QStringLiteral("other"), QStringLiteral("/poll/2"), 1, 2}));
        auto infos = f.db->getPollInfos();
        QCOMPARE(infos.size(), 3);
        QCOMPARE(infos[0]._file, QStringLiteral("up.bin"));
        QCOMPARE(infos[0]._url, QStringLiteral("/poll/1"));
        QCOMPARE(infos[0]._modtime, qint64(1700000000));
        QCOMPARE(infos[0]._fileSize, qint64(12));
        // An empty URL turns the write into a removal. It takes out both rows for up.bin, so only
        // "other" is left.
        p._url.clear();
        QVERIFY(f.db->setPollInfo(p));
        infos = f.db->getPollInfos();
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos[0]._file, QStringLiteral("other"));
    }

    // Poll notes are kept as the transfer notes are: a removal finds what
    // another connection wrote. A poll note that cannot be written takes back
    // the transaction it belongs to and closes the journal (the upload's
    // outcome would never be fetched), where a transfer note's failure fails
    // that write alone.
    void pollNoteRemovalsAndFailedWrites()
    {
        Fixture f;
        // Removing a poll note that does not exist succeeds. It also runs on an empty table first,
        // so the row then inserted from outside tests whether the next removal really looks.
        QVERIFY(f.db->setPollInfo({QStringLiteral("none"), {}, 0, 0}));
        f.sqlWhileClosed("INSERT INTO async_poll (path, modtime, filesize, pollpath) VALUES ('a', 1, 2, '/poll/a');");
        QVERIFY(f.db->setPollInfo({QStringLiteral("a"), {}, 0, 0}));
        QVERIFY(f.db->getPollInfos().isEmpty());

        // Both triggers refuse only the path 'x', so the notes stored under other names before
        // each failure go through and show what became of their transaction.
        f.sqlWhileClosed("CREATE TRIGGER refuse_poll BEFORE INSERT ON async_poll WHEN new.path = 'x' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER refuse_download BEFORE INSERT ON downloadinfo WHEN new.path = 'x' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        const SyncJournalDb::DownloadInfo note{QStringLiteral(".n.~1"), "e", 0, true};
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("before transfer failure"), note));
        QVERIFY(!f.db->setDownloadInfo(QStringLiteral("x"), note));
        QVERIFY(f.db->isOpen());
        // Secures the first note before the poll failure. Without this commit the rollback would
        // take it back too, and the checks at the end could not tell the two kinds of failure
        // apart.
        QVERIFY(f.db->commit(QStringLiteral("the next transaction")));
        QVERIFY(f.db->setDownloadInfo(QStringLiteral("before poll failure"), note));
        QVERIFY(!f.db->setPollInfo({QStringLiteral("x"), QStringLiteral("/poll/x"), 1, 2}));
        QVERIFY(!f.db->isOpen());
        // The journal was just seen closed, yet this read succeeds because the look-up opens it
        // again.
        QVERIFY(f.db->getDownloadInfo(QStringLiteral("before transfer failure"))._valid);
        QVERIFY(!f.db->getDownloadInfo(QStringLiteral("before poll failure"))._valid);
        QVERIFY(f.db->getPollInfos().isEmpty());
    }

    // What a server listing gives is written into the records it names and
    // nowhere else: their other fields stay (the time too, unless one is
    // given), a path the journal does not hold gets no record, and an ETag
    // below a folder scheduled for discovery is stored as invalid, as a whole
    // record's would be.
    void remoteListingFieldsAlone()
    {
        Fixture f;
        auto file = JournalTest::record("d/f.txt");
        // These fields are not part of a listing, so they must read back unchanged afterwards. An
        // update that rewrote the whole record would lose them.
        file._fileSize = 42;
        file._checksumHeader = "SHA1:abc";
        file._inode = 77;
        QVERIFY(f.db->setFileRecord(file));
        auto folder = JournalTest::record("d", ItemTypeDirectory, "old-folder-etag");
        QVERIFY(f.db->setFileRecord(folder));
        auto hidden = JournalTest::record("s/x.txt");
        QVERIFY(f.db->setFileRecord(hidden));
        // Must come before the listing is stored: this puts the folder "s" up for discovery, so
        // the "server-etag" given for s/x.txt below ends up as _invalid_. Keeping the real one
        // could make the folder look up to date and stop the discovery.
        QVERIFY(f.db->schedulePathForRemoteDiscovery(QByteArray("s/x.txt")));

        const auto perm = RemotePermissions::fromDbValue("WDNVR");
        // Each entry gives path, permissions, shared flag and ETag, with the time as an optional
        // last value. The result is the number of records updated: four entries are passed, but
        // missing.txt is not in the journal, so it is 3.
        QCOMPARE(f.db->setRemoteListingFields({{"d/f.txt", perm, false, "etag"}, {"d", perm, true, "new-folder-etag", 1700000500},
                     {"s/x.txt", perm, false, "server-etag"}, {"missing.txt", perm, false, "e"}}),
            3);

        SyncJournalFileRecord rec;
        QVERIFY(f.db->getFileRecord(QByteArray("d/f.txt"), &rec) && rec.isValid());
        QCOMPARE(rec._remotePerm, perm);
        QCOMPARE(rec._etag, QByteArray("etag"));
        QCOMPARE(rec._fileSize, qint64(42));
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:abc"));
        QCOMPARE(rec._inode, quint64(77));
        QCOMPARE(rec._fileId, QByteArray("id-d/f.txt"));
        // No time was given for this file, so the one already in its record stays, while the
        // folder below takes the 1700000500 passed with it.
        QCOMPARE(rec._modtime, qint64(1700000000));
        QVERIFY(f.db->getFileRecord(QByteArray("d"), &rec) && rec.isValid());
        QCOMPARE(rec._etag, QByteArray("new-folder-etag"));
        QCOMPARE(rec._modtime, qint64(1700000500));
        QVERIFY(rec._isShared);
        QCOMPARE(rec._type, ItemTypeDirectory);
        QVERIFY(f.db->getFileRecord(QByteArray("s/x.txt"), &rec) && rec.isValid());
        QCOMPARE(rec._etag, QByteArray("_invalid_"));
        // True here means that the look-up worked, not that a record was found. The record object
        // is reused and last held s/x.txt, so it must be reset for the validity check after this
        // to fail as expected.
        QVERIFY(f.db->getFileRecord(QByteArray("missing.txt"), &rec));
        QVERIFY(!rec.isValid());
        QCOMPARE(f.db->setRemoteListingFields({}), 0);
    }
};

// The class with Q_OBJECT is defined in this .cpp and not in a header, so the generated moc file
// has to be included at the end, after the class, for its meta-object code to be compiled and
// linked.
HALVIK_TEST_GUILESS_MAIN(TestJournalListsAndResumeRecords)
#include "test_journal_lists_and_resume_records.moc"
