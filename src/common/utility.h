#pragma once
// Small stateless helpers used everywhere: size and duration texts,
// conflict-copy names, path and URL helpers, the user agent, random numbers,
// a lap stopwatch and the case-preserving flag; and the Windows-side helpers
// (registry, autostart, Explorer integration, processes holding a file).

#include "common/lodixlib.h"
#include "common/utility_win.h"
#include "platform/winreg.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMap>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QVariant>

#include <functional>
#include <limits>

namespace FRW {

LODIX_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcUtility)

// True unless FERROW_TEST_CASE_PRESERVING holds a number that is 0 (or no
// number at all); fixed when the library loads.
LODIX_EXPORT extern bool fsCasePreserving_override;

namespace Utility {

    // Sizes and numbers
    LODIX_EXPORT QString octetsToString(qint64 octets);
    LODIX_EXPORT QString compactFormatDouble(double value, int precision, const QString &unit = QString());
    LODIX_EXPORT quint32 convertSizeToUint(quint64 &convertVar);
    LODIX_EXPORT DWORD convertSizeToDWORD(quint64 &convertVar);
    LODIX_EXPORT qint32 convertSizeToInt(quint64 &convertVar);
    // Sums of sizes that cannot overflow: they stop at the largest value.
    inline qint64 saturatingAdd(qint64 a, qint64 b)
    {
        qint64 sum = 0;
        if (!__builtin_add_overflow(a, b, &sum))
            return sum;
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }

    // Durations and times
    LODIX_EXPORT QString durationToDescriptiveString1(quint64 msecs);
    LODIX_EXPORT QString durationToDescriptiveString2(quint64 msecs);
    LODIX_EXPORT QString timeAgoInWords(const QDateTime &dt, const QDateTime &from = QDateTime());
    LODIX_EXPORT QDateTime qDateTimeFromTime_t(qint64 t);
    LODIX_EXPORT qint64 qDateTimeToTime_t(const QDateTime &t);

    // The longest start of name whose UTF-8 form fits in maxBytes; splits no character.
    // File systems limit a name's bytes, not its characters.
    LODIX_EXPORT QString leftInUtf8Bytes(const QString &name, qsizetype maxBytes);

