// Conflict and case-clash records, pin states with inheritance, and the
// key-value store, data fingerprint and folder lock tokens.
#include "common/syncjournaldb.h"
#include "journal/journaltestutils.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtTest/QTest>

using namespace FRW;
using JournalTest::Fixture;

namespace {
// Fills in a fixed time and etag, so a test can compare those two fields with known values while
// path, base path and file id vary. The file id matters only where a test ties a record to a file
// or replaces one record with another.
ConflictRecord conflict(const QByteArray &path, const QByteArray &basePath, const QByteArray &fileId = "fid")
{
    ConflictRecord r;
    r.path = path;
    r.baseFileId = fileId;
    r.baseModtime = 1700000000;
    r.baseEtag = "betag";
    r.basePath = basePath;
    return r;
}
// Turns a state into its enumerator name, so a failed comparison prints words instead of numbers.
// "none" stands for an empty optional, which the pin functions give when the database read fails;
// it is not the same as "Inherited", a normal answer.
QString pin(const Optional<PinState> &state)
{
    return state ? QString::fromLatin1(QMetaEnum::fromType<PinState>().valueToKey(int(*state))) : QStringLiteral("none");
}
}

// Each test builds its own Fixture, so none depends on rows another one left, and they can run
// alone or in any order.
class TestJournalConflictsPinsAndSettings : public QObject
{
    Q_OBJECT

private slots:
    void conflictRecords()
    {
        Fixture f;
        // A lookup that finds nothing gives back an invalid record, whose base time is -1 rather
        // than 0, so it cannot be taken for a real time.
        const auto none = f.db->conflictRecord("missing");
        QVERIFY(!none.isValid());
        QCOMPARE(none.baseModtime, qint64(-1));
        QVERIFY(f.db->conflictRecordPaths().isEmpty());

        QVERIFY(f.db->setConflictRecord(conflict("c1", "base", "old")));
        // Same path, other file id: the path is the key, so this write has to replace the first
        // record. The single entry in the path list below shows that no second row was added.
        QVERIFY(f.db->setConflictRecord(conflict("c1", "base", "new")));
        const auto back = f.db->conflictRecord("c1");
        QVERIFY(back.isValid());
        QCOMPARE(back.baseFileId, QByteArray("new"));
        QCOMPARE(back.baseModtime, qint64(1700000000));
        QCOMPARE(back.baseEtag, QByteArray("betag"));
        QCOMPARE(back.basePath, QByteArray("base"));
        QCOMPARE(f.db->conflictRecordPaths(), QList<QByteArray>{"c1"});
        QVERIFY(f.db->deleteConflictRecord("c1"));
        QVERIFY(f.db->conflictRecordPaths().isEmpty());
    }

