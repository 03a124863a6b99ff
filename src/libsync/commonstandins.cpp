#include "libsync/commonstandins_p.h"
#include "common/version.h"
#include "platform/fileapi.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLibrary>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSysInfo>

#include <cerrno>
#include <sys/stat.h>
#include <sys/time.h>

namespace FRW::Detail {

QString trailingSlashPath(const QString &path)
{
    static const QString slash = QStringLiteral("/");
    return path.endsWith(slash) ? path : QString(path + slash);
}

qint64 qDateTimeToTime_t(const QDateTime &dateTime)
{
    return dateTime.toSecsSinceEpoch();
}

QString platformName()
{
    return QSysInfo::prettyProductName();
}

int rand()
{
    return static_cast<int>((quint64(QRandomGenerator::global()->generate()) * 32767) >> 32);
}

namespace {
    // The registry store is a folder named by HALVIK_REGISTRY_DIR: one INI
    // file per key path ("HKEY_CURRENT_USER/Software/Policies/.../key.ini"),
    // whose groups are the subkeys.
    QString registryFile(const QString &hiveAndKey)
    {
        const QString root = qEnvironmentVariable("HALVIK_REGISTRY_DIR");
        if (root.isEmpty())
            return {};
        QString relative = hiveAndKey;
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QStringList parts;
        for (const QString &part : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            // One registry key name is one folder name, never a way out of the store.
            if (part == QLatin1String(".") || part == QLatin1String(".."))
                return {};
            parts << part;
        }
        if (parts.isEmpty())
            return {};
        return root + QLatin1Char('/') + parts.join(QLatin1Char('/')) + QStringLiteral(".ini");
    }
}

std::unique_ptr<QSettings> registryTree(const QString &path)
{
    QString file = registryFile(path);
    if (file.isEmpty() || !QFileInfo::exists(file))
        file = QDir::temp().filePath(QStringLiteral(".halvik-no-registry-%1/none.ini").arg(QCoreApplication::applicationPid()));
    auto settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
    return settings;
}

bool registryKeyExists(const QString &hiveAndKey)
{
    const QString file = registryFile(hiveAndKey);
    return !file.isEmpty() && QFileInfo::exists(file);
}

QVariant registryGetKeyValue(const QString &hiveAndKey, const QString &valueName)
{
    if (!registryKeyExists(hiveAndKey))
        return {};
    const auto tree = registryTree(hiveAndKey);
    return tree->value(valueName);
}

bool hasDarkSystray()
{
    const QVariant v = registryGetKeyValue(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
                                           QStringLiteral("SystemUsesLightTheme"));
    return !(v.isValid() && v.toInt() == 1);
}

Vfs::Mode bestAvailableVfsMode()
{
    const QString dir = QCoreApplication::applicationDirPath();
    auto present = [&dir](const char *name) {
        const QString base = dir + QStringLiteral("/" HALVIK_PLUGIN_PREFIX "_vfs_") + QLatin1String(name);
        for (const QString &suffix : {QStringLiteral(".so"), QStringLiteral(".dll"), QStringLiteral(".dylib")})
            if (QFileInfo::exists(base + suffix) || QFileInfo::exists(dir + QStringLiteral("/lib") + QFileInfo(base).fileName() + suffix))
                return true;
        return false;
    };
    if (present("cfapi"))
        return Vfs::WindowsCfApi;
    if (present("suffix"))
        return Vfs::WithSuffix;
    return Vfs::Off;
}

int localStat(const QString &path, LocalStat *out)
{
    const std::string posix = platform::toPosixPath(path.toStdU16String());
    struct stat st;
    if (::lstat(posix.c_str(), &st) != 0)
        return -1;
    out->modtime = st.st_mtim.tv_sec;
    out->size = st.st_size;
    out->inode = st.st_ino;
    return 0;
}

int setFileTimes(const QString &path, qint64 time)
{
    const std::string posix = platform::toPosixPath(path.toStdU16String());
    struct timeval times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(time);
    times[0].tv_usec = times[1].tv_usec = 0;
    return ::utimes(posix.c_str(), times);
}

}
