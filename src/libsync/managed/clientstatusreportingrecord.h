#pragma once
// One stored client status: its name and value, how often it occurred since
// the last accepted report, and when it last occurred.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>

namespace FRW {

struct REZIVIROR_EXPORT ClientStatusReportingRecord
{
    QByteArray _name;
    qint32 _status = -1;
    quint64 _numOccurences = 1;
    quint64 _lastOccurence = 0; // milliseconds since the epoch, UTC

    bool isValid() const { return _status >= 0 && !_name.isEmpty() && _lastOccurence > 0; }
};

}
