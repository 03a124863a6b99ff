// What real sync runs of a folder put into its account's tray feed: own
// changes and synced files, nothing for downloaded changes, conflicts and
// invalid names with their actions, error entries that expire after ten
// minutes, and the folder's over-limit notice with its two answers.
#include "syncfolderfixture.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "gui/tray/usermodel.h"
#include "libsync/config/logger.h"
#include "libsync/propagation/progressdispatcher.h"
#include "testutils/testmain.h"

using namespace FRW;

namespace {
QStringList messages(const ActivityListModel *model)
{
    QStringList out;
    for (int row = 0; row < model->rowCount(); ++row) {
        out.append(model->activityAt(row)->_message);
    }
    return out;
}

std::optional<Activity> findWithLink(const ActivityListModel *model, const QByteArray &verb)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        const Activity a = *model->activityAt(row);
        for (const auto &link : a._links) {
            if (link._verb == verb) {
                return a;
            }
        }
    }
    return std::nullopt;
}

QStringList selectiveSyncList(Folder *folder, SyncJournalDb::SelectiveSyncListType type)
{
    bool ok = false;
    return folder->journalDb()->getSelectiveSyncList(type, &ok);
}
}

class TestTrayUserSyncEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        TrayUserHooks hooks;
        hooks.isAnyWindowVisible = [] { return false; };
        User::setTrayHooks(hooks);
    }

    void syncedFilesAndProblemsBecomeEntries()
    {
        SyncFolderTest::FolderFixture f;
        User user(f.state);
        const ActivityListModel *model = user.getActivityModel();

        // The first run downloads the server's file.
        f.model.putFile(SyncTest::user, QStringLiteral("hello.txt"), "hello", QDateTime::currentSecsSinceEpoch() - 3600);
        QVERIFY(f.sync());
        QCOMPARE(messages(model), QStringList{QStringLiteral("Synced hello.txt")});

        // Each synced file's entry shows its type, read from the file at its
        // place in the folder, also below subfolders.
        const auto previewOf = [model](const QString &message) {
            const qsizetype row = messages(model).indexOf(message);
            const Activity a = row < 0 ? Activity() : *model->activityAt(int(row));
            return a._previews.size() == 1 ? a._previews.first()._source : QStringLiteral("%1 previews").arg(a._previews.size());
        };
        const QString fileTypes = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");
        QVERIFY2(previewOf(QStringLiteral("Synced hello.txt")).endsWith(fileTypes + QStringLiteral("text.svg")),
            qPrintable(previewOf(QStringLiteral("Synced hello.txt"))));

        // A new local file goes up: the user's own change, with a file-type preview.
        f.writeLocal(QStringLiteral("notes.txt"), "mine");
        f.writeLocal(QStringLiteral("sub/deeper/picture.png"), "not really a picture");
        QVERIFY(f.sync());
        QVERIFY(messages(model).contains(QStringLiteral("You created notes.txt")));
        QVERIFY2(previewOf(QStringLiteral("You created notes.txt")).endsWith(fileTypes + QStringLiteral("text.svg")),
            qPrintable(previewOf(QStringLiteral("You created notes.txt"))));
        QVERIFY2(previewOf(QStringLiteral("You created picture.png")).endsWith(fileTypes + QStringLiteral("image.svg")),
            qPrintable(previewOf(QStringLiteral("You created picture.png"))));

        // A preview starts with the account's address as it is when the file
        // is done, also once the address has changed.
        QCOMPARE(previewOf(QStringLiteral("You created notes.txt")), QStringLiteral("http://devserver.test") + fileTypes + QStringLiteral("text.svg"));
        f.account()->setUrl(QUrl(QStringLiteral("https://devserver.test:8443/cloud")));
        auto changed = SyncFileItemPtr::create();
        changed->_file = QStringLiteral("notes.txt");
        changed->_type = ItemTypeFile;
        changed->_direction = SyncFileItem::Up;
        changed->_instruction = LODIX_INSTRUCTION_SYNC;
        changed->_status = SyncFileItem::Success;
        emit ProgressDispatcher::instance()->itemCompleted(f.folder->alias(), changed, ErrorCategory::NoError);
        f.account()->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        QCOMPARE(previewOf(QStringLiteral("You changed notes.txt")),
            QStringLiteral("https://devserver.test:8443/cloud") + fileTypes + QStringLiteral("text.svg"));

        // A move names the old name and the new one, or the new place; its
        // row opens the file where it is now.
        QVERIFY(QFile::rename(f.local + QStringLiteral("notes.txt"), f.local + QStringLiteral("notes for later.txt")));
        QVERIFY(f.sync());
        QVERIFY2(messages(model).contains(QStringLiteral("You renamed notes.txt to notes for later.txt")), qPrintable(messages(model).join(u'|')));
        QVERIFY(QFile::rename(f.local + QStringLiteral("notes for later.txt"), f.local + QStringLiteral("sub/notes for later.txt")));
        QVERIFY(f.sync());
        const qsizetype movedRow = messages(model).indexOf(QStringLiteral("You moved notes for later.txt to sub/notes for later.txt"));
        QVERIFY2(movedRow >= 0, qPrintable(messages(model).join(u'|')));
        QCOMPARE(model->data(model->index(int(movedRow)), ActivityListModel::PathRole).toString(), f.local + QStringLiteral("sub/notes for later.txt"));

        // A change made on the server comes down without an entry.
        const int rows = model->rowCount();
        f.model.putFile(SyncTest::user, QStringLiteral("hello.txt"), "changed elsewhere", QDateTime::currentSecsSinceEpoch());
        QVERIFY(f.sync());
        QCOMPARE(model->rowCount(), rows);

        // Both sides change the same file: a conflict to resolve, reported back at the end of the run.
        QSignalSpy conflicts(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts);
        f.model.putFile(SyncTest::user, QStringLiteral("hello.txt"), "server edit", QDateTime::currentSecsSinceEpoch() + 10);
        f.writeLocal(QStringLiteral("hello.txt"), "local edit, longer");
        QVERIFY(f.sync());
        // The local copy kept as a conflict file is listed from the next run on.
        QVERIFY(f.sync());
        const auto conflict = findWithLink(model, "FIX_CONFLICT_LOCALLY");
        QVERIFY(conflict);
        QCOMPARE(conflict->_links.first()._label, QStringLiteral("Resolve conflict"));
        QVERIFY(Utility::isConflictFile(conflict->_file));
        QVERIFY(!conflicts.isEmpty());
        QCOMPARE(conflicts.last().at(1).toStringList(), QStringList{conflict->_file});

        // A name the server refuses: a desktop notification and the rename action.
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);
        f.writeLocal(QStringLiteral(".htaccess"), "deny");
        QVERIFY(f.sync());
        const auto invalid = findWithLink(model, "RENAME_LOCAL_FILE");
        QVERIFY(invalid);
        QCOMPARE(invalid->_links.first()._label, QStringLiteral("Rename file"));
        QVERIFY(!balloons.isEmpty());
        QCOMPARE(balloons.last().at(0).toString(), QStringLiteral(".htaccess"));
    }

    void errorEntriesExpireAfterTenMinutes()
    {
        SyncFolderTest::FolderFixture f;
        User user(f.state);
        qint64 now = 1700000000000;
        user.setEpochClock([&now] { return now; });
        auto *dispatcher = ProgressDispatcher::instance();
        const auto check = [&user] { QVERIFY(QMetaObject::invokeMethod(&user, "slotCheckExpiredActivities")); };

        emit dispatcher->addErrorToGui(f.folder->alias(), SyncFileItem::NormalError, QStringLiteral("Disk full"), QStringLiteral("a.txt"),
            ErrorCategory::GenericError);
        QVERIFY(user.isExpiryTimerActive());
        now += 5 * 60000;
        emit dispatcher->addErrorToGui(f.folder->alias(), SyncFileItem::NormalError, QStringLiteral("Disk full"), QStringLiteral("b.txt"),
            ErrorCategory::GenericError);
        // Another account's folder alias is not ours.
        emit dispatcher->addErrorToGui(QStringLiteral("no such folder"), SyncFileItem::NormalError, QStringLiteral("x"), QStringLiteral("c"),
            ErrorCategory::GenericError);
        QCOMPARE(user.getActivityModel()->errorActivities().size(), 2);

        now += 4 * 60000 + 59999; // a.txt is 9:59.999 old
        check();
        QCOMPARE(user.getActivityModel()->errorActivities().size(), 2);
        now += 1;
        check();
        QCOMPARE(user.getActivityModel()->errorActivities().size(), 1);
        QVERIFY(user.isExpiryTimerActive());
        now += 5 * 60000;
        check();
        QCOMPARE(user.getActivityModel()->errorActivities().size(), 0);
        QVERIFY(!user.isExpiryTimerActive());
    }

    void overLimitFolderAsksToKeepOrStopSyncing()
    {
        SyncFolderTest::FolderFixture f;
        QVERIFY(f.sync());
        UserModel users;
        users.connectFolderNotices(&f.folderMan);
        User *user = users.findUserForAccount(f.state.data());
        QVERIFY(user);
        ActivityListModel *model = user->getActivityModel();

        emit f.folder->folderOverSizeLimit(QStringLiteral("big/"), 500, false);
        QCOMPARE(model->rowCount(), 1);
        Activity notice = *model->activityAt(0);
        QCOMPARE(notice._subject, QStringLiteral("The folder big/ has surpassed the set folder size limit of 500MB."));
        QCOMPARE(notice._links.size(), 2);
        QCOMPARE(notice._links.at(0)._label, QStringLiteral("Keep syncing"));
        QCOMPARE(notice._links.at(1)._label, QStringLiteral("Stop syncing"));
        // The same notice again is not listed twice, and a server list without it keeps it.
        emit f.folder->folderOverSizeLimit(QStringLiteral("big/"), 500, false);
        QCOMPARE(model->rowCount(), 1);
        model->removeOutdatedNotifications({});
        QCOMPARE(model->rowCount(), 1);

        model->slotTriggerAction(0, 1);
        QCOMPARE(model->rowCount(), 0);
        QVERIFY(selectiveSyncList(f.folder, SyncJournalDb::SelectiveSyncBlackList).contains(QStringLiteral("big/")));

        // Once stopped, the notice only offers to keep syncing.
        emit f.folder->folderOverSizeLimit(QStringLiteral("huge/"), 500, true);
        QCOMPARE(model->activityAt(0)->_links.size(), 1);
        model->slotTriggerAction(0, 0);
        QVERIFY(selectiveSyncList(f.folder, SyncJournalDb::SelectiveSyncWhiteList).contains(QStringLiteral("huge/")));
    }

    void serverNotificationsCannotChangeSyncLists_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("list");
        QTest::newRow("exclude") << QByteArray("BLACKLIST_FOLDER") << int(SyncJournalDb::SelectiveSyncBlackList);
        QTest::newRow("include") << QByteArray("WHITELIST_FOLDER") << int(SyncJournalDb::SelectiveSyncWhiteList);
    }

    void serverNotificationsCannotChangeSyncLists()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, list);
        SyncFolderTest::FolderFixture f;
        User user(f.state);
        ActivityListModel *model = user.getActivityModel();
        Activity fromServer;
        fromServer._type = Activity::NotificationType;
        fromServer._id = 4711;
        fromServer._accName = f.account()->displayName();
        fromServer._file = f.folder->cleanPath() + QStringLiteral("/private/");
        ActivityLink exclude;
        exclude._verb = verb;
        exclude._link = f.account()->url().toString();
        fromServer._links.append(exclude);
        model->addNotificationToActivityList(fromServer);

        QSignalSpy handedOver(model, &ActivityListModel::sendNotificationRequest);
        model->slotTriggerAction(0, 0);
        QCOMPARE(handedOver.size(), 1);
        QVERIFY(!selectiveSyncList(f.folder, SyncJournalDb::SelectiveSyncListType(list)).contains(QStringLiteral("private/")));
        // The tray user refuses the verb: the entry stays.
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(user.pendingNotificationRequests(), 0);
    }
};

HALVIK_TEST_MAIN(TestTrayUserSyncEvents)
#include "test_tray_user_sync_events.moc"
