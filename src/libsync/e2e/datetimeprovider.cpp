/*
 * Default clock: both methods read the system's local time afresh on each call.
 */
#include "libsync/e2e/datetimeprovider.h"

namespace FRW {

DateTimeProvider::~DateTimeProvider() = default;

QDateTime DateTimeProvider::currentDateTime() const
{
    return QDateTime::currentDateTime();
}

QDate DateTimeProvider::currentDate() const
{
    return QDate::currentDate();
}

}
