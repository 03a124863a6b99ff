// Pin states and availability of the virtual-file base class, read from and
// written to a real journal file.
#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/vfs.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// A plug-in that keeps its states in the journal, as the suffix plug-in does.
class JournalVfs : public VfsOff
{
public:
    bool setPinState(const QString &folderPath, PinState state) override { return setPinStateInDb(folderPath, state); }
    Optional<PinState> pinState(const QString &folderPath) override { return pinStateInDb(folderPath); }
    // The recursivity argument is dropped, so both of its values give the same answer in these
    // tests.
    AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity) override
    {
        return availabilityInDb(folderPath);
    }
};

// Writes one row with fixed etag and time, as the tests depend on path and type. A failing QVERIFY
// leaves this helper but not its caller, so the remaining records are still attempted.
void addRecord(SyncJournalDb &db, const QByteArray &path, ItemType type)
{
    // The static counter gives every record added in this process its own inode.
    static quint64 inode = 1;
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    record._inode = inode++;
    record._etag = "etag";
    record._modtime = 1700000000;
    QVERIFY(db.setFileRecord(record));
}
}

Q_DECLARE_METATYPE(Vfs::AvailabilityResult)

class TestVfsJournalStates : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    // Members are destroyed in reverse order: first _vfs, which holds a plain pointer to this
    // journal, then the journal, and last the folder its file lies in. Changing the order would
    // leave a dangling pointer or remove the folder under an open database.
    std::unique_ptr<SyncJournalDb> _db;
    JournalVfs _vfs;

