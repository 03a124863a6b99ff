#pragma once
// Small stand-ins, private to the sync library, for common-library services
// that the settings, theme and file-system helpers need before those services
// exist in the common library. Each keeps the contract its caller relies on;
// when the common library offers the real one, the callers switch to it and
// the stand-in goes.

#include "common/vfs.h"

#include <QtCore/QDateTime>
#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

namespace FRW::Detail {

// "path" with "/" appended unless it already ends with one.
QString trailingSlashPath(const QString &path);
// Unix seconds of a date-time.
qint64 qDateTimeToTime_t(const QDateTime &dateTime);
// The operating system's readable product name.
QString platformName();
// 0 to 32766 from Qt's process-wide generator.
int rand();

// A registry tree ("HKEY_CURRENT_USER\Software\...") read as settings: a
// subkey is a group, a value a key. Missing trees read as empty.
// registryKeyExists is false only when the key is missing; registryGetKeyValue
// gives strings and 32-bit numbers, else an invalid value.
std::unique_ptr<QSettings> registryTree(const QString &path);
bool registryKeyExists(const QString &hiveAndKey);
QVariant registryGetKeyValue(const QString &hiveAndKey, const QString &valueName);
// False only when "SystemUsesLightTheme" under the personalisation key is 1.
bool hasDarkSystray();

// The best virtual-file mode whose plug-in lies beside the program.
Vfs::Mode bestAvailableVfsMode();

// Modification time (Unix seconds), size and file index of one path, without
// following a final symbolic link. 0 on success, -1 on failure (errno set).
struct LocalStat
{
    qint64 modtime = 0;
    qint64 size = 0;
    quint64 inode = 0;
};
int localStat(const QString &path, LocalStat *out);
// Sets access and modification time; 0 on success.
int setFileTimes(const QString &path, qint64 time);

}
