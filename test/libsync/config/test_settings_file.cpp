// The settings file: where it lives, backups, migration phases, version
// checks, policies and machine defaults from the registry, and the typed keys
// with their defaults and bounds.
#include "libsync/config/configfile.h"
#include "libsync/config/excludelistsetup.h"
#include "lodix/lodix_exclude.h"
#include "libsync/config/settingsfilelayout.h"
#include "libsync/config/theme.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;
using namespace std::chrono_literals;

namespace {
// Registry trees that the tests fill through registryKey(). For a key that honours policies, the
// user policy comes first, then the machine policy, the settings file, the machine defaults and
// last the built-in default.
const QString userPolicy = QStringLiteral("HKEY_CURRENT_USER\\Software\\Policies\\Halvik Group\\Halvik Zizir");
const QString machinePolicy = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Policies\\Halvik Group\\Halvik Zizir");
const QString machineDefaults = QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Halvik Group\\Halvik Zizir");
}

// Qt Test runs the slots in declaration order, and they share state: one settings file, one
// registry store, and values ConfigFile holds for the whole process, namely its directory, the
// migration phase and the discovered legacy path. The directory starts in the default place, moves
// to a custom one in customConfigDirectory() and stays there. Most tests plant values through
// file() or registryKey(), read them through ConfigFile and then remove them, because a leftover
// key would change the defaults that later tests expect. Moving or inserting a test therefore
// needs a look at its neighbours.
class TestSettingsFile : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    // Backs the registry trees, so planted policies stay out of the real user's settings.
    QTemporaryDir _registry;
    QString _confDir;

    // Plants values in the platform's registry store, as an administrator would.
    std::unique_ptr<QSettings> registryKey(const QString &tree)
    {
        // Path and format both come from the platform layer, so the tests can name Windows style
        // trees without knowing how they are stored.
        return std::make_unique<QSettings>(platform::registrySettingsPath(tree), platform::registrySettingsFormat());
    }

    // The temporary object writes the emptied tree when it is destroyed, at the end of the
    // statement.
    void clearRegistryKey(const QString &tree) { registryKey(tree)->clear(); }

    // Gives direct access to the stored keys, past the bounds and defaults ConfigFile applies. A
    // temporary from here saves its changes at the end of the statement; one kept in a variable
    // saves them later or on sync().
    std::unique_ptr<QSettings> file() { return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat); }

