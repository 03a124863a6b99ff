// The virtual-file base class: starting, the records that cross the
// interface, the Off implementation, and the journal-backed pin states and
// availability.
#include "common/vfs.h"
#include "testutils/testmain.h"

#include <QtCore/QMetaEnum>
#include <QtTest/QTest>

namespace FRW {
// The sync library's account; the common library only carries pointers to it.
class Account
{
public:
    // The flag belongs to the caller and must outlive the last reference to the account, because
    // the destructor writes through this pointer. It is not reset here, so the caller sets it to
    // false first.
    explicit Account(bool *destroyed)
        : _destroyed(destroyed)
    {
    }
    ~Account() { *_destroyed = true; }
    bool *_destroyed;
};
// The sync library's item; only plug-ins read it.
class SyncFileItem
{
};
}

using namespace FRW;

namespace {
// Records what reaches startImpl, so that a test can compare it with what the base class stores by
// itself.
class CountingVfs : public VfsOff
{
public:
    int starts = 0;
    QString lastLocalPath;

protected:
    void startImpl(const VfsSetupParams &params) override
    {
        ++starts;
        lastLocalPath = params.localPath;
    }
};

// A folder of any mode where every path reads one pin (none: the journal could not tell).
class OnePinVfs : public VfsOff
{
public:
    // An empty pin stands for a state that could not be read, which differs from an Unspecified or
    // Inherited one.
    OnePinVfs(Vfs::Mode mode, Optional<PinState> pin)
        : _mode(mode)
        , _pin(pin)
    {
    }
    // The mode has to be overridden along with the pin, because both decide the result:
    // AlwaysLocal keeps a file in full under WithSuffix, but not under Off.
    Mode mode() const override { return _mode; }
    Optional<PinState> pinState(const QString &) override { return _pin; }

private:
    Vfs::Mode _mode;
    Optional<PinState> _pin;
};
}

// Exercises the base class through small subclasses and the Off implementation, without a journal
// or a plug-in. Each slot builds its own objects, so nothing carries over from one to the next.
class TestVfsInterface : public QObject
{
    Q_OBJECT

private slots:
    void enumerationsKnowTheirNames()
    {
        QCOMPARE(QMetaEnum::fromType<Vfs::ConvertToPlaceholderResult>().valueToKey(2), "Locked");
        QCOMPARE(QMetaEnum::fromType<Vfs::AvailabilityError>().valueToKey(1), "NoSuchItem");
        QCOMPARE(QMetaEnum::fromType<Vfs::AvailabilityRecursivity>().valueToKey(1), "NotRecursiveAvailability");
        QCOMPARE(QMetaEnum::fromType<Vfs::UpdateMetadataType>().valueToKey(3), "AllMetadata");
        // The union has the value 3, which is the number just looked up as AllMetadata. Passing
        // both flags and passing AllMetadata are therefore the same request.
        const Vfs::UpdateMetadataTypes both = Vfs::DatabaseMetadata | Vfs::FileMetadata;
        QCOMPARE(int(both), int(Vfs::AllMetadata));
    }

    void startKeepsTheLastParameters()
    {
        CountingVfs vfs;
        VfsSetupParams first;
        first.localPath = QStringLiteral("/one/");
        VfsSetupParams second;
        second.localPath = QStringLiteral("/two/");
        second.remotePath = QStringLiteral("/remote/");
        vfs.start(first);
        // Starting again needs no stop in between. Both calls reach startImpl, and the second set
        // of parameters replaces the first completely.
        vfs.start(second);
        QCOMPARE(vfs.starts, 2);
        QCOMPARE(vfs.lastLocalPath, QStringLiteral("/two/"));
        // params() comes from the base class, not from the fields above, so the parameters are
        // kept even if a subclass's startImpl ignores them.
        QCOMPARE(vfs.params().localPath, QStringLiteral("/two/"));
        QCOMPARE(vfs.params().remotePath, QStringLiteral("/remote/"));
    }

    // Follows the account's shared ownership through copy, move and assignment. The flag must stay
    // false until the last holder lets go.
    void setupParamsShareTheAccount()
    {
        bool destroyed = false;
        auto params = std::make_unique<VfsSetupParams>();
        QVERIFY(!params->account && !params->journal && !params->moreThanOneAccount);
        params->account = AccountPtr(new Account(&destroyed));
        VfsSetupParams copy = *params;
        // Whether the move takes over the reference or adds one makes no difference to the result,
        // since the source is destroyed on the next line. After that, copy and moved are the two
        // holders.
        VfsSetupParams moved = std::move(*params);
        params.reset();
        QVERIFY(!destroyed);
        // Assigning fresh parameters drops one reference and leaves moved as the last holder, so
        // the account must still exist.
        copy = VfsSetupParams();
        QVERIFY(!destroyed);
        moved = VfsSetupParams();
        QVERIFY(destroyed);
    }

