/*
 * Turns sizes, durations, names, paths and tags into the forms in which they are shown, compared
 * or sent. The duration texts share one table of periods, read through periodRow() and
 * periodText(). Both kinds of conflict name are built by withMarker(), and isConflictFile() later
 * knows them by the same marker texts, so a changed marker must be changed in the makers and the
 * readers together. The user agent is cached behind a mutex, and each StopWatch keeps its own
 * laps; the path helpers work on their arguments alone, apart from those that ask the file system.
 */
#include "common/utility.h"
#include "common/filesystembase.h"
#include "common/version.h"
#include "platform/fileapi.h"

#include <QtCore/QCollator>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLocale>
#include <QtCore/QMutex>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSysInfo>
#include <QtCore/QTextStream>
#include <QtCore/QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sys/statvfs.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcUtility, "brimvale.sync.utility", QtInfoMsg)

namespace {
bool casePreservingFromEnvironment()
{
    // An unset variable also reads as empty, so unset and set-but-empty both leave the flag true.
    const QByteArray value = qgetenv("FERROW_TEST_CASE_PRESERVING");
    if (value.isEmpty())
        return true;
    return value.toInt() != 0;
}

struct Period
{
    const char *name;
    quint64 msec;
};
// Must stay sorted from longest to shortest and end with the null name, since periodRow() walks
// down it and stops there. Years count as 365 days and months as 30. The factors before 1000ULL
// are multiplied as int and still fit: 365 * 24 * 3600 is 31536000.
const Period periods[] = {
    {QT_TRANSLATE_N_NOOP("Utility", "%n year(s)"), 365 * 24 * 3600 * 1000ULL},
    {QT_TRANSLATE_N_NOOP("Utility", "%n month(s)"), 30 * 24 * 3600 * 1000ULL},
    {QT_TRANSLATE_N_NOOP("Utility", "%n day(s)"), 24 * 3600 * 1000ULL},
    {QT_TRANSLATE_N_NOOP("Utility", "%n hour(s)"), 3600 * 1000ULL},
    {QT_TRANSLATE_N_NOOP("Utility", "%n minute(s)"), 60 * 1000ULL},
    {QT_TRANSLATE_N_NOOP("Utility", "%n second(s)"), 1000ULL},
    {nullptr, 0},
};

QString periodText(int row, quint64 count)
{
    return QCoreApplication::translate("Utility", periods[row].name, nullptr, int(count));
}

// Finds the longest period that fits into msecs. The look at the next row's name ends the walk at
// seconds, so 0 or 400 ms gives the seconds row and callers never divide by the 0 of the end row.
int periodRow(quint64 msecs)
{
    int row = 0;
    while (periods[row + 1].name && periods[row].msec > msecs)
        ++row;
    return row;
}

// Where a conflict marker goes: before the last extension, or at the end.
qsizetype markerPosition(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    // A dot in a folder's name, or one that starts the last component, marks no extension: in
    // "dir.d/file" the dot lies before the slash, and in ".profile" it is at 0 with slash at -1,
    // so both take the marker at the end.
    if (dot < 0 || dot <= slash + 1)
        return name.size();
    return dot;
}
}

// A plain writable global that fsCasePreserving() reads on each call, so an assignment takes
// effect at once.
bool fsCasePreserving_override = casePreservingFromEnvironment();