private slots:
    void initTestCase()
    {
        // Both directories must be redirected before any ConfigFile is made, since the first use
        // settles where the configuration lives.
        TestUtils::useTemporarySettings(_home.path(), _registry.path());
    }

    // Runs first: the configuration directory is resolved once per process.
    void oldConfigLocationIsCopiedOnFirstUse()
    {
        // The old files have to be in place before the first ConfigFile below, or there would be
        // nothing to copy when the directory is resolved.
        const QString oldDir = _home.path() + QStringLiteral("/config/Halvik Zizir");
        QDir().mkpath(oldDir + QStringLiteral("/sub"));
        QFile f(oldDir + QStringLiteral("/halvik-vudav.cfg"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // QSettings maps the `[General]` section of an INI file to keys without a group, so this
        // line is read back as plain `language`.
        f.write("[General]\nlanguage=de\n");
        f.close();
        // An empty file is enough: it is there to show that subdirectories are copied too, not
        // just the settings file.
        QFile g(oldDir + QStringLiteral("/sub/inner.txt"));
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.close();

        const QString appNameBefore = QCoreApplication::applicationName();
        ConfigFile cfg;
        const QString expected = _home.path() + QStringLiteral("/data/Halvik Zizir/");
        // The path ends in a slash, and callers append file names to it directly.
        QCOMPARE(cfg.configPath(), expected);
        QCOMPARE(cfg.configFile(), expected + QStringLiteral("halvik-vudav.cfg"));
        QVERIFY(QFile::exists(expected + QStringLiteral("sub/inner.txt")));
        QCOMPARE(cfg.language(), QStringLiteral("de"));
        // Making and using settings leaves the process's identity alone.
        QCOMPARE(QCoreApplication::applicationName(), appNameBefore);
    }

    void customConfigDirectory()
    {
        // Two kinds of path are refused with false: an empty one, and one that names an existing
        // regular file.
        QVERIFY(!ConfigFile::setConfDir(QString()));
        QTemporaryDir dir;
        QFile regular(dir.filePath(QStringLiteral("plainfile")));
        QVERIFY(regular.open(QIODevice::WriteOnly));
        regular.close();
        QVERIFY(!ConfigFile::setConfDir(regular.fileName()));

        _confDir = _home.path() + QStringLiteral("/custom/conf");
        // Neither `custom` nor `conf` is created by the test, so setConfDir() has to make both
        // levels. The tests that follow work in this directory.
        QVERIFY(ConfigFile::setConfDir(_confDir));
        QVERIFY(QFileInfo(_confDir).isDir());
        // The directory was given without a trailing slash; configPath() adds it.
        QCOMPARE(ConfigFile().configPath(), _confDir + QLatin1Char('/'));
        // Whether a settings file is there yet does not matter here. What counts is that exists()
        // speaks of the file and not of the directory, which is known to exist.
        QVERIFY(ConfigFile().exists() == QFile::exists(_confDir + QStringLiteral("/halvik-vudav.cfg")));
    }

    // The file names the accounts, servers and folders: its owner alone reads it, whether
    // written new or left readable to others by an older build.
    void settingsFileIsTheOwnersAlone()
    {
        const QString path = ConfigFile().configFile();
        // Removing the file first makes the next write create it, so the check covers the mode of
        // a new file.
        QFile::remove(path);
        ConfigFile().setLanguage(QStringLiteral("nl"));
        // In QFileDevice's flags 0x0070 stands for the group and 0x0007 for others, so the mask
        // leaves out the owner. ReadGroup (0x0040) with ReadOther (0x0004) would give 0x0044 and
        // fail.
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // A mere read is enough to tighten the mode; the call must stay between widening the
        // permissions and checking them.
        QCOMPARE(ConfigFile().language(), QStringLiteral("nl"));
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
        // Tightening must not go so far that the owner can no longer save settings.
        QVERIFY(QFileInfo(path).permissions().testFlag(QFileDevice::WriteOwner));
        // Every later write, also one of a plain settings object, keeps the file's mode.
        file()->setValue(QStringLiteral("other"), 1);
        QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFileDevice::Permissions());
    }

    void backupNames()
    {
        ConfigFile cfg;
        // Writing a value makes sure there is a settings file on disk to back up.
        cfg.setLanguage(QStringLiteral("fr"));
        cfg.setClientVersionString(QString());
        const QString noVersion = cfg.backup(QStringLiteral("halvik-vudav.cfg"));
        // The `$` pins the end of the name: with an empty version nothing follows the eight digits
        // of the date and six of the time, not even an underscore.
        QVERIFY(QRegularExpression(QStringLiteral("halvik-vudav\\.cfg\\.backup_\\d{8}_\\d{6}$")).match(noVersion).hasMatch());
        QVERIFY(QFile::exists(noVersion));
        QFile::remove(noVersion);

        cfg.setClientVersionString(QStringLiteral("34.0.0beta4"));
        const QString withVersion = cfg.backup(QStringLiteral("halvik-vudav.cfg"));
        // The stored version is appended whole, including its `beta4` suffix.
        QVERIFY(withVersion.endsWith(QStringLiteral("_34.0.0beta4")));
        QCOMPARE(QFileInfo(withVersion).absolutePath() + QLatin1Char('/'), cfg.configPath());

        // Has to exist before the call, to catch the message it logs.
        TestUtils::MessageCollector log;
        const QString missing = cfg.backup(QStringLiteral("nothing-here.cfg"));
        // A name comes back even when nothing was copied. A caller cannot take a non-empty result
        // as success and has to check that the file exists.
        QVERIFY(missing.contains(QStringLiteral("nothing-here.cfg.backup_")));
        QVERIFY(!QFile::exists(missing));
        QVERIFY(log.contains(QStringLiteral("Failed to create a backup of the config file")));
    }

    // The rows fit a client that counts as 34.0.0, so a new client version means new expectations
    // here. `changed` looks at the stored version, while the direction comes from the previous
    // one.
    void versionChecks_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("previous");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<bool>("downgrade");
        // With nothing recorded, as in a fresh file, the client reports both a change and an
        // upgrade.
        QTest::newRow("empty") << "" << "" << true << true << false;
        // A missing third segment counts as a change but gives no direction, so no migration is
        // tried: true && (false || false) is false.
        QTest::newRow("two segments") << "34.0" << "34.0.0" << true << false << false;
        QTest::newRow("same numbers") << "34.0.0" << "34.0.0" << false << false << false;
        // The two answers are independent: 34.0.0rc1 counts as 34.0.0 and so as unchanged, while
        // 33.0.2 still makes it an upgrade.
        QTest::newRow("suffix ignored") << "34.0.0rc1" << "33.0.2" << false << true << false;
        QTest::newRow("downgrade") << "35.0.0" << "35.0.0" << true << false << true;
    }
    void versionChecks()
    {
        QFETCH(QString, stored);
        QFETCH(QString, previous);
        ConfigFile cfg;
        cfg.setClientVersionString(stored);
        cfg.setClientPreviousVersionString(previous);
        QTEST(cfg.hasVersionChanged(), "changed");
        QTEST(cfg.isUpgrade(), "upgrade");
        QTEST(cfg.isDowngrade(), "downgrade");
        // Both parts are needed. The suffix row gives false && true, so no migration despite the
        // upgrade; the downgrade row gives true && true, so a downgrade migrates as well.
        QCOMPARE(cfg.shouldTryToMigrate(), cfg.hasVersionChanged() && (cfg.isUpgrade() || cfg.isDowngrade()));
    }

    // The phase belongs to the process, not to a ConfigFile object, and cannot be set back. This
    // test thus needs a process in which no migration has started, and leaves the phase at
    // MigrationDone for the tests after it.
    void migrationPhasesOnlyRise()
    {
        ConfigFile cfg;
        QCOMPARE(ConfigFile::migrationPhase(), ConfigFile::MigrationNotStarted);
        QVERIFY(!ConfigFile::isMigrationInProgress());
        QVERIFY(!cfg.shouldTryUnbrandedToBrandedMigration());
        ConfigFile::setMigrationPhase(ConfigFile::MigrationConfigVersion);
        QVERIFY(ConfigFile::isMigrationInProgress());
        QVERIFY(cfg.isUnbrandedToBrandedMigrationInProgress());
        ConfigFile::setMigrationPhase(ConfigFile::MigrationFolders);
        // MigrationAccounts ranks below MigrationFolders, so the call is ignored without an error
        // and the phase stays.
        ConfigFile::setMigrationPhase(ConfigFile::MigrationAccounts);
        QCOMPARE(ConfigFile::migrationPhase(), ConfigFile::MigrationFolders);
        QVERIFY(!cfg.shouldTryUnbrandedToBrandedMigration()); // no legacy path yet
        ConfigFile::setDiscoveredLegacyConfigPath(QStringLiteral("/legacy"));
        // Two conditions must meet: a migration in progress and a known legacy path. Above, the
        // phase alone was not enough.
        QVERIFY(cfg.shouldTryUnbrandedToBrandedMigration());
        // While an unbranded-to-branded migration runs, policies are looked
        // up under the unbranded name.
        const QString unbrandedPolicy = QStringLiteral("HKEY_CURRENT_USER\\Software\\Policies\\Halvik Group\\Brimvale");
        registryKey(unbrandedPolicy)->setValue(QStringLiteral("confirmExternalStorage"), false);
        QVERIFY(!cfg.confirmExternalStorage());
        ConfigFile::setMigrationPhase(ConfigFile::MigrationDone);
        // The planted policy is still there, but after the migration this name is no longer
        // consulted and the built-in true returns. The key may be cleared only after this check,
        // or it would prove nothing.
        QVERIFY(cfg.confirmExternalStorage());
        clearRegistryKey(unbrandedPolicy);
        QVERIFY(!ConfigFile::isMigrationInProgress());
        // The legacy path is still set here, so it is the finished phase that ends the attempt.
        QVERIFY(!cfg.shouldTryUnbrandedToBrandedMigration());
        // Once done, a migration cannot be started again in the same process.
        ConfigFile::setMigrationPhase(ConfigFile::MigrationConfigVersion);
        QCOMPARE(ConfigFile::migrationPhase(), ConfigFile::MigrationDone);
        // The path is shared by the process too; left set, it would change where the exclude list
        // tests find a legacy list.
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
    }

    // Adds the sources from weakest to strongest and gives each the opposite value of the one
    // before, so a read that ignored the new source would fail.
    void policiesFileAndMachineDefaults()
    {
        ConfigFile cfg;
        QVERIFY(cfg.confirmExternalStorage()); // built-in default

        registryKey(machineDefaults)->setValue(QStringLiteral("confirmExternalStorage"), false);
        QVERIFY(!cfg.confirmExternalStorage()); // machine default when the file lacks the key
        cfg.setConfirmExternalStorage(true);
        QVERIFY(cfg.confirmExternalStorage()); // the file wins over the machine default

        registryKey(machinePolicy)->setValue(QStringLiteral("confirmExternalStorage"), false);
        QVERIFY(!cfg.confirmExternalStorage()); // machine policy wins over the file
        registryKey(userPolicy)->setValue(QStringLiteral("confirmExternalStorage"), true);
        QVERIFY(cfg.confirmExternalStorage()); // user policy wins over the machine policy

        // A key read through file and machine defaults ignores the policy trees.
        registryKey(userPolicy)->setValue(QStringLiteral("moveToTrash"), true);
        // The built-in default is false, so a policy that was honoured would show up as true.
        QVERIFY(!cfg.moveToTrash());
        registryKey(machineDefaults)->setValue(QStringLiteral("moveToTrash"), true);
        QVERIFY(cfg.moveToTrash());

        // Group keys live in the subkey named after the group.
        auto defaults = registryKey(machineDefaults);
        defaults->setValue(QStringLiteral("BWLimit/uploadLimit"), 55);
        // `defaults` lives until the end of the test, so its values are written out now rather
        // than by its destructor.
        defaults->sync();
        QCOMPARE(cfg.uploadLimit(), 55);
        // Only the upload limit was planted; its neighbour in the group keeps the built-in 80.
        QCOMPARE(cfg.downloadLimit(), 80);

        clearRegistryKey(userPolicy);
        clearRegistryKey(machinePolicy);
        clearRegistryKey(machineDefaults);
        // The value true written by the setter above is still in the file, and no policy overrides
        // it any more.
        QVERIFY(cfg.confirmExternalStorage());
    }

    void autoUpdateCheckLookupOrder()
    {
        ConfigFile cfg;
        QVERIFY(cfg.autoUpdateCheck());
        // An empty connection name makes the setter use the `HalvikVudav` group, which the next
        // line reads directly.
        cfg.setAutoUpdateCheck(true, QString());
        QCOMPARE(file()->value(QStringLiteral("HalvikVudav/autoUpdateCheck")).toBool(), true);
        // No shown setter call writes the top-level key, so the test plants it in the file itself.
        file()->setValue(QStringLiteral("autoUpdateCheck"), false);
        QVERIFY(!cfg.autoUpdateCheck()); // top level wins over the connection group
        registryKey(userPolicy)->setValue(QStringLiteral("autoUpdateCheck"), true);
        QVERIFY(cfg.autoUpdateCheck()); // and the policy over both
        clearRegistryKey(userPolicy);
        // The top-level false would otherwise keep outranking the group's true and affect the
        // check below.
        file()->remove(QStringLiteral("autoUpdateCheck"));
        QVERIFY(!cfg.skipUpdateCheck());
    }

    // Most rows store a value one millisecond under the bound, where a wrong comparison would
    // show.
    void intervalBounds_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<qint64>("read");
        QTest::addColumn<QString>("warning");
        // A poll interval that is too short falls back to the default of 30000, not to the bound
        // of 5000.
        QTest::newRow("poll below 5 s") << "remotePollInterval" << qint64(4999) << qint64(30000) << "Remote Interval is less than 5 seconds";
        // The bound itself is allowed. An empty warning means that the row makes no check on the
        // log.
        QTest::newRow("poll at 5 s") << "remotePollInterval" << qint64(5000) << qint64(5000) << "";
        QTest::newRow("notifications below a minute") << "notificationRefreshInterval" << qint64(59999) << qint64(60000)
                                                      << "Notification refresh interval smaller than one minute";
        // Raised to the bound of five minutes, 300000. The default is ten hours, so this differs
        // from how the poll interval is handled.
        QTest::newRow("update check below five minutes") << "updateCheckInterval" << qint64(299999) << qint64(300000)
                                                         << "Update check interval less than five minutes";
        // The lower bound is itself a setting: no poll interval is stored, so its default of 30000
        // applies and 10000 is raised to it.
        QTest::newRow("force sync below poll") << "forceSyncInterval" << qint64(10000) << qint64(30000)
                                               << "Force sync interval is less than the remote poll interval";
    }
    void intervalBounds()
    {
        QFETCH(QString, key);
        QFETCH(qint64, stored);
        QFETCH(qint64, read);
        QFETCH(QString, warning);
        // Written straight to the file, since a setter such as setRemotePollInterval() would
        // refuse a value that is too small.
        file()->setValue(QStringLiteral("HalvikVudav/") + key, stored);
        ConfigFile cfg;
        TestUtils::MessageCollector log;
        std::chrono::milliseconds value {};
        if (key == QLatin1String("remotePollInterval"))
            value = cfg.remotePollInterval();
        else if (key == QLatin1String("notificationRefreshInterval"))
            value = cfg.notificationRefreshInterval();
        else if (key == QLatin1String("updateCheckInterval"))
            value = cfg.updateCheckInterval();
        else
            value = cfg.forceSyncInterval();
        QCOMPARE(qint64(value.count()), read);
        if (!warning.isEmpty())
            QVERIFY(log.contains(warning));
        // Reading never rewrites the stored value.
        QCOMPARE(file()->value(QStringLiteral("HalvikVudav/") + key).toLongLong(), stored);
        // A poll interval left behind would shift the bound in the force sync row.
        file()->remove(QStringLiteral("HalvikVudav/") + key);
    }

    // In larger units the defaults are 30 seconds for polling, two hours for a forced sync, one
    // hour for full local discovery, one minute for notifications, ten hours for update checks and
    // one minute per uploaded chunk.
    void intervalDefaultsAndPollSetter()
    {
        ConfigFile cfg;
        QCOMPARE(cfg.remotePollInterval(), 30000ms);
        QCOMPARE(cfg.forceSyncInterval(), 7200000ms);
        QCOMPARE(cfg.fullLocalDiscoveryInterval(), 3600000ms);
        QCOMPARE(cfg.notificationRefreshInterval(), 60000ms);
        QCOMPARE(cfg.updateCheckInterval(), 36000000ms);
        QCOMPARE(cfg.targetChunkUploadDuration(), 60000ms);

        TestUtils::MessageCollector log;
        cfg.setRemotePollInterval(4999ms);
        // The setter drops a value that is too small and stores nothing, whereas the getter
        // replaces one it finds in the file.
        QVERIFY(!file()->contains(QStringLiteral("HalvikVudav/remotePollInterval")));
        QVERIFY(log.contains(QStringLiteral("Remote Poll interval of")));
        cfg.setRemotePollInterval(5000ms);
        QCOMPARE(file()->value(QStringLiteral("HalvikVudav/remotePollInterval")).toLongLong(), 5000);
        // Each connection name has a group of its own, so this leaves the 5000 stored just before
        // untouched.
        cfg.setRemotePollInterval(7000ms, QStringLiteral("other"));
        QCOMPARE(cfg.remotePollInterval(QStringLiteral("other")), 7000ms);
        // The force-sync bound follows the poll interval read for that connection.
        file()->setValue(QStringLiteral("HalvikVudav/remotePollInterval"), 4000);
        file()->setValue(QStringLiteral("HalvikVudav/forceSyncInterval"), 10000);
        // The stored 4000 is read as 30000, and 10000 is compared with that result. Compared with
        // the raw 4000 it would have passed unchanged.
        QCOMPARE(cfg.forceSyncInterval(), 30000ms);
        // Removing a group takes its keys along, including `autoUpdateCheck` from the earlier
        // test.
        file()->remove(QStringLiteral("HalvikVudav"));
        file()->remove(QStringLiteral("other"));
    }

    // These hold as long as no earlier test leaves one of the keys in the file or the registry.
    // The chunk sizes are in bytes: 104857600 is 100 MiB and 5242880 is 5 MiB.
    void plainDefaults()
    {
        ConfigFile cfg;
        QCOMPARE(cfg.chunkSize(), qint64(104857600));
        QCOMPARE(cfg.minChunkSize(), qint64(5242880));
        QCOMPARE(cfg.maxChunkSize(), qint64(104857600));
        QCOMPARE(cfg.timeout(), 300);
        QCOMPARE(cfg.deleteFilesThreshold(), 100);
        QVERIFY(!cfg.promptDeleteFiles());
        QVERIFY(!cfg.isVfsEnabled());
        QVERIFY(cfg.optionalServerNotifications());
        QVERIFY(cfg.showCallNotifications());
        QVERIFY(!cfg.monoIcons());
        QVERIFY(cfg.launchOnSystemStartup());
        QVERIFY(!cfg.showInExplorerNavigationPane()); // not Windows 10 or later
        QCOMPARE(cfg.lastSelectedAccount(), 0u);
        QCOMPARE(cfg.logExpire(), 24);
        QCOMPARE(cfg.logDir(), cfg.configPath() + QStringLiteral("/logs"));
        QCOMPARE(cfg.useUploadLimit(), 0);
        // Back to the built-in 10, now that the machine default of 55 has been cleared.
        QCOMPARE(cfg.uploadLimit(), 10);

        // The keys must be written first, or their absence after the clean-up would show nothing.
        cfg.setUseUploadLimit(1);
        cfg.setDownloadLimit(12);
        cfg.cleanupGlobalNetworkConfiguration();
        QVERIFY(!file()->contains(QStringLiteral("BWLimit/useUploadLimit")));
        QVERIFY(!file()->contains(QStringLiteral("BWLimit/downloadLimit")));
    }

    void updateSegment()
    {
        ConfigFile cfg;
        // Without a stored value the first read picks one and saves it, so that later reads give
        // the same segment.
        file()->remove(QStringLiteral("updateSegment"));
        const int first = cfg.updateSegment();
        QVERIFY(first >= 0 && first <= 98);
        QCOMPARE(file()->value(QStringLiteral("updateSegment")).toInt(), first);
        file()->setValue(QStringLiteral("updateSegment"), 99);
        // A stored 99 is accepted and kept, although the values picked here end at 98.
        QCOMPARE(cfg.updateSegment(), 99);
        // One value just above the accepted range and one below zero: both are replaced by a new
        // pick instead of being cut to the nearest end.
        for (int bad : {100, -5}) {
            file()->setValue(QStringLiteral("updateSegment"), bad);
            const int replaced = cfg.updateSegment();
            QVERIFY(replaced >= 0 && replaced <= 98);
        }
    }

    // `enabled` and `megabytes` are what the getter returns for a stored size and switch. A
    // negative size reads as zero in both negative rows.
    void newBigFolderSizeLimit_data()
    {
        QTest::addColumn<qint64>("stored");
        QTest::addColumn<bool>("use");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<qint64>("megabytes");
        // A negative size turns the limit off even though the switch is on.
        QTest::newRow("negative") << qint64(-1) << true << false << qint64(0);
        // Zero is a real limit, not another way of saying off.
        QTest::newRow("zero") << qint64(0) << true << true << qint64(0);
        // The size survives being switched off, so it is there again when the limit is turned back
        // on.
        QTest::newRow("switched off") << qint64(700) << false << false << qint64(700);
        QTest::newRow("switched off, negative") << qint64(-3) << false << false << qint64(0);
    }
    void newBigFolderSizeLimit()
    {
        QFETCH(qint64, stored);
        QFETCH(bool, use);
        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(use, stored);
        const auto limit = cfg.newBigFolderSizeLimit();
        QTEST(limit.first, "enabled");
        QTEST(limit.second, "megabytes");
    }

    void defaultBigFolderLimitAndFollowingKeys()
    {
        // The rows of the previous test wrote both keys, and a default shows only when they are
        // absent.
        file()->remove(QStringLiteral("newBigFolderSizeLimit"));
        file()->remove(QStringLiteral("useNewBigFolderSizeLimit"));
        ConfigFile cfg;
        QCOMPARE(cfg.newBigFolderSizeLimit(), qMakePair(true, qint64(500)));
        cfg.setNotifyExistingFoldersOverLimit(true);
        // Until it has a value of its own, this setting follows the one for notifications.
        QVERIFY(cfg.stopSyncingExistingFoldersOverLimit());
        cfg.setStopSyncingExistingFoldersOverLimit(false);
        // Its own value now decides, while the notification setting is still true.
        QVERIFY(!cfg.stopSyncingExistingFoldersOverLimit());
    }

    void brandedUpdateChannels()
    {
        // The expectations below hold for a branded build, so stop here if the theme is not one.
        QVERIFY(Theme::instance()->isBranded());
        ConfigFile cfg;
        // Planted directly, because setUpdateChannel() rejects channels that are not valid for
        // this build.
        file()->setValue(QStringLiteral("updateChannel"), QStringLiteral("beta"));
        cfg.setServerHasValidSubscription(true);
        QCOMPARE(cfg.validUpdateChannels(), QStringList {QStringLiteral("stable")});
        QCOMPARE(cfg.defaultUpdateChannel(), QStringLiteral("stable"));
        // The stored `beta` is not valid here, so the default is returned while the file keeps its
        // value. Even a valid subscription, set above, does not widen the choice.
        QCOMPARE(cfg.currentUpdateChannel(), QStringLiteral("stable"));
        TestUtils::MessageCollector log;
        cfg.setUpdateChannel(QStringLiteral("daily"));
        // A rejected channel leaves the old value in place, even one that is itself not valid.
        QCOMPARE(file()->value(QStringLiteral("updateChannel")).toString(), QStringLiteral("beta"));
        QVERIFY(log.contains(QStringLiteral("Received invalid update channel:")));
        cfg.setUpdateChannel(QStringLiteral("stable"));
        QCOMPARE(file()->value(QStringLiteral("updateChannel")).toString(), QStringLiteral("stable"));
        cfg.setServerHasValidSubscription(false);
    }

    void desktopEnterpriseChannel()
    {
        ConfigFile cfg;
        file()->remove(QStringLiteral("desktopEnterpriseChannel"));
        QVERIFY(!cfg.hasDesktopEnterpriseChannel());
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("stable"));
        cfg.setDesktopEnterpriseChannel(QStringLiteral("nightly"));
        QVERIFY(cfg.hasDesktopEnterpriseChannel());
        // The setter stores an unknown name, so the key counts as present; it is the getter that
        // answers `invalid` in its place.
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("invalid"));
        cfg.setDesktopEnterpriseChannel(QStringLiteral("enterprise"));
        QCOMPARE(cfg.desktopEnterpriseChannel(), QStringLiteral("enterprise"));
    }

    void excludeListPaths()
    {
        ConfigFile cfg;
        const QString userDir = cfg.configPath();
        QCOMPARE(cfg.excludeFile(ConfigFile::UserListScope), QDir(userDir).absoluteFilePath(QStringLiteral("sync-exclude.lst")));
        // An empty file will do, since its mere existence makes the user scope switch to the name
        // `exclude.lst`.
        QFile old(userDir + QStringLiteral("exclude.lst"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.close();
        QCOMPARE(cfg.excludeFile(ConfigFile::UserListScope), QDir(userDir).absoluteFilePath(QStringLiteral("exclude.lst")));
        // Left in place, it would keep taking precedence over the `sync-exclude.lst` that the next
        // tests write.
        QFile::remove(old.fileName());
        QCOMPARE(cfg.excludeFile(ConfigFile::SystemListScope), QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("sync-exclude.lst")));
        // No legacy path is set at this point, and the lookup goes to the working directory of the
        // process.
        QCOMPARE(cfg.excludeFile(ConfigFile::LegacyListScope), QDir::current().absoluteFilePath(QStringLiteral("sync-exclude.lst")));
    }

    void firstRunExcludeLists()
    {
        // A branded build: no system list beside the test program, no user
        // list yet, a legacy list -> the legacy list becomes the user list.
        QTemporaryDir legacy;
        QFile legacyList(legacy.filePath(QStringLiteral("sync-exclude.lst")));
        QVERIFY(legacyList.open(QIODevice::WriteOnly));
        legacyList.write("*.tmp\n");
        legacyList.close();
        ConfigFile::setDiscoveredLegacyConfigPath(legacy.path());
        const QString userList = ConfigFile().configPath() + QStringLiteral("sync-exclude.lst");
        // Without this, a list from an earlier run of the set-up would count as the user's own and
        // no copy would be made.
        QFile::remove(userList);

        QStringList registered;
        ConfigFile::setupDefaultExcludeFilePaths([&](const QString &path) { registered << path; });
        // Only the new copy is registered. The legacy file is its source and does not become a
        // second list.
        QCOMPARE(registered, QStringList {QFileInfo(userList).absoluteFilePath()});
        QFile copy(userList);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("*.tmp\n"));

        // Next run: the user's own list stays and is the one the matcher uses.
        QTemporaryDir syncRoot;
        const QString root = syncRoot.path() + QLatin1Char('/');
        ExcludedFiles excludes(root);
        ConfigFile::setupDefaultExcludeFilePaths(excludes);
        // The set-up hands over paths; the patterns have to be loaded before isExcluded() can be
        // asked.
        QVERIFY(excludes.reloadExcludeFiles());
        // The `*.tmp` pattern travelled from the legacy file through the copy to the matcher,
        // while `draft.txt` shows that it does not match everything.
        QVERIFY(excludes.isExcluded(root + QStringLiteral("draft.tmp"), root, false));
        QVERIFY(!excludes.isExcluded(root + QStringLiteral("draft.txt"), root, false));
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
    }

    // The set-up that may not copy agrees with the real one wherever it
    // answers, and answers when the user has a list: it writes nothing.
    void excludeListsWithoutCopying_data()
    {
        // `answers` is false in the rows without a user list, since the real set-up would first
        // have to create one there.
        QTest::addColumn<bool>("userList");
        QTest::addColumn<bool>("legacyList");
        QTest::addColumn<bool>("answers");
        QTest::newRow("the user's list") << true << false << true;
        QTest::newRow("the user's list and a legacy one") << true << true << true;
        QTest::newRow("no list yet: a legacy one is migrated") << false << true << false;
        QTest::newRow("no list yet: the system's is copied") << false << false << false;
    }

    // The call under test comes before the real set-up because the latter may create the user's
    // list, and with it the situation in which both agree.
    void excludeListsWithoutCopying()
    {
        QFETCH(bool, userList);
        QFETCH(bool, legacyList);
        QFETCH(bool, answers);
        const QString userFile = ConfigFile().configPath() + QStringLiteral("sync-exclude.lst");
        QFile::remove(userFile);
        const auto write = [](const QString &path, const QByteArray &data) {
            QFile file(path);
            // Success means that the whole content was written; the destructor closes the file
            // before anyone reads it.
            return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
        };
        if (userList) {
            QVERIFY(write(userFile, "*.mine\n"));
        }
        QTemporaryDir legacy;
        if (legacyList) {
            QVERIFY(write(legacy.filePath(QStringLiteral("sync-exclude.lst")), "*.old\n"));
            ConfigFile::setDiscoveredLegacyConfigPath(legacy.path());
        }
        // Describes the folder as sorted names with sizes, hidden files included, so that a
        // created, removed or resized file shows as a difference.
        const auto userFolder = [&] {
            QStringList entries;
            for (const QFileInfo &entry : QDir(QFileInfo(userFile).path()).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
                entries << entry.fileName() + QLatin1Char(' ') + QString::number(entry.size());
            }
            return entries;
        };
        const QStringList before = userFolder();

        QStringList withoutCopying;
        QCOMPARE(setupDefaultExcludeFilePathsWithoutCopying([&](const QString &path) { withoutCopying << path; }), answers);
        QCOMPARE(userFolder(), before);
        QStringList registered;
        ConfigFile::setupDefaultExcludeFilePaths([&](const QString &path) { registered << path; });
        if (answers) {
            // Same paths in the same order, and with a user list present the real set-up writes
            // nothing either.
            QCOMPARE(withoutCopying, registered);
            QCOMPARE(userFolder(), before);
        } else {
            // Having declined, it must not have reported some paths already, or a caller turning
            // to the real set-up would register them twice.
            QVERIFY(withoutCopying.isEmpty());
        }
        ConfigFile::setDiscoveredLegacyConfigPath(QString());
        // The next row, or the next test, starts without a user list and without a legacy path.
        QFile::remove(userFile);
    }

    void groupsAndUpdater()
    {
        {
            // The inner scope destroys the settings object, which saves the value before it is
            // read through file().
            auto accounts = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
            accounts->setValue(QStringLiteral("version"), 13);
        }
        QCOMPARE(file()->value(QStringLiteral("Accounts/version")).toInt(), 13);

        auto s = file();
        for (const char *key : {"autoUpdateAttempted", "updateTargetVersion", "updateTargetVersionString", "updateAvailable", "managedInstaller", "managedReleaseId"})
            s->setValue(QStringLiteral("Updater/") + QLatin1String(key), QStringLiteral("x"));
        s->sync();
        ConfigFile().cleanUpdaterConfiguration();
        // Opens the file afresh, and the assignment destroys the object that planted the keys.
        s = file();
        s->beginGroup(QStringLiteral("Updater"));
        // The clean-up takes the four update keys and spares the two `managed` ones, so it must
        // not simply remove the whole group.
        QCOMPARE(s->childKeys(), (QStringList {QStringLiteral("managedInstaller"), QStringLiteral("managedReleaseId")}));
    }

    void folderAliasesInGroupNames()
    {
        // Holds each of the characters checked in the loop below, so a missing replacement would
        // be found.
        const QString alias = QStringLiteral("work/docs: [2024] <a|b> \"x\" 50% * ? \\");
        const QString group = SettingsLayout::escapeFolderAlias(alias);
        // Fixes the exact replacement text. Changing it would make group names already in a file
        // unreadable as aliases.
        QCOMPARE(SettingsLayout::escapeFolderAlias(QStringLiteral("a/b:c")), QStringLiteral("a__SLASH__b__COLON__c"));
        for (const QChar c : QStringLiteral("/\\?%*:|\"<>[]"))
            QVERIFY2(!group.contains(c), qPrintable(group));
        QCOMPARE(SettingsLayout::unescapeFolderAlias(group), alias);

        // Stored and read back through the file.
        {
            auto accounts = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0/Folders"));
            accounts->setValue(group + QStringLiteral("/localPath"), QStringLiteral("/home/u/work"));
        }
        auto accounts = ConfigFile::settingsWithGroup(QStringLiteral("Accounts/0/Folders"));
        // A slash that got through would split the name, since QSettings takes it as a group
        // separator: the child group would be `work`, not the whole alias.
        QCOMPARE(accounts->childGroups().size(), 1);
        QCOMPARE(SettingsLayout::unescapeFolderAlias(accounts->childGroups().first()), alias);
    }

    void accountsStructureVersion()
    {
        auto s = file();
        // 13 is the highest structure version accepted; 14 is refused with a log message, so that
        // a newer layout is not misread.
        s->setValue(QStringLiteral("Accounts/version"), 13);
        QVERIFY(SettingsLayout::accountsGroupIsReadable(*s));
        s->setValue(QStringLiteral("Accounts/version"), 14);
        TestUtils::MessageCollector log;
        QVERIFY(!SettingsLayout::accountsGroupIsReadable(*s));
        QVERIFY(log.contains(QStringLiteral("Accounts structure is too new, ignoring")));
        // Takes away the folder entry of the previous test as well.
        s->remove(QStringLiteral("Accounts"));
    }

    // Four threads write to the same file, each in its own group and with a ConfigFile per round.
    // The values run from 5000 to 5009, so the lower bound on the poll interval does not
    // interfere.
    void usableFromSeveralThreads()
    {
        TestUtils::MessageCollector log;
        QList<QThread *> threads;
        for (int t = 0; t < 4; ++t) {
            // `t` is captured by value, since the loop moves on while the thread runs.
            threads << QThread::create([t] {
                for (int i = 0; i < 10; ++i) {
                    ConfigFile cfg;
                    cfg.setRemotePollInterval(std::chrono::milliseconds(5000 + i), QStringLiteral("conn%1").arg(t));
                    // A failing QVERIFY would merely return from the lambda, so a loss is logged
                    // and the main thread gives the verdict.
                    if (cfg.remotePollInterval(QStringLiteral("conn%1").arg(t)) != std::chrono::milliseconds(5000 + i))
                        qCritical("lost a write");
                }
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // A QThread must have finished before it is deleted.
            thread->wait();
            delete thread;
        }
        QVERIFY(!log.contains(QStringLiteral("lost a write")));
        // The last round writes 5000 + 9. Reading the groups again after the threads have ended
        // finds a write that another thread overwrote later.
        for (int t = 0; t < 4; ++t)
            QCOMPARE(ConfigFile().remotePollInterval(QStringLiteral("conn%1").arg(t)), std::chrono::milliseconds(5009));
    }
};

// As Q_OBJECT is used in this .cpp file, its moc output is included right after the generated main
// function.
HALVIK_TEST_GUILESS_MAIN(TestSettingsFile)
#include "test_settings_file.moc"
