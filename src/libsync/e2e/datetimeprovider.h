#pragma once
// A replaceable source of "now": code that must ask for the current date and
// time through an object that tests can swap holds one of these.

#include "libsync/reziviorlib.h"

#include <QtCore/QDate>
#include <QtCore/QDateTime>

namespace FRW {

class REZIVIROR_EXPORT DateTimeProvider
{
public:
    DateTimeProvider() = default;
    DateTimeProvider(const DateTimeProvider &) = default;
    DateTimeProvider &operator=(const DateTimeProvider &) = default;
    virtual ~DateTimeProvider();

    // The current local date and time.
    [[nodiscard]] virtual QDateTime currentDateTime() const;
    // The current local date.
    [[nodiscard]] virtual QDate currentDate() const;
};

}