    // Conflict copies. A made name is cut, before its marker, so its last component
    // fits the file systems' 255-byte limit.
    LODIX_EXPORT QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user);
    LODIX_EXPORT QString makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime);
    LODIX_EXPORT bool isConflictFile(const QString &name);
    LODIX_EXPORT bool isCaseClashConflictFile(const QString &name);
    LODIX_EXPORT QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName);
    LODIX_EXPORT QString sanitizeForFileName(const QString &name);

    // Paths and URLs
    LODIX_EXPORT QString leadingSlashPath(const QString &path);
    LODIX_EXPORT QString trailingSlashPath(const QString &path);
    LODIX_EXPORT QString noLeadingSlashPath(const QString &path);
    LODIX_EXPORT QString noTrailingSlashPath(const QString &path);
    LODIX_EXPORT QString fullRemotePathToRemoteSyncRootRelative(const QString &fullRemotePath, const QString &remoteSyncRoot);
    LODIX_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems = {});
    LODIX_EXPORT bool isPathWindowsVudavPartitionRoot(const QString &path);
    LODIX_EXPORT bool fsCasePreserving();
    LODIX_EXPORT bool fileNamesEqual(const QString &fn1, const QString &fn2);
    LODIX_EXPORT QString fileNameForGuiUse(const QString &fName);
    LODIX_EXPORT void sortFilenames(QStringList &fileNames);
    LODIX_EXPORT qint64 freeDiskSpace(const QString &path);

    // Texts
    LODIX_EXPORT QString escape(const QString &);
    // A text with its control characters (line breaks, escape, NUL, ...)
    // written as visible escapes, so that a name from outside cannot break or
    // colour a line it is shown in.
    LODIX_EXPORT QString escapeControlCharacters(const QString &text);
    LODIX_EXPORT QByteArray formatFingerprint(const QByteArray &fmhash, bool colonSeparated = true);
    LODIX_EXPORT QByteArray normalizeEtag(QByteArray etag);
    LODIX_EXPORT QByteArray userAgentString();
    LODIX_EXPORT QByteArray friendlyUserAgentString();
    LODIX_EXPORT QString platformName();

    // Random numbers, files and timing
    LODIX_EXPORT int rand();
    LODIX_EXPORT bool writeRandomFile(const QString &fname, int size = -1);
    LODIX_EXPORT void sleep(int sec);
    LODIX_EXPORT void usleep(int usec);
    [[noreturn]] LODIX_EXPORT void crash();

    class LODIX_EXPORT StopWatch
    {
    public:
        void start();
        quint64 stop();
        void reset();
        quint64 addLapTime(const QString &lapName);
        QDateTime startTime() const;
        QDateTime timeOfLap(const QString &lapName) const;
        quint64 durationOfLap(const QString &lapName) const;

    private:
        QMap<QString, quint64> _lapTimes;
        QDateTime _startTime;
        QElapsedTimer _timer;
    };

    // ---- Windows side ----

    class LODIX_EXPORT NtfsPermissionLookupRAII
    {
    public:
        NtfsPermissionLookupRAII();
        ~NtfsPermissionLookupRAII();
        NtfsPermissionLookupRAII(const NtfsPermissionLookupRAII &) = delete;
        NtfsPermissionLookupRAII &operator=(const NtfsPermissionLookupRAII &) = delete;
        // The process-wide count of live guards.
        static int count();
    };

    struct LODIX_EXPORT ProcessInfosForOpenFile
    {
        quint32 processId = 0;
        QString processName;
    };

    LODIX_EXPORT bool registryKeyExists(HKEY hRootKey, const QString &subKey);
    LODIX_EXPORT QVariant registryGetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
    LODIX_EXPORT bool registrySetKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName, DWORD type,
                                          const QVariant &value);
    LODIX_EXPORT bool registryDeleteKeyTree(HKEY hRootKey, const QString &subKey);
    LODIX_EXPORT bool registryDeleteKeyValue(HKEY hRootKey, const QString &subKey, const QString &valueName);
    LODIX_EXPORT bool registryWalkSubKeys(HKEY hRootKey, const QString &subKey, const std::function<void(HKEY, const QString &)> &callback);
    LODIX_EXPORT bool registryWalkValues(HKEY hRootKey, const QString &subKey, const std::function<void(const QString &, bool *)> &callback);

    LODIX_EXPORT bool hasLaunchOnStartup(const QString &appName);
    LODIX_EXPORT bool hasSystemLaunchOnStartup(const QString &appName);
    LODIX_EXPORT void setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);
    LODIX_EXPORT bool launchOnStartupRequiresApproval();

    LODIX_EXPORT void setupDesktopIni(const QString &folder, QString localizedResourceName = QString());
    LODIX_EXPORT void setupFavLink(const QString &folder);
    LODIX_EXPORT void migrateFavLink(const QString &folder);
    LODIX_EXPORT void removeFavLink(const QString &folder);
    LODIX_EXPORT QString syncFolderDisplayName(const QString &folder, const QString &displayName);
    LODIX_EXPORT QString systemPathToLinks();

    LODIX_EXPORT QList<ProcessInfosForOpenFile> queryProcessInfosKeepingFileOpen(const QString &filePath);

    LODIX_EXPORT QString getCurrentUserName();
    LODIX_EXPORT QRect getTaskbarDimensions();
    LODIX_EXPORT bool hasDarkSystray();
    LODIX_EXPORT bool canCreateFileInPath(const QString &path);
    LODIX_EXPORT void UnixTimeToLargeIntegerFiletime(qint64 t, LARGE_INTEGER *out);
    LODIX_EXPORT void registerUriHandlerForLocalEditing();
}

}
