/*
 * Keeps the client's settings in one INI file whose folder is resolved at first use and shared by
 * the whole process. Accessors open a short-lived settings object through settings(), which
 * restricts the file to its owner and saves on destruction. Settings an administrator may preset
 * are read through getValue, where the machine's registry stands behind the file, or
 * getPolicySetting, whose policies override both. Passwords go to the keychain, and one found in
 * the file is moved there on reading. setConfDir must come before the first settingsWithGroup,
 * which fixes its path for the process.
 */
#include "libsync/config/configfile.h"
#include "libsync/config/excludelistsetup.h"
#include "common/utility.h"
#include "platform/programdata.h"
#include "platform/versionhelpers.h"
#include "platform/winreg.h"
#include "libsync/config/theme.h"
#include "libsync/config/updatechannel.h"
#include "common/asserts.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QOperatingSystemVersion>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringDecoder>
#include <QtCore/QVersionNumber>

#include "libsync/config/keychainaccess.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/stat.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcConfigFile, "brimvale.sync.configfile", QtInfoMsg)

using namespace std::chrono_literals;

namespace {
    const char makerName[] = "Halvik Group";

    const QString remotePollIntervalC = QStringLiteral("remotePollInterval");
    const QString forceSyncIntervalC = QStringLiteral("forceSyncInterval");
    const QString fullLocalDiscoveryIntervalC = QStringLiteral("fullLocalDiscoveryInterval");
    const QString notificationRefreshIntervalC = QStringLiteral("notificationRefreshInterval");
    const QString updateCheckIntervalC = QStringLiteral("updateCheckInterval");
    const QString skipUpdateCheckC = QStringLiteral("skipUpdateCheck");
    const QString desktopEnterpriseChannelC = QStringLiteral("desktopEnterpriseChannel");
    const QString serverHasValidSubscriptionC = QStringLiteral("serverHasValidSubscription");
    const QString clientPreviousVersionC = QStringLiteral("clientPreviousVersion");
    const QString certPath = QStringLiteral("http_certificatePath");
    const QString certPasswd = QStringLiteral("http_certificatePasswd");

    constexpr qint64 defaultRemotePollInterval = 30000;
    constexpr qint64 minimumRemotePollInterval = 5000;

