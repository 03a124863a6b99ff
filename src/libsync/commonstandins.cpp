/*
 * Gives the sync library small helpers for paths, times, random numbers, registry reads, plug-in
 * lookup and file metadata. Both single-value registry functions go through splitKeyPath, which
 * turns a textual key into a root handle and a subkey, and hasDarkSystray builds on
 * registryGetKeyValue. The file functions convert a Qt path to a POSIX path before the system call
 * and report failure through their return value.
 */
#include "libsync/commonstandins_p.h"
#include "common/version.h"
#include "platform/fileapi.h"
#include "platform/winerror.h"
#include "platform/winreg.h"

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

// An empty path becomes "/", the root folder, so a caller that means the current folder must not
// pass an empty string.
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
    // Multiplying a 32-bit draw by 32767 and keeping the upper half scales it without a modulo:
    // 2147483648 gives 16383, and the largest draw, 4294967295, gives 32766. The product needs 64
    // bits, hence the quint64 cast.
    return static_cast<int>((quint64(QRandomGenerator::global()->generate()) * 32767) >> 32);
}

namespace {
    // "HKEY_CURRENT_USER\\Software\\..." -> root key and the rest.
    bool splitKeyPath(const QString &hiveAndKey, HKEY *root, QString *subKey)
    {
        QString path = hiveAndKey;
        // Both slash styles are accepted: "HKEY_CURRENT_USER/Software/X" yields that root and the
        // subkey "Software\X". A hive name alone yields an empty subkey, which names the root key
        // itself.
        path.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const qsizetype slash = path.indexOf(QLatin1Char('\\'));
        const QString hive = slash < 0 ? path : path.left(slash);
        *subKey = slash < 0 ? QString() : path.mid(slash + 1);
        if (hive == QLatin1String("HKEY_CURRENT_USER"))
            *root = HKEY_CURRENT_USER;
        else if (hive == QLatin1String("HKEY_LOCAL_MACHINE"))
            *root = HKEY_LOCAL_MACHINE;
        else if (hive == QLatin1String("HKEY_CLASSES_ROOT"))
            *root = HKEY_CLASSES_ROOT;
        else if (hive == QLatin1String("HKEY_USERS"))
            *root = HKEY_USERS;
        else
            return false;
        return true;
    }
}

std::unique_ptr<QSettings> registryTree(const QString &path)
{
    QString nativePath = path;
    nativePath.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return std::make_unique<QSettings>(platform::registrySettingsPath(nativePath), platform::registrySettingsFormat());
}

bool registryKeyExists(const QString &hiveAndKey)
{
    HKEY root = nullptr;
    QString subKey;
    if (!splitKeyPath(hiveAndKey, &root, &subKey))
        return false;
    HKEY key = nullptr;
    // KEY_WOW64_64KEY asks for the 64-bit view of the registry; registryGetKeyValue uses the same
    // flags, so both look at the same keys.
    const LSTATUS result = RegOpenKeyExW(root, reinterpret_cast<LPCWSTR>(subKey.utf16()), 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (result == ERROR_SUCCESS)
        RegCloseKey(key);
    return result != ERROR_FILE_NOT_FOUND;
}

QVariant registryGetKeyValue(const QString &hiveAndKey, const QString &valueName)
{
    HKEY root = nullptr;
    QString subKey;
    if (!splitKeyPath(hiveAndKey, &root, &subKey))
        return {};
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, reinterpret_cast<LPCWSTR>(subKey.utf16()), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return {};
    QVariant value;
    DWORD type = 0;
    DWORD size = 0;
    const auto name = reinterpret_cast<LPCWSTR>(valueName.utf16());
    // The first query passes no buffer and learns the type and the size in bytes; the second reads
    // into a buffer of that size. A type handled by neither branch leaves the value invalid.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        if ((type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
            QByteArray buffer(qsizetype(size), 0);
            if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) == ERROR_SUCCESS) {
                // The size counts bytes, two for a UTF-16 unit: "ab" with its terminator is 6
                // bytes, so 3 units. Stored strings may end in no NUL or in several, so the loop
                // trims until none is left.
                QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(buffer.constData()), qsizetype(size / 2));
                while (text.endsWith(QChar(0)))
                    text.chop(1);
                value = text;
            }
        } else if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number = 0;
            if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&number), &size) == ERROR_SUCCESS)
                value = number;
        }
    }
    RegCloseKey(key);
    return value;
}

bool hasDarkSystray()
{
    const QVariant v = registryGetKeyValue(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
                                           QStringLiteral("SystemUsesLightTheme"));
    // A missing value is invalid and therefore counts as dark, as does 0.
    return !(v.isValid() && v.toInt() == 1);
}

Vfs::Mode bestAvailableVfsMode()
{
    const QString dir = QCoreApplication::applicationDirPath();
    auto present = [&dir](const char *name) {
        const QString base = dir + QStringLiteral("/" HALVIK_PLUGIN_PREFIX "_vfs_") + QLatin1String(name);
        // Two names are tried for a suffix, the plain one and one with "lib" in front. The file's
        // existence is enough; nothing is loaded.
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
    // The output is filled after lstat succeeds, so a failed call leaves the caller's values
    // unchanged.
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