private slots:
    // Qt Test runs this once before the other slots. They share the records and also the pin
    // states that earlier slots leave in the journal.
    void initTestCase()
    {
        _db = std::make_unique<SyncJournalDb>(_dir.path() + QStringLiteral("/.sync_journal.db"));
        // online/: dehydrated only; local/: hydrated only; mixed/: both; dirs/: folders only.
        addRecord(*_db, "online", ItemTypeDirectory);
        addRecord(*_db, "online/a", ItemTypeVirtualFile);
        // Waiting for download still counts as dehydrated, just as local/b, waiting for
        // dehydration, still counts as hydrated.
        addRecord(*_db, "online/b", ItemTypeVirtualFileDownload);
        addRecord(*_db, "local", ItemTypeDirectory);
        addRecord(*_db, "local/a", ItemTypeFile);
        addRecord(*_db, "local/b", ItemTypeVirtualFileDehydration);
        addRecord(*_db, "mixed", ItemTypeDirectory);
        addRecord(*_db, "mixed/sub", ItemTypeDirectory);
        // The dehydrated file lies one level deeper than mixed/b, so mixed is found to be Mixed
        // just when the query looks into subfolders.
        addRecord(*_db, "mixed/sub/a", ItemTypeVirtualFile);
        addRecord(*_db, "mixed/b", ItemTypeFile);
        addRecord(*_db, "dirs", ItemTypeDirectory);
        addRecord(*_db, "dirs/x", ItemTypeDirectory);

        VfsSetupParams params;
        params.localPath = _dir.path() + QLatin1Char('/');
        // The journal is lent, not handed over; _db keeps owning it.
        params.journal = _db.get();
        _vfs.start(params);
    }

    void availabilityFromRecords()
    {
        // Returns the whole result, so that a caller can dereference it for the value or ask for
        // the error.
        auto check = [&](const char *path) { return _vfs.availability(QString::fromUtf8(path), Vfs::AvailabilityRecursivity::RecursiveAvailability); };

        // Without any pin state everything is AlwaysLocal.
        QCOMPARE(*check("local"), VfsItemAvailability::AlwaysLocal);
        // The default AlwaysLocal pin does not hide the records: both files are dehydrated, so the
        // contents decide.
        QCOMPARE(*check("online"), VfsItemAvailability::AllDehydrated);

        // The null path stands for the root. Setting it to Unspecified removes the AlwaysLocal
        // default, which would otherwise turn AllHydrated into AlwaysLocal for local.
        QVERIFY(_vfs.setPinState(QString(), PinState::Unspecified));
        QCOMPARE(*check("mixed"), VfsItemAvailability::Mixed);
        QCOMPARE(*check(""), VfsItemAvailability::Mixed);
        QCOMPARE(*check("online"), VfsItemAvailability::AllDehydrated);
        QCOMPARE(*check("local"), VfsItemAvailability::AllHydrated);
        QCOMPARE(*check("mixed/sub"), VfsItemAvailability::AllDehydrated);
        QCOMPARE(*check("local/a"), VfsItemAvailability::AllHydrated);
        QVERIFY(!check("nothing"));
        QCOMPARE(check("nothing").error(), Vfs::AvailabilityError::NoSuchItem);
        // Folders count neither as hydrated nor as dehydrated.
        QCOMPARE(check("dirs").error(), Vfs::AvailabilityError::NoSuchItem);

        // The pin state turns "all" into its named form.
        QVERIFY(_vfs.setPinState(QStringLiteral("online"), PinState::OnlineOnly));
        QVERIFY(_vfs.setPinState(QStringLiteral("local"), PinState::AlwaysLocal));
        QCOMPARE(*check("online"), VfsItemAvailability::OnlineOnly);
        QCOMPARE(*check("local"), VfsItemAvailability::AlwaysLocal);
        // A different state below the folder loses the distinction.
        QVERIFY(_vfs.setPinState(QStringLiteral("local/a"), PinState::OnlineOnly));
        // Both files are still hydrated, but local and local/a now have different pins, so the
        // folder can no longer be called AlwaysLocal.
        QCOMPARE(*check("local"), VfsItemAvailability::AllHydrated);
        // Setting the folder again also clears the pin of local/a, which makes the states uniform
        // once more.
        QVERIFY(_vfs.setPinState(QStringLiteral("local"), PinState::AlwaysLocal));
        QCOMPARE(*check("local"), VfsItemAvailability::AlwaysLocal);
    }

    // Pins left on online and local by the previous slot do not matter, since the paths read here
    // lie under mixed or take their state from the root.
    void pinStatesInherit()
    {
        QVERIFY(_vfs.setPinState(QString(), PinState::AlwaysLocal));
        QVERIFY(_vfs.setPinState(QStringLiteral("mixed/sub"), PinState::OnlineOnly));
        // The nearest path with a state decides: mixed/sub/a takes it from mixed/sub, while
        // mixed/b finds nothing on mixed and goes up to the root.
        QCOMPARE(*_vfs.pinState(QStringLiteral("mixed/sub/a")), PinState::OnlineOnly);
        QCOMPARE(*_vfs.pinState(QStringLiteral("mixed/b")), PinState::AlwaysLocal);

        // Setting a folder takes the states of everything below away.
        QVERIFY(_vfs.setPinState(QStringLiteral("mixed"), PinState::Unspecified));
        QCOMPARE(*_vfs.pinState(QStringLiteral("mixed/sub/a")), PinState::Unspecified);

        // Inherited leaves no row for the path or below.
        QVERIFY(_vfs.setPinState(QStringLiteral("mixed"), PinState::Inherited));
        // With the rows of mixed and mixed/sub gone, the lookup climbs to the root's AlwaysLocal.
        QCOMPARE(*_vfs.pinState(QStringLiteral("mixed/sub")), PinState::AlwaysLocal);
        // Reads the stored rows directly, because a lookup cannot tell a removed row from one that
        // stores Inherited.
        const auto rows = _db->internalPinStates().rawList();
        QVERIFY(rows);
        for (const auto &row : *rows)
            QVERIFY2(!row.first.startsWith("mixed"), row.first.constData());
    }

    // A journal that cannot be opened stores nothing, and says so.
    void failedWritesAreReported()
    {
        // The parent folder does not exist, so the file cannot be created. The constructor reports
        // nothing; the failure appears with each operation. The journal is declared before vfs and
        // so outlives it.
        SyncJournalDb broken(_dir.path() + QStringLiteral("/missing-folder/.sync_journal.db"));
        JournalVfs vfs;
        VfsSetupParams params;
        params.journal = &broken;
        vfs.start(params);
        QVERIFY(!vfs.setPinState(QStringLiteral("a"), PinState::OnlineOnly));
        QVERIFY(!vfs.setPinState(QStringLiteral("a"), PinState::Inherited));
        QVERIFY(!vfs.pinState(QStringLiteral("a")));
        // DbError keeps an unreadable journal apart from NoSuchItem, which means that the journal
        // was read and had no matching file.
        QCOMPARE(vfs.availability(QStringLiteral("a"), Vfs::AvailabilityRecursivity::RecursiveAvailability).error(),
                 Vfs::AvailabilityError::DbError);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestVfsJournalStates)
#include "test_vfs_journal_states.moc"
