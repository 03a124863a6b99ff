#pragma once
// The category of an error that a sync run reports.

#include <QtCore/QMetaType>

namespace FRW {

enum class ErrorCategory {
    NoError = 0,
    General = 1,
    Network = 2,
};

}

Q_DECLARE_METATYPE(FRW::ErrorCategory)