    // The writable application-data and -config folders of the client, named
    // after the display name whatever the process's application name is.
    QString appDataLocation()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + Theme::instance()->appNameGUI();
    }

    QString appConfigLocation()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') + Theme::instance()->appNameGUI();
    }

    // Copies the files of a folder, then recurses into its subfolders, and stops at the first
    // failure without removing what was already copied. The destination folder must exist, so
    // mkpath runs before the recursive call. QFile::copy does not overwrite, so a file of the same
    // name at the destination ends the copy with false.
    bool copyDirectoryTree(const QString &source, const QString &destination)
    {
        const QString src = source + QDir::separator();
        const QString dst = destination + QDir::separator();
        const QDir sourceDir(src);
        // entryList leaves out hidden entries unless asked, so without these flags a dot file
        // would be missing from the copied configuration.
        for (const QString &file : sourceDir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted)) {
            if (!QFile::copy(src + file, dst + file))
                return false;
        }
        for (const QString &dir : sourceDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted)) {
            if (!QDir().mkpath(dst + dir))
                return false;
            if (!copyDirectoryTree(src + dir, dst + dir))
                return false;
        }
        return true;
    }

    // A registry tree ("HKEY_LOCAL_MACHINE\\Software\\...") read as settings,
    // as the native settings format reads the registry: a subkey is a group.
    std::unique_ptr<QSettings> registryTree(const QString &path)
    {
        return std::make_unique<QSettings>(platform::registrySettingsPath(path), platform::registrySettingsFormat());
    }

    // The settings file names the accounts, their servers and folders: only its owner reads it.
    // A file an older build made for everyone is mended at the next use; a new one is made so
    // once it is first written (later writes keep a file's permissions).
    void keepPrivate(const QString &path)
    {
        // Mode 0644 has bits under the mask 077 and becomes 0600; mode 0600 passes without a
        // chmod. A file that does not exist yet fails stat and is skipped quietly, to be handled
        // after its first write.
        const QByteArray name = QFile::encodeName(path);
        struct stat st {};
        if (::stat(name.constData(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(name.constData(), st.st_mode & 0700) != 0)
            qCWarning(lcConfigFile) << "Could not make the settings file" << path << "private:" << std::strerror(errno);
    }

    // An INI settings object that checks the file's permissions at both ends of its life: on
    // opening, for a file already there, and on destruction, for one that this object has just
    // created.
    class PrivateSettings final : public QSettings
    {
    public:
        PrivateSettings(const QString &path, QObject *parent = nullptr)
            : QSettings(path, QSettings::IniFormat, parent)
        {
            keepPrivate(path);
        }
        ~PrivateSettings() override
        {
            // QSettings would otherwise save pending changes in its own destructor, which runs
            // after this body. Syncing here puts the file on disk first, so that keepPrivate finds
            // it.
            sync();
            keepPrivate(fileName());
        }
    };

    // The settings file's full path, filled once by the first settingsWithGroup.
    QString &cachedConfigFilePath()
    {
        static QString path;
        return path;
    }
    // Lets one thread fill the path while others wait, so no caller reads a half-written string.
    std::once_flag cachedConfigFilePathOnce;

    // Keychain access that waits for the answer. The service name and the key
    // are always given by the caller.
    struct KeychainResult
    {
        // Starts as an error, so that a result nobody filled in is not taken for success.
        QKeychain::Error error = QKeychain::OtherError;
        QString text;
    };

    // Turns an asynchronous job into a blocking call by running a local event loop until the job
    // reports. Other events of this thread are handled meanwhile, so code that calls this can be
    // re-entered while it waits. The job deletes itself afterwards: it must come from new, and the
    // caller must not touch it again.
    KeychainResult runKeychainJob(KeychainAccess::Job *job)
    {
        KeychainResult result;
        QEventLoop loop;
        // Connected before start, so that the answer cannot be missed. The lambda writes to local
        // variables by reference, which works because this function stays in the loop until the
        // answer has come. A missing entry is an ordinary answer and is not logged as a failure.
        QObject::connect(job, &KeychainAccess::Job::finished, &loop, [&](KeychainAccess::Job *finished) {
            result.error = finished->error();
            // The text is copied out here because the job may be gone once the loop has ended. For
            // write and delete jobs the cast gives null and the text stays empty.
            if (auto *read = qobject_cast<KeychainAccess::ReadPasswordJob *>(finished))
                result.text = read->textData();
            if (finished->error() != QKeychain::NoError && finished->error() != QKeychain::EntryNotFound)
                qCWarning(lcConfigFile) << "Keychain job on" << finished->key() << "failed:" << finished->errorString();
            loop.quit();
        });
        job->setAutoDelete(true);
        job->start();
        loop.exec();
        return result;
    }

    bool keychainWrite(const QString &service, const QString &key, const QString &text)
    {
        auto *job = new KeychainAccess::WritePasswordJob(service);
        // The insecure fallback is switched off in all three keychain helpers, so the caller gets
        // an error to deal with rather than a password put into unprotected storage.
        job->setInsecureFallback(false);
        job->setKey(key);
        job->setTextData(text);
        return runKeychainJob(job).error == QKeychain::NoError;
    }

    // Returns the error next to the text, because an empty text alone would not tell a missing
    // entry from a stored empty password.
    KeychainResult keychainRead(const QString &service, const QString &key)
    {
        auto *job = new KeychainAccess::ReadPasswordJob(service);
        job->setInsecureFallback(false);
        job->setKey(key);
        return runKeychainJob(job);
    }

    bool keychainDelete(const QString &service, const QString &key)
    {
        auto *job = new KeychainAccess::DeletePasswordJob(service);
        job->setInsecureFallback(false);
        job->setKey(key);
        const auto error = runKeychainJob(job).error;
        // An entry that was not there counts as deleted, since the caller wants it absent and not
        // a report on whether it existed.
        return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
    }
}

// Static, so a folder set through one ConfigFile holds for all of them. Empty means that the
// folder has not been resolved yet.
QString ConfigFile::_confDir;
QString ConfigFile::_discoveredLegacyConfigPath;
ConfigFile::MigrationPhase ConfigFile::_migrationPhase = ConfigFile::MigrationNotStarted;

ConfigFile::ConfigFile()
{
    // Deliberately no process-wide side effect (application name, default
    // settings format): every settings object names its file and format.
}

std::unique_ptr<QSettings> ConfigFile::settings() const
{
    // A call opens a new object on the current file, and its changes are saved when the pointer is
    // destroyed. In a chain such as settings()->value(...) the object therefore lives for just
    // that statement. Code that writes several keys holds one pointer, which avoids reopening the
    // file for each.
    return std::make_unique<PrivateSettings>(configFile());
}

// ---- location ------------------------------------------------------------

QString ConfigFile::configPath() const
{
    // Resolving happens once; later calls, and calls after a successful setConfDir, use the stored
    // folder and skip the lookup and the copy below.
    if (_confDir.isEmpty()) {
        const QString newLocation = appDataLocation();
        const QString oldLocation = appConfigLocation();
        // The older folder is copied only when the data location has no folder yet, so settings
        // already in use there are not mixed with old ones. The older folder itself stays where it
        // is.
        if (!QFileInfo(newLocation).isDir() && QFileInfo(oldLocation).isDir()) {
            QDir().mkpath(newLocation);
            copyDirectoryTree(oldLocation, newLocation);
        }
        _confDir = newLocation;
        platform::setProgramDataFolder(_confDir);
    }
    // The ending slash lets callers append a bare file name, as configFile and backup do.
    return Utility::trailingSlashPath(_confDir);
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

// Takes over a custom folder, creating it if needed. An empty value, or a path that is still no
// folder after mkpath, returns false and leaves the folder in use unchanged.
bool ConfigFile::setConfDir(const QString &value)
{
    QString dirPath = value;
    if (dirPath.isEmpty())
        return false;
    QFileInfo fi(dirPath);
    if (!fi.exists()) {
        QDir().mkpath(dirPath);
        // QFileInfo caches what it found, so it is pointed at the path again to notice the folder
        // that mkpath has just made.
        fi.setFile(dirPath);
    }
    if (fi.exists() && fi.isDir()) {
        // An absolute path keeps the settings in place if the working directory changes later:
        // "conf" given while in /srv becomes /srv/conf.
        dirPath = fi.absoluteFilePath();
        qCInfo(lcConfigFile) << "Using custom config dir " << dirPath;
        _confDir = dirPath;
        // The stand-ins' records (registry, favourite links) go with the settings.
        platform::setProgramDataFolder(_confDir);
        return true;
    }
    return false;
}

bool ConfigFile::exists()
{
    return QFile::exists(configFile());
}

// Returns a message for the user, or an empty string when nothing was found wrong. The checks go
// from the folder to the file and then to its content, so the outermost cause is the one named. A
// missing folder or file is not reported, because a first start has no settings yet.
QString ConfigFile::settingsProblem() const
{
    QString folder = configPath();
    // The slash that configPath adds is dropped here; a lone "/" is kept, since chopping it would
    // leave an empty path.
    if (folder.size() > 1 && folder.endsWith(QLatin1Char('/'))) {
        folder.chop(1);
    }
    const QFileInfo folderInfo(folder);
    if (folderInfo.exists()) {
        if (!folderInfo.isDir()) {
            return QStringLiteral("The configuration folder %1 is not a folder.").arg(folder);
        }
        // A folder needs the execute permission too: without it the files inside cannot be opened,
        // even if their names can be listed.
        if (!folderInfo.isReadable() || !folderInfo.isWritable() || !folderInfo.isExecutable()) {
            return QStringLiteral("The configuration folder %1 cannot be read or written by this user.").arg(folder);
        }
    }
    const QString file = configFile();
    const QFileInfo info(file);
    if (!info.exists()) {
        return QString();
    }
    if (!info.isFile()) {
        return QStringLiteral("The settings file %1 is not a file.").arg(file);
    }
    // Opening the file tests the access itself and supplies the system's reason for the message.
    // The same handle is read below for the content check.
    QFile settingsFile(file);
    if (!settingsFile.open(QIODevice::ReadOnly)) {
        return QStringLiteral("The settings file %1 cannot be read: %2.").arg(file, settingsFile.errorString());
    }
    if (!info.isWritable()) {
        return QStringLiteral("The settings file %1 cannot be written by this user.").arg(file);
    }
    // Settings are text: a NUL byte or bytes that form no UTF-8 text mean
    // the file was damaged (or is another file under this name).
    const QByteArray content = settingsFile.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    decoder.decode(content);
    // The advice is the one that helps: permissions would change nothing.
    const QString notSettings = QStringLiteral(" Nothing was changed. Move it away to start with new settings, or start with another --confdir.");
    if (content.contains('\0') || decoder.hasError()) {
        return QStringLiteral("The file %1 is not a settings file: it is not text (damaged, or another file under this name).").arg(file)
            + notSettings;
    }
    // Text can still break the INI syntax, which only parsing shows. This temporary object is
    // asked for its status and nothing is set on it, so the check does not write to the file. It
    // is a plain QSettings, so permissions are not touched either.
    if (QSettings(file, QSettings::IniFormat).status() != QSettings::NoError) {
        return QStringLiteral("The file %1 is not a settings file: it cannot be read as settings (damaged, or another file under this name).")
                   .arg(file)
            + notSettings;
    }
    return QString();
}

// The group used when a caller gives no connection or group name. It comes from appName, whereas
// the folders and registry trees use appNameGUI, so the two names must not be swapped.
QString ConfigFile::defaultConnectionGroupName() const
{
    return Theme::instance()->appName();
}

// Opens the settings already inside a group, so the caller's keys are relative to it. The file
// path is taken at the first call and kept, and a later setConfDir does not change what this
// method opens.
std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group, QObject *parent)
{
    std::call_once(cachedConfigFilePathOnce, [] { cachedConfigFilePath() = ConfigFile().configFile(); });
    // The returned pointer owns the object even when a parent is given. Destroying the pointer
    // also detaches the object from its parent, so the pointer has to go before the parent; in the
    // other order the object would be deleted twice.
    std::unique_ptr<QSettings> settings = std::make_unique<PrivateSettings>(cachedConfigFilePath(), parent);
    settings->beginGroup(group);
    return settings;
}

// Copies a file of the configuration folder next to itself and returns the copy's path. That path
// is returned even when the copy failed, so a caller that depends on the backup has to check that
// it exists.
QString ConfigFile::backup(const QString &fileName) const
{
    const QString baseFile = configPath() + fileName;
    // This is the version recorded in the settings, not that of the running build. A backup meant
    // to carry the previous version therefore has to be made before setClientVersionString records
    // the new one.
    const QString version = clientVersionString();
    const QString versionPart = version.isEmpty() ? QString() : QStringLiteral("_") + version;
    // For a file x.cfg with recorded version 3.1.0 the name is x.cfg.backup_, the time to the
    // second, then _3.1.0. Without a recorded version the last part is left out. QFile::copy does
    // not overwrite, so a second backup within the same second fails and is logged.
    const QString backupFile = QStringLiteral("%1.backup_%2%3")
                                   .arg(baseFile, QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")), versionPart);
    if (!QFile::copy(baseFile, backupFile))
        qCWarning(lcConfigFile) << "Failed to create a backup of the config file" << baseFile;
    return backupFile;
}

// ---- raw access ----------------------------------------------------------

QString ConfigFile::lookupAppName() const
{
    // While an unbranded client's data is being taken over by a branded one, the registry is
    // searched under the unbranded name. getValue and getPolicySetting both follow this switch, so
    // their answers can differ before and after the migration.
    return isUnbrandedToBrandedMigrationInProgress() ? QString::fromLatin1(unbrandedAppName) : Theme::instance()->appNameGUI();
}

// Looks for a policy of the user first, then one of the machine, and otherwise returns the
// default. Callers pass the ordinary setting as that default, which is what lets a policy override
// it.
QVariant ConfigFile::getPolicySetting(const QString &setting, const QVariant &defaultValue) const
{
    const QString appName = lookupAppName();
    const auto userPolicy = registryTree(QStringLiteral("HKEY_CURRENT_USER\\Software\\Policies\\%1\\%2").arg(QLatin1String(makerName), appName));
    // Asking contains, not testing the value, lets a policy of false or 0 count as set.
    if (userPolicy->contains(setting))
        return userPolicy->value(setting);
    const auto machinePolicy = registryTree(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Policies\\%1\\%2").arg(QLatin1String(makerName), appName));
    if (machinePolicy->contains(setting))
        return machinePolicy->value(setting);
    return defaultValue;
}

// Reads a setting with three levels: the user's file wins, then the machine's registry, then the
// default. With 10 as default, 20 in the registry and 30 in the file the result is 30; without the
// file entry it is 20. The group, if given, applies to both sources.
QVariant ConfigFile::getValue(const QString &param, const QString &group, const QVariant &defaultValue) const
{
    const auto machine = registryTree(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\%1\\%2").arg(QLatin1String(makerName), lookupAppName()));
    if (!group.isEmpty())
        machine->beginGroup(group);
    // The result becomes the default of the file lookup below, which is how the registry comes
    // second.
    const QVariant systemSetting = machine->value(param, defaultValue);

    const auto s = settings();
    if (!group.isEmpty())
        s->beginGroup(group);
    return s->value(param, systemSetting);
}

// Writes a key at the top level of the user's file; the registry is left alone. The change is
// saved as the local settings object is destroyed at the end of the function.
void ConfigFile::setValue(const QString &key, const QVariant &value)
{
    const auto s = settings();
    s->setValue(key, value);
}

// Reads from one group of the user's file without looking at the registry. A missing key gives an
// invalid value, which converts to an empty string, 0 or false; use dataExists to tell that from a
// stored value.
QVariant ConfigFile::retrieveData(const QString &group, const QString &key) const
{
    const QString con = group.isEmpty() ? defaultConnectionGroupName() : group;
    const auto s = settings();
    s->beginGroup(con);
    return s->value(key);
}

// The empty group means the default connection here just as in retrieveData, removeData and
// dataExists, so what is stored without a group is found again without one.
void ConfigFile::storeData(const QString &group, const QString &key, const QVariant &value)
{
    const QString con = group.isEmpty() ? defaultConnectionGroupName() : group;
    const auto s = settings();
    s->beginGroup(con);
    s->setValue(key, value);
    s->sync();
}

// QSettings also removes whatever lies below the key. An empty key would clear the whole group, so
// callers have to pass a real name.
void ConfigFile::removeData(const QString &group, const QString &key)
{
    const QString con = group.isEmpty() ? defaultConnectionGroupName() : group;
    const auto s = settings();
    s->beginGroup(con);
    s->remove(key);
}

bool ConfigFile::dataExists(const QString &group, const QString &key) const
{
    const QString con = group.isEmpty() ? defaultConnectionGroupName() : group;
    const auto s = settings();
    s->beginGroup(con);
    return s->contains(key);
}

// ---- versions ------------------------------------------------------------

QString ConfigFile::clientVersionString() const
{
    return settings()->value(QLatin1String(clientVersionC), QString()).toString();
}

void ConfigFile::setClientVersionString(const QString &version)
{
    setValue(QLatin1String(clientVersionC), version);
}

QString ConfigFile::clientPreviousVersionString() const
{
    return settings()->value(clientPreviousVersionC, QString()).toString();
}

void ConfigFile::setClientPreviousVersionString(const QString &version)
{
    setValue(clientPreviousVersionC, version);
}

bool ConfigFile::hasVersionChanged() const
{
    const auto stored = QVersionNumber::fromString(clientVersionString());
    const auto build = QVersionNumber::fromString(Theme::instance()->version());
    return stored.segments() != build.segments();
}

// Measured against the recorded previous version, not against the one hasVersionChanged uses. With
// no previous version recorded, a build such as 3.1.0 counts as an upgrade.
bool ConfigFile::isUpgrade() const
{
    return QVersionNumber::fromString(Theme::instance()->version()) > QVersionNumber::fromString(clientPreviousVersionString());
}

bool ConfigFile::isDowngrade() const
{
    return QVersionNumber::fromString(clientPreviousVersionString()) > QVersionNumber::fromString(Theme::instance()->version());
}

// Needs both a changed version and a direction. With 3.0.0 recorded as current and previous, build
// 3.1.0 gives true; once 3.1.0 is recorded as current it gives false, even while the previous
// version is still 3.0.0.
bool ConfigFile::shouldTryToMigrate() const
{
    return hasVersionChanged() && (isUpgrade() || isDowngrade());
}

// Forgets the update that was found or tried, by four named keys; other entries of the group stay.
void ConfigFile::cleanUpdaterConfiguration()
{
    const auto s = settings();
    s->beginGroup(QStringLiteral("Updater"));
    s->remove(QStringLiteral("autoUpdateAttempted"));
    s->remove(QStringLiteral("updateTargetVersion"));
    s->remove(QStringLiteral("updateTargetVersionString"));
    s->remove(QStringLiteral("updateAvailable"));
    s->sync();
}

// ---- migration -----------------------------------------------------------

ConfigFile::MigrationPhase ConfigFile::migrationPhase()
{
    return _migrationPhase;
}

// The phase only moves forward: an equal or earlier one is ignored, so a late call cannot restart
// a migration. This rests on the numeric order of the enum, which must follow the order of the
// phases.
void ConfigFile::setMigrationPhase(MigrationPhase phase)
{
    if (qint32(phase) > qint32(_migrationPhase))
        _migrationPhase = phase;
}

// True strictly between the two end phases. The phase is static, so the answer is the same for the
// whole process.
bool ConfigFile::isMigrationInProgress()
{
    return _migrationPhase != MigrationNotStarted && _migrationPhase != MigrationDone;
}

bool ConfigFile::isUnbrandedToBrandedMigrationInProgress() const
{
    return isMigrationInProgress() && Theme::instance()->appName() != QLatin1String(unbrandedAppName);
}

// Limited to the folder phase, and needs a legacy folder to have been recorded with
// setDiscoveredLegacyConfigPath beforehand; a client carrying the unbranded name itself gets
// false.
bool ConfigFile::shouldTryUnbrandedToBrandedMigration() const
{
    return _migrationPhase == MigrationFolders && Theme::instance()->appName() != QLatin1String(unbrandedAppName)
        && !discoveredLegacyConfigPath().isEmpty();
}

QString ConfigFile::discoveredLegacyConfigPath()
{
    return _discoveredLegacyConfigPath;
}

// The recorded folder is also where excludeFile looks for the legacy exclude list.
void ConfigFile::setDiscoveredLegacyConfigPath(const QString &path)
{
    if (_discoveredLegacyConfigPath == path)
        return;
    _discoveredLegacyConfigPath = path;
}

// ---- sync behaviour and transfers ----------------------------------------

qint64 ConfigFile::chunkSize() const
{
    return settings()->value(QStringLiteral("chunkSize"), qint64(100 * 1024 * 1024)).toLongLong();
}

qint64 ConfigFile::minChunkSize() const
{
    return settings()->value(QStringLiteral("minChunkSize"), qint64(5 * 1024 * 1024)).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    return settings()->value(QStringLiteral("maxChunkSize"), qint64(100 * 1024 * 1024)).toLongLong();
}

// The stored number is taken as milliseconds, so the default of 60000 is one minute.
std::chrono::milliseconds ConfigFile::targetChunkUploadDuration() const
{
    return std::chrono::milliseconds(settings()->value(QStringLiteral("targetChunkUploadDuration"), qint64(60000)).toLongLong());
}

int ConfigFile::timeout() const
{
    return settings()->value(QStringLiteral("timeout"), 300).toInt();
}

int ConfigFile::deleteFilesThreshold() const
{
    return settings()->value(QStringLiteral("deleteFilesThreshold"), 100).toInt();
}

void ConfigFile::setDeleteFilesThreshold(int thresholdFileCount)
{
    setValue(QStringLiteral("deleteFilesThreshold"), thresholdFileCount);
}

bool ConfigFile::promptDeleteFiles() const
{
    return settings()->value(QLatin1String(promptDeleteC), false).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool promptDeleteFiles)
{
    setValue(QLatin1String(promptDeleteC), promptDeleteFiles);
}

// Goes through getValue, so a machine-wide entry can switch this on for users who have not chosen.
// promptDeleteFiles above reads the user's file alone.
bool ConfigFile::moveToTrash() const
{
    return getValue(QLatin1String(moveToTrashC), QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool enable)
{
    setValue(QLatin1String(moveToTrashC), enable);
}

// The order is policy, user's file, machine's registry, then true. While a policy exists, the
// setter still stores the user's choice, but this getter does not show it until the policy is
// gone.
bool ConfigFile::confirmExternalStorage() const
{
    const auto fallback = getValue(QLatin1String(confirmExternalStorageC), QString(), true);
    return getPolicySetting(QLatin1String(confirmExternalStorageC), fallback).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool enabled)
{
    setValue(QLatin1String(confirmExternalStorageC), enabled);
}

bool ConfigFile::useNewBigFolderSizeLimit() const
{
    const auto fallback = getValue(QLatin1String(useNewBigFolderSizeLimitC), QString(), true);
    return getPolicySetting(QLatin1String(useNewBigFolderSizeLimitC), fallback).toBool();
}

// Gives whether the limit applies together with its size. A stored -1 turns into false and 0, so
// callers do not meet a negative size; 500 with the switch on gives true and 500. The default size
// comes from the theme.
QPair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const qint64 defaultValue = Theme::instance()->newBigFolderSizeLimit();
    const auto fallback = getValue(QLatin1String(newBigFolderSizeLimitC), QString(), defaultValue).toLongLong();
    const qint64 value = getPolicySetting(QLatin1String(newBigFolderSizeLimitC), fallback).toLongLong();
    const bool use = value >= 0 && useNewBigFolderSizeLimit();
    return qMakePair(use, qMax<qint64>(0, value));
}

// The size is stored even when the box is unchecked, so switching the limit on again brings back
// the old number.
void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes)
{
    setValue(QLatin1String(newBigFolderSizeLimitC), mbytes);
    setValue(QLatin1String(useNewBigFolderSizeLimitC), isChecked);
}

bool ConfigFile::notifyExistingFoldersOverLimit() const
{
    const auto fallback = getValue(QLatin1String(notifyExistingFoldersOverLimitC), QString(), false);
    return getPolicySetting(QLatin1String(notifyExistingFoldersOverLimitC), fallback).toBool();
}

void ConfigFile::setNotifyExistingFoldersOverLimit(bool notify)
{
    setValue(QLatin1String(notifyExistingFoldersOverLimitC), notify);
}

// Without an entry of its own this follows notifyExistingFoldersOverLimit, policies included. Once
// a value is stored here or set in the registry, the two settings are independent.
bool ConfigFile::stopSyncingExistingFoldersOverLimit() const
{
    const bool defaultValue = notifyExistingFoldersOverLimit();
    const auto fallback = getValue(QLatin1String(stopSyncingExistingFoldersOverLimitC), QString(), defaultValue);
    return getPolicySetting(QLatin1String(stopSyncingExistingFoldersOverLimitC), fallback).toBool();
}

void ConfigFile::setStopSyncingExistingFoldersOverLimit(bool stopSyncing)
{
    setValue(QLatin1String(stopSyncingExistingFoldersOverLimitC), stopSyncing);
}

bool ConfigFile::isVfsEnabled() const
{
    return settings()->value(QLatin1String(isVfsEnabledC), false).toBool();
}

void ConfigFile::setVfsEnabled(bool enabled)
{
    setValue(QLatin1String(isVfsEnabledC), enabled);
}

// ---- intervals -----------------------------------------------------------

std::chrono::milliseconds ConfigFile::readMilliseconds(const QString &group, const QString &key, qint64 defaultValue) const
{
    const auto s = settings();
    s->beginGroup(group);
    return std::chrono::milliseconds(s->value(key, defaultValue).toLongLong());
}

std::chrono::milliseconds ConfigFile::remotePollInterval(const QString &connection) const
{
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    auto interval = readMilliseconds(con, remotePollIntervalC, defaultRemotePollInterval);
    // A value that is too low falls back to the default and is not raised to the minimum: 4999
    // gives 30000, while 5000 is kept. The file is not corrected, so the warning comes back at the
    // next read.
    if (interval < std::chrono::milliseconds(minimumRemotePollInterval)) {
        qCWarning(lcConfigFile) << "Remote Interval is less than 5 seconds, reverting to" << defaultRemotePollInterval;
        interval = std::chrono::milliseconds(defaultRemotePollInterval);
    }
    return interval;
}

// An interval below five seconds is refused and the stored one stays in force, so this setter does
// not write a value that remotePollInterval would reject.
void ConfigFile::setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection)
{
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    if (interval < std::chrono::milliseconds(minimumRemotePollInterval)) {
        qCWarning(lcConfigFile) << "Remote Poll interval of " << interval.count() << " is below five seconds.";
        return;
    }
    const auto s = settings();
    s->beginGroup(con);
    s->setValue(remotePollIntervalC, qint64(interval.count()));
    s->sync();
}

// Keeps the forced sync from being more frequent than the poll. The default is 2 * 60 * 60 * 1000
// = 7200000, two hours; a stored 10000 with a poll interval of 30000 gives 30000. The poll
// interval is read through its own getter, so its minimum counts here too.
std::chrono::milliseconds ConfigFile::forceSyncInterval(const QString &connection) const
{
    const auto pollInterval = remotePollInterval(connection);
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    auto interval = readMilliseconds(con, forceSyncIntervalC, 2 * 60 * 60 * 1000);
    if (interval < pollInterval) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll interval, reverting to" << pollInterval.count();
        interval = pollInterval;
    }
    return interval;
}

// Read from the default group, as there is no connection parameter. The default is one hour, and
// no minimum is applied.
std::chrono::milliseconds ConfigFile::fullLocalDiscoveryInterval() const
{
    return readMilliseconds(defaultConnectionGroupName(), fullLocalDiscoveryIntervalC, 60 * 60 * 1000);
}

std::chrono::milliseconds ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    auto interval = readMilliseconds(con, notificationRefreshIntervalC, 60000);
    // Here a low value is raised to the minimum itself, unlike in remotePollInterval: 20000 gives
    // one minute. updateCheckInterval does the same with five minutes.
    if (interval < 1min) {
        qCWarning(lcConfigFile) << "Notification refresh interval smaller than one minute, setting to one minute";
        interval = 1min;
    }
    return interval;
}

