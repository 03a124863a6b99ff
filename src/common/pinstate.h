#pragma once
// Pin state of a path and availability of a folder for virtual files.

#include "common/lodixlib.h"

#include <QtCore/QObject>

namespace FRW {
Q_NAMESPACE_EXPORT(LODIX_EXPORT)

// Whether the content of a path stays on the device. Inherited is never an
// effective state: it means "ask the nearest ancestor".
enum class PinState {
    Inherited = 0,
    AlwaysLocal = 1,
    OnlineOnly = 2,
    Unspecified = 3,
    Excluded = 4,
};
Q_ENUM_NS(PinState)

// Availability of a folder as the user sees it.
enum class VfsItemAvailability {
    AlwaysLocal = 0,
    AllHydrated = 1,
    Mixed = 2,
    AllDehydrated = 3,
    OnlineOnly = 4,
};
Q_ENUM_NS(VfsItemAvailability)

}
