// The decisions of a folder's run apart from its I/O: the managed transfer
// policy, network limits, the final status, the events a run records, and
// where a folder definition lives in the settings and how it reads back.
#include "gui/folders/folderdefinition.h"
#include "gui/folders/folderman.h"
#include "gui/folders/folderrunrules.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtCore/QJsonObject>
#include <QtCore/QSettings>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;

// Checks pure decision functions of a folder's run by calling them directly with made-up input, so
// no server, engine or sync folder is needed. Most tests are pairs: Qt Test runs the _data method
// first to fill a table, then the method of the same name once per row, where QFETCH and QTEST
// look columns up by name and type. A renamed or retyped column must therefore be changed in both
// halves. The settings tests write to an ini file in a temporary directory, so tests share no
// state and can run in any order.
class TestFolderRunRules : public QObject
{
    Q_OBJECT

private slots:
    void transferPolicy_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("jobs");
        QTest::addColumn<qint64>("minChunk");
        QTest::addColumn<qint64>("maxChunk");
        // The lower bound comes from a download key and the upper one from an upload key, yet
        // together they give one job count. No chunk sizes are named, so the rows using this
        // payload expect 10 and 100 mebibytes.
        const QByteArray wide = R"({"features":{"transfer":{"downloadConcurrencyMinimum":0,"uploadConcurrencyMaximum":40}}})";
        QTest::newRow("aggressive is the upper bound, at most 16") << wide << "aggressive" << 16 << 10 * FolderRunRules::mebibyte << 100 * FolderRunRules::mebibyte;
        QTest::newRow("conservative is the lower bound, at least 1") << wide << "conservative" << 1 << 10 * FolderRunRules::mebibyte << 100 * FolderRunRules::mebibyte;
        // The bounds are clamped before the middle is taken: 0 and 40 become 1 and 16, and (1 +
        // 16) / 2 rounds down to 8. The middle of the raw values would be 20, which the cap would
        // turn into 16.
        QTest::newRow("another profile takes the middle") << wide << "normal" << 8 << 10 * FolderRunRules::mebibyte << 100 * FolderRunRules::mebibyte;
        // With no concurrency keys the aggressive profile still sets 4 jobs, replacing the 6 the
        // test starts with. The maximum of 50 lies below the minimum of 200, so both ends become
        // 200.
        const QByteArray chunks = R"({"features":{"transfer":{"chunkSizeMinimumMB":200,"chunkSizeMaximumMB":50}}})";
        QTest::newRow("a maximum below the minimum is raised to it") << chunks << "aggressive" << 4 << 200 * FolderRunRules::mebibyte << 200 * FolderRunRules::mebibyte;
        // A payload that cannot be parsed keeps the 6 jobs set beforehand, and the chunk sizes are
        // compared with those of freshly made options.
        QTest::newRow("no transfer object changes nothing") << QByteArray("not json") << "aggressive" << 6 << SyncOptions().minChunkSize() << SyncOptions().maxChunkSize();
    }
    void transferPolicy()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, profile);
        SyncOptions options;
        // No row with a policy expects 6, so a policy that was silently not applied cannot pass.
        options._parallelNetworkJobs = 6;
        options._parallelSmallTransfers = SyncOptions::defaultParallelSmallTransfers;
        FolderRunRules::applyTransferPolicy(options, FolderRunRules::transferPolicy(payload), profile);
        QTEST(options._parallelNetworkJobs, "jobs");
        // The policy's concurrency caps small transfers too; no policy leaves them as they were.
        QCOMPARE(options._parallelSmallTransfers,
            payload == "not json" ? SyncOptions::defaultParallelSmallTransfers : options._parallelNetworkJobs);
        // Read back through the getters after the policy was applied, so the raised maximum is
        // checked as the options report it.
        QTEST(options.minChunkSize(), "minChunk");
        QTEST(options.maxChunkSize(), "maxChunk");
    }

    // Zero stands for no limit and must not win as the smallest number: the result is the smallest
    // of the values above zero, and 0 only when all three are 0. For 9000, 8000 and 1024 that is
    // 1024.
    void networkLimits_data()
    {
        QTest::addColumn<qint64>("user");
        QTest::addColumn<qint64>("policy");
        QTest::addColumn<qint64>("percentage");
        QTest::addColumn<qint64>("limit");
        // The LL suffix matters: Qt Test checks each value's type against its column, and a plain
        // int does not match qint64.
        QTest::newRow("none") << 0LL << 0LL << 0LL << 0LL;
        QTest::newRow("user only") << 5000LL << 0LL << 0LL << 5000LL;
        QTest::newRow("policy only") << 0LL << 8000LL << 0LL << 8000LL;
        QTest::newRow("the smaller of user and policy") << 5000LL << 8000LL << 0LL << 5000LL;
        QTest::newRow("policy below the user's") << 9000LL << 8000LL << 0LL << 8000LL;
        QTest::newRow("percentage caps the rest") << 9000LL << 8000LL << 1024LL << 1024LL;
        QTest::newRow("percentage alone") << 0LL << 0LL << 1024LL << 1024LL;
    }
    void networkLimits()
    {
        QFETCH(qint64, user);
        QFETCH(qint64, policy);
        QFETCH(qint64, percentage);
        QTEST(FolderRunRules::networkLimit(user, policy, percentage), "limit");
    }

    // The rows fix the precedence: an error that is not silenced beats files not synced, which
    // beat a pause. A silenced error with the other flags clear counts as no error at all.
    void finalStatus_data()
    {
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("silenced");
        QTest::addColumn<bool>("notSynced");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<SyncResult::Status>("status");
        QTest::newRow("error") << true << false << true << true << SyncResult::Error;
        QTest::newRow("silenced error") << true << true << false << false << SyncResult::Success;
        QTest::newRow("files not synced") << false << false << true << true << SyncResult::Problem;
        QTest::newRow("paused") << false << false << false << true << SyncResult::Paused;
        QTest::newRow("success") << false << false << false << false << SyncResult::Success;
    }
    void finalStatus()
    {
        QFETCH(bool, error);
        QFETCH(bool, silenced);
        QFETCH(bool, notSynced);
        QFETCH(bool, paused);
        QTEST(FolderRunRules::finalStatus(error, silenced, notSynced, paused), "status");
    }

    // The four managed-client events carry exactly their members.
    void eventMembers()
    {
        // One failed upload feeds both item events below; 507 is HTTP's Insufficient Storage.
        SyncFileItem item;
        item._file = QStringLiteral("dir/a.txt");
        item._direction = SyncFileItem::Up;
        item._status = SyncFileItem::NormalError;
        item._httpErrorCode = 507;
        item._size = 42;
        item._fileId = "00000007abc";
        item._etag = "etag-1";
        item.editDetails()._serverExceptionMessage = QStringLiteral("Quota exceeded");
        // Whole key lists are compared, so an added member fails the test just like a missing one.
        // The keys are sorted, hence the expected lists must stay in alphabetical order.
        const auto keys = [](const QJsonObject &o) {
            auto k = o.keys();
            k.sort();
            return k;
        };
        QCOMPARE(keys(FolderRunRules::cycleSummaryEvent(10, 2, 3, 4, "Success")),
            QStringList({"changedItems", "checkedItems", "downloadedBytes", "durationMs", "status", "uploadedBytes"}));
        QCOMPARE(keys(FolderRunRules::folderStatusEvent("Success", 0, "x")), QStringList({"lastSuccessfulSyncAt", "pendingItems", "state"}));
        const QJsonObject failed = FolderRunRules::transferFailedEvent(item);
        QCOMPARE(keys(failed), QStringList({"direction", "errorClass", "exactBytes", "fileId", "httpStatus", "path", "retryCount", "serverErrorBody"}));
        QCOMPARE(failed.value("direction").toString(), QStringLiteral("upload"));
        // The error class is the status enum's number written as text, so reordering the enum
        // changes what the event carries.
        QCOMPARE(failed.value("errorClass").toString(), QString::number(int(SyncFileItem::NormalError)));
        QCOMPARE(failed.value("httpStatus").toInt(), 507);
        QCOMPARE(failed.value("serverErrorBody").toString(), QStringLiteral("Quota exceeded"));
        // Both roots end in a slash and the item's path starts without one, so joining them gives
        // exactly one slash between.
        const QJsonObject conflict = FolderRunRules::conflictEvent(item, "/home/u/Sync/", "/Photos/");
        QCOMPARE(keys(conflict), QStringList({"conflictType", "localPath", "localSize", "remoteEtag", "remotePath", "remoteSize"}));
        QCOMPARE(conflict.value("localPath").toString(), QStringLiteral("/home/u/Sync/dir/a.txt"));
        QCOMPARE(conflict.value("remotePath").toString(), QStringLiteral("/Photos/dir/a.txt"));
    }

    // An alias names a settings group, and QSettings takes a slash in a key as a group separator:
    // unescaped, A/B:C would become two nested groups.
    void aliasEscaping()
    {
        QCOMPARE(FolderMan::escapeAlias("A/B:C"), QStringLiteral("A__SLASH__B__COLON__C"));
        // Every character the pattern below forbids, so the round trip and the absence check cover
        // the same set.
        const QString all = QStringLiteral("/\\?%*:|\"<>[]");
        QCOMPARE(FolderMan::unescapeAlias(FolderMan::escapeAlias(all)), all);
        QVERIFY(!FolderMan::escapeAlias(all).contains(QRegularExpression("[/\\\\?%*:|\"<>\\[\\]]")));
    }

    // A missing targetPath reads as the root, and Photos/ gains a leading slash and loses its
    // trailing one, while a lone slash stays. Hidden files are ignored unless the key says
    // otherwise.
    void definitionLoad_data()
    {
        QTest::addColumn<QVariantMap>("keys");
        QTest::addColumn<Vfs::Mode>("mode");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<bool>("ignoreHidden");
        QTest::addColumn<QString>("target");
        QTest::newRow("defaults") << QVariantMap() << Vfs::Off << false << true << "/";
        // The old key counts only when virtualFilesMode is absent; it then selects the suffix mode
        // and marks the upgrade as pending.
        QTest::newRow("legacy placeholders") << QVariantMap{{"usePlaceholders", true}, {"targetPath", "Photos/"}} << Vfs::WithSuffix << true << true << "/Photos";
        // A virtualFilesMode that is present but unknown still takes precedence over
        // usePlaceholders, so the mode is off and no upgrade is pending.
        QTest::newRow("unknown mode is off") << QVariantMap{{"virtualFilesMode", "bogus"}, {"usePlaceholders", true}} << Vfs::Off << false << true << "/";
        QTest::newRow("suffix, hidden files synced") << QVariantMap{{"virtualFilesMode", "suffix"}, {"ignoreHiddenFiles", false}, {"targetPath", "/"}} << Vfs::WithSuffix << false << false << "/";
    }
    void definitionLoad()
    {
        QFETCH(QVariantMap, keys);
        QTemporaryDir dir;
        QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
        // The group stays open for the load, which reads its keys relative to the current group;
        // the name passed along only yields the unescaped alias.
        settings.beginGroup("A__SLASH__B__COLON__C");
        for (auto it = keys.begin(); it != keys.end(); ++it)
            settings.setValue(it.key(), it.value());
        FolderDefinition definition;
        QVERIFY(FolderDefinition::load(settings, "A__SLASH__B__COLON__C", &definition));
        QCOMPARE(definition.alias, QStringLiteral("A/B:C"));
        QTEST(definition.virtualFilesMode, "mode");
        QTEST(definition.vfsUpgradePending, "upgrade");
        QTEST(definition.ignoreHiddenFiles, "ignoreHidden");
        QTEST(definition.targetPath, "target");
        // No row stores a localPath, so this is what a missing one reads back as.
        QCOMPARE(definition.localPath, QStringLiteral("/"));
        QVERIFY(!definition.paused);
    }

    void definitionSave()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
        FolderDefinition definition;
        definition.localPath = QStringLiteral("/data/Sync/");
        definition.targetPath = QStringLiteral("/Photos");
        // This mode is saved with version 3, the suffix mode further down with version 2: the
        // version follows the mode and is not one constant.
        definition.virtualFilesMode = Vfs::WindowsCfApi;
        // Leftovers of an earlier save. The definition has neither value, so saving must remove
        // both keys rather than just skip them, or the old values would be loaded again.
        settings.setValue("navigationPaneClsid", QUuid::createUuid());
        settings.setValue("securityScopedBookmarkData", QByteArray("old"));
        FolderDefinition::save(settings, definition);
        QCOMPARE(settings.value("version").toInt(), 3);
        QCOMPARE(settings.value("virtualFilesMode").toString(), QStringLiteral("wincfapi"));
        QVERIFY(!settings.contains("navigationPaneClsid"));
        QVERIFY(!settings.contains("securityScopedBookmarkData"));
        // Saved over the same settings, so the version has to go down from 3 to 2 and not keep the
        // higher number.
        definition.virtualFilesMode = Vfs::WithSuffix;
        definition.securityScopedBookmarkData = "bookmark";
        FolderDefinition::save(settings, definition);
        QCOMPARE(settings.value("version").toInt(), 2);
        FolderDefinition loaded;
        FolderDefinition::load(settings, "x", &loaded);
        QCOMPARE(loaded.securityScopedBookmarkData, QByteArray("bookmark"));
        QCOMPARE(loaded.targetPath, QStringLiteral("/Photos"));
        // Backslashes become slashes and a closing slash is added. QDir::fromNativeSeparators
        // alone would leave the backslashes as they are outside Windows.
        QCOMPARE(FolderDefinition::prepareLocalPath("C:\\Users\\a\\Sync"), QStringLiteral("C:/Users/a/Sync/"));
    }
};

// The moc output is included after the class because a Q_OBJECT class defined in a source file
// needs its generated code in the same translation unit.
HALVIK_TEST_GUILESS_MAIN(TestFolderRunRules)
#include "test_folder_run_rules.moc"