namespace Utility {

// Picks the unit by powers of 1024 before rounding, so 1048575 bytes still falls under KB and
// shows as 1024 KB. Negative sizes fall through to bytes.
QString octetsToString(qint64 octets)
{
    constexpr qint64 kb = 1024;
    constexpr qint64 mb = kb * 1024;
    constexpr qint64 gb = mb * 1024;
    constexpr qint64 tb = gb * 1024;
    QString pattern;
    double value = double(octets);
    bool roundWhole = false;
    if (octets >= tb) {
        pattern = QCoreApplication::translate("Utility", "%L1 TB");
        value /= double(tb);
    } else if (octets >= gb) {
        pattern = QCoreApplication::translate("Utility", "%L1 GB");
        value /= double(gb);
    } else if (octets >= mb) {
        pattern = QCoreApplication::translate("Utility", "%L1 MB");
        value /= double(mb);
    } else if (octets >= kb) {
        pattern = QCoreApplication::translate("Utility", "%L1 KB");
        value /= double(kb);
        roundWhole = true;
    } else {
        pattern = QCoreApplication::translate("Utility", "%L1 B");
        roundWhole = true;
    }
    // From MB up, small values keep two significant digits and larger ones become whole: 1.53
    // gives 1.5, while 12.4 gives 12. The limit is 9.95 because from there on two digits would
    // round to 10 anyway.
    if (roundWhole || value > 9.95)
        return pattern.arg(qint64(std::round(value)));
    return pattern.arg(value, 0, 'g', 2);
}

QString compactFormatDouble(double value, int precision, const QString &unit)
{
    const QLocale locale = QLocale::system();
    const QChar decimalPoint = locale.decimalPoint().at(0);
    QString str = locale.toString(value, 'f', precision);
    // Zeros may be cut only behind a decimal point, or 100 would shrink to 1. With precision 2,
    // 2.5 is first "2.50" and then "2.5", and 3 goes from "3.00" over "3." to "3".
    if (str.contains(decimalPoint)) {
        while (str.endsWith(QLatin1Char('0')))
            str.chop(1);
        if (str.endsWith(decimalPoint))
            str.chop(1);
    }
    if (!unit.isEmpty())
        str += QLatin1Char(' ') + unit;
    return str;
}

quint32 convertSizeToUint(quint64 &convertVar)
{
    // The clamp is written back through the reference, so the caller's variable then holds the
    // same value as the result. A caller that passes a large buffer in parts can subtract it from
    // what is left.
    if (convertVar > UINT_MAX)
        convertVar = UINT_MAX;
    return static_cast<quint32>(convertVar);
}

DWORD convertSizeToDWORD(quint64 &convertVar)
{
    return convertSizeToUint(convertVar);
}

qint32 convertSizeToInt(quint64 &convertVar)
{
    if (convertVar > INT_MAX)
        convertVar = INT_MAX;
    return static_cast<qint32>(convertVar);
}

// Rounds to the nearest whole count of one unit: 90000 ms falls in the minutes row, 1.5 + 0.5 is
// 2, and the text says 2 minutes.
QString durationToDescriptiveString1(quint64 msecs)
{
    const int row = periodRow(msecs);
    const quint64 count = quint64(std::floor(double(msecs) / double(periods[row].msec) + 0.5));
    return periodText(row, count);
}

QString durationToDescriptiveString2(quint64 msecs)
{
    const int row = periodRow(msecs);
    // The first count is cut off, not rounded, because the remainder is told in the next smaller
    // unit: 5400000 ms is 1 hour with 1800000 ms left, which gives 30 minutes. A remainder that
    // rounds to 0 is dropped.
    const QString first = periodText(row, msecs / periods[row].msec);
    if (!periods[row + 1].name)
        return first;
    const quint64 rest = msecs % periods[row].msec;
    const quint64 second = quint64(std::floor(double(rest) / double(periods[row + 1].msec) + 0.5));
    if (second == 0)
        return first;
    return QStringLiteral("%1 %2").arg(first, periodText(row + 1, second));
}

QString timeAgoInWords(const QDateTime &dt, const QDateTime &from)
{
    const QDateTime now = from.isValid() ? from : QDateTime::currentDateTimeUtc();
    // daysTo() counts changes of date, not spans of 24 hours, so 23:50 seen from 00:10 on the next
    // day is already one day. A later date gives a negative number and is caught by the test on
    // seconds below.
    const qint64 days = dt.daysTo(now);
    if (days >= 1)
        return QObject::tr("%nd", "delay in days after an activity", int(days));
    const qint64 secs = dt.secsTo(now);
    if (secs < 0)
        return QObject::tr("in the future");
    const qint64 hours = secs / 3600;
    if (hours > 0)
        return QObject::tr("%nh", "delay in hours after an activity", int(hours));
    // Rounded to the nearest minute, so 30 s is already 1 and 90 s is 2. What gets past this block
    // is under 30 s: 5 s or more still reads as 1min, less as now.
    const qint64 minutes = qint64(std::floor(double(secs) / 60.0 + 0.5));
    if (minutes != 0)
        return QObject::tr("%nmin", "delay in minutes after an activity", int(minutes));
    if (secs >= 5)
        return QObject::tr("1min", "one minute after activity date and time");
    return QObject::tr("now");
}

QDateTime qDateTimeFromTime_t(qint64 t)
{
    return QDateTime::fromMSecsSinceEpoch(t * 1000);
}

qint64 qDateTimeToTime_t(const QDateTime &t)
{
    // Drops the milliseconds by dividing towards zero, so a time read back through
    // qDateTimeFromTime_t() can differ from the original by less than a second.
    return t.toMSecsSinceEpoch() / 1000;
}

QString sanitizeForFileName(const QString &name)
{
    static const QString invalid = QStringLiteral("/?<>\\:*|\"");
    QString result;
    result.reserve(name.size());
    for (const QChar c : name) {
        // Bad characters are dropped, not replaced, so two different names can become the same and
        // a name made only of them becomes empty. Format characters go too, as they are invisible
        // and can change the direction of text.
        if (invalid.contains(c) || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            continue;
        result.append(c);
    }
    return result;
}

QString leftInUtf8Bytes(const QString &name, qsizetype maxBytes)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < name.size();) {
        const bool pair = name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate();
        const char32_t c = pair ? QChar::surrogateToUcs4(name.at(i), name.at(i + 1)) : name.at(i).unicode();
        // The length of c in UTF-8. For "aé€" the sum runs 1, 3, 6, so a limit of 5 returns "aé".
        // A surrogate pair counts 4 bytes and is stepped over as one, which keeps its halves
        // together.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (bytes > maxBytes)
            return name.left(i);
        i += pair ? 2 : 1;
    }
    return name;
}

