#include "common/filesystemkeptaside.h"

namespace FRW::FileSystem {

QString keptAsideOriginalName(const QString &fileName)
{
    static const QLatin1String marker(".~kept");
    if (!mayBeKeptAsideName(fileName))
        return {};
    const qsizetype markerAt = fileName.lastIndexOf(marker);
    const qsizetype digitsAt = markerAt + marker.size();
    const qsizetype digits = fileName.size() - digitsAt;
    // Beyond ".": at least one character of the name.
    if (markerAt < 2 || digits < 1 || digits > 4)
        return {};
    for (qsizetype i = digitsAt; i < fileName.size(); ++i) {
        if (fileName.at(i) < QLatin1Char('0') || fileName.at(i) > QLatin1Char('9'))
            return {};
    }
    const QString original = fileName.mid(1, markerAt - 1);
    // "." and ".." name no file of their own.
    if (original == QLatin1String(".") || original == QLatin1String(".."))
        return {};
    return original;
}

}