std::chrono::milliseconds ConfigFile::updateCheckInterval(const QString &connection) const
{
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    // 10 * 60 * 60 * 1000 = 36000000, ten hours, which still fits an int before it is widened to
    // qint64.
    auto interval = readMilliseconds(con, updateCheckIntervalC, 10 * 60 * 60 * 1000);
    if (interval < 5min) {
        qCWarning(lcConfigFile) << "Update check interval less than five minutes, resetting to 5 minutes";
        interval = 5min;
    }
    return interval;
}

// ---- updates -------------------------------------------------------------

bool ConfigFile::connectionValue(const QString &key, const QString &connection, bool defaultValue) const
{
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    QVariant fallback = getValue(key, con, defaultValue);
    // The value found for the connection is passed on as the default, so it counts when the
    // ungrouped key is in neither the file nor the registry.
    fallback = getValue(key, QString(), fallback);
    return getPolicySetting(key, fallback).toBool();
}

// Stores into the connection's group. What connectionValue returns afterwards still depends on the
// sources that come before that group.
void ConfigFile::setConnectionValue(const QString &key, const QVariant &value, const QString &connection)
{
    const QString con = connection.isEmpty() ? defaultConnectionGroupName() : connection;
    const auto s = settings();
    s->beginGroup(con);
    s->setValue(key, value);
    s->sync();
}