    void conflictFileBaseName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("expected");
        // The base name is resolved in steps. This record holds file id 4711, and the test gives
        // that id to "moved/q.txt", so the answer is where the base file is now and not the stored
        // "x.txt".
        QTest::newRow("record follows the file id") << QByteArray("x (conflicted copy 2024-03-05 140709).txt") << QByteArray("moved/q.txt");
        // No file record has the id 9999, so the lookup by id finds nothing and the answer is
        // still "d/a.txt".
        QTest::newRow("record with unknown file id") << QByteArray("d/a (conflicted copy 2024-03-05 140709).txt") << QByteArray("d/a.txt");
        // Without a record the name alone decides: the part from "_conflict" up to the extension
        // is cut out, which leaves "a.txt".
        QTest::newRow("no record") << QByteArray("a_conflict-20240305-140709.txt") << QByteArray("a.txt");
        QTest::newRow("no marker") << QByteArray("plain.txt") << QByteArray();
        // A case clash marker does not count as a conflict marker, so the result is empty, as for
        // a plain name.
        QTest::newRow("case clash name") << QByteArray("R (case clash from 2024-03-05 140709).txt") << QByteArray();
    }
    void conflictFileBaseName()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, expected);
        Fixture f;
        // This record has to carry the same id as the "x" conflict record below; the two are
        // linked by nothing else, as their paths have no part in common.
        auto base = JournalTest::record("moved/q.txt");
        base._fileId = "4711";
        QVERIFY(f.db->setFileRecord(base));
        QVERIFY(f.db->setConflictRecord(conflict("x (conflicted copy 2024-03-05 140709).txt", "x.txt", "4711")));
        QVERIFY(f.db->setConflictRecord(conflict("d/a (conflicted copy 2024-03-05 140709).txt", "d/a.txt", "9999")));
        QCOMPARE(f.db->conflictFileBaseName(name), expected);
    }

    void caseClashRecords()
    {
        Fixture f;
        QVERIFY(f.db->caseClashConflictRecordPaths().isEmpty());
        QVERIFY(f.db->setCaseConflictRecord(conflict("p1", "b")));
        QCOMPARE(f.db->caseConflictRecordByPath(QStringLiteral("p1")).basePath, QByteArray("b"));
        // The base path is unique: a second record for it replaces the first.
        QVERIFY(f.db->setCaseConflictRecord(conflict("p2", "b")));
        QVERIFY(!f.db->caseConflictRecordByPath(QStringLiteral("p1")).isValid());
        const auto byBase = f.db->caseConflictRecordByBasePath(QStringLiteral("b"));
        QCOMPARE(byBase.path, QByteArray("p2"));
        QCOMPARE(byBase.baseFileId, QByteArray("fid"));
        QCOMPARE(byBase.baseModtime, qint64(1700000000));
        // The lookup by base path tells upper from lower case. Records of names that differ only
        // in case would be mixed up otherwise.
        QVERIFY(!f.db->caseConflictRecordByBasePath(QStringLiteral("B")).isValid());
        QCOMPARE(f.db->caseClashConflictRecordPaths(), QList<QByteArray>{"p2"});
        // Also reachable through the meta-object system.
        bool ok = false;
        // The return value of invokeMethod says only that a method with this name and signature
        // was found and called. What the deletion itself returned lands in "ok", hence the second
        // check.
        QVERIFY(QMetaObject::invokeMethod(f.db.get(), "deleteCaseClashConflictByPathRecord", Q_RETURN_ARG(bool, ok),
                                          Q_ARG(QString, QStringLiteral("p2"))));
        QVERIFY(ok);
        QVERIFY(f.db->caseClashConflictRecordPaths().isEmpty());
    }

    void pinStateInheritance()
    {
        Fixture f;
        auto pins = f.db->internalPinStates();
        // A path without an entry reads as Inherited, not as a failure. The effective state then
        // climbs to the root, which counts as AlwaysLocal as long as nothing is stored for it.
        QCOMPARE(pin(pins.rawForPath("x")), QStringLiteral("Inherited"));
        QCOMPARE(pin(pins.effectiveForPath("x")), QStringLiteral("AlwaysLocal"));
        QCOMPARE(pin(pins.effectiveForPathRecursive("")), QStringLiteral("AlwaysLocal"));
        // The list is optional: the first check is that the read worked, the second that it found
        // no rows.
        QVERIFY(pins.rawList());
        QVERIFY(pins.rawList()->isEmpty());

        QVERIFY(pins.setForPath("A", PinState::OnlineOnly));
        QVERIFY(pins.setForPath("A/B", PinState::AlwaysLocal));
        QCOMPARE(pin(pins.effectiveForPath("A/B/c")), QStringLiteral("AlwaysLocal"));
        QCOMPARE(pin(pins.effectiveForPath("A/x")), QStringLiteral("OnlineOnly"));
        // "AB" starts with "A" but is not below it, so it must not pick up OnlineOnly from there.
        QCOMPARE(pin(pins.effectiveForPath("AB")), QStringLiteral("AlwaysLocal"));
        // Here Inherited means mixed: "A" is OnlineOnly while "A/B" below it is AlwaysLocal, so no
        // one state holds for the whole subtree. "A/B" has nothing different below it and gives
        // its own state.
        QCOMPARE(pin(pins.effectiveForPathRecursive("A")), QStringLiteral("Inherited"));
        QCOMPARE(pin(pins.effectiveForPathRecursive("A/B")), QStringLiteral("AlwaysLocal"));

        // A stored Inherited defers to the next ancestor.
        QVERIFY(pins.setForPath("A/B", PinState::Inherited));
        QCOMPARE(pin(pins.rawForPath("A/B")), QStringLiteral("Inherited"));
        QCOMPARE(pin(pins.effectiveForPath("A/B/c")), QStringLiteral("OnlineOnly"));

        // The empty path is the root. Its stored state takes the place of the AlwaysLocal default
        // for paths with no nearer pin.
        QVERIFY(pins.setForPath("", PinState::OnlineOnly));
        QCOMPARE(pin(pins.effectiveForPath("Z/z")), QStringLiteral("OnlineOnly"));

        // These two names lie on either side of "A/" in byte order: "." sorts just before "/", and
        // "B" after it. A wipe of "A" that matched by bare prefix, or by a range set too wide,
        // would take one of them along.
        QVERIFY(pins.setForPath("AB", PinState::AlwaysLocal));
        QVERIFY(pins.setForPath("A.txt", PinState::AlwaysLocal));
        QVERIFY(pins.wipeForPathAndBelow("A"));
        const auto list = pins.rawList();
        QVERIFY(list);
        QByteArrayList rows;
        for (const auto &[path, state] : *list)
            rows.append(path);
        std::sort(rows.begin(), rows.end());
        // "A" and "A/B" are gone, while the root's own entry stays. The rows were sorted first, so
        // the test does not depend on the order of the list.
        QCOMPARE(rows, (QByteArrayList{"", "A.txt", "AB"}));
        // Wiping from the empty path clears the whole table, the root entry included.
        QVERIFY(pins.wipeForPathAndBelow(""));
        QVERIFY(pins.rawList()->isEmpty());
    }

    // What a moved folder takes along: only what is below it (not a sibling sharing its name's
    // start, not the folder itself), no inherited entry, outer paths before inner ones.
    void pinsSetBelowAFolder()
    {
        Fixture f;
        auto pins = f.db->internalPinStates();
        // The inner path is stored before the outer one, so the order of insertion cannot be what
        // puts "B" ahead of "B/c" in the result.
        QVERIFY(pins.setForPath("A/B/c", PinState::AlwaysLocal));
        QVERIFY(pins.setForPath("A/B", PinState::OnlineOnly));
        QVERIFY(pins.setForPath("A/x", PinState::Inherited));
        QVERIFY(pins.setForPath("A", PinState::AlwaysLocal));
        QVERIFY(pins.setForPath("AB/y", PinState::OnlineOnly));
        QVERIFY(pins.setForPath("A.txt", PinState::OnlineOnly));
        // Unspecified is a state of its own and is carried along, unlike the Inherited entry of
        // "A/x".
        QVERIFY(pins.setForPath("A/z", PinState::Unspecified));
        QStringList rows;
        // The paths come back relative to the folder, "A/B/c" as "B/c", so they can be put below
        // another folder's name.
        for (const auto &[path, state] : pins.explicitBelow("A"))
            rows.append(QString::fromUtf8(path) + QLatin1Char(' ') + pin(state));
        QCOMPARE(rows.size(), 3);
        // The only entry two levels down has to be last; the other two are of equal depth and are
        // sorted before they are compared.
        QCOMPARE(rows.takeLast(), QStringLiteral("B/c AlwaysLocal"));
        rows.sort(); // entries of one depth come in any order
        QCOMPARE(rows, (QStringList{"B OnlineOnly", "z Unspecified"}));
        QVERIFY(pins.explicitBelow("A/B/c").isEmpty());
        // A countdown of 0 makes the next database access fail, once. The result is then an empty
        // list, the same as when nothing is set below the folder.
        f.db->simulatedFailureCountdown = 0;
        QVERIFY(pins.explicitBelow("A").isEmpty());
    }

    void rootPinAndStaleFlags()
    {
        Fixture f;
        auto pins = f.db->internalPinStates();
        QVERIFY(pins.setForPath("", PinState::OnlineOnly));
        QCOMPARE(pin(pins.effectiveForPathRecursive("")), QStringLiteral("OnlineOnly"));
        QVERIFY(pins.setForPath("kept", PinState::AlwaysLocal));
        QVERIFY(pins.setForPath("gone", PinState::AlwaysLocal));
        QVERIFY(f.db->setFileRecord(JournalTest::record("kept")));
        // Drops flags whose path has no file record: "gone" goes, "kept" stays. The root never has
        // a file record here, yet its pin must survive.
        QVERIFY(f.db->deleteStaleFlagsEntries());
        QCOMPARE(f.query("SELECT path FROM flags ORDER BY path"), (QStringList{"", "kept"}));
    }

    void pinStateFailuresAreReported()
    {
        Fixture f;
        auto pins = f.db->internalPinStates();
        QVERIFY(pins.setForPath("a", PinState::AlwaysLocal));
        f.sqlWhileClosed("CREATE TRIGGER no_pins BEFORE INSERT ON flags BEGIN SELECT RAISE(ABORT, 'read-only'); END;"
                         "CREATE TRIGGER no_wipe BEFORE DELETE ON flags BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
        QVERIFY(!pins.setForPath("b", PinState::OnlineOnly));
        // Changing an existing pin is refused too, although no trigger covers UPDATE, so this
        // write does not go by a plain UPDATE.
        QVERIFY(!pins.setForPath("a", PinState::OnlineOnly));
        QVERIFY(!pins.wipeForPathAndBelow("a"));
        QCOMPARE(pin(pins.rawForPath("a")), QStringLiteral("AlwaysLocal"));
        f.db->simulatedFailureCountdown = 0;
        // A failed read gives no state at all instead of falling back to the AlwaysLocal default,
        // so a caller can tell the two apart. The countdown is set again below because it is used
        // up by one failure.
        QCOMPARE(pin(pins.effectiveForPath("a")), QStringLiteral("none"));
        f.db->simulatedFailureCountdown = 0;
        QVERIFY(!pins.rawList());
    }

    void keyValueStore()
    {
        Fixture f;
        {
            TestUtils::MessageCollector log;
            // A key that was never stored is not an error: its default comes back without a warning.
            QCOMPARE(f.db->keyValueStoreGetInt(QStringLiteral("last_sync"), 7), qint64(7));
            QVERIFY2(!log.contains(QStringLiteral("database error")), qPrintable(log.messages().join(QLatin1Char('\n'))));
        }
        // This value needs more than 32 bits, so it would come back changed if it passed through
        // an int on the way.
        QVERIFY(f.db->keyValueStoreSet(QStringLiteral("last_sync"), qint64(1700000000123LL)));
        QCOMPARE(f.db->keyValueStoreGetInt(QStringLiteral("last_sync"), 0), qint64(1700000000123LL));
        QVERIFY(f.db->keyValueStoreSet(QStringLiteral("last_sync"), 5));
        QCOMPARE(f.db->keyValueStoreGetInt(QStringLiteral("last_sync"), 0), qint64(5));
        // Deleting works on a journal that was not opened yet.
        f.db->close();
        QVERIFY(f.db->keyValueStoreDelete(QStringLiteral("last_sync")));
        // A default of -1, which was never stored, shows that the key is really gone.
        QCOMPARE(f.db->keyValueStoreGetInt(QStringLiteral("last_sync"), -1), qint64(-1));
    }

    void dataFingerprintIsReplacedAsAWhole()
    {
        Fixture f;
        QCOMPARE(f.db->dataFingerprint(), QByteArray());
        QVERIFY(f.db->setDataFingerprint("one"));
        QVERIFY(f.db->setDataFingerprint("two"));
        QCOMPARE(f.db->dataFingerprint(), QByteArray("two"));
        // The table holds one row at most: setting a fingerprint replaces the old one instead of
        // adding to it.
        QCOMPARE(f.query("SELECT count(*) FROM datafingerprint"), QStringList{"1"});

        // A new fingerprint that cannot be stored leaves the old one in place.
        f.sqlWhileClosed("CREATE TRIGGER no_bad BEFORE INSERT ON datafingerprint WHEN new.fingerprint = 'bad' "
                         "BEGIN SELECT RAISE(ABORT, 'no'); END;");
        QVERIFY(!f.db->setDataFingerprint("bad"));
        QCOMPARE(f.db->dataFingerprint(), QByteArray("two"));
        // The trigger refuses only 'bad', so this write goes through. An empty fingerprint reads
        // the same as one never set, since QByteArray compares null and empty as equal.
        QVERIFY(f.db->setDataFingerprint(""));
        QCOMPARE(f.db->dataFingerprint(), QByteArray());
    }

    // Every write tells its caller when the database refused it.
    void writeFailuresAreReported_data()
    {
        QTest::addColumn<QByteArray>("table");
        // The number picks the case in the switch of the test below, so the two have to be changed
        // together. The table must be one that the operation writes to, or the triggers never fire
        // and the call succeeds.
        QTest::addColumn<int>("operation");
        QTest::newRow("conflict") << QByteArray("conflicts") << 0;
        QTest::newRow("conflict delete") << QByteArray("conflicts") << 1;
        QTest::newRow("case clash") << QByteArray("caseconflicts") << 2;
        QTest::newRow("key-value") << QByteArray("key_value_store") << 3;
        QTest::newRow("lock token") << QByteArray("e2EeLockedFolders") << 4;
        QTest::newRow("lock token delete") << QByteArray("e2EeLockedFolders") << 5;
        QTest::newRow("blacklist") << QByteArray("blacklist") << 6;
        QTest::newRow("blacklist wipe") << QByteArray("blacklist") << 7;
        QTest::newRow("download info") << QByteArray("downloadinfo") << 8;
        QTest::newRow("upload info") << QByteArray("uploadinfo") << 9;
        QTest::newRow("poll info") << QByteArray("async_poll") << 10;
        QTest::newRow("file record") << QByteArray("metadata") << 11;
        QTest::newRow("file record update") << QByteArray("metadata") << 12;
    }
    void writeFailuresAreReported()
    {
        QFETCH(QByteArray, table);
        QFETCH(int, operation);
        Fixture f;
        // The rows for "a" have to be there before the triggers, which would refuse them. The
        // deletes and the update need them: SQLite fires these triggers per affected row, so a
        // statement that matches no row would count as a success.
        QVERIFY(f.db->setFileRecord(JournalTest::record("a")));
        QVERIFY(f.db->setConflictRecord(conflict("a", "b")));
        QVERIFY(f.db->setE2EeLockedFolder("a", "t"));
        QVERIFY(f.db->setErrorBlacklistEntry([] {
            SyncJournalErrorBlacklistRecord r;
            r._file = QStringLiteral("a");
            return r;
        }()));
        // All three events are refused, so the test does not depend on whether an operation
        // inserts, updates or deletes.
        for (const char *event : {"INSERT", "UPDATE", "DELETE"})
            f.sqlWhileClosed("CREATE TRIGGER refuse_" + QByteArray(event) + " BEFORE " + event + " ON " + table
                             + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("b");
        // Starts as true, so a row whose number has no case fails the check at the end instead of
        // passing unnoticed.
        bool result = true;
        switch (operation) {
        case 0: result = f.db->setConflictRecord(conflict("c", "d")); break;
        case 1: result = f.db->deleteConflictRecord("a"); break;
        case 2: result = f.db->setCaseConflictRecord(conflict("c", "d")); break;
        case 3: result = f.db->keyValueStoreSet(QStringLiteral("k"), 1); break;
        case 4: result = f.db->setE2EeLockedFolder("b", "t"); break;
        case 5: result = f.db->deleteE2EeLockedFolder("a"); break;
        case 6: result = f.db->setErrorBlacklistEntry(entry); break;
        case 7: result = f.db->wipeErrorBlacklistEntry(QStringLiteral("a")); break;
        case 8: result = f.db->setDownloadInfo(QStringLiteral("a"), {QStringLiteral("t"), "e", 0, true}); break;
        case 9: result = f.db->setUploadInfo(QStringLiteral("a"), [] { SyncJournalDb::UploadInfo u; u._valid = true; return u; }()); break;
        case 10: result = f.db->setPollInfo({QStringLiteral("a"), QStringLiteral("/p"), 1, 1}); break;
        case 11: result = bool(f.db->setFileRecord(JournalTest::record("b"))); break;
        case 12: result = f.db->updateLocalMetadata(QStringLiteral("a"), 1, 1, 1, {}); break;
        }
        QVERIFY(!result);
    }

    void folderLockTokens()
    {
        Fixture f;
        QVERIFY(f.db->e2EeLockedFolders().isEmpty());
        QCOMPARE(f.db->e2EeLockedFolder("none"), QByteArray());
        QVERIFY(f.db->setE2EeLockedFolder("folder1", "token1"));
        // A second token for the same folder replaces the first, which the later count of two
        // folders confirms.
        QVERIFY(f.db->setE2EeLockedFolder("folder1", "token2"));
        QVERIFY(f.db->setE2EeLockedFolder("folder2", "token3"));
        QCOMPARE(f.db->e2EeLockedFolder("folder1"), QByteArray("token2"));
        const auto all = f.db->e2EeLockedFolders();
        QCOMPARE(all.size(), 2);
        QCOMPARE(all[0], qMakePair(QByteArray("folder1"), QByteArray("token2")));
        QVERIFY(f.db->deleteE2EeLockedFolder("folder1"));
        QCOMPARE(f.db->e2EeLockedFolders().size(), 1);
    }
};

// The class is declared in a .cpp file, so its moc output has to be included here, after the
// class. Qt Test finds the test slots through that meta-object.
HALVIK_TEST_GUILESS_MAIN(TestJournalConflictsPinsAndSettings)
#include "test_journal_conflicts_pins_and_settings.moc"