namespace {
// Puts marker into fn's last component, before its extension, cutting the part before
// the marker so the component stays within a file system's name limit. A name whose
// extension leaves no room is cut whole and takes the marker at its end.
QString withMarker(const QString &fn, const QString &marker)
{
    constexpr qsizetype maxNameBytes = 255;
    const qsizetype slash = fn.lastIndexOf(QLatin1Char('/'));
    const QString folder = fn.left(slash + 1);
    const QString name = fn.mid(slash + 1);
    const qsizetype at = markerPosition(name);
    QString stem = name.left(at);
    QString extension = name.mid(at);
    const qsizetype markerBytes = marker.toUtf8().size();
    if ((stem + extension).toUtf8().size() + markerBytes <= maxNameBytes)
        return folder + stem + marker + extension;
    // The extension is kept whole and the stem pays for the marker: a case-clash marker takes 36
    // bytes, so with ".txt" the stem may keep 255 - 36 - 4 = 215 bytes.
    const qsizetype stemRoom = maxNameBytes - markerBytes - extension.toUtf8().size();
    if (stemRoom > 0)
        return folder + leftInUtf8Bytes(stem, stemRoom) + marker + extension;
    return folder + leftInUtf8Bytes(name, maxNameBytes - markerBytes) + marker;
}
}

QString makeConflictFileName(const QString &fn, const QDateTime &dt, const QString &user)
{
    QString conflictMarker = QStringLiteral(" (conflicted copy ");
    if (!user.isEmpty()) {
        QString userName = sanitizeForFileName(user);
        // conflictFileBaseNameFromPattern() takes the first ')' after the marker's start as its
        // end, so a parenthesis from the user name would end it too early.
        userName.replace(QLatin1Char('('), QLatin1Char('_'));
        userName.replace(QLatin1Char(')'), QLatin1Char('_'));
        conflictMarker += userName + QLatin1Char(' ');
    }
    // The time is written without colons, which Windows does not allow in file names.
    conflictMarker += dt.toString(QStringLiteral("yyyy-MM-dd hhmmss")) + QLatin1Char(')');
    return withMarker(fn, conflictMarker);
}

QString makeCaseClashConflictFileName(const QString &filename, const QDateTime &datetime)
{
    const QString marker = QStringLiteral(" (case clash from ") + datetime.toString(QStringLiteral("yyyy-MM-dd hhmmss")) + QLatin1Char(')');
    return withMarker(filename, marker);
}

bool isCaseClashConflictFile(const QString &name)
{
    // Looks at the last component only, so an ordinary file inside a folder with such a name does
    // not count.
    return FileSystem::lastComponent(name).contains(QLatin1String("(case clash from"));
}

