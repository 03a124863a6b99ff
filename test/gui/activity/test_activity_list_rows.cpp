// The rows of an account's feed: the roles and what they answer, the local
// paths of rows over real folders, files and a real journal, and how the
// producers add and remove rows (unique notifications, conflicts, network
// errors after a long disconnection, the previews, the reset on removal).
#include "activitytestutils.h"
#include "guifixture.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "gui/activity/activitylistmodel.h"
#include "testutils/testmain.h"

#include <QtCore/QRandomGenerator>

#include <algorithm>
#include <atomic>

using namespace FRW;
using namespace GuiTest;
using namespace ActivityTest;

namespace {
// Sync folders on disk as the folder manager would describe them: alias,
// remote path, local root and journal.
struct LocalFolders
{
    struct Entry
    {
        QString alias;
        QString remotePath; // with trailing slash
        QString localRoot; // with trailing slash
        // Not owned; the journal has to live as long as a lookup made from this entry may be used.
        SyncJournalDb *journal = nullptr;
    };
    QList<Entry> entries;

    // Both functions capture their own copy of the entries, so the lookup stays usable after this
    // object has gone or its entries have changed. The journal pointers are copied as they are.
    ActivityFolderLookup lookup() const
    {
        const auto list = entries;
        ActivityFolderLookup l;
        // Finds a folder by its alias. An empty alias matches nothing, which is what server
        // activities need, since the rows in these tests give them no folder.
        l.folder = [list](const QString &alias) -> std::optional<ActivityFolderLookup::Folder> {
            for (const auto &e : list) {
                if (!alias.isEmpty() && e.alias == alias) {
                    return ActivityFolderLookup::Folder{e.remotePath, e.journal};
                }
            }
            return std::nullopt;
        };
        // Replaces the remote path by the local root: for /Docs/a/report.txt and the remote path
        // /Docs/ the rest is a/report.txt, which goes below the root of that folder. The trailing
        // slash keeps /Docs2/x from matching. A folder synced from / matches as well, so only
        // paths that exist on disk are returned, and there may be several.
        l.findFileInLocalFolders = [list](const QString &serverPath, const AccountPtr &) {
            QStringList found;
            for (const auto &e : list) {
                if (serverPath.startsWith(e.remotePath)) {
                    const QString local = e.localRoot + serverPath.mid(e.remotePath.size());
                    if (QFileInfo::exists(local)) {
                        found.append(local);
                    }
                }
            }
            return found;
        };
        return l;
    }
};

// The rows behind a preview list, in its order.
QList<int> previewRows(const QVariantList &previews)
{
    QList<int> rows;
    for (const QVariant &p : previews) {
        rows.append(p.toMap().value(QStringLiteral("activityIndex")).toInt());
    }
    return rows;
}

// The rows a preview shows, by its definition: the accepted rows newest
// first, equal times in row order, at most limit of them.
QList<int> expectedPreviewRows(const ActivityListModel &model, const std::function<bool(const Activity &)> &accept, int limit)
{
    QList<int> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (accept(*model.activityAt(row))) {
            rows.append(row);
        }
    }
    // A stable sort keeps rows with equal times in row order. Rows 0 to 3 with the times 10, 30,
    // 30 and 20 come out as 1, 2, 3, 0, and a limit of 2 leaves 1 and 2.
    std::stable_sort(rows.begin(), rows.end(),
        [&](int l, int r) { return model.activityAt(l)->_dateTime > model.activityAt(r)->_dateTime; });
    return rows.mid(0, limit);
}

// A candidate without a title is left out of the preview and does not take up one of its places.
bool shownAsRecent(const Activity &a)
{
    return a.isRecentActivityCandidate() && !a.previewTitleAndSubtitle().first.isEmpty();
}

// Notifications without a subject or a message have nothing to show and are left out in the same
// way.
bool shownAsNotification(const Activity &a)
{
    return a.isNotification() && !a.subjectOrMessage().isEmpty();
}

// Bytes this process asks of the heap while counting (malloc and realloc
// are taken over below): copies of the rows show up here.
namespace HeapCount {
    // Atomic because other threads may allocate while the test counts; what they ask for is
    // counted too. Both values are initialised at compile time, so the replacements below can read
    // them even before main() runs.
    std::atomic<bool> on{false};
    std::atomic<qint64> bytes{0};
}
}

// The allocator's own entry points in glibc, which ties this test to that library. The
// replacements forward to them, since a call to malloc from within malloc would never end.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);

// Takes the place of malloc for the whole process, so it must not allocate anything itself. Memory
// still comes from the glibc heap, so the free that is not replaced can release it. Allocations
// through operator new usually end up here as well.
extern "C" void *malloc(size_t size) noexcept
{
    if (HeapCount::on) {
        HeapCount::bytes += qint64(size);
    }
    return __libc_malloc(size);
}

// Counts the whole new size and not the growth: enlarging a block from 100 to 150 bytes adds 150.
extern "C" void *realloc(void *pointer, size_t size) noexcept
{
    if (HeapCount::on) {
        HeapCount::bytes += qint64(size);
    }
    return __libc_realloc(pointer, size);
}

namespace {
// Creates the missing folders above the file first, because opening a file for writing does not
// create them. One byte is enough, as the rows are checked for paths and not for content.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
}
}