bool ConfigFile::autoUpdateCheck(const QString &connection) const
{
    return connectionValue(QLatin1String(autoUpdateCheckC), connection, true);
}

void ConfigFile::setAutoUpdateCheck(bool autoCheck, const QString &connection)
{
    setConnectionValue(QLatin1String(autoUpdateCheckC), autoCheck, connection);
}

bool ConfigFile::skipUpdateCheck(const QString &connection) const
{
    return connectionValue(skipUpdateCheckC, connection, false);
}

void ConfigFile::setSkipUpdateCheck(bool skip, const QString &connection)
{
    setConnectionValue(skipUpdateCheckC, skip, connection);
}

// Lists the channel names that may be chosen. A branded client has just the default one; otherwise
// a valid subscription selects the enterprise list. The other channel methods check against this
// list, so a change of subscription can make a stored choice invalid.
QStringList ConfigFile::validUpdateChannels() const
{
    // A pointer avoids copying the list. It relies on the functions returning references to lists
    // that outlive this call.
    const QList<UpdateChannel> *channels = &UpdateChannel::defaultUpdateChannelList();
    if (Theme::instance()->isBranded())
        return {UpdateChannel::defaultUpdateChannel().toString()};
    if (serverHasValidSubscription())
        channels = &UpdateChannel::enterpriseUpdateChannelsList();
    QStringList names;
    for (const auto &channel : *channels)
        names << channel.toString();
    return names;
}

