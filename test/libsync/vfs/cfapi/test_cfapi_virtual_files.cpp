// The Cloud Files plug-in object: how it loads, how it classifies directory
// entries, availability of real trees, its managed-client events, the journal
// records after a directory population, and a start that cannot register.
#include "cfapitestutils.h"
#include "libsync/vfs/cfapi/vfs_cfapi.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/account/account.h"
#include "libsync/config/configfile.h"
#include "libsync/managed/managedclientagent.h"
#include "libsync/managed/managedclienteventqueue.h"
#include "libsync/managed/networkqualityprobe.h"
#include "lodix/lodix.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QPluginLoader>
#include <QtCore/QProcess>

using namespace FRW;
using namespace CfApiTest;

namespace {

// Path of the plug-in file in the build tree. pluginLoadsAsAFactory hands it to both QPluginLoader
// and nm, so the metadata and the exported symbols come from the same file.
QString pluginPath()
{
    return TestUtils::binaryDir() + QStringLiteral("/") + pluginFileName(QStringLiteral("vfs"), QStringLiteral("cfapi")) + QStringLiteral(".so");
}

// A folder in Cloud Files mode on a temporary sync root; the account may
// record managed-client events.
struct Folder
{
    // The order of the members matters: they are built from top to bottom and destroyed in
    // reverse. root and journal take their paths from dir, and vfs comes last so that it is gone
    // before the journal and the account whose pointers start() gave it.
    PrivateRegistry registry;
    QTemporaryDir dir;
    // The trailing slash is needed because path() appends the relative name directly. The journal
    // lies beside this folder, not in it, so a test can remove the whole root and leave the open
    // database alone.
    QString root = dir.path() + QStringLiteral("/root/");
    AccountPtr account;
    SyncJournalDb journal{dir.path() + QStringLiteral("/.sync_journal.db")};
    VfsCfApi vfs;

    // An account passed in keeps the URL its owner gave it; one made here gets its own. The root
    // folder is created here, but nothing is registered until start().
    explicit Folder(const AccountPtr &withAccount = {})
        : account(withAccount ? withAccount : Account::create())
    {
        QDir().mkpath(root);
        if (!withAccount)
            account->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        account->setDavUser(SyncTest::user);
    }

    // Kept apart from the constructor so that a test can change the folder first, as
    // startThatCannotRegisterDoesNotConnect does by removing the root. The journal is passed as a
    // plain pointer and stays owned by this struct.
    void start()
    {
        VfsSetupParams params;
        params.localPath = root;
        params.displayName = QStringLiteral("Halvik Zizir");
        params.alias = QStringLiteral("1");
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.journal = &journal;
        params.providerName = providerName;
        params.providerVersion = QStringLiteral("1.0");
        vfs.start(params);
    }

    QString path(const QString &relative) const { return root + relative; }

    // kind: "dir" placeholder folder, "full" hydrated placeholder,
    // "dehydrated" placeholder, "plain" file; pin: L, O, U, I or "-" (none set).
    void add(const QString &relative, const QString &kind, const QString &pin)
    {
        // Size 4 is the length of the "data" that write() puts into a file, so a full
        // placeholder's metadata agrees with its content. The entries share one time and one file
        // id; the tests that use add() tell them apart by path.
        const auto fileItem = [&relative](ItemType type) { return item(relative, type, 1600000000, 4, "id"); };
        if (kind == QLatin1String("dir")) {
            // mkdir makes one level only, so a tree has to list a folder before what is in it: "d
            // dir L" comes before "d/e dir L".
            QVERIFY(QDir().mkdir(path(relative)));
            QVERIFY(vfs.convertToPlaceholder(path(relative), fileItem(ItemTypeDirectory), QString(), Vfs::AllMetadata));
        } else if (kind == QLatin1String("full")) {
            write(relative);
            QVERIFY(vfs.convertToPlaceholder(path(relative), fileItem(ItemTypeFile), QString(), Vfs::AllMetadata));
        } else if (kind == QLatin1String("dehydrated")) {
            // No file is written first: the placeholder is created from the item alone. The item
            // holds a relative path, which the plug-in can place only once start() has told it the
            // local root.
            QVERIFY(vfs.createPlaceholder(fileItem(ItemTypeVirtualFile)));
        } else {
            write(relative);
        }
        // "-" is not in this table, so such an entry gets no pin call at all. That differs from
        // "I", which sets the inherited state explicitly.
        static const QMap<QString, PinState> pins {{QStringLiteral("L"), PinState::AlwaysLocal}, {QStringLiteral("O"), PinState::OnlineOnly},
                                                   {QStringLiteral("U"), PinState::Unspecified}, {QStringLiteral("I"), PinState::Inherited}};
        // ItemOnly keeps the pin to this one entry, so a tree can mix states such as "d dir L"
        // with "d/a full O". VfsCfApi::setPinState would not do here: pinAndEvictionEvents shows
        // that it reaches the children too.
        if (pins.contains(pin))
            QVERIFY(CfApiWrapper::setPinState(path(relative), pins.value(pin), CfApiWrapper::ItemOnly));
    }