// Each test has its own server and account but does not wait for a connection, since the rows are
// handed to the model directly. Models are local to a test, so row numbers start at 0 and follow
// the order of the additions.
class TestActivityListRows : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    AccountState *_state = nullptr;
    // The model matches a row to its account by this name, so rows made with another name answer
    // nothing.
    QString _accName;

    // The default time is taken anew for each call, so rows made without a time are dated at the
    // moment they are made.
    Activity row(Activity::Type type, qint64 id, const QDateTime &when = QDateTime::currentDateTimeUtc()) const
    {
        return entry(type, id, _accName, when);
    }

    // The index says which of the activity's links an entry stands for, so one comparison checks
    // both the choice and the order of the actions.
    static QList<int> actionIndexes(const QVariant &list)
    {
        QList<int> out;
        for (const QVariant &v : list.toList()) {
            out.append(v.toMap().value(QStringLiteral("actionIndex")).toInt());
        }
        return out;
    }

private slots:
    void init()
    {
        _server = std::make_unique<Server>();
        _state = AccountManager::instance()->addAccount(webflowAccount(_server->url()));
        _accName = _state->account()->displayName();
    }

    void cleanup()
    {
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    void rolesHaveTheirNumbersAndNames()
    {
        ActivityListModel model(_state);
        const auto names = model.roleNames();
        // Role 257 is Qt::UserRole + 1. Views ask for roles by name and C++ code by number, so
        // both are fixed here. The two roles with an empty name have no name for QML to use.
        const QList<QPair<int, QByteArray>> table{{257, "icon"}, {258, ""}, {259, "objectType"}, {260, "objectId"}, {261, "objectName"},
            {262, "links"}, {263, "linksContextMenu"}, {264, "linksForActionButtons"}, {265, "subject"}, {266, "activityTextTitleColor"},
            {267, "type"}, {268, "message"}, {269, "displayPath"}, {270, "path"}, {271, "openablePath"}, {272, "displayLocation"},
            {273, "link"}, {274, "dateTime"}, {275, ""}, {276, "displayActions"}, {277, "showFileDetails"}, {278, "isShareable"},
            {279, "isDismissable"}, {280, "isCurrentUserFileActivity"}, {281, "thumbnail"}, {282, "conversationToken"},
            {283, "messageId"}, {284, "messageSent"}, {285, "userAvatar"}, {286, "activityIndex"}, {287, "activity"},
            {288, "serverHasIntegration"}};
        for (const auto &[role, name] : table) {
            QCOMPARE(names.value(role), name);
        }
        // Pins the last role, so that a role put in between, which would move the ones after it,
        // is noticed.
        QCOMPARE(int(ActivityListModel::ActivityIntegrationRole), 288);
        QCOMPARE(names.value(Qt::DisplayRole), QByteArray("display"));
    }

    void rowOfAnUnknownAccountAnswersNothing()
    {
        ActivityListModel model(_state);
        model.addSyncFileItemToActivityList(entry(Activity::SyncFileItemType, 1, QStringLiteral("nobody@elsewhere")));
        model.addSyncFileItemToActivityList(row(Activity::SyncFileItemType, 2));
        // The roles are consecutive numbers, so the loop covers the whole range from the first to
        // the last. The second row, with a known account, shows below that the first one is empty
        // because of its name and not its position.
        for (int role = ActivityListModel::IconRole; role <= ActivityListModel::ActivityIntegrationRole; ++role) {
            QVERIFY2(!model.data(model.index(0), role).isValid(), qPrintable(QString::number(role)));
        }
        QCOMPARE(model.data(model.index(1), ActivityListModel::ActivityIndexRole), QVariant(1));
        // Without an account state of its own the model still answers.
        ActivityListModel detached;
        detached.addSyncFileItemToActivityList(entry(Activity::SyncFileItemType, 1, QStringLiteral("nobody@elsewhere")));
        QCOMPARE(detached.data(detached.index(0), ActivityListModel::ActivityIndexRole), QVariant(0));
        QCOMPARE(detached.data(detached.index(0), ActivityListModel::ActivityIntegrationRole), QVariant(false));
    }

    void rowTextsColoursAndTimes()
    {
        ActivityListModel model(_state);
        Activity more = row(Activity::DummyMoreActivitiesAvailableType, ActivityListModel::moreActivitiesId);
        Activity fetching = row(Activity::DummyFetchingActivityType, ActivityListModel::fetchingActivityId);
        Activity notification = row(Activity::NotificationType, 5);
        notification._subject = QStringLiteral("Plain");
        notification._subjectDisplay = QStringLiteral("Rich");
        notification._link = QUrl(QStringLiteral("https://host/x?y=1"));
        // The additions append, so the closing row is row 0, the placeholder row 1 and the
        // notification row 2. The checks below rely on these numbers.
        model.addSyncFileItemToActivityList(more);
        model.addSyncFileItemToActivityList(fetching);
        model.addNotificationToActivityList(notification);
        const auto value = [&](int r, int role) { return model.data(model.index(r), role); };

        // The closing row is grey and has no time, as it stands for no single event.
        QCOMPARE(value(0, ActivityListModel::ActionTextColorRole).toString(), QStringLiteral("#808080"));
        QCOMPARE(value(0, ActivityListModel::PointInTimeRole).toString(), QString());
        QCOMPARE(value(1, ActivityListModel::ActionTextColorRole).toString(), QStringLiteral("#222"));
        QCOMPARE(value(1, ActivityListModel::PointInTimeRole).toString(), QStringLiteral("now"));
        QCOMPARE(value(0, ActivityListModel::ActionRole).toString(), QStringLiteral("Activity"));
        QCOMPARE(value(1, ActivityListModel::ActionRole).toString(), QStringLiteral("Activity"));
        QCOMPARE(value(2, ActivityListModel::ActionRole).toString(), QStringLiteral("Notification"));
        // The display text wins over the plain subject, while the activity itself, read further
        // down, keeps the subject unchanged.
        QCOMPARE(value(2, ActivityListModel::ActionTextRole).toString(), QStringLiteral("Rich"));
        QCOMPARE(value(2, ActivityListModel::LinkRole).toString(), QStringLiteral("https://host/x?y=1"));
        QCOMPARE(value(0, ActivityListModel::LinkRole).toString(), QString());
        // A notification gives no answer to this role at all, which is not the same as false.
        QVERIFY(!value(2, ActivityListModel::ShareableRole).isValid());
        QCOMPARE(value(2, ActivityListModel::ActivityRole).value<Activity>()._subject, QStringLiteral("Plain"));
    }

    void actionButtonsAndContextMenu()
    {
        ActivityListModel model(_state);
        Activity a = row(Activity::NotificationType, 9);
        // Five links are one more than the buttons take. The buttons show links 0 to 3 and the
        // context menu links 3 and 4, so the fourth link is in both.
        a._links = {action(QStringLiteral("Accept"), "POST"), action(QStringLiteral("Reply"), "REPLY"), action(QStringLiteral("Open"), "GET"),
            action(QStringLiteral("Later"), "PUT"), action(QStringLiteral("More"), "GET")};
        // A picture of its own on the Reply link, to show that the reply icon is used in its
        // place.
        a._links[1]._imageSource = QStringLiteral("own.svg");
        a._links[0]._primary = true;
        model.addNotificationToActivityList(a);

        const QVariant buttons = model.data(model.index(0), ActivityListModel::ActionsLinksForActionButtonsRole);
        QCOMPARE(actionIndexes(buttons), (QList<int>{0, 1, 2, 3}));
        const QVariantMap reply = buttons.toList().at(1).toMap();
        QCOMPARE(reply.value(QStringLiteral("imageSource")).toString(), QStringLiteral("image://svgimage-custom-color/reply.svg/"));
        QCOMPARE(reply.value(QStringLiteral("imageSourceHovered")).toString(), QStringLiteral("image://svgimage-custom-color/reply.svg/"));
        QCOMPARE(reply.value(QStringLiteral("verb")).toString(), QStringLiteral("REPLY"));
        QCOMPARE(buttons.toList().at(0).toMap().value(QStringLiteral("primary")).toBool(), true);
        // Counts the keys of an entry, so that one added or dropped without thought for the QML
        // that reads them is noticed.
        QCOMPARE(buttons.toList().at(0).toMap().size(), 7);
        QCOMPARE(actionIndexes(model.data(model.index(0), ActivityListModel::ActionsLinksContextMenuRole)), (QList<int>{3, 4}));
        QCOMPARE(model.data(model.index(0), ActivityListModel::ActionsLinksRole).toList().size(), 5);
        QVERIFY(model.data(model.index(0), ActivityListModel::DismissableRole).toBool());
    }

    void iconsAndThumbnails_data()
    {
        QTest::addColumn<Activity>("activity");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("thumbnailSource");

        const QString svg = QStringLiteral("image://svgimage-custom-color/");
        Activity avatar = entry(Activity::NotificationType, 1, QString());
        // For a chat message the icon is the chat picture even though the notification brings its
        // own, and the user's avatar becomes the thumbnail.
        avatar._parloNotificationData._userAvatar = QStringLiteral("https://host/index.php/avatar/bob/128");
        avatar._icon = QStringLiteral("https://host/icon.svg");
        QTest::newRow("chat from a user") << avatar << svg + "parlo-bordered.svg" << "https://host/index.php/avatar/bob/128";
        QTest::newRow("sync result") << entry(Activity::SyncResultType, 1, QString()) << svg + "error.svg" << "";
        PreviewData preview;
        preview._source = QStringLiteral("https://host/thumb.png");
        Activity created = entry(Activity::SyncFileItemType, 1, QString());
        created._fileAction = QStringLiteral("file_created");
        created._previews = {preview};
        QTest::newRow("created with preview") << created << svg + "add-bordered.svg" << "image://tray-image-provider/https://host/thumb.png";
        // Each test row holds its own copy of the activity, so changing it here does not alter the
        // row before. The conflict takes precedence over the file action when the icon is chosen,
        // while the thumbnail stays the same.
        created._syncFileItemStatus = SyncFileItem::Conflict;
        QTest::newRow("conflict") << created << svg + "warning.svg" << "image://tray-image-provider/https://host/thumb.png";
        // A file type's icon: the server's, else the theme's.
        PreviewData typeIcon;
        // For a file type icon the expected source is a list of two places separated by a
        // semicolon: the server's picture first, then the one from the theme.
        typeIcon._source = QStringLiteral("https://host/index.php/apps/theming/img/core/filetypes/application-pdf.svg");
        typeIcon._mimeType = QStringLiteral("application/pdf");
        typeIcon._isMimeTypeIcon = true;
        Activity pdf = entry(Activity::SyncFileItemType, 1, QString());
        pdf._fileAction = QStringLiteral("file_created");
        pdf._previews = {typeIcon};
        QTest::newRow("file type icon") << pdf << svg + "add-bordered.svg"
                                        << "image://tray-image-provider/" + typeIcon._source + ";:/client/theme/filetypes/application-pdf.svg";
        Activity deleted = entry(Activity::SyncFileItemType, 1, QString());
        deleted._fileAction = QStringLiteral("file_deleted");
        QTest::newRow("deleted") << deleted << svg + "delete.svg" << "";
        // The sync status again decides over the file action: an ignored file gets the info icon
        // and a blacklisted one the error icon, although both were deleted.
        deleted._syncFileItemStatus = SyncFileItem::FileIgnored;
        QTest::newRow("ignored") << deleted << svg + "info.svg" << "";
        deleted._syncFileItemStatus = SyncFileItem::BlacklistedError;
        QTest::newRow("blacklisted") << deleted << svg + "error.svg" << "";
        Activity server = entry(Activity::ActivityType, 1, QString());
        QTest::newRow("activity without icon") << server << svg + "activity.svg" << "";
        // Only the server's icon is added here. It replaces the general activity icon and is
        // loaded through the tray's image provider.
        server._icon = QStringLiteral("https://host/apps/files/img/change.svg");
        QTest::newRow("activity with icon") << server << "image://tray-image-provider/https://host/apps/files/img/change.svg" << "";
    }

    void iconsAndThumbnails()
    {
        QFETCH(Activity, activity);
        QFETCH(QString, icon);
        QFETCH(QString, thumbnailSource);
        // The data function runs before init(), when the account does not exist yet. Its
        // activities therefore have an empty account name, and the real one is filled in here.
        activity._accName = _accName;
        ActivityListModel model(_state);
        model.addSyncFileItemToActivityList(activity);
        QCOMPARE(model.data(model.index(0), ActivityListModel::IconRole).toString(), icon);
        const QVariant thumbnail = model.data(model.index(0), ActivityListModel::ThumbnailRole);
        // Without a picture the role gives an invalid value and not an empty map, so a view can
        // tell that there is no thumbnail.
        QCOMPARE(thumbnail.isValid(), !thumbnailSource.isEmpty());
        QCOMPARE(thumbnail.toMap().value(QStringLiteral("source")).toString(), thumbnailSource);
        if (thumbnail.isValid()) {
            QCOMPARE(thumbnail.toMap().value(QStringLiteral("isUserAvatar")).toBool(), activity._type == Activity::NotificationType);
        }
    }

    void pathsOverRealFoldersAndFiles_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("fileAction");
        QTest::addColumn<QString>("renamedFile");
        QTest::addColumn<QString>("path"); // below the test's folder, empty for none
        QTest::addColumn<QString>("displayPath");
        QTest::addColumn<QString>("displayLocation");
        QTest::addColumn<bool>("showFileDetails");

        const int file = Activity::SyncFileItemType;
        const int server = Activity::ActivityType;
        QTest::newRow("synced file") << file << "Docs" << "a/report.txt" << "file_changed" << "" << "docs/a/report.txt"
                                     << "Docs/a/report.txt" << "Docs/a" << true;
        // The path to open comes from the new name, while the path and location shown still come
        // from the old one. Both files exist on disk, so the choice is not made by what is
        // missing.
        QTest::newRow("rename opens the new path") << file << "Docs" << "a/old.txt" << "file_renamed" << "a/new.txt" << "docs/a/new.txt"
                                                   << "Docs/a/old.txt" << "Docs/a" << true;
        // The journal marks this file as encrypted. It then has no path to open and no details,
        // but the path to display is still given.
        QTest::newRow("encrypted item") << file << "Docs" << "enc/secret.txt" << "file_changed" << "" << "" << "Docs/enc/secret.txt"
                                        << "Docs/enc" << false;
        // The file is on disk, so the path is found; it is the file action alone that takes the
        // details away.
        QTest::newRow("deleted file has no details") << file << "Docs" << "a/report.txt" << "file_deleted" << "" << "docs/a/report.txt"
                                                     << "Docs/a/report.txt" << "Docs/a" << false;
        // A server activity names no folder and gives the full server path with a leading slash,
        // so its file is found by searching the local folders.
        QTest::newRow("server activity in a folder") << server << "" << "/Docs/a/report.txt" << "file_changed" << "" << "docs/a/report.txt"
                                                     << "Docs/a/report.txt" << "Docs/a" << true;
        // The folder synced from / matches this path too, but its local copy has no such file.
        // Without a file the row has neither a path nor a location.
        QTest::newRow("server activity outside every folder") << server << "" << "/Other/x.txt" << "file_changed" << "" << "" << ""
                                                              << "" << false;
        // The folder is known but the file is missing, and then the display path is empty as well.
        QTest::newRow("file not on disk") << file << "Docs" << "a/gone.txt" << "file_changed" << "" << "" << "" << "" << false;
        // For a folder synced from / the display path has no leading slash, and a file at the top
        // has an empty location.
        QTest::newRow("top of the server tree") << file << "Root" << "top.txt" << "file_changed" << "" << "root/top.txt" << "top.txt"
                                                << "" << true;
        // The ampersand turns into its HTML entity in the location, but not in the display path.
        QTest::newRow("location is escaped") << file << "Root" << "a&b/c.txt" << "file_changed" << "" << "root/a&b/c.txt" << "a&b/c.txt"
                                             << "a&amp;b" << true;
    }

    void pathsOverRealFoldersAndFiles()
    {
        QFETCH(int, type);
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(QString, fileAction);
        QFETCH(QString, renamedFile);
        QFETCH(QString, path);
        QFETCH(QString, displayPath);
        QFETCH(QString, displayLocation);
        QFETCH(bool, showFileDetails);

        // Declared before the journals and the model, and so destroyed after them: the databases
        // are closed before their folder is removed.
        QTemporaryDir dir;
        const QString root = dir.path() + QLatin1Char('/');
        // The file a/gone.txt is left out, as its row needs a file that is not there.
        for (const char *name : {"docs/a/report.txt", "docs/a/old.txt", "docs/a/new.txt", "docs/enc/secret.txt", "root/top.txt", "root/a&b/c.txt"}) {
            touch(root + QLatin1String(name));
        }
        // The journal of the folder synced from "/Docs/" knows the encrypted file by its path inside the folder.
        SyncJournalDb journal(root + QStringLiteral("journal.db"));
        SyncJournalFileRecord record;
        // Relative to the folder and without a leading slash. The record is found under this exact
        // path.
        record._path = "enc/secret.txt";
        record._type = ItemTypeFile;
        record._modtime = 1700000000;
        record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::Encrypted;
        QVERIFY(journal.setFileRecord(record));
        SyncJournalDb rootJournal(root + QStringLiteral("root-journal.db"));

        LocalFolders folders;
        // A path below /Docs/ matches both folders. It still has one local file, because the root
        // folder holds no Docs folder of its own.
        folders.entries = {{QStringLiteral("Docs"), QStringLiteral("/Docs/"), root + QStringLiteral("docs/"), &journal},
            {QStringLiteral("Root"), QStringLiteral("/"), root + QStringLiteral("root/"), &rootJournal}};
        ActivityListModel model(_state);
        // The journals are handed over as plain pointers, so they have to stay alive as long as
        // the model looks files up.
        model.setFolderLookup(folders.lookup());
        Activity a = row(Activity::Type(type), 1);
        a._objectType = QStringLiteral("files");
        a._folder = folder;
        a._file = file;
        a._fileAction = fileAction;
        a._renamedFile = renamedFile;
        model.addSyncFileItemToActivityList(a);
        const auto value = [&](int role) { return model.data(model.index(0), role).toString(); };

        // An empty path in the table means that no local file is expected. The test folder is put
        // in front here, because its name is not known when the table is made.
        const QString expectedPath = path.isEmpty() ? QString() : root + path;
        QCOMPARE(value(ActivityListModel::PathRole), expectedPath);
        QCOMPARE(value(ActivityListModel::OpenablePathRole), expectedPath);
        QCOMPARE(value(ActivityListModel::DisplayPathRole), displayPath);
        QCOMPARE(value(ActivityListModel::DisplayLocationRole), displayLocation);
        QCOMPARE(model.data(model.index(0), ActivityListModel::ShowFileDetailsRole).toBool(), showFileDetails);
        // Without the folders wired in, no row has a local file.
        ActivityListModel unwired(_state);
        unwired.addSyncFileItemToActivityList(a);
        QCOMPARE(unwired.data(unwired.index(0), ActivityListModel::PathRole).toString(), QString());
    }

    void notificationsAreListedOnce()
    {
        ActivityListModel model(_state);
        QSignalSpy interactive(&model, &ActivityListModel::interactiveActivityReceived);
        QSignalSpy changed(&model, &ActivityListModel::activityListChanged);
        Activity first = row(Activity::NotificationType, 42);
        first._links = {action(QStringLiteral("Accept"), "POST"), action(QStringLiteral("Open"), "WEB"), action(QStringLiteral("X"), "DELETE")};
        Activity sameId = first;
        sameId._message = QStringLiteral("updated");

        // Only ids listed before a call are filtered.
        QVERIFY(QMetaObject::invokeMethod(&model, "addEntriesToActivityList", Q_ARG(FRW::ActivityList, (ActivityList{first, sameId}))));
        QCOMPARE(model.rowCount(), 2);
        model.addNotificationToActivityList(sameId);
        QCOMPARE(model.rowCount(), 2);
        // One change comes from the list added above. The notification already listed adds no row
        // and so announces no change.
        QCOMPARE(changed.count(), 1);
        // The interactive links are announced even when the entry was listed already.
        QCOMPARE(interactive.count(), 2);

        // The server no longer lists it: gone, and it can come back later.
        Activity settings = row(Activity::OpenSettingsNotificationType, 7);
        // Entered by another route than the notifications, so the removal that follows has to
        // leave it in place.
        model.addSyncFileItemToActivityList(settings);
        // With nothing current on the server both rows with id 42 go and the settings row is left.
        // Their id is forgotten as well, which is why the same notification can be added again
        // below.
        model.removeOutdatedNotifications({});
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.data(model.index(0), ActivityListModel::ActivityRole).value<Activity>(), settings);
        model.addNotificationToActivityList(first);
        QCOMPARE(model.rowCount(), 2);
    }

    void conflictsRaiseTheFlag()
    {
        ActivityListModel model(_state);
        QSignalSpy flag(&model, &ActivityListModel::hasSyncConflictsChanged);
        Activity conflict = row(Activity::SyncFileItemType, 3);
        conflict._syncFileItemStatus = SyncFileItem::Conflict;
        // An ordinary row comes first, so the conflict is row 1 and the removal below has to find
        // the right one.
        model.addSyncFileItemToActivityList(row(Activity::SyncFileItemType, 2));
        QVERIFY(!model.hasSyncConflicts());
        model.addErrorToActivityList(conflict, ActivityListModel::ErrorType::SyncError);
        QVERIFY(model.hasSyncConflicts());
        QCOMPARE(model.allConflicts(), ActivityList{conflict});
        // The property is the way QML reads the list, so it has to give the same entries as the
        // method.
        QCOMPARE(model.property("allConflicts").value<ActivityList>(), ActivityList{conflict});
        model.removeActivityFromActivityList(1);
        QVERIFY(!model.hasSyncConflicts());
        QVERIFY(model.allConflicts().isEmpty());
        QVERIFY(model.errorActivities().isEmpty());
        // The flag changed twice, when the conflict came and when it went. The ordinary row did
        // not announce anything.
        QCOMPARE(flag.count(), 2);
        // A row number that is no row changes nothing.
        model.removeActivityFromActivityList(5);
        QCOMPARE(model.rowCount(), 1);
    }

    // A row's "dateTime" is its age as of now: the model tells its views
    // to read it again while a window shows (a row said "now" for as long
    // as it stayed), and says nothing while none does.
    void relativeTimesMoveOn()
    {
        auto clock = std::make_shared<FakeClock>();
        ActivityListModel model(_state);
        model.setClock(clock);
        bool windowShown = true;
        model.setWindowVisibleCheck([&] { return windowShown; });
        // Dated by the same clock the model reads, so its age is exactly zero at first and the row
        // says now.
        Activity a = row(Activity::NotificationType, 7, clock->utc);
        a._subject = QStringLiteral("Bob B. wrote in Team");
        model.addNotificationToActivityList(a);
        QCOMPARE(model.rowCount(), 1);
        const QModelIndex first = model.index(0);
        QCOMPARE(model.data(first, ActivityListModel::PointInTimeRole).toString(), QStringLiteral("now"));

        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // 8 * 60 = 480 seconds pass on the clock, without waiting, and the row is expected to read
        // 8min.
        clock->utc = clock->utc.addSecs(8 * 60);
        model.refreshRelativeTimes();
        QCOMPARE(changed.size(), 1);
        // The third argument of dataChanged lists the roles to read again. Naming the time alone
        // spares the views a rebuild of texts, icons and buttons.
        QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int>{ActivityListModel::PointInTimeRole});
        QCOMPARE(model.data(first, ActivityListModel::PointInTimeRole).toString(), QStringLiteral("8min"));

        windowShown = false;
        model.refreshRelativeTimes();
        QCOMPARE(changed.size(), 1);
    }

    void networkErrorsOnlyAfterThreeMinutesDisconnected()
    {
        auto clock = std::make_shared<FakeClock>();
        auto account = webflowAccount(_server->url());
        // Declared before the model, so it outlives it. The state is driven by hand, as its own
        // connection checks do nothing.
        QExplicitlySharedDataPointer<DrivenState> state(new DrivenState(account, clock));
        ActivityListModel model(state.data());
        model.setClock(clock);
        Activity error = entry(Activity::SyncResultType, -99, account->displayName());
        error._subject = QStringLiteral("Connection closed");
        const auto networkError = [&] { model.addErrorToActivityList(error, ActivityListModel::ErrorType::NetworkError); };

        // Disconnected from the start: never seen connected, so no timer runs.
        state->setState(AccountState::NetworkError);
        // Ten minutes are well past the limit, yet the error is not listed, because the time is
        // counted from the loss of a connection that once existed.
        clock->now += 10 * 60 * 1000;
        networkError();
        QCOMPARE(model.rowCount(), 0);

        state->setState(AccountState::Connected);
        networkError();
        QCOMPARE(model.rowCount(), 0);
        state->setState(AccountState::Disconnected);
        // Exactly at the limit the error is still held back; one millisecond later it is listed.
        // The comparison is therefore a strict one.
        clock->now += ActivityListModel::networkErrorAfterDisconnectedMsecs;
        networkError();
        QCOMPARE(model.rowCount(), 0);
        clock->now += 1;
        networkError();
        QCOMPARE(model.rowCount(), 1);
        // The text given by the caller, Connection closed, is replaced by a general one for
        // network errors.
        QCOMPARE(model.errorActivities().first()._subject, QStringLiteral("Network error occurred: client will retry syncing."));

        // Sync errors are listed at once, newest first among the errors.
        state->setState(AccountState::Connected);
        Activity syncError = entry(Activity::SyncFileItemType, -5, account->displayName());
        syncError._syncFileItemStatus = SyncFileItem::NormalError;
        model.addErrorToActivityList(syncError, ActivityListModel::ErrorType::SyncError);
        // The account is connected again, so this network error adds nothing: two rows remain, the
        // earlier network error and the sync error.
        networkError();
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.errorActivities(), (ActivityList{syncError, error}));
        // Removing an error's row removes its error entry too.
        model.removeActivityFromActivityList(entry(Activity::SyncResultType, -99, account->displayName()));
        QCOMPARE(model.errorActivities(), ActivityList{syncError});
    }

    void previewsOfRecentActivitiesAndNotifications()
    {
        ActivityListModel model(_state);
        QSignalSpy recentChanged(&model, &ActivityListModel::recentActivityPreviewDataChanged);
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int i = 0; i < 7; ++i) {
            // The rows are one minute apart, so row 6 is the newest of the seven and the preview
            // has to show them from the last to the first.
            Activity a = row(Activity::SyncFileItemType, i, base.addSecs(i * 60));
            a._file = QStringLiteral("dir/file%1.txt").arg(i);
            a._syncFileItemStatus = SyncFileItem::Success;
            model.addSyncFileItemToActivityList(a);
        }
        // The newest has no title and is skipped; problems are no recent activity.
        model.addSyncFileItemToActivityList(row(Activity::SyncFileItemType, 100, base.addDays(1)));
        // Newer than the seven good rows and with a file name for a title, so it is its status
        // alone that keeps it out of the preview.
        Activity failed = row(Activity::SyncFileItemType, 101, base.addDays(1));
        failed._file = QStringLiteral("failed.txt");
        failed._syncFileItemStatus = SyncFileItem::NormalError;
        model.addErrorToActivityList(failed, ActivityListModel::ErrorType::SyncError);

        const auto titles = [](const QVariantList &previews) {
            QStringList out;
            for (const QVariant &p : previews) {
                out.append(p.toMap().value(QStringLiteral("title")).toString());
            }
            return out;
        };
        // The titles are the file names without their folder. Five of the seven fit, so file1 and
        // file0 are cut off at the old end.
        QCOMPARE(titles(model.recentActivityPreviewData(5)),
            (QStringList{"file6.txt", "file5.txt", "file4.txt", "file3.txt", "file2.txt"}));
        QCOMPARE(titles(model.recentActivityPreviewData(3)), (QStringList{"file6.txt", "file5.txt", "file4.txt"}));
        QVERIFY(model.recentActivityPreviewData(0).isEmpty());
        const QVariantMap newest = model.recentActivityPreviewData(5).first().toMap();
        // A QVariantMap keeps its keys sorted, so the list can be compared without regard to the
        // order in which they were set.
        QCOMPARE(newest.keys(), (QStringList{"activityIndex", "dateTime", "icon", "subtitle", "systemIconName", "title"}));
        QCOMPARE(newest.value(QStringLiteral("activityIndex")).toInt(), 6);
        QCOMPARE(newest.value(QStringLiteral("systemIconName")).toString(), QStringLiteral("doc"));
        // New rows are announced a moment later, and rows that leave the
        // five newest unchanged announce no change.
        QTRY_VERIFY(!model.previewsPending());
        // The number of announcements so far depends on how the additions fell together, so it is
        // noted and later compared instead of being fixed.
        const int announced = int(recentChanged.count());
        QVERIFY(announced > 0);
        // Older than the others and without a file name, so it cannot enter the preview. The model
        // still has to look again, which shows as pending, but then announces nothing.
        model.addSyncFileItemToActivityList(row(Activity::SyncFileItemType, 200, base.addDays(-3)));
        QVERIFY(model.previewsPending());
        QTRY_VERIFY(!model.previewsPending());
        QCOMPARE(int(recentChanged.count()), announced);

        Activity chat = row(Activity::NotificationType, 300);
        chat._objectType = QStringLiteral("chat");
        chat._subject = QStringLiteral("Bob wrote");
        chat._message = QStringLiteral("Hi there");
        // The user parameter gives the chat preview its title, and the message moves to the
        // subtitle. The copy below has no message, so there the subject is the title and the
        // subtitle stays empty.
        Activity::RichSubjectParameter bob;
        bob._name = QStringLiteral("Bob");
        chat._subjectRichParameters.insert(QStringLiteral("user"), QVariant::fromValue(bob));
        chat._links = {action(QStringLiteral("Reply"), "REPLY")};
        model.addNotificationToActivityList(chat);
        Activity quiet = chat;
        quiet._id = 301;
        quiet._message.clear();
        // Ten seconds older than the first chat, so the order of the two previews is certain.
        quiet._dateTime = chat._dateTime.addSecs(-10);
        model.addNotificationToActivityList(quiet);
        const QVariantList notifications = model.notificationPreviewData();
        QCOMPARE(notifications.size(), 2);
        const QVariantMap withMessage = notifications.at(0).toMap();
        QCOMPARE(withMessage.value(QStringLiteral("title")).toString(), QStringLiteral("Bob"));
        QCOMPARE(withMessage.value(QStringLiteral("subtitle")).toString(), QStringLiteral("Hi there"));
        QCOMPARE(withMessage.value(QStringLiteral("systemIconName")).toString(), QStringLiteral("message"));
        QCOMPARE(withMessage.value(QStringLiteral("canDismiss")).toBool(), true);
        // One more than the single link set above.
        QCOMPARE(withMessage.value(QStringLiteral("actions")).toList().size(), 2);
        QCOMPARE(withMessage.size(), 9);
        QCOMPARE(notifications.at(1).toMap().value(QStringLiteral("title")).toString(), QStringLiteral("Bob wrote"));
        QCOMPARE(notifications.at(1).toMap().value(QStringLiteral("subtitle")).toString(), QString());
    }

    // Additions at random times (many equal), rows with and without a title,
    // problems and notifications, and removals anywhere: after every step the
    // previews show what a fresh look over all rows gives.
    void previewsFollowAdditionsAndRemovals()
    {
        ActivityListModel model(_state);
        // A fixed seed gives the same sequence on each run, so a failure can be repeated.
        QRandomGenerator random(89);
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        qint64 id = 0;
        for (int step = 0; step < 400; ++step) {
            // Picks 0 to 2 remove a row, 3 and 4 add a notification and 5 to 9 add a file. While
            // the model is empty, 0 to 2 fall through and add a notification as well. Additions
            // outweigh removals by about 0.4 rows a step, or roughly 160 rows after 400 steps.
            const int pick = int(random.bounded(10));
            if (pick < 3 && model.rowCount() > 0) {
                model.removeActivityFromActivityList(int(random.bounded(model.rowCount())));
            } else if (pick < 5) {
                // Only six different times are possible, so many rows share one and the order
                // among equal times is tested all along.
                Activity n = row(Activity::NotificationType, ++id, base.addSecs(60 * random.bounded(6)));
                n._subject = random.bounded(4) ? QStringLiteral("notice %1").arg(id) : QString();
                model.addNotificationToActivityList(n);
            } else {
                Activity a = row(Activity::SyncFileItemType, ++id, base.addSecs(60 * random.bounded(6)));
                a._file = random.bounded(5) ? QStringLiteral("dir/f%1.txt").arg(id) : QString();
                // About one file in six is a problem and one in five has no name. Both must be
                // passed over, and the next suitable row has to move up when a row is removed.
                a._syncFileItemStatus = random.bounded(6) ? SyncFileItem::Success : SyncFileItem::NormalError;
                model.addSyncFileItemToActivityList(a);
            }
            QCOMPARE(previewRows(model.recentActivityPreviewData(5)), expectedPreviewRows(model, shownAsRecent, 5));
            QCOMPARE(previewRows(model.recentActivityPreviewData(3)), expectedPreviewRows(model, shownAsRecent, 3));
            // The id counts the additions so far, so as a limit it cuts nothing off: this preview
            // is expected to hold all suitable notifications.
            QCOMPARE(previewRows(model.notificationPreviewData()), expectedPreviewRows(model, shownAsNotification, int(id)));
        }
        // Guards the test itself: had the model stayed nearly empty, the comparisons above would
        // have proved little.
        QVERIFY(model.rowCount() > 50);
    }

    // A synced file adds one row: what that costs must not grow with the
    // rows already listed (the first upload of many files adds one each).
    void anAdditionCostsTheSameWithManyRows()
    {
        ActivityListModel model(_state);
        qint64 id = 0;
        // The activity is built before counting starts, so the result covers the call to the model
        // alone. The counter is reset first, because it keeps the sum of the previous addition.
        const auto add = [&] {
            Activity a = row(Activity::SyncFileItemType, ++id);
            a._file = QStringLiteral("dir/f%1.txt").arg(id);
            a._syncFileItemStatus = SyncFileItem::Success;
            HeapCount::bytes = 0;
            HeapCount::on = true;
            model.addSyncFileItemToActivityList(a);
            HeapCount::on = false;
            return qint64(HeapCount::bytes);
        };
        // The median leaves out the additions that grow the list's storage.
        const auto medianBytes = [&](int additions) {
            QList<qint64> each;
            for (int i = 0; i < additions; ++i) {
                each.append(add());
            }
            std::sort(each.begin(), each.end());
            // With 51 additions the index is 25, the middle of the sorted values, with 25 below it
            // and 25 above it.
            return each.at(each.size() / 2);
        };
        // These first 50 additions are not measured, so that one-time allocations are over and the
        // small sample covers rows 51 to 101.
        medianBytes(50);
        const qint64 few = medianBytes(51);
        while (model.rowCount() < 3000) {
            add();
        }
        const qint64 many = medianBytes(51);
        // The margin is a quarter plus 256 bytes: if an addition costs 4000 bytes with few rows,
        // up to 5256 are accepted with many. Copying the list each time would make the cost grow
        // about thirtyfold and go far past that.
        QVERIFY2(many <= few + few / 4 + 256, qPrintable(QStringLiteral("%1 bytes per addition at 100 rows, %2 at 3000").arg(few).arg(many)));
        // A cheap addition is no use if the preview goes stale, so the result is compared with a
        // full look over the rows.
        QCOMPARE(previewRows(model.recentActivityPreviewData(5)), expectedPreviewRows(model, shownAsRecent, 5));
    }

    void removingTheAccountResetsViews()
    {
        ActivityListModel model(_state);
        Activity conflict = row(Activity::SyncFileItemType, 3);
        conflict._syncFileItemStatus = SyncFileItem::Conflict;
        conflict._file = QStringLiteral("c.txt");
        // The conflict is entered as an error, so it is both a row and an error entry. The two are
        // treated differently below.
        model.addErrorToActivityList(conflict, ActivityListModel::ErrorType::SyncError);
        model.addNotificationToActivityList(row(Activity::NotificationType, 8));
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changed(&model, &ActivityListModel::activityListChanged);

        model.slotRemoveAccount();
        // Views get one reset in place of a removal for each row. The conflict flag and both
        // previews have to be empty at once, without waiting for a later update.
        QCOMPARE(reset.count(), 1);
        QCOMPARE(removed.count(), 0);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(!model.hasSyncConflicts());
        QVERIFY(model.recentActivityPreviewData(5).isEmpty());
        QVERIFY(model.notificationPreviewData().isEmpty());
        // Error entries stay for the tray user to expire; the notification may come back.
        QCOMPARE(model.errorActivities().size(), 1);
        model.addNotificationToActivityList(row(Activity::NotificationType, 8));
        QCOMPARE(model.rowCount(), 1);
    }
};

HALVIK_TEST_MAIN(TestActivityListRows)
#include "test_activity_list_rows.moc"