bool isConflictFile(const QString &name)
{
    // Asked of every item of every run: a name with neither '_' nor '(' is no
    // conflict copy, and most names have neither. One pass from the end finds
    // the last component and whether it has one of them.
    const QChar *const begin = name.constData();
    const QChar *const end = begin + name.size();
    const QChar *start = end;
    bool marked = false;
    while (start != begin) {
        const char16_t c = start[-1].unicode();
        if (c <= u'_') { // as are '/' and '(', unlike small letters
            if (c == u'/')
                break;
            marked = marked || c == u'_' || c == u'(';
        }
        --start;
    }
    if (!marked)
        return false;
    // start now points just behind the last slash, or at the beginning if there is none; a path
    // that ends in a slash has an empty last component and was answered above. Each marker text
    // here has a '_' or a '(' in it, which the scan above relies on; a new marker with neither
    // would never get this far.
    const QStringView bname(start, end);
    return bname.contains(QLatin1String("_conflict-")) || bname.contains(QLatin1String("(conflicted copy"))
        || bname.contains(QLatin1String("(case clash from"));
}

// Cuts the marker out of a conflict name: "a_conflict-1.txt" and "a (conflicted copy me 1).txt"
// both give "a.txt". Without either marker the result is empty, as it is for a case-clash name. A
// stem that withMarker() shortened comes back short.
QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName)
{
    const qsizetype a = conflictName.lastIndexOf("_conflict-");
    qsizetype b = conflictName.lastIndexOf("(conflicted copy");
    // The space before the parenthesis belongs to the marker; left in place, it would give "a
    // .txt". The test b > 0 also covers the -1 of a marker not found.
    if (b > 0 && conflictName.at(b - 1) == ' ')
        b -= 1;
    const qsizetype start = std::max(a, b);
    if (start == -1)
        return QByteArray();
    qsizetype end = conflictName.lastIndexOf('.');
    // A dot before the marker is part of the stem: "v1.2_conflict-5" has no extension behind the
    // marker, so everything up to the end is cut and "v1.2" remains.
    if (end <= start)
        end = conflictName.size();
    // This marker can hold a user name with dots in it, so its closing parenthesis and not the
    // last dot tells where it ends.
    if (start == b) {
        const qsizetype paren = conflictName.indexOf(')', start);
        if (paren >= 0)
            end = paren + 1;
    }
    return conflictName.left(start) + conflictName.mid(end);
}

QString leadingSlashPath(const QString &path)
{
    // An empty path becomes "/".
    return path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
}

