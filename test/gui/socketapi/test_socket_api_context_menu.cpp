// The context menu the extension builds from GET_MENU_ITEMS, as exact line
// sequences for the kinds of items a user right-clicks, and the strings and
// title it asks for once.

#include "socketclient.h"
#include "syncfolderfixture.h"

#include "common/plugin.h"
#include "common/vfs.h"
#include "gui/socketapi/socketapi.h"
#include "libsync/config/theme.h"
#include "testutils/testmain.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtWidgets/QApplication>

using namespace FRW;

namespace {
// The conflict rows need this name twice, once beside c.txt in the folder's root and once under
// readonly/. Neither copy gets a journal record, so the name and the place are what tell their two
// menus apart.
const QString conflictName = QStringLiteral("c (conflicted copy 2026-01-01 101010).txt");

// Member order matters here: members are initialised from top to bottom, so the runtime folder
// stands before the socket is opened under it, and f exists before installSocketApi takes its
// folder manager. Destruction runs the other way, so the client goes before the folders it talks
// about.
struct MenuFixture
{
    SocketTest::RuntimeDir runtime;
    SyncFolderTest::FolderFixture f;
    SocketApi *socketApi = SocketTest::installSocketApi(f.folderMan);
    std::unique_ptr<SocketTest::LineClient> client;

    MenuFixture()
    {
        // The server offers governance labels besides sharing and locking.
        QVariantMap caps = f.server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
        // Starting from a copy of the server's own capabilities keeps sharing and locking in the
        // map; an account given governance alone would lose the entries that depend on them.
        caps.insert(QStringLiteral("governance"), QVariantMap{{QStringLiteral("enabled"), true}});
        f.account()->setCapabilities(caps);
        client = std::make_unique<SocketTest::LineClient>(socketApi->serverPath());
        // A new client is greeted with the registration of the fixture's folder. Waiting for that
        // line and dropping it here lets the tests count lines from their own first request.
        client->waitForLines(1);
        client->take();
    }

    // Joins the parts without cleaning them, so "../elsewhere.txt" goes out as a path that begins
    // with the folder's root and still points outside it.
    QString path(const QString &relative) const { return QDir(f.local).absolutePath() + QLatin1Char('/') + relative; }

    // Queues a record; nothing reaches the journal before store(). The returned reference points
    // into the list, and the next call may move the elements, so finish changing one record before
    // asking for another.
    SyncJournalFileRecord &record(const QString &relative, ItemType type, const QByteArray &permissions)
    {
        records.append(SyncJournalFileRecord());
        SyncJournalFileRecord &r = records.last();
        r._path = relative.toUtf8();
        r._type = type;
        r._etag = "etag";
        r._fileId = "00000042hzid";
        r._modtime = 1000;
        r._remotePerm = RemotePermissions::fromDbValue(permissions);
        return r;
    }
    // Writes the queued records to the journal of the fixture's own folder and empties the queue,
    // so a later batch would not write them again. A folder that a test adds itself has its own
    // journal and isn't reached from here.
    void store()
    {
        for (const auto &r : std::as_const(records)) {
            QVERIFY(f.folder->journalDb()->setFileRecord(r));
        }
        records.clear();
    }

    // Sends one request and returns its answer with the BEGIN and END lines included, in the shape
    // block() builds. Lines left from before are dropped first, so that an earlier menu can't be
    // taken for this one. Several paths go in as one argument, joined by the character 0x1e.
    QStringList menu(const QString &argument)
    {
        client->take();
        client->send(QStringLiteral("GET_MENU_ITEMS:%1\n").arg(argument).toUtf8());
        return client->waitForBlock(QStringLiteral("GET_MENU_ITEMS:BEGIN"), QStringLiteral("GET_MENU_ITEMS:END"));
    }

    QList<SyncJournalFileRecord> records;
};

// Builds the full expected answer from entries of the form command, flag, text: "SHARE::Share
// options" becomes "MENU_ITEM:SHARE::Share options", with an empty flag between the colons. An
// empty list still gives the BEGIN and END lines, which is how the tests say that there is no
// menu.
QStringList block(const QStringList &entries)
{
    QStringList lines{QStringLiteral("GET_MENU_ITEMS:BEGIN")};
    for (const QString &entry : entries) {
        lines.append(QStringLiteral("MENU_ITEM:") + entry);
    }
    lines.append(QStringLiteral("GET_MENU_ITEMS:END"));
    return lines;
}
}