// Picks the channel for a user who has not chosen: the server's one if there is a subscription and
// the name is valid, else the build's version suffix if that is a channel name, else the general
// default. An unusable server channel is logged and the search goes on.
QString ConfigFile::defaultUpdateChannel() const
{
    if (Theme::instance()->isBranded()) {
        qCInfo(lcConfigFile) << "Default update channel is" << UpdateChannel::defaultUpdateChannel().toString()
                             << "because branded clients only support the default channel.";
        return UpdateChannel::defaultUpdateChannel().toString();
    }
    const QStringList valid = validUpdateChannels();
    if (serverHasValidSubscription()) {
        // Asked separately because desktopEnterpriseChannel returns the default channel when
        // nothing is stored, which would look like a choice made by the server.
        if (hasDesktopEnterpriseChannel()) {
            const QString channel = desktopEnterpriseChannel();
            if (valid.contains(channel)) {
                qCInfo(lcConfigFile) << "Default update channel is" << channel << "because it was provided by the server.";
                return channel;
            }
            qCWarning(lcConfigFile) << "Ignoring invalid server-provided update channel" << channel;
        } else {
            qCDebug(lcConfigFile) << "No desktop enterprise channel configured by server.";
        }
    }
    const QString suffix = Theme::instance()->versionSuffix();
    if (valid.contains(suffix)) {
        qCInfo(lcConfigFile) << "Default update channel is" << suffix << "because of the current client build.";
        return suffix;
    }
    qCInfo(lcConfigFile) << "Default update channel is" << UpdateChannel::defaultUpdateChannel().toString();
    return UpdateChannel::defaultUpdateChannel().toString();
}

