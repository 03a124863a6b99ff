/*
 * Measures names in UTF-8 bytes against the limit the file system reports. Both error functions
 * rest on nameBytes() and return an empty string for a name that fits.
 */
#include "libsync/config/namelength.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <algorithm>

#include <sys/statvfs.h>

namespace FRW {

int maximumNameBytes(const QString &folder)
{
    struct statvfs st;
    const QByteArray path = QFile::encodeName(folder);
    // A limit reported as zero counts as no answer, since taking it literally would make every
    // name too long.
    if (statvfs(path.constData(), &st) != 0 || st.f_namemax == 0) {
        return 255;
    }
    // The cap also keeps the unsigned value within the range of int.
    return int(std::min<unsigned long>(st.f_namemax, 4096));
}

int nameBytes(QStringView name)
{
    // Three bytes at most per UTF-16 unit: short names need no count.
    if (name.size() <= 85) {
        bool ascii = true;
        for (const QChar c : name) {
            ascii = ascii && c.unicode() < 0x80;
        }
        // For pure ASCII the UTF-16 length is the byte count. "é" has size 1 but takes 2 bytes, so
        // it goes on to the conversion.
        if (ascii) {
            return int(name.size());
        }
    }
    return int(name.toUtf8().size());
}

QString nameTooLongError(QStringView name, int maximumBytes)
{
    const int bytes = nameBytes(name);
    if (bytes <= maximumBytes) {
        return QString();
    }
    return QCoreApplication::translate("FileSystem", "The name is %1 bytes long, longer than this file system allows (%2 bytes).")
        .arg(bytes)
        .arg(maximumBytes);
}

QString nameTooLongToSyncError(QStringView name, int maximumCharacters, int maximumBytes)
{
    // Bytes are tested first, so a name that breaks both limits gets the byte message.
    if (QString bytes = nameTooLongError(name, maximumBytes); !bytes.isEmpty()) {
        return bytes;
    }
    if (name.size() <= maximumCharacters) {
        return QString();
    }
    return QCoreApplication::translate("FileSystem", "The name is %1 characters long, longer than a synced name may be (%2 characters).")
        .arg(name.size())
        .arg(maximumCharacters);
}

}