class TestSocketApiContextMenu : public QObject
{
    Q_OBJECT
private slots:
    // The rows are compared as whole lists, so a new, missing or moved entry fails the row. Read
    // each against "synced file": what differs comes from the journal record, the parent folder's
    // record or the name that menuOfOneItem() sets up for that path.
    void menuOfOneItem_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QStringList>("entries");

        const QString tail = QStringLiteral("FILE_ACTIONS:d:File actions");
        QTest::newRow("synced file") << QStringLiteral("a.txt")
                                     << QStringList{"ACTIVITY::Activity", "OPEN_PRIVATE_LINK::Open in browser", "LOCK_FILE::Lock file",
                                            "SHARE::Share options", "COPY_PRIVATE_LINK::Copy internal link", tail,
                                            "FILES_GOVERNANCE_LABELS::Apply labels"};
        // A directory has no activity, lock or label entry, though its record is as complete as
        // that of a file.
        QTest::newRow("synced directory") << QStringLiteral("dir")
                                          << QStringList{"OPEN_PRIVATE_LINK::Open in browser", "SHARE::Share options",
                                                 "COPY_PRIVATE_LINK::Copy internal link", tail};
        // The two lock lines come first and LOCK_FILE is gone, while the remaining entries are
        // those of an unlocked file.
        QTest::newRow("locked by another user")
            << QStringLiteral("locked.txt")
            << QStringList{"LOCKED_FILE_OWNER:d:Locked by Bob B.", "LOCKED_FILE_DATE:d:Expires in 2 minutes", "ACTIVITY::Activity",
                   "OPEN_PRIVATE_LINK::Open in browser", "SHARE::Share options", "COPY_PRIVATE_LINK::Copy internal link", tail,
                   "FILES_GOVERNANCE_LABELS::Apply labels"};
        // The record lacks the R permission that a.txt has and is marked as shared by someone
        // else. That replaces the share entry with a disabled explanation and adds the entry for
        // leaving the share.
        QTest::newRow("shared with me without reshare")
            << QStringLiteral("fromBob.txt")
            << QStringList{"ACTIVITY::Activity", "OPEN_PRIVATE_LINK::Open in browser", "LOCK_FILE::Lock file", "LEAVESHARE::Leave this share",
                   "DISABLED:d:Resharing this file is not allowed", "COPY_PRIVATE_LINK::Copy internal link", tail,
                   "FILES_GOVERNANCE_LABELS::Apply labels"};
        // The file has a record with the same permissions as a.txt, so the differences come from
        // encryption: three entries are disabled, and the internal link is left out altogether
        // instead of being disabled.
        QTest::newRow("inside an encrypted folder")
            << QStringLiteral("secret/doc.txt")
            << QStringList{"ACTIVITY:d:Activity", "OPEN_PRIVATE_LINK:d:Open in browser", "LOCK_FILE::Lock file", "SHARE:d:Share options", tail,
                   "FILES_GOVERNANCE_LABELS::Apply labels"};
        // The file has no record, which disables the entries that need a copy on the server. The
        // last two entries come from the parent: readonly is stored as "GDNV", while dir in the
        // next row has "RGDNVCK" and gets neither of them.
        QTest::newRow("new file in a read-only folder")
            << QStringLiteral("readonly/new.txt")
            << QStringList{"ACTIVITY:d:Activity", "OPEN_PRIVATE_LINK:d:Open in browser", "LOCK_FILE::Lock file", "SHARE:d:Share options",
                   "COPY_PRIVATE_LINK:d:Copy internal link", tail, "FILES_GOVERNANCE_LABELS::Apply labels",
                   "MOVE_ITEM::Move and upload …", "DELETE_ITEM::Delete"};
        QTest::newRow("new file in a writable folder")
            << QStringLiteral("dir/new.txt")
            << QStringList{"ACTIVITY:d:Activity", "OPEN_PRIVATE_LINK:d:Open in browser", "LOCK_FILE::Lock file", "SHARE:d:Share options",
                   "COPY_PRIVATE_LINK:d:Copy internal link", tail, "FILES_GOVERNANCE_LABELS::Apply labels"};
        QTest::newRow("conflict copy") << conflictName
                                       << QStringList{"ACTIVITY:d:Activity", "OPEN_PRIVATE_LINK:d:Open in browser", "LOCK_FILE::Lock file",
                                              "SHARE:d:Share options", "COPY_PRIVATE_LINK:d:Copy internal link", tail,
                                              "FILES_GOVERNANCE_LABELS::Apply labels", "RESOLVE_CONFLICT::Resolve conflict …"};
        // In a read-only folder the conflict can't be settled in place, so RESOLVE_CONFLICT gives
        // way to the move and delete entries, whose texts differ from those for a plain new file.
        QTest::newRow("conflict copy in a read-only folder")
            << QStringLiteral("readonly/") + conflictName
            << QStringList{"ACTIVITY:d:Activity", "OPEN_PRIVATE_LINK:d:Open in browser", "LOCK_FILE::Lock file", "SHARE:d:Share options",
                   "COPY_PRIVATE_LINK:d:Copy internal link", tail, "FILES_GOVERNANCE_LABELS::Apply labels",
                   "MOVE_ITEM::Move, rename and upload …", "DELETE_ITEM::Delete local changes"};
        QTest::newRow("outside every folder") << QStringLiteral("../elsewhere.txt") << QStringList{};
    }
    // The row only picks the path to ask about. The files and records are the same for all rows
    // and are built anew each time, so a change to one of them can touch several menus.
    void menuOfOneItem()
    {
        QFETCH(QString, item);
        QFETCH(QStringList, entries);
        MenuFixture fx;
        for (const QString &file : {"a.txt", "locked.txt", "fromBob.txt", "secret/doc.txt", "readonly/new.txt", "dir/new.txt", "c.txt"}) {
            fx.f.writeLocal(file, "x");
        }
        fx.f.writeLocal(conflictName, "y");
        fx.f.writeLocal(QStringLiteral("readonly/") + conflictName, "y");
        fx.record(QStringLiteral("a.txt"), ItemTypeFile, "RGDNVW");
        fx.record(QStringLiteral("dir"), ItemTypeDirectory, "RGDNVCK");
        auto &locked = fx.record(QStringLiteral("locked.txt"), ItemTypeFile, "RGDNVW");
        locked._lockstate._locked = true;
        locked._lockstate._lockOwnerType = 0;
        locked._lockstate._lockOwnerId = QStringLiteral("bob");
        // The line break is replaced before the name is stored, so the record holds "Bob B.", the
        // text the locked row expects on a single line.
        locked._lockstate._lockOwnerDisplayName = QStringLiteral("Bob\nB.").replace(u'\n', u' ');
        locked._lockstate._lockTime = QDateTime::currentSecsSinceEpoch();
        // 150 seconds are two and a half minutes, and the row expects "Expires in 2 minutes". That
        // leaves 30 seconds for the setup and the request before fewer than two full minutes
        // remain.
        locked._lockstate._lockTimeout = 150;
        auto &fromBob = fx.record(QStringLiteral("fromBob.txt"), ItemTypeFile, "GDNVW");
        fromBob._isShared = true;
        fromBob._sharedByMe = false;
        // Both the directory and the file in it are marked as encrypted; the file also carries the
        // mangled name it has on the server.
        auto &secretDir = fx.record(QStringLiteral("secret"), ItemTypeDirectory, "RGDNVCK");
        secretDir._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        auto &secret = fx.record(QStringLiteral("secret/doc.txt"), ItemTypeFile, "RGDNVW");
        secret._e2eMangledName = "0123456789abcdef";
        secret._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        fx.record(QStringLiteral("readonly"), ItemTypeDirectory, "GDNV");
        fx.store();

        QCOMPARE(fx.menu(fx.path(item)), block(entries));
    }

    void menuOfASelection()
    {
        MenuFixture fx;
        fx.f.writeLocal(QStringLiteral("a.txt"), "x");
        fx.f.writeLocal(QStringLiteral("b.txt"), "x");
        fx.record(QStringLiteral("a.txt"), ItemTypeFile, "RGDNVW");
        fx.store();
        // Several items of a folder without virtual files: nothing to offer.
        QCOMPARE(fx.menu(fx.path(QStringLiteral("a.txt")) + QChar(0x1e) + fx.path(QStringLiteral("b.txt"))), block({}));
        // An item outside every folder after one inside: no common folder.
        QCOMPARE(fx.menu(fx.path(QStringLiteral("a.txt")) + QChar(0x1e) + QStringLiteral("/nowhere/x")), block({}));
        // An empty argument is still answered with the empty frame, so a client waiting for the
        // END line isn't left hanging.
        QCOMPARE(fx.menu(QString()), block({}));
    }

    void pinEntriesOfVirtualFiles()
    {
        MenuFixture fx;
        // The plugin is looked up in Qt's library paths, so the build's bin folder has to be added
        // before createVfsFromPlugin() runs.
        QCoreApplication::addLibraryPath(qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin"));
        const QString local = fx.f.dir.path() + QStringLiteral("/Virtual/");
        QDir().mkpath(local);
        FolderDefinition d;
        d.alias = QStringLiteral("2");
        d.localPath = local;
        d.targetPath = QStringLiteral("/virtual");
        d.virtualFilesMode = Vfs::WithSuffix;
        d.journalPath = d.defaultJournalPath(fx.f.account());
        auto vfs = createVfsFromPlugin(Vfs::WithSuffix);
        QVERIFY(vfs);
        // The suffix must be read now: the pointer is moved into the folder below and is null
        // afterwards.
        const QString suffix = vfs->fileSuffix();
        Folder *folder = fx.f.folderMan.addFolderInternal(d, fx.f.state.data(), std::move(vfs));
        QVERIFY(folder && folder->virtualFilesEnabled());
        const QString root = QDir(local).absolutePath() + QLatin1Char('/');
        // The explicit QString gives all three elements one type, which the list needs even where
        // adding strings yields a builder object.
        for (const QString &name : {QStringLiteral("local.txt"), QStringLiteral("hydrated.txt"), QString(QStringLiteral("online.txt") + suffix)}) {
            QFile file(root + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.endsWith(suffix) ? "" : "x");
        }
        // Writes to the second folder's journal, which fx.store() doesn't reach. The lambda has to
        // return void because QVERIFY leaves it with a bare return.
        const auto add = [&](const QString &name, ItemType type) {
            SyncJournalFileRecord r;
            r._path = name.toUtf8();
            r._type = type;
            r._etag = "e";
            r._fileId = "1";
            r._remotePerm = RemotePermissions::fromDbValue("RGDNVW");
            QVERIFY(folder->journalDb()->setFileRecord(r));
        };
        add(QStringLiteral("local.txt"), ItemTypeFile);
        add(QStringLiteral("hydrated.txt"), ItemTypeFile);
        add(QStringLiteral("online.txt") + suffix, ItemTypeVirtualFile);
        // One file is pinned and one is left unspecified, so the first selection below mixes two
        // pin states. The online file gets no pin here.
        QVERIFY(folder->vfs().setPinState(QStringLiteral("local.txt"), PinState::AlwaysLocal));
        QVERIFY(folder->vfs().setPinState(QStringLiteral("hydrated.txt"), PinState::Unspecified));

        // A theme that enforces virtual files doesn't offer to keep files local. The expected
        // menus leave that entry out too, so the test holds for either kind of theme.
        const bool offersLocal = !Theme::instance()->enforceVirtualFilesSyncFolder();
        // A false flag puts "d" in the entry: pins("Available online only", true, false) gives
        // "MAKE_AVAILABLE_LOCALLY::Make always available locally" and "MAKE_ONLINE_ONLY:d:Free up
        // local space", since a file without local content has no space to free.
        const auto pins = [&](const QString &current, bool makeLocal, bool freeSpace) {
            QStringList entries{QStringLiteral("CURRENT_PIN:d:") + current};
            if (offersLocal) {
                entries.append(QStringLiteral("MAKE_AVAILABLE_LOCALLY:") + (makeLocal ? ":" : "d:") + QStringLiteral("Make always available locally"));
            }
            entries.append(QStringLiteral("MAKE_ONLINE_ONLY:") + (freeSpace ? ":" : "d:") + QStringLiteral("Free up local space"));
            return entries;
        };
        const QString sep(QChar(0x1e));
        QCOMPARE(fx.menu(root + "local.txt" + sep + root + "hydrated.txt"), block(pins(QStringLiteral("Currently available locally"), true, true)));
        QCOMPARE(fx.menu(root + "local.txt" + sep + root + "online.txt" + suffix), block(pins(QStringLiteral("Some available online only"), true, true)));
        // A dehydrated file alone, while the account is away: only its pins.
        fx.f.state->signOutByUi();
        // The state may change some time after the sign-out call, and a menu asked for too early
        // could still hold the entries of a connected account.
        QTRY_VERIFY(!fx.f.state->isConnected());
        QCOMPARE(fx.menu(root + "online.txt" + suffix), block(pins(QStringLiteral("Available online only"), true, false)));

        // The pin commands store the new pins for the next run.
        fx.client->send((QStringLiteral("MAKE_ONLINE_ONLY:") + root + "hydrated.txt" + sep + QStringLiteral("/nowhere") + "\n").toUtf8());
        fx.client->send((QStringLiteral("MAKE_AVAILABLE_LOCALLY:") + root + "online.txt" + suffix + "\n").toUtf8());
        // A missing pin state reads as Inherited, which is neither of the values awaited below, so
        // the polling goes on instead of reading an empty optional.
        const auto pinOf = [&](const QString &name) {
            const auto pin = folder->vfs().pinState(name);
            return pin ? *pin : PinState::Inherited;
        };
        // The test waits for no reply to the pin commands, so it polls the stored state. The
        // online file is asked for without its suffix, although the command named it with the
        // suffix.
        QTRY_COMPARE(pinOf(QStringLiteral("hydrated.txt")), PinState::OnlineOnly);
        QTRY_COMPARE(pinOf(QStringLiteral("online.txt")), PinState::AlwaysLocal);
    }

    void stringsAndTitle()
    {
        MenuFixture fx;
        const QString app = Theme::instance()->appNameGUI();
        // Four requests go out in one write and are answered in order. No argument gives all
        // strings, a known name gives that one, and the lower-case name matches nothing and gives
        // an empty frame, because names, unlike commands, are case-sensitive.
        fx.client->send("GET_STRINGS\nGET_STRINGS:CONTEXT_MENU_ICON\nGET_STRINGS:context_menu_icon\nSHARE_MENU_TITLE\n");
        const QStringList expected{
            "GET_STRINGS:BEGIN",
            "STRING:SHARE_MENU_TITLE:Share options",
            "STRING:FILE_ACTIONS_MENU_TITLE:File actions",
            "STRING:FILE_ACTIVITY_MENU_TITLE:Activity",
            "STRING:CONTEXT_MENU_TITLE:" + app,
            "STRING:COPY_PRIVATE_LINK_MENU_TITLE:Copy private link to clipboard",
            "STRING:EMAIL_PRIVATE_LINK_MENU_TITLE:Send private link by email …",
            "STRING:CONTEXT_MENU_ICON:Brimvale",
            "GET_STRINGS:END",
            "GET_STRINGS:BEGIN",
            "STRING:CONTEXT_MENU_ICON:Brimvale",
            "GET_STRINGS:END",
            "GET_STRINGS:BEGIN",
            "GET_STRINGS:END",
            "SHARE_MENU_TITLE:" + app,
        };
        // The count is 9 + 3 + 2 + 1 = 15 lines. It works because the fixture has already taken
        // the greeting.
        QCOMPARE(fx.client->waitForLines(int(expected.size())), expected);
    }
};

HALVIK_TEST_MAIN(TestSocketApiContextMenu)
#include "test_socket_api_context_menu.moc"
