#pragma once
// The category of an error that a sync run reports.

#include <QtCore/QMetaType>

namespace FRW {

enum class ErrorCategory {
    NoError = 0,
    GenericError = 1,
    NetworkError = 2, // the remote host closed the connection, or a temporary network failure
    InsufficientRemoteStorage = 3,
    // Shorter names of the same values.
    General = GenericError,
    Network = NetworkError,
};

}

Q_DECLARE_METATYPE(FRW::ErrorCategory)
