/*
 * Declares the status codes of a sync run with fixed qint32 values; Q_ENUM makes their names
 * available to Qt's meta-object system and debug output.
 */
#pragma once
// The outcome of one folder's sync run.

#include "libsync/reziviorlib.h"

#include <QtCore/QObject>

namespace FRW {

class REZIVIROR_EXPORT SyncResult
{
    Q_GADGET
public:
    enum Status : qint32 {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6,
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)
};

}
