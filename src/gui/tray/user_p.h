#pragma once
// Helpers shared by the tray user's source files.

#include <QtCore/QHash>
#include <QtCore/QString>

namespace FRW::UserDetail {

// The id of an entry the client makes from a text: the 32-bit hash of the
// text negated in 32 bits and widened with its sign, so that the same text
// gives the same id and never collides with the server's positive ids.
inline qint64 negatedHashId(const QString &text)
{
    const qint32 hash = qint32(quint32(qHash(text, 0)));
    return qint64(qint32(0u - quint32(hash)));
}

}
