#include "libsync/config/owntemporaryfilename.h"

#include <QtCore/QRegularExpression>

namespace FRW {

bool isOwnTemporaryFileName(const QString &fileName)
{
    // A download's suffix is a number below 0x7fff in lower-case hexadecimal; an encrypted
    // copy's is what QTemporaryFile puts in place of "XXXXXX".
    static const QRegularExpression form(QStringLiteral("^\\..+\\.~(?:[0-9a-f]{1,4}|[A-Za-z]{6})$"),
        QRegularExpression::DotMatchesEverythingOption);
    // Most names (the journal's own among them, in every run) fail the literal
    // parts: they spare the pattern's compilation and matching.
    return fileName.startsWith(QLatin1Char('.')) && fileName.contains(QLatin1String(".~")) && form.match(fileName).hasMatch();
}

}