QString trailingSlashPath(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString noLeadingSlashPath(const QString &path)
{
    // The size test keeps a lone "/" as it is, and only one slash is removed: "//a" becomes "/a".
    return (path.size() > 1 && path.startsWith(QLatin1Char('/'))) ? path.mid(1) : path;
}

QString noTrailingSlashPath(const QString &path)
{
    return (path.size() > 1 && path.endsWith(QLatin1Char('/'))) ? path.left(path.size() - 1) : path;
}

QString fullRemotePathToRemoteSyncRootRelative(const QString &fullRemotePath, const QString &remoteSyncRoot)
{
    // The slash at the end makes the prefix match whole folder names, so root "files/me" does not
    // match "files/menu". With that root, "/files/me/docs/" becomes "docs"; a path that does not
    // match is returned unchanged. An empty root and "/" both end up as "/" here.
    const QString root = trailingSlashPath(noLeadingSlashPath(remoteSyncRoot));
    if (root == QLatin1String("/"))
        return noLeadingSlashPath(noTrailingSlashPath(fullRemotePath));
    const QString full = noLeadingSlashPath(fullRemotePath);
    if (full.startsWith(root))
        return noLeadingSlashPath(noTrailingSlashPath(full.mid(root.size())));
    return fullRemotePath;
}

QUrl concatUrlPath(const QUrl &url, const QString &concatPath, const QUrlQuery &queryItems)
{
    // Read decoded and set decoded below, so a '%' or '#' in a file name is encoded once;
    // concatPath must therefore come unencoded. Exactly one slash is put at the joint: "/a/" with
    // "/b" and "/a" with "b" both give "/a/b".
    QString path = url.path(QUrl::FullyDecoded);
    if (!concatPath.isEmpty()) {
        if (path.endsWith(QLatin1Char('/')) && concatPath.startsWith(QLatin1Char('/')))
            path.chop(1);
        else if (!path.endsWith(QLatin1Char('/')) && !concatPath.startsWith(QLatin1Char('/')))
            path += QLatin1Char('/');
        path += concatPath;
    }
    QUrl result = url;
    result.setPath(path, QUrl::DecodedMode);
    // The query of url is replaced or removed, never merged with queryItems.
    if (queryItems.isEmpty())
        result.setQuery(QString());
    else
        result.setQuery(queryItems);
    return result;
}

bool isPathWindowsVudavPartitionRoot(const QString &path)
{
    // The bounds on the size also make at(1) and at(2) valid below. "C:", "C:/" and "C:\" pass,
    // while "C:/x" does not.
    if (path.size() < 2 || path.size() > 3)
        return false;
    if (!path.at(0).isLetter() || path.at(1) != QLatin1Char(':'))
        return false;
    return path.size() == 2 || path.at(2) == QLatin1Char('/') || path.at(2) == QLatin1Char('\\');
}

bool fsCasePreserving()
{
    return fsCasePreserving_override;
}

bool fileNamesEqual(const QString &fn1, const QString &fn2)
{
    const QString c1 = QFileInfo(fn1).canonicalFilePath();
    const QString c2 = QFileInfo(fn2).canonicalFilePath();
    // canonicalFilePath() resolves links and is empty for a path that does not exist. Without this
    // test two missing files would compare equal; with it, a missing file is not even equal to
    // itself.
    if (c1.isEmpty())
        return false;
    return c1.compare(c2, fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

QString fileNameForGuiUse(const QString &fName)
{
    return fName;
}

void sortFilenames(QStringList &fileNames)
{
    QCollator collator;
    // Compares runs of digits as numbers, so "a2" sorts before "a10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::sort(fileNames.begin(), fileNames.end(), collator);
}

qint64 freeDiskSpace(const QString &path)
{
    const std::u16string longPath = FileSystem::longWinPath(path).toStdU16String();
    struct statvfs st;
    if (statvfs(platform::toPosixPath(longPath).c_str(), &st) != 0)
        return -1;
    // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root.
    // Callers must test for the -1 of a failed query before comparing sizes.
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

QString escape(const QString &in)
{
    return in.toHtmlEscaped();
}

QString escapeControlCharacters(const QString &text)
{
    // Covers the control ranges below 0x20 and from 0x7F to 0x9F, plus the Unicode line and
    // paragraph separators. Backslashes are left alone, so the result is for display and cannot be
    // turned back reliably.
    const auto isControl = [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; };
    if (std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return isControl(c.unicode()); }))
        return text;
    QString result;
    result.reserve(text.size() + 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!isControl(u)) {
            result.append(c);
            continue;
        }
        switch (u) {
        case u'\n':
            result.append(QLatin1String("\\n"));
            break;
        case u'\r':
            result.append(QLatin1String("\\r"));
            break;
        case u'\t':
            result.append(QLatin1String("\\t"));
            break;
        case 0:
            result.append(QLatin1String("\\0"));
            break;
        default:
            result.append(u <= 0xFF ? QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'))
                                    : QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0')));
        }
    }
    return result;
}

// Expects hex digits without separators: "a1b2c3" is split into "a1 b2 c3", and the blanks become
// colons on request. The last digit of an odd-length input is dropped.
QByteArray formatFingerprint(const QByteArray &fmhash, bool colonSeparated)
{
    QByteArray hash;
    const int steps = int(fmhash.length() / 2);
    for (int i = 0; i < steps; ++i) {
        hash.append(fmhash[i * 2]);
        hash.append(fmhash[i * 2 + 1]);
        hash.append(' ');
    }
    QByteArray fp = hash.trimmed();
    if (colonSeparated)
        fp.replace(' ', ':');
    return fp;
}

QByteArray normalizeEtag(QByteArray etag)
{
    // Some web servers add -gzip to the tag of a compressed reply; removing it lets the tag match
    // the one of the plain reply. Here the suffix sits inside the quotes, so 6 characters go at
    // the end and 1 at the start: "abc-gzip" in quotes becomes abc.
    if (etag.startsWith('"') && etag.endsWith("-gzip\"")) {
        etag.chop(6);
        etag.remove(0, 1);
    }
    if (etag.endsWith("-gzip"))
        etag.chop(5);
    // The size test keeps a lone quote, which both starts and ends with one, from being taken for
    // a pair. A weak tag starts with W/ and keeps its quotes.
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"')) {
        etag.chop(1);
        etag.remove(0, 1);
    }
    etag.squeeze();
    return etag;
}

QByteArray userAgentString()
{
    // Every request carries it: the system's names (read from files of the
    // system) are looked up once per process, and the string is rebuilt only
    // when the application's name changes.
    static const QString systemPart = QStringLiteral("%1-%2 ClientArchitecture: %3 OsArchitecture: %4")
                                          .arg(QSysInfo::productType(), QSysInfo::kernelVersion(),
                                               QSysInfo::buildCpuArchitecture(), QSysInfo::currentCpuArchitecture());
    static QMutex mutex;
    static QString builtFor;
    static QByteArray agent;
    const QString applicationName = QCoreApplication::applicationName();
    QMutexLocker lock(&mutex);
    if (agent.isEmpty() || builtFor != applicationName) {
        agent = QStringLiteral("Mozilla/5.0 (%1) vantrel/%2 (%3, %4)")
                    .arg(QStringLiteral("Windows"), QStringLiteral(HALVIK_VERSION_STRING), applicationName, systemPart)
                    .toLatin1();
        builtFor = applicationName;
    }
    // The copy is made before the lock is released, so another thread cannot rebuild the string
    // during the copying.
    return agent;
}

QByteArray friendlyUserAgentString()
{
    return QStringLiteral("%1 (Desktop Client - %2)").arg(QSysInfo::machineHostName(), QStringLiteral("Windows")).toUtf8();
}

QString platformName()
{
    return QSysInfo::prettyProductName();
}

int rand()
{
    const quint32 v = QRandomGenerator64::global()->generate();
    // Scales 32 random bits to the range 0 to 32766: half of the range, 2^31, gives 16383, and
    // even the largest v stays below 32767.
    return int((quint64(v) * 32767) >> 32);
}

bool writeRandomFile(const QString &fname, int size)
{
    const int maxSize = 10 * 10 * 1024;
    // rand() stays below maxSize, so a size picked here lies between 0 and 32766.
    if (size == -1)
        size = rand() % maxSize;
    QString randString;
    randString.reserve(size);
    // Characters below 128 take one byte each in UTF-8, so size counts bytes too, except where
    // Text mode writes a line break as two.
    for (int i = 0; i < size; ++i)
        randString.append(QChar(rand() % 128));
    QFile file(fname);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return false;
    QTextStream out(&file);
    out << randString;
    return true;
}

void sleep(int sec)
{
    // sec must not be negative, as the cast would turn it into an enormous wait.
    QThread::sleep(static_cast<unsigned long>(sec));
}

void usleep(int usec)
{
    QThread::usleep(static_cast<unsigned long>(usec));
}

void crash()
{
    // Ends the process at once, with no destructors or exit handlers run.
    std::abort();
}

void StopWatch::start()
{
    // Laps of an earlier run stay in the map; only reset() clears them.
    _startTime = QDateTime::currentDateTimeUtc();
    _timer.start();
}

quint64 StopWatch::stop()
{
    // Adding the lap starts a watch that was not running, so elapsed() below has a valid timer.
    // The time must be read before invalidate(); start time and laps are kept for later queries.
    addLapTime(QStringLiteral("_STOPWATCH_END"));
    const quint64 duration = quint64(_timer.elapsed());
    _timer.invalidate();
    return duration;
}

void StopWatch::reset()
{
    _timer.invalidate();
    _startTime = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    _lapTimes.clear();
}

quint64 StopWatch::addLapTime(const QString &lapName)
{
    if (!_timer.isValid())
        start();
    const quint64 re = quint64(_timer.elapsed());
    // Counted from the start, not from the lap before; a repeated name overwrites the earlier
    // time.
    _lapTimes[lapName] = re;
    return re;
}

QDateTime StopWatch::startTime() const
{
    return _startTime;
}

QDateTime StopWatch::timeOfLap(const QString &lapName) const
{
    const quint64 t = durationOfLap(lapName);
    // durationOfLap() gives 0 for an unknown name, so 0 is answered with an invalid date, also for
    // a lap taken within the first millisecond.
    if (t == 0)
        return QDateTime();
    return _startTime.addMSecs(qint64(t));
}

quint64 StopWatch::durationOfLap(const QString &lapName) const
{
    return _lapTimes.value(lapName, 0);
}

}
}
