#pragma once
// HTTP dates in the one form servers send and this client writes, "Sun, 06 Nov 1994 08:49:37 GMT", read and written without Qt's lenient parsing.

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QStringView>

#include <optional>

namespace FRW {

// The date of a time from the year 1000 to 9999, the years the form has four digits for.
LODIX_EXPORT QByteArray formatHttpDate(qint64 secondsSinceEpoch);

// The seconds since 1970 (negative before) of a text formatHttpDate gives back byte for byte:
// the weekday that fits, a day that exists, "GMT", single spaces. Anything else, nothing.
LODIX_EXPORT std::optional<qint64> parseHttpDate(QByteArrayView text);
LODIX_EXPORT std::optional<qint64> parseHttpDate(QStringView text);

}
