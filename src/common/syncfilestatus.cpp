/*
 * Maps a status to the word sent to the file manager integration; Warning and Excluded share one
 * word, and None returns before the shared suffix is added.
 */
#include "common/syncfilestatus.h"

namespace FRW {

QString SyncFileStatus::toSocketAPIString() const
{
    QString word;
    switch (_tag) {
    case None:
        return QStringLiteral("NOP");
    case Sync:
        word = QStringLiteral("SYNC");
        break;
    case Warning:
    case Excluded:
        word = QStringLiteral("IGNORE");
        break;
    case UpToDate:
        word = QStringLiteral("OK");
        break;
    case Error:
        word = QStringLiteral("ERROR");
        break;
    }
    if (_shared)
        word += QStringLiteral("+SWM");
    return word;
}

}