    void write(const QString &relative)
    {
        // The file is closed when f goes out of scope, so the four bytes are written out before
        // add() converts the file to a placeholder.
        QFile f(path(relative));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
    }
};

// An account of the built-in managed-client server, so that it records
// events; the server is reached in process and has no managed-client app.
struct ManagedAccount
{
    // The server works on the model through a pointer, so the model is declared before it and
    // outlives it.
    QTemporaryDir configDir;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    AccountPtr account = Account::create();

    ManagedAccount()
    {
        ConfigFile::setConfDir(configDir.path());
        // The host set here has to be the one in the account's URL below; the two are written out
        // separately and must be changed together.
        ManagedClientAgent::setBuiltInServerHostForTesting(QStringLiteral("managed.halvik.test"));
        // A loopback address, so a lookup sent to this nameserver stays on the machine.
        NetworkQualityProbe::setNameserverForTesting(QHostAddress(QStringLiteral("127.0.0.79")));
        model.addUser(SyncTest::user, SyncTest::password);
        account->setUrl(QUrl(QStringLiteral("https://managed.halvik.test")));
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
        account->setCapabilities({});
    }
    // The body of a destructor runs before the members are destroyed, so the agent is stopped
    // while the server, the model and the configuration folder still exist.
    ~ManagedAccount() { account->stopManagedClientAgent(); }

    // Returns the payloads of one event type, in the order of the batch. An account without an
    // agent gives an empty list, so callers compare the size before they use at().
    static QList<QJsonObject> events(const AccountPtr &account, const QString &type)
    {
        QList<QJsonObject> payloads;
        auto *agent = account->findChild<ManagedClientAgent *>();
        if (!agent)
            return payloads;
        for (const QJsonValue &e : agent->eventQueue()->takeBatch(false, 200).events) {
            if (e.toObject().value(QStringLiteral("eventType")).toString() == type)
                payloads << e.toObject().value(QStringLiteral("payload")).toObject();
        }
        return payloads;
    }
};

}

class TestCfApiVirtualFiles : public QObject
{
    Q_OBJECT

    QStringList _libraryPaths;

private slots:
    void initTestCase() { _libraryPaths = QCoreApplication::libraryPaths(); }
    // Qt Test runs this after each test function and each data row, also after a failed one.
    // offeredOnlyWhereReadsAreServed replaces the library paths and sets the variable; without
    // this reset the tests after it would run with its values.
    void cleanup()
    {
        QCoreApplication::setLibraryPaths(_libraryPaths);
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
    }

