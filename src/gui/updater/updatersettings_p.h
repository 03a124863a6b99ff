#pragma once
// The "Updater" keys of the settings file, each access on its own QSettings
// over the settings file (nothing is kept between operations).

#include "libsync/config/configfile.h"

#include <QtCore/QSettings>

#include <memory>

namespace FRW::UpdaterSettings {

inline constexpr char updateAvailable[] = "Updater/updateAvailable";
inline constexpr char updateTargetVersion[] = "Updater/updateTargetVersion";
inline constexpr char updateTargetVersionString[] = "Updater/updateTargetVersionString";
inline constexpr char autoUpdateAttempted[] = "Updater/autoUpdateAttempted";
inline constexpr char managedInstaller[] = "Updater/managedInstaller";
inline constexpr char managedSilentInstallerVerified[] = "Updater/managedSilentInstallerVerified";
inline constexpr char managedReleaseId[] = "Updater/managedReleaseId";

// Beside an installer: its detached signature.
inline constexpr char signatureSuffix[] = ".sig";
inline constexpr char installerLogName[] = "msi.log";

inline std::unique_ptr<QSettings> open()
{
    return std::make_unique<QSettings>(ConfigFile().configFile(), QSettings::IniFormat);
}

inline QVariant value(const char *key, const QVariant &defaultValue = {})
{
    return open()->value(QLatin1String(key), defaultValue);
}

inline bool flag(const char *key)
{
    return value(key, false).toBool();
}

}
