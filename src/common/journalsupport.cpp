/*
 * Stateless helpers for volume space, paths, conflict names and checksum headers, plus one flag
 * taken from the environment and kept for the life of the process.
 */
#include "common/journalsupport_p.h"

#include <QtCore/QFile>
#include <QtCore/QThread>

#include <sys/statvfs.h>

namespace FRW::JournalSupport {

qint64 freeDiskSpace(const QString &path)
{
    QString posix = path;
    // statvfs would take the long-path prefix for a part of the name, so it is cut off first.
    if (posix.startsWith(QLatin1String("\\\\?\\")))
        posix = posix.mid(4);
    struct statvfs st {};
    if (::statvfs(QFile::encodeName(posix).constData(), &st) != 0)
        return -1;
    return qint64(st.f_bavail) * qint64(st.f_frsize);
}

static bool readCasePreserving()
{
    const QByteArray env = qgetenv("FERROW_TEST_CASE_PRESERVING");
    if (env.isEmpty())
        return true;
    bool ok = false;
    const int value = env.toInt(&ok, 10);
    return ok && value != 0;
}

bool fsCasePreserving()
{
    // Read on the first call only: a later change of the environment has no effect.
    static const bool value = readCasePreserving();
    return value;
}

QString trailingSlashPath(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName)
{
    const qsizetype a = conflictName.lastIndexOf("_conflict-");
    qsizetype b = conflictName.lastIndexOf("(conflicted copy");
    // The space before the bracket belongs to the marker: "a (conflicted copy 1).txt" gives
    // "a.txt", not "a .txt".
    if (b > 0 && conflictName.at(b - 1) == ' ')
        b -= 1;
    // Of two markers the later one counts, so a conflict copy of a conflict copy loses only its
    // last marker.
    const qsizetype start = qMax(a, b);
    if (start == -1)
        return {};
    const qsizetype lastDot = conflictName.lastIndexOf('.');
    qsizetype end = lastDot > start ? lastDot : conflictName.size();
    if (start == b) {
        // The closing bracket is a better end than the last dot, which may lie inside the marker:
        // "a (conflicted copy 1.2)" gives "a".
        const qsizetype paren = conflictName.indexOf(')', start);
        if (paren != -1)
            end = paren + 1;
    }
    return conflictName.left(start) + conflictName.mid(end);
}

bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum)
{
    if (header.isEmpty()) {
        type->clear();
        checksum->clear();
        return true;
    }
    const qsizetype colon = header.indexOf(':');
    if (colon < 0)
        return false;
    *type = header.left(colon);
    *checksum = header.mid(colon + 1);
    return true;
}

void usleep(int microseconds)
{
    QThread::usleep(static_cast<unsigned long>(microseconds));
}

}