// Resolves the channel in use: the stored choice, or the default if the choice is missing or no
// longer valid. With a subscription the more stable of that channel and the server's wins, so a
// user can move towards stability but not past what the server set.
QString ConfigFile::currentUpdateChannel() const
{
    if (Theme::instance()->isBranded())
        return UpdateChannel::defaultUpdateChannel().toString();
    const QStringList valid = validUpdateChannels();
    const QString defaultChannel = defaultUpdateChannel();
    auto channel = UpdateChannel::fromString(settings()->value(QLatin1String(updateChannelC), defaultChannel).toString());
    if (!valid.contains(channel.toString()))
        channel = UpdateChannel::fromString(defaultChannel);
    if (serverHasValidSubscription()) {
        channel = UpdateChannel::mostStable(channel, UpdateChannel::fromString(desktopEnterpriseChannel()));
        // Checked again because mostStable may have picked the server's channel, which has not
        // been compared with the list so far.
        if (!valid.contains(channel.toString()))
            channel = UpdateChannel::fromString(defaultChannel);
    }
    return channel.toString();
}

// An unknown channel is refused and the earlier choice stays. Validity is judged at the time of
// the call, so the subscription state should be stored first.
void ConfigFile::setUpdateChannel(const QString &channel)
{
    const QStringList valid = validUpdateChannels();
    if (!valid.contains(channel)) {
        qCWarning(lcConfigFile) << "Received invalid update channel:" << channel << "can only accept" << valid << ". Ignoring.";
        return;
    }
    setValue(QLatin1String(updateChannelC), channel);
}

QString ConfigFile::desktopEnterpriseChannel() const
{
    return settings()->value(desktopEnterpriseChannelC, UpdateChannel::defaultUpdateChannel().toString()).toString();
}

// The name passes through UpdateChannel, so the file holds the spelling that toString gives and
// later comparisons with the valid list match.
void ConfigFile::setDesktopEnterpriseChannel(const QString &channel)
{
    setValue(desktopEnterpriseChannelC, UpdateChannel::fromString(channel).toString());
}

bool ConfigFile::hasDesktopEnterpriseChannel() const
{
    return settings()->contains(desktopEnterpriseChannelC);
}

bool ConfigFile::serverHasValidSubscription() const
{
    return settings()->value(serverHasValidSubscriptionC, false).toBool();
}

void ConfigFile::setServerHasValidSubscription(bool valid)
{
    setValue(serverHasValidSubscriptionC, valid);
}

// The number has to stay the same from one start to the next, so it is stored as soon as it is
// drawn. A missing entry reads as -1 and leads to a draw, as does one outside 0 to 99. Despite
// being const, this method can therefore write to the settings file.
int ConfigFile::updateSegment() const
{
    const auto s = settings();
    int segment = s->value(QStringLiteral("updateSegment"), -1).toInt();
    if (segment < 0 || segment > 99) {
        segment = Utility::rand() % 99;
        s->setValue(QStringLiteral("updateSegment"), segment);
    }
    return segment;
}

// ---- notifications, windows and start-up ---------------------------------

#define HALVIK_BOOL_KEY(getter, setter, key, defaultValue)                   \
    bool ConfigFile::getter() const                                           \
    {                                                                         \
        return settings()->value(QLatin1String(key), defaultValue).toBool(); \
    }                                                                         \
    void ConfigFile::setter(bool value)                                       \
    {                                                                         \
        setValue(QLatin1String(key), value);                                  \
    }

// One line defines a getter and its setter on the same key, which keeps the two from drifting
// apart. Both use the user's file alone, with no registry or policy lookup. The key has to be a
// character string, as it goes into QLatin1String, and the last argument is the value for a
// missing entry.
HALVIK_BOOL_KEY(optionalServerNotifications, setOptionalServerNotifications, optionalServerNotificationsC, true)
HALVIK_BOOL_KEY(showCallNotifications, setShowCallNotifications, showCallNotificationsC, true)
HALVIK_BOOL_KEY(showChatNotifications, setShowChatNotifications, showChatNotificationsC, true)
HALVIK_BOOL_KEY(showQuotaWarningNotifications, setShowQuotaWarningNotifications, showQuotaWarningNotificationsC, true)
HALVIK_BOOL_KEY(monoIcons, setMonoIcons, monoIconsC, false)
HALVIK_BOOL_KEY(launchOnSystemStartup, setLaunchOnSystemStartup, launchOnSystemStartupC, true)
HALVIK_BOOL_KEY(logDebug, setLogDebug, "logDebug", false)
HALVIK_BOOL_KEY(logFlush, setLogFlush, "logFlush", false)
HALVIK_BOOL_KEY(automaticLogDir, setAutomaticLogDir, "logToTemporaryLogDir", false)
HALVIK_BOOL_KEY(fileProviderDomainsAppSandboxMigrationCompleted, setFileProviderDomainsAppSandboxMigrationCompleted,
                "fileProviderDomainsAppSandboxMigrationCompleted", false)

#undef HALVIK_BOOL_KEY

bool ConfigFile::showInExplorerNavigationPane() const
{
    // The default depends on the system, but a stored choice wins. The bool cast makes the default
    // a true or false value whatever type the version check returns.
    return settings()->value(QLatin1String(showInExplorerNavigationPaneC), bool(IsWindows10OrGreater())).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    const auto s = settings();
    s->setValue(QLatin1String(showInExplorerNavigationPaneC), show);
    s->sync();
}

bool ConfigFile::showExperimentalOptions() const
{
    return settings()->value(QStringLiteral("showExperimentalOptions"), false).toBool();
}

// Read through getValue, so it can be preset for a machine in the registry, as can
// showConfigBackupWarning below.
bool ConfigFile::showMainDialogAsNormalWindow() const
{
    return getValue(QStringLiteral("showMainDialogAsNormalWindow"), QString(), false).toBool();
}

bool ConfigFile::showConfigBackupWarning() const
{
    return getValue(QStringLiteral("showConfigBackupWarning"), QString(), false).toBool();
}

unsigned ConfigFile::lastSelectedAccount() const
{
    return settings()->value(QStringLiteral("lastSelectedAccount"), 0u).toUInt();
}

void ConfigFile::setLastSelectedAccount(unsigned accountId)
{
    setValue(QStringLiteral("lastSelectedAccount"), accountId);
}

QString ConfigFile::language() const
{
    return settings()->value(QStringLiteral("language"), QString()).toString();
}

void ConfigFile::setLanguage(const QString &language)
{
    setValue(QStringLiteral("language"), language);
}