    void pluginLoadsAsAFactory()
    {
        // The metadata can be read without loading the library; only instance() below loads it and
        // makes the factory.
        QPluginLoader loader(pluginPath());
        const QJsonObject meta = loader.metaData();
        QCOMPARE(meta.value(QStringLiteral("IID")).toString(), QStringLiteral("org.ferrow.PluginFactory"));
        QCOMPARE(meta.value(QStringLiteral("className")).toString(), QStringLiteral("CfApiVfsPluginFactory"));
        // The object is compared as a whole, so an added key fails as much as a changed value.
        // When the plug-in's version changes, this string has to follow.
        QCOMPARE(meta.value(QStringLiteral("MetaData")).toObject(),
                 (QJsonObject {{QStringLiteral("type"), QStringLiteral("vfs")}, {QStringLiteral("version"), QStringLiteral("34.0.0beta4")}}));
        auto *factory = qobject_cast<PluginFactory *>(loader.instance());
        QVERIFY(factory);
        // Created without a parent, so the unique_ptr is the only owner and deletes the object at
        // the end of the test.
        std::unique_ptr<QObject> created(factory->create(nullptr));
        auto *vfs = qobject_cast<Vfs *>(created.get());
        QVERIFY(vfs);
        QCOMPARE(vfs->mode(), Vfs::WindowsCfApi);
        QCOMPARE(vfs->fileSuffix(), QString());
        QVERIFY(vfs->socketApiPinStateActionsShown());
        QVERIFY(!vfs->isHydrating());

        // The file offers Qt's two entry points and the handle classes, nothing else.
        QProcess nm;
        // -D reads the dynamic symbol table, --defined-only leaves out what the plug-in imports,
        // and -C turns C++ names into readable ones, which the prefix checks below rely on.
        nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral("-C"), pluginPath()});
        QVERIFY(nm.waitForFinished(30000));
        QStringList exported;
        for (const auto &line : QString::fromLocal8Bit(nm.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // A line reads like "0001 T qt_plugin_instance": field 1 is the kind, and everything
            // from field 2 on is the name, since a readable C++ signature may itself contain
            // spaces. T marks a global function in the code section; symbols of other kinds, such
            // as weak ones, are not collected.
            if (line.section(QLatin1Char(' '), 1, 1) == QLatin1String("T"))
                exported << line.section(QLatin1Char(' '), 2);
        }
        // These two checks also keep the loop below from passing on an empty list, which is what
        // remains if nm starts but prints no symbols.
        QVERIFY(exported.contains(QStringLiteral("qt_plugin_instance")));
        QVERIFY(exported.contains(QStringLiteral("qt_plugin_query_metadata_v2")));
        // A newly exported function outside these prefixes fails here, with its name in the
        // message. The class prefixes end in "::", so they admit members of those classes but not
        // another class whose name merely begins the same way.
        for (const auto &symbol : exported) {
            QVERIFY2(symbol.startsWith(QLatin1String("qt_plugin_")) || symbol.startsWith(QLatin1String("FRW::CfApiWrapper::ConnectionKey::"))
                         || symbol.startsWith(QLatin1String("FRW::CfApiWrapper::FileHandle::"))
                         || symbol.startsWith(QLatin1String("FRW::CfApiWrapper::PlaceHolderInfo::")),
                     qPrintable(symbol));
        }
    }

    void offeredOnlyWhereReadsAreServed_data()
    {
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<Vfs::Mode>("best");
        QTest::newRow("reads of online-only files are served") << QByteArray("1") << Vfs::WindowsCfApi;
        QTest::newRow("nothing serves them") << QByteArray("0") << Vfs::WithSuffix;
    }
    void offeredOnlyWhereReadsAreServed()
    {
        QFETCH(QByteArray, served);
        QFETCH(Vfs::Mode, best);
        // Only the build tree is searched, so the result does not depend on plug-ins installed on
        // the machine.
        QCoreApplication::setLibraryPaths({TestUtils::binaryDir()});
        qputenv("HALVIK_CLOUD_FILES_SERVE_READS", served);
        QCOMPARE(bestAvailableVfsMode(), best);
        // Holds in both rows: with "0" the plug-in is still found, so the fall back to the suffix
        // mode comes from the variable and not from a plug-in that failed to load.
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
    }

    // "typed" is the expected return value of statTypeVirtualFile. "type" is compared only where
    // typed is true, so the 0 in the other rows is a filler. "metadataMissing" is false in just
    // those rows that have both the reparse attribute and a cloud tag.
    void classification_data()
    {
        QTest::addColumn<uint>("attributes");
        QTest::addColumn<uint>("tag");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("typed");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("metadataMissing");
        const uint dir = FILE_ATTRIBUTE_DIRECTORY;
        const uint reparse = FILE_ATTRIBUTE_REPARSE_POINT;
        const uint sparse = FILE_ATTRIBUTE_SPARSE_FILE;
        const uint pinned = FILE_ATTRIBUTE_PINNED;
        const uint unpinned = FILE_ATTRIBUTE_UNPINNED;
        const uint cloud = IO_REPARSE_TAG_CLOUD;
        const QString f = QStringLiteral("f.txt");
        QTest::newRow("plain file") << uint(FILE_ATTRIBUTE_NORMAL) << 0u << f << false << 0 << true;
        QTest::newRow("plain folder") << dir << 0u << f << false << 0 << true;
        QTest::newRow("cloud folder") << (dir | reparse) << cloud << f << true << int(ItemTypeVirtualDirectory) << false;
        QTest::newRow("cloud folder, pinned") << (dir | reparse | pinned) << cloud << f << true << int(ItemTypeVirtualDirectory) << false;
        QTest::newRow("folder, link tag") << (dir | reparse) << uint(IO_REPARSE_TAG_MOUNT_POINT) << f << false << 0 << true;
        // Windows numbers its family of cloud tags in bits 12 to 15, so a tag that differs only
        // there is still a cloud tag. 0x10000 in the next row is bit 16, just above that range,
        // and makes it a foreign tag.
        QTest::newRow("tag bits 12 to 15 ignored") << (dir | reparse) << (cloud | 0xF000u) << f << true << int(ItemTypeVirtualDirectory) << false;
        QTest::newRow("other bits count") << (dir | reparse) << (cloud | 0x10000u) << f << false << 0 << true;
        QTest::newRow("sparse") << (reparse | sparse) << cloud << f << true << int(ItemTypeVirtualFile) << false;
        // Sparse means that the data is not here. Pinned on top of that asks for the data, so the
        // entry becomes a download; without the pin it stays a virtual file.
        QTest::newRow("sparse, pinned") << (reparse | sparse | pinned) << cloud << f << true << int(ItemTypeVirtualFileDownload) << false;
        // Sparse has to be tested before unpinned: with no data here there is nothing to free.
        // Tested the other way round, this entry would come out as a dehydration, like the full
        // file in the next row.
        QTest::newRow("sparse before unpinned") << (reparse | sparse | unpinned) << cloud << f << true << int(ItemTypeVirtualFile) << false;
        QTest::newRow("full, unpinned") << (reparse | unpinned) << cloud << f << true << int(ItemTypeVirtualFileDehydration) << false;
        // A full file that is pinned is already in the state it should have, so the call returns
        // false and leaves the type to the caller.
        QTest::newRow("full, pinned") << (reparse | pinned) << cloud << f << false << 0 << false;
        // With any ordinary name these attributes give a dehydration, as in "full, unpinned"
        // above. The exclude lists are exempt by name, and the mixed case in the next row has to
        // match as well.
        QTest::newRow("exclude list, unpinned") << (reparse | unpinned) << cloud << QStringLiteral(".sync-exclude.lst") << false << 0 << false;
        QTest::newRow("other exclude list, unpinned") << (reparse | unpinned) << cloud << QStringLiteral("Exclude.LST") << false << 0 << false;
        // The sparse attribute alone is enough for a virtual file; the missing cloud tag shows
        // only in the metadata flag.
        QTest::newRow("sparse without tag") << sparse << 0u << f << true << int(ItemTypeVirtualFile) << true;
    }
    void classification()
    {
        QFETCH(uint, attributes);
        QFETCH(uint, tag);
        QFETCH(QString, name);
        QFETCH(bool, typed);
        QFETCH(int, type);
        QFETCH(bool, metadataMissing);
        // Never started: classification works on the directory entry alone and needs neither a
        // registered root nor a journal.
        VfsCfApi vfs;
        WIN32_FIND_DATAW data {};
        data.dwFileAttributes = attributes;
        // Windows reports the reparse tag of a found entry in dwReserved0.
        data.dwReserved0 = tag;
        lodix_file_stat_s stat;
        stat.path = name.toUtf8();
        // A start value that no typed row expects, so a call that returns true without setting the
        // type is noticed.
        stat.type = ItemTypeSkip;
        // The call also writes to its arguments: it sets the type and the metadata flag in stat,
        // and for a cloud folder it clears the reparse bit in data, which the last check reads.
        QCOMPARE(vfs.statTypeVirtualFile(&stat, &data), typed);
        if (typed)
            QCOMPARE(int(stat.type), type);
        QCOMPARE(bool(stat.is_metadata_missing), metadataMissing);
        // A cloud folder is no reparse point for the reader.
        if (typed && type == ItemTypeVirtualDirectory)
            QVERIFY(!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
    }

    void availability_data()
    {
        QTest::addColumn<QStringList>("tree");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<int>("expected"); // VfsItemAvailability, or -1 for NoSuchItem
        // Each tree entry is "path kind pin", the three arguments of Folder::add. The test splits
        // it at spaces, so a path must not contain one.
        const auto row = [](const char *name, const QStringList &tree, const QString &asked, bool recursive, int expected) {
            QTest::newRow(name) << tree << asked << recursive << expected;
        };
        const QString d = QStringLiteral("d");
        row("pinned folder, all hydrated", {"d dir L", "d/a full L", "d/b full L"}, d, true, int(VfsItemAvailability::AlwaysLocal));
        // Equal pins are not enough: with one file here and one online only the answer is Mixed,
        // although everything is pinned.
        row("pinned folder, one dehydrated", {"d dir L", "d/a full L", "d/b dehydrated L"}, d, true, int(VfsItemAvailability::Mixed));
        // When the pins differ, only the data counts. L and O side by side with both files whole
        // gives AllHydrated, not AlwaysLocal.
        row("pin states differ, all hydrated", {"d dir L", "d/a full O", "d/b full L"}, d, true, int(VfsItemAvailability::AllHydrated));
        row("pin states differ, all dehydrated", {"d dir O", "d/a dehydrated L", "d/b dehydrated O"}, d, true,
            int(VfsItemAvailability::AllDehydrated));
        row("online-only folder, all dehydrated", {"d dir O", "d/a dehydrated O"}, d, true, int(VfsItemAvailability::OnlineOnly));
        row("empty online-only folder", {"d dir O"}, d, true, int(VfsItemAvailability::OnlineOnly));
        // An empty folder holds no data, so it counts as dehydrated. Its pin then decides: O gives
        // OnlineOnly in the row above, while U names neither extreme and leaves AllDehydrated.
        row("empty unspecified folder", {"d dir U"}, d, true, int(VfsItemAvailability::AllDehydrated));
        row("empty pinned folder", {"d dir L"}, d, true, int(VfsItemAvailability::AlwaysLocal));
        // The plain file has its data but carries no pin, so the pins no longer agree and
        // AlwaysLocal drops to AllHydrated.
        row("plain file in a pinned folder", {"d dir L", "d/a full L", "d/p plain -"}, d, true, int(VfsItemAvailability::AllHydrated));
        row("nested folders", {"d dir L", "d/e dir L", "d/e/a full L"}, d, true, int(VfsItemAvailability::AlwaysLocal));
        row("no placeholder", {"d/p plain -"}, QStringLiteral("d/p"), true, -1);
        row("missing", {}, QStringLiteral("nothing"), true, -1);
        // Without recursion a folder answers from its own pin alone. The whole file in it is not
        // looked at, so U gives Mixed here; likewise L below gives AlwaysLocal in spite of a
        // dehydrated child.
        row("not recursive, unspecified", {"d dir U", "d/a full L"}, d, false, int(VfsItemAvailability::Mixed));
        row("not recursive, inherited", {"d dir I"}, d, false, int(VfsItemAvailability::Mixed));
        row("not recursive, pinned", {"d dir L", "d/a dehydrated O"}, d, false, int(VfsItemAvailability::AlwaysLocal));
        row("not recursive, online only", {"d dir O", "d/a full L"}, d, false, int(VfsItemAvailability::OnlineOnly));
        // A file is all there is of it: whole or not, never "some".
        row("not recursive, a whole file", {"d dir U", "d/a full U"}, QStringLiteral("d/a"), false, int(VfsItemAvailability::AllHydrated));
        row("not recursive, an inherited whole file", {"d dir U", "d/a full I"}, QStringLiteral("d/a"), false, int(VfsItemAvailability::AllHydrated));
        row("not recursive, a dehydrated file", {"d dir U", "d/a dehydrated U"}, QStringLiteral("d/a"), false, int(VfsItemAvailability::AllDehydrated));
    }
    void availability()
    {
        QFETCH(QStringList, tree);
        QFETCH(QString, asked);
        QFETCH(bool, recursive);
        QFETCH(int, expected);
        Folder f;
        f.start();
        // A tree that does not begin with the folder itself, such as "d/p plain -", needs an
        // ordinary d to hold its file. The space in "d " tells the two apart, and isEmpty() guards
        // first(), which needs an element.
        if (!tree.isEmpty() && !tree.first().startsWith(QLatin1String("d ")))
            QVERIFY(QDir().mkdir(f.path(QStringLiteral("d"))));
        for (const auto &entry : tree) {
            const QStringList parts = entry.split(QLatin1Char(' '));
            f.add(parts.at(0), parts.at(1), parts.at(2));
        }
        const auto result = f.vfs.availability(asked, recursive ? Vfs::AvailabilityRecursivity::RecursiveAvailability
                                                                : Vfs::AvailabilityRecursivity::NotRecursiveAvailability);
        if (expected < 0) {
            QVERIFY(!result);
            QCOMPARE(result.error(), Vfs::AvailabilityError::NoSuchItem);
        } else {
            QVERIFY(result);
            QCOMPARE(int(*result), expected);
        }
        f.vfs.stop();
    }

    void pinAndEvictionEvents()
    {
        // Declared before the folder, so that the server behind the account outlives the plug-in
        // object that uses the account.
        ManagedAccount managed;
        Folder f(managed.account);
        f.start();
        f.add(QStringLiteral("d"), QStringLiteral("dir"), QStringLiteral("-"));
        f.add(QStringLiteral("d/a"), QStringLiteral("full"), QStringLiteral("-"));

        QVERIFY(f.vfs.setPinState(QStringLiteral("d"), PinState::AlwaysLocal));
        QCOMPARE(cloudPinOf(f.path(QStringLiteral("d/a"))), CF_PIN_STATE_PINNED);
        // Excluded is neither of the two states with an operation name of their own, so its event
        // is expected as "setPinState" rather than "pin" or "unpin".
        QVERIFY(f.vfs.setPinState(QStringLiteral("d/a"), PinState::Excluded));
        // Nothing exists at this path. The call fails but is still recorded, which makes it the
        // third event, with success false and errorCode -1.
        QVERIFY(!f.vfs.setPinState(QStringLiteral("nothing"), PinState::OnlineOnly));
        const auto pins = ManagedAccount::events(f.account, QStringLiteral("fp.pin"));
        QCOMPARE(pins.size(), 3);
        const auto expectedPin = [](const QString &operation, const QString &target, bool success) {
            return QJsonObject {{QStringLiteral("source"), QStringLiteral("vfs")}, {QStringLiteral("operation"), operation},
                                {QStringLiteral("targetState"), target}, {QStringLiteral("success"), success},
                                {QStringLiteral("errorCode"), success ? 0 : -1}, {QStringLiteral("requestCount"), 1},
                                {QStringLiteral("recursive"), true}};
        };
        // The duration differs from run to run, so it is taken out before the comparison. It must
        // have been a number, though: otherwise the object returned here matches no expected
        // payload and the comparison fails.
        const auto withoutDuration = [](QJsonObject o) {
            if (!o.value(QStringLiteral("durationMs")).isDouble())
                return QJsonObject {{QStringLiteral("durationMs"), QStringLiteral("missing")}};
            o.remove(QStringLiteral("durationMs"));
            return o;
        };
        QCOMPARE(withoutDuration(pins.at(0)), expectedPin(QStringLiteral("pin"), QStringLiteral("alwaysLocal"), true));
        QCOMPARE(withoutDuration(pins.at(1)), expectedPin(QStringLiteral("setPinState"), QStringLiteral("excluded"), true));
        QCOMPARE(withoutDuration(pins.at(2)), expectedPin(QStringLiteral("unpin"), QStringLiteral("onlineOnly"), false));

        // Eviction of a hydrated file, and of one that is gone.
        QVERIFY(f.vfs.setPinState(QStringLiteral("d/a"), PinState::OnlineOnly));
        QVERIFY(f.vfs.dehydratePlaceholder(item(QStringLiteral("d/a"), ItemTypeVirtualFileDehydration, 1600000000, 4, "id")));
        QVERIFY(f.vfs.isDehydratedPlaceholder(f.path(QStringLiteral("d/a"))));
        // No file of this name was ever created, so the 77 bytes expected in the failed event can
        // only come from the item, not from the disk.
        QCOMPARE(f.vfs.dehydratePlaceholder(item(QStringLiteral("gone"), ItemTypeVirtualFileDehydration, 1600000000, 77, "id")).error(),
                 QStringLiteral("Couldn't update metadata"));
        const auto evictions = ManagedAccount::events(f.account, QStringLiteral("cache.evict"));
        QCOMPARE(evictions.size(), 2);
        const auto expectedEviction = [](bool success, qint64 bytes) {
            return QJsonObject {{QStringLiteral("source"), QStringLiteral("sync")}, {QStringLiteral("operation"), QStringLiteral("dehydrate")},
                                {QStringLiteral("success"), success}, {QStringLiteral("errorCode"), success ? 0 : -1},
                                {QStringLiteral("fileCount"), 1}, {QStringLiteral("bytes"), bytes}};
        };
        QCOMPARE(withoutDuration(evictions.at(0)), expectedEviction(true, 4));
        QCOMPARE(withoutDuration(evictions.at(1)), expectedEviction(false, 77));
        f.vfs.stop();
    }

    void journalRecordsAfterAPopulation()
    {
        Folder f;
        f.start();
        f.add(QStringLiteral("dir"), QStringLiteral("dir"), QStringLiteral("-"));
        SyncJournalFileRecord folder;
        folder._path = "dir";
        // Starts as a virtual directory, a folder whose content was not listed yet. The end of the
        // test expects a plain directory with the same ETag.
        folder._type = ItemTypeVirtualDirectory;
        folder._etag = "dir-etag";
        folder._fileId = "dir-id";
        folder._modtime = 1600000000;
        QVERIFY(f.journal.setFileRecord(folder));

        const auto entry = [&f](const QString &name, bool directory, PlaceholderCreateInfo::Outcome outcome) -> PlaceholderCreateInfo {
            RemoteInfo remote;
            remote.name = name;
            remote.etag = name.toUtf8() + "-etag";
            remote.fileId = name.toUtf8() + "-id";
            remote.checksumHeader = "SHA1:00";
            // The Shared permission is what the record's _isShared is checked against further
            // down.
            remote.remotePerm.setPermission(RemotePermissions::Read);
            remote.remotePerm.setPermission(RemotePermissions::Shared);
            remote.modtime = 1600000100;
            remote.size = directory ? 0 : 42;
            remote.isDirectory = directory;
            remote.lockStatus = SyncFileItemEnums::LockStatus::LockedItem;
            remote.lockOwnerDisplayName = QStringLiteral("Bob");
            remote.lockToken = QStringLiteral("token");
            PlaceholderCreateInfo info(name, name.toStdWString(), QStringLiteral("dir/") + name, remote);
            info.outcome = outcome;
            // Only files reported as created get a real placeholder on disk. new.txt needs one,
            // because its record is compared with the inode found there.
            if (outcome == PlaceholderCreateInfo::Created && !directory)
                f.vfs.createPlaceholder(item(info.relativePath, ItemTypeVirtualFile, remote.modtime, remote.size, remote.fileId));
            return info;
        };
        QList<PlaceholderCreateInfo> entries {entry(QStringLiteral("new.txt"), false, PlaceholderCreateInfo::Created),
                                              entry(QStringLiteral("refused.txt"), false, PlaceholderCreateInfo::NotCreated),
                                              entry(QStringLiteral("sub"), true, PlaceholderCreateInfo::Created),
                                              entry(QStringLiteral(".sync-exclude.lst"), false, PlaceholderCreateInfo::Created)};
        // Set up before the call, so that it catches the message about refused.txt.
        TestUtils::MessageCollector log;
        QCOMPARE(f.vfs.finalizeNewPlaceholders(entries, QStringLiteral("dir")), 1);
        QVERIFY(log.contains(QStringLiteral("do not create DB record for virtual item not created")));

        SyncJournalFileRecord rec;
        QVERIFY(f.journal.getFileRecord(QStringLiteral("dir/new.txt"), &rec) && rec.isValid());
        QCOMPARE(rec._type, ItemTypeVirtualFile);
        QCOMPARE(rec._etag, QByteArray("new.txt-etag"));
        QCOMPARE(rec._fileId, QByteArray("new.txt-id"));
        QCOMPARE(rec._fileSize, 42);
        QCOMPARE(rec._modtime, 1600000100);
        QCOMPARE(rec._checksumHeader, QByteArray("SHA1:00"));
        QVERIFY(rec._isShared);
        QVERIFY(rec._lockstate._locked);
        QCOMPARE(rec._lockstate._lockOwnerDisplayName, QStringLiteral("Bob"));
        quint64 inode = 0;
        // The inode is read from the disk and not taken from the entry, which carries none: the
        // record has to name the very file that was created.
        QVERIFY(FileSystem::getInode(f.path(QStringLiteral("dir/new.txt")), &inode));
        QCOMPARE(rec._inode, inode);
        // getFileRecord also returns true for a path without a record; only isValid() tells
        // whether one was found. rec is used again for each lookup, so this also shows that the
        // values of new.txt do not linger.
        QVERIFY(f.journal.getFileRecord(QStringLiteral("dir/refused.txt"), &rec) && !rec.isValid());
        QVERIFY(f.journal.getFileRecord(QStringLiteral("dir/sub"), &rec) && rec.isValid());
        QCOMPARE(rec._type, ItemTypeVirtualDirectory);
        QVERIFY(f.journal.getFileRecord(QStringLiteral("dir/.sync-exclude.lst"), &rec) && rec.isValid());
        // Reported like new.txt, but its record asks for the download: the exclude list is wanted
        // here with its content. classification exempts the same name from dehydration.
        QCOMPARE(rec._type, ItemTypeVirtualFileDownload);
        QVERIFY(f.journal.getFileRecord(QStringLiteral("dir"), &rec) && rec.isValid());
        // Its children now have records, so the folder turns from virtual into an ordinary one.
        QCOMPARE(rec._type, ItemTypeDirectory);
        QCOMPARE(rec._etag, QByteArray("dir-etag"));

        // The sync root has no record of its own.
        QCOMPARE(f.vfs.finalizeNewPlaceholders({}, QString()), 0);
        f.vfs.stop();
    }

    void conversionOfAPlaceholderOnlyMarksItInSync()
    {
        Folder f;
        f.start();
        f.add(QStringLiteral("a"), QStringLiteral("full"), QStringLiteral("-"));
        const auto changed = item(QStringLiteral("a"), ItemTypeFile, 1700000000, 4, "id");
        // With DatabaseMetadata the file keeps the time it got from add(), 1600000000, although
        // the item says 1700000000. The same item with FileMetadata below does write the new time
        // to the file.
        QVERIFY(f.vfs.convertToPlaceholder(f.path(QStringLiteral("a")), changed, QString(), Vfs::DatabaseMetadata));
        QCOMPARE(QFileInfo(f.path(QStringLiteral("a"))).lastModified().toSecsSinceEpoch() == 1700000000, false);
        QVERIFY(f.vfs.convertToPlaceholder(f.path(QStringLiteral("a")), changed, QString(), Vfs::FileMetadata));
        QCOMPARE(QFileInfo(f.path(QStringLiteral("a"))).lastModified().toSecsSinceEpoch(), 1700000000);
        QVERIFY(f.vfs.isPlaceHolderInSync(f.path(QStringLiteral("a"))));
        // Nothing to create needs no call.
        QVERIFY(f.vfs.createPlaceholders({}));
        // Server names stay inside the folder.
        QVERIFY(!f.vfs.createPlaceholder(item(QStringLiteral("../outside.txt"), ItemTypeVirtualFile, 1600000000, 1, "x")));
        // Relative to the root, "../outside.txt" would land directly in the temporary folder, so
        // that is where to look for it.
        QVERIFY(!QFileInfo::exists(f.dir.filePath(QStringLiteral("outside.txt"))));
        f.vfs.stop();
    }

    void startThatCannotRegisterDoesNotConnect()
    {
        Folder f;
        // Without its folder the root cannot be registered. This has to happen before start(), as
        // the constructor has already created it.
        QVERIFY(QDir(f.root).removeRecursively());
        TestUtils::MessageCollector log;
        f.start();
        QVERIFY(log.contains(QStringLiteral("Initialization failed, couldn't register sync root:")));
        // A failed registration must end the start: no attempt to connect may follow, which would
        // leave a second message in the log.
        QVERIFY(!log.contains(QStringLiteral("couldn't connect sync root")));
        // Emptied so that the last check sees only what stop() writes. Nothing was connected, so
        // stop() has nothing to disconnect.
        log.clear();
        f.vfs.stop();
        QVERIFY(!log.contains(QStringLiteral("Disconnect")));
    }
};

// The .moc file has to be included below because the class with Q_OBJECT is defined in this source
// file and not in a header.
HALVIK_TEST_GUILESS_MAIN(TestCfApiVirtualFiles)
#include "test_cfapi_virtual_files.moc"