    void placeholderCreateInfoCarriesRemoteInfo()
    {
        RemoteInfo remote;
        QVERIFY(!remote.isValid());
        // The default is -1 and not 0, because 0 could be a real number of bytes.
        QCOMPARE(remote.folderQuota.bytesUsed, -1);
        QCOMPARE(remote.folderQuota.bytesAvailable, -1);
        remote.name = QStringLiteral("b.txt");
        remote.etag = "etag";
        remote.size = 12;
        PlaceholderCreateInfo info(QStringLiteral("b.txt"), L"b.txt", QStringLiteral("a/b.txt"), remote);
        PlaceholderCreateInfo copy = info;
        // The copy is made first, since info must not be read again after its contents have been
        // moved out.
        PlaceholderCreateInfo moved = std::move(info);
        QCOMPARE(copy.remoteInfo.etag, QByteArray("etag"));
        QCOMPARE(moved.remoteInfo.size, 12);
        QCOMPARE(moved.wideName, std::wstring(L"b.txt"));
        QCOMPARE(moved.relativePath, QStringLiteral("a/b.txt"));
        QVERIFY(moved.remoteInfo.isValid());
        QVERIFY(RemoteInfo { QString(QLatin1String("")) }.isValid());
    }

    // Only an explicit wish counts: no pin, an inherited or an unspecified one keeps nothing.
    void pinsKeepInFullOrOnlineOnly_data()
    {
        QTest::addColumn<Vfs::Mode>("mode");
        // An int column can hold -1 for the missing pin, which PinState has no enumerator for.
        QTest::addColumn<int>("pin"); // -1: none
        QTest::addColumn<bool>("inFull");
        QTest::addColumn<bool>("onlineOnly");
        const int none = -1;
        QTest::newRow("suffix, always local") << Vfs::WithSuffix << int(PinState::AlwaysLocal) << true << false;
        QTest::newRow("cfapi, always local") << Vfs::WindowsCfApi << int(PinState::AlwaysLocal) << true << false;
        QTest::newRow("suffix, online only") << Vfs::WithSuffix << int(PinState::OnlineOnly) << false << true;
        QTest::newRow("suffix, unspecified") << Vfs::WithSuffix << int(PinState::Unspecified) << false << false;
        QTest::newRow("suffix, inherited") << Vfs::WithSuffix << int(PinState::Inherited) << false << false;
        QTest::newRow("suffix, excluded") << Vfs::WithSuffix << int(PinState::Excluded) << false << false;
        QTest::newRow("suffix, no pin") << Vfs::WithSuffix << none << false << false;
    }
    void pinsKeepInFullOrOnlineOnly()
    {
        QFETCH(Vfs::Mode, mode);
        QFETCH(int, pin);
        QFETCH(bool, inFull);
        QFETCH(bool, onlineOnly);
        // Both branches name Optional<PinState> so that the conditional has one type. A pin of -1
        // gives an empty one, while 0 and above are cast to the enumeration.
        OnePinVfs vfs(mode, pin < 0 ? Optional<PinState>() : Optional<PinState>(PinState(pin)));
        QCOMPARE(vfs.isKeptInFull(QStringLiteral("a/b.txt")), inFull);
        QCOMPARE(vfs.isKeptOnlineOnly(QStringLiteral("a/b.txt")), onlineOnly);
    }

    void offDoesNothing()
    {
        VfsOff vfs;
        const SyncFileItem item;
        QCOMPARE(vfs.mode(), Vfs::Off);
        QVERIFY(vfs.fileSuffix().isEmpty());
        QVERIFY(!vfs.socketApiPinStateActionsShown());
        QVERIFY(!vfs.isHydrating());
        QVERIFY(vfs.isPlaceHolderInSync(QStringLiteral("/x")));
        QVERIFY(!vfs.isDehydratedPlaceholder(QStringLiteral("/x")));
        // With null for both arguments, the Off mode has to answer without dereferencing them.
        QVERIFY(!vfs.statTypeVirtualFile(nullptr, nullptr));
        // Success here does not mean the state was stored: OnlineOnly is accepted, yet the next
        // line reads AlwaysLocal.
        QVERIFY(vfs.setPinState(QStringLiteral("a"), PinState::OnlineOnly));
        QCOMPARE(*vfs.pinState(QStringLiteral("a")), PinState::AlwaysLocal);
        // That pin keeps nothing in full and nothing online only: there are no placeholders.
        QVERIFY(!vfs.isKeptInFull(QStringLiteral("a")));
        QVERIFY(!vfs.isKeptOnlineOnly(QStringLiteral("a")));
        QCOMPARE(*vfs.availability(QStringLiteral("a"), Vfs::AvailabilityRecursivity::RecursiveAvailability),
                 VfsItemAvailability::AlwaysLocal);
        QVERIFY(vfs.createPlaceholders({}));

        // Marking in sync fails, with an empty message; conversions succeed.
        const auto mark = vfs.updatePlaceholderMarkInSync(QStringLiteral("/x"), item);
        QVERIFY(!mark);
        QVERIFY(mark.error().isEmpty());
        const auto convert = vfs.convertToPlaceholder(QStringLiteral("/x"), item, {},
                                                      Vfs::AllMetadata);
        // The result must be known to hold a value before it is dereferenced on the next line.
        QVERIFY(convert);
        QCOMPARE(*convert, Vfs::ConvertToPlaceholderResult::Ok);
        QCOMPARE(*vfs.updateMetadata(item, QStringLiteral("/x"), {}),
                 Vfs::ConvertToPlaceholderResult::Ok);

        // The status slot is its own, callable through the meta-object.
        QVERIFY(VfsOff::staticMetaObject.indexOfSlot("fileStatusChanged(QString,FRW::SyncFileStatus)") >= 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestVfsInterface)
#include "test_vfs_interface.moc"