QString ConfigFile::overrideServerUrl() const
{
    return settings()->value(QStringLiteral("overrideServerUrl"), QString()).toString();
}

void ConfigFile::setOverrideServerUrl(const QString &url)
{
    setValue(QStringLiteral("overrideServerUrl"), url);
}

QString ConfigFile::overrideLocalDir() const
{
    return settings()->value(QStringLiteral("overrideLocalDir"), QString()).toString();
}

void ConfigFile::setOverrideLocalDir(const QString &localDir)
{
    setValue(QStringLiteral("overrideLocalDir"), localDir);
}

// ---- logging -------------------------------------------------------------

QString ConfigFile::logDir() const
{
    // Worked out at the call, so the default follows the configuration folder if setConfDir
    // changes it. A stored folder is returned as it stands.
    const QString defaultLogDir = configPath() + QStringLiteral("/logs");
    return settings()->value(QStringLiteral("logDir"), defaultLogDir).toString();
}

void ConfigFile::setLogDir(const QString &dir)
{
    setValue(QStringLiteral("logDir"), dir);
}

int ConfigFile::logExpire() const
{
    return settings()->value(QStringLiteral("logExpire"), 24).toInt();
}

void ConfigFile::setLogExpire(int hours)
{
    setValue(QStringLiteral("logExpire"), hours);
}

// ---- global bandwidth limits ---------------------------------------------

int ConfigFile::useUploadLimit() const { return getValue(QLatin1String(useUploadLimitC), QString(), 0).toInt(); }
// The four limit setters write to the user's file, while their getters fall back to the machine's
// registry and then to fixed defaults of 0 for the modes, 10 for upload and 80 for download.
void ConfigFile::setUseUploadLimit(int mode) { setValue(QLatin1String(useUploadLimitC), mode); }
int ConfigFile::useDownloadLimit() const { return getValue(QLatin1String(useDownloadLimitC), QString(), 0).toInt(); }
void ConfigFile::setUseDownloadLimit(int mode) { setValue(QLatin1String(useDownloadLimitC), mode); }
int ConfigFile::uploadLimit() const { return getValue(QLatin1String(uploadLimitC), QString(), 10).toInt(); }
void ConfigFile::setUploadLimit(int kbytes) { setValue(QLatin1String(uploadLimitC), kbytes); }
int ConfigFile::downloadLimit() const { return getValue(QLatin1String(downloadLimitC), QString(), 80).toInt(); }
void ConfigFile::setDownloadLimit(int kbytes) { setValue(QLatin1String(downloadLimitC), kbytes); }

// Removes the user's entries for the global limits. The getters keep working afterwards and return
// the machine's values or their defaults, so a removed limit reads the same as one that was never
// set.
void ConfigFile::cleanupGlobalNetworkConfiguration()
{
    const auto s = settings();
    s->remove(QLatin1String(useUploadLimitC));
    s->remove(QLatin1String(useDownloadLimitC));
    s->remove(QLatin1String(uploadLimitC));
    s->remove(QLatin1String(downloadLimitC));
    s->sync();
}

// ---- proxy ---------------------------------------------------------------

QString ConfigFile::keychainProxyPasswordKey() const
{
    return QStringLiteral("proxy-password");
}

// A theme that forces the system proxy gets 0 whatever is stored; the stored type is kept and
// counts again without that theme setting.
int ConfigFile::proxyType() const
{
    if (Theme::instance()->forceSystemNetworkProxy())
        return 0;
    return getValue(QStringLiteral("Proxy/type"), QString(), 0).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(QStringLiteral("Proxy/host"), QString(), QString()).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(QStringLiteral("Proxy/port"), QString(), 0).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(QStringLiteral("Proxy/needsAuth"), QString(), false).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(QStringLiteral("Proxy/user"), QString(), QString()).toString();
}

// Returns the proxy password, taking one found in the settings first and asking the keychain
// otherwise. It waits for the keychain in a local event loop, so other events can run before it
// returns. Although const, it can write to both the keychain and the file.
QString ConfigFile::proxyPassword() const
{
    const QString service = Theme::instance()->appName();
    // Stored the way the keychain chunk jobs store a plain key.
    const QString key = service + QLatin1Char('_') + keychainProxyPasswordKey();
    // The old entry is Base64 text, an encoding and not encryption, which is why it is moved. A
    // missing entry decodes to nothing and leads on to the keychain.
    const QByteArray legacy = QByteArray::fromBase64(getValue(QStringLiteral("Proxy/pass"), QString(), QByteArray()).toByteArray());
    const QString password = QString::fromUtf8(legacy);
    if (!password.isEmpty()) {
        // A password an older client left in the file moves to the keychain.
        if (keychainWrite(service, key, password)) {
            // Removed only after the keychain has accepted the password. If that write fails, the
            // entry stays and the move is tried again at the next call, so the password is not
            // lost.
            settings()->remove(QStringLiteral("Proxy/pass"));
            qCInfo(lcConfigFile) << "Migrated proxy password to keychain";
        }
        return password;
    }
    const auto read = keychainRead(service, key);
    return read.error == QKeychain::NoError ? read.text : QString();
}

// Stores the proxy settings; the password itself goes to the keychain and is not written to the
// file. For types other than 1 and 3 only the type is written, so the old host, port and user
// remain and are there when such a type is chosen again.
void ConfigFile::setProxyType(int proxyType, const QString &host, int port, bool needsAuth, const QString &user, const QString &pass)
{
    const auto s = settings();
    s->setValue(QStringLiteral("Proxy/type"), proxyType);
    if (proxyType == 1 || proxyType == 3) {
        s->setValue(QStringLiteral("Proxy/host"), host);
        s->setValue(QStringLiteral("Proxy/port"), port);
        s->setValue(QStringLiteral("Proxy/needsAuth"), needsAuth);
        s->setValue(QStringLiteral("Proxy/user"), user);
        const QString service = Theme::instance()->appName();
        const QString key = service + QLatin1Char('_') + keychainProxyPasswordKey();
        // An empty password means that none is wanted, so both stores are cleared. The old file
        // entry has to go as well, because proxyPassword looks there first and would return it.
        if (pass.isEmpty()) {
            s->remove(QStringLiteral("Proxy/pass"));
            keychainDelete(service, key);
        } else if (keychainWrite(service, key, pass)) {
            // With a new password in the keychain, an old one in the file would still be preferred
            // by proxyPassword, so it is removed.
            s->remove(QStringLiteral("Proxy/pass"));
        }
    }
    s->sync();
}

// ---- other keys ----------------------------------------------------------

QString ConfigFile::certificatePath() const
{
    return retrieveData(QString(), certPath).toString();
}

void ConfigFile::setCertificatePath(const QString &cPath)
{
    storeData(QString(), certPath, cPath);
}

// Used for writing, reading and deleting alike, so that the three agree. For an application named
// App the key is App_http_certificatePasswd.
QString ConfigFile::keychainCertificatePasswordKey() const
{
    return Theme::instance()->appName() + QLatin1Char('_') + certPasswd;
}

