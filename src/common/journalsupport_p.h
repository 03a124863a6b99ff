#pragma once
// Small helpers of the sync journal that are not part of the library's interface.
//
// They mirror general utilities of the common library (free disk space, the
// case-preserving flag, trailing slashes, conflict-copy names, checksum headers)
// so that the journal stands on its own; they follow the same rules.

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace FRW::JournalSupport {

// Free bytes for the calling user on the volume of path, or -1.
qint64 freeDiskSpace(const QString &path);

// True when names are compared without letter case ("FERROW_TEST_CASE_PRESERVING").
bool fsCasePreserving();

QString trailingSlashPath(const QString &path);

// The file a conflict copy belongs to, by its name; empty without a conflict marker.
QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictName);

// Splits "TYPE:checksum" at the first colon. An empty header gives two empty
// parts; a header without a colon is rejected and leaves the outputs untouched.
bool parseChecksumHeader(const QByteArray &header, QByteArray *type, QByteArray *checksum);

void usleep(int microseconds);

}