// Works like proxyPassword, but the old entry lies in the default connection's group and is plain
// text. A stored old entry is returned even if moving it to the keychain failed.
QString ConfigFile::certificatePasswd() const
{
    const QString service = Theme::instance()->appName();
    // A password an older client left in the file moves to the keychain.
    const QString legacy = retrieveData(QString(), certPasswd).toString();
    if (!legacy.isEmpty()) {
        // The entry leaves the file only once the keychain has it. The const_cast is needed
        // because removeData is not const, whereas this getter is.
        if (keychainWrite(service, keychainCertificatePasswordKey(), legacy))
            const_cast<ConfigFile *>(this)->removeData(QString(), certPasswd);
        return legacy;
    }
    const auto read = keychainRead(service, keychainCertificatePasswordKey());
    return read.error == QKeychain::NoError ? read.text : QString();
}

void ConfigFile::setCertificatePasswd(const QString &cPasswd)
{
    const QString service = Theme::instance()->appName();
    if (cPasswd.isEmpty())
        keychainDelete(service, keychainCertificatePasswordKey());
    else
        keychainWrite(service, keychainCertificatePasswordKey(), cPasswd);
    // Whatever the keychain did, the password never stays in the file.
    removeData(QString(), certPasswd);
    // removeData cleared the default connection's group; this clears an entry of the same name
    // outside any group.
    settings()->remove(certPasswd);
}

bool ConfigFile::macFileProviderModeEnabled() const
{
    return settings()->value(QStringLiteral("macFileProviderModeEnabled"), false).toBool();
}

void ConfigFile::setMacFileProviderModeEnabled(bool enabled)
{
    const auto s = settings();
    s->setValue(QStringLiteral("macFileProviderModeEnabled"), enabled);
    s->sync();
}

// Tells a user who switched the mode off from one who has not decided, which the getter cannot,
// since it gives false for both.
bool ConfigFile::macFileProviderModeEnabledIsSet() const
{
    return settings()->contains(QStringLiteral("macFileProviderModeEnabled"));
}

// Removes both stored mappings in one settings object, so they are dropped together.
void ConfigFile::removeFileProviderDomainMapping()
{
    const auto s = settings();
    s->remove(QStringLiteral("FileProviderDomainUuids"));
    s->remove(QStringLiteral("FileProviderAccountIds"));
    s->sync();
}

// ---- exclude lists -------------------------------------------------------

QString ConfigFile::excludeFile(Scope scope) const
{
    if (scope == SystemListScope)
        return excludeFileFromSystem();
    const QString dir = scope == LegacyListScope ? discoveredLegacyConfigPath() : configPath();
    QFileInfo fi;
    fi.setFile(dir, QStringLiteral("sync-exclude.lst"));
    if (!fi.isReadable())
        fi.setFile(dir, QStringLiteral("exclude.lst"));
    if (!fi.isReadable())
        fi.setFile(dir, QStringLiteral("sync-exclude.lst"));
    return fi.absoluteFilePath();
}

// The list installed beside the program. Its existence is not checked here; the callers do that
// where it matters.
QString ConfigFile::excludeFileFromSystem()
{
    QFileInfo fi;
    fi.setFile(QCoreApplication::applicationDirPath(), QStringLiteral("sync-exclude.lst"));
    return fi.absoluteFilePath();
}

void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles)
{
    setupDefaultExcludeFilePaths([&excludedFiles](const QString &path) { excludedFiles.addExcludeFilePath(path); });
}

namespace {
    // A copy into a folder that does not exist fails anyway; QFile::copy
    // would first write and flush a whole temporary copy to find that out.
    bool copyExcludeList(const QString &from, const QString &to)
    {
        return QFileInfo(to).absoluteDir().exists() && QFile::copy(from, to);
    }
}

// Adds exactly one list, creating the user's copy first when there is none. Candidates for that
// copy are the legacy list, then the system's. If no copy can be made, for instance because the
// folder is missing, the system's list is used directly.
void ConfigFile::setupDefaultExcludeFilePaths(const std::function<void(const QString &)> &addExcludeFilePath)
{
    const ConfigFile cfg;
    const QString systemList = cfg.excludeFile(SystemListScope);
    const QString userList = cfg.excludeFile(UserListScope);
    const QString legacyList = cfg.excludeFile(LegacyListScope);

    // QFile::copy does not replace a file, so this branch is taken only while the user has no
    // list. Once one exists the copy fails, and the code below goes on with the user's list.
    if (Theme::instance()->isBranded() && QFile::exists(systemList) && copyExcludeList(systemList, userList)) {
        qCInfo(lcConfigFile) << "Overwriting user list" << userList << "with system list" << systemList;
        addExcludeFilePath(systemList);
        return;
    }
    if (!QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "User defined ignore list does not exist:" << userList;
        // The system's list is tried both when there is no legacy list and when copying it failed.
        if (QFile::exists(legacyList) && copyExcludeList(legacyList, userList))
            qCInfo(lcConfigFile) << "Migrating legacy list" << legacyList << "to user list" << userList;
        else if (copyExcludeList(systemList, userList))
            qCInfo(lcConfigFile) << "Migrating system list" << systemList << "to user list" << userList;
    }
    // Checked again, not remembered from above, because one of the copies may have created the
    // file in between.
    if (QFile::exists(userList)) {
        qCInfo(lcConfigFile) << "Adding user defined ignore list to lodix:" << userList;
        addExcludeFilePath(userList);
    } else {
        qCInfo(lcConfigFile) << "Adding system ignore list to lodix:" << systemList;
        addExcludeFilePath(systemList);
    }
}

// Returns true after adding one list, or false with nothing added when a file or folder might have
// to be copied. On false the caller still has to run setupDefaultExcludeFilePaths. A change to the
// rules there, or to the folder choice in configPath, has to be repeated here.
bool setupDefaultExcludeFilePathsWithoutCopying(const std::function<void(const QString &)> &addExcludeFilePath)
{
    // Follows setupDefaultExcludeFilePaths above: it copies a list only for a
    // user who has none yet (a copy never replaces a file) and only into a
    // folder that exists; otherwise it adds the user's list if there is one,
    // else the system's. Finding the user's folder may move an older
    // configuration folder first (configPath): that waits too.
    if (!QFileInfo(appDataLocation()).isDir() && QFileInfo(appConfigLocation()).isDir()) {
        return false;
    }
    const ConfigFile cfg;
    const QString systemList = cfg.excludeFile(ConfigFile::SystemListScope);
    const QString userList = cfg.excludeFile(ConfigFile::UserListScope);
    const bool userListExists = QFile::exists(userList);
    // No list, but a folder to put one in: this is the case where a copy could succeed. If the
    // folder is missing too, no copy is possible and the system's list is the final answer.
    if (!userListExists && QFileInfo(userList).absoluteDir().exists()) {
        return false;
    }
    addExcludeFilePath(userListExists ? userList : systemList);
    return true;
}

}
