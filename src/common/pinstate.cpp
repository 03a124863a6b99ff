#include "common/pinstate.h"

#include <QtCore/QMetaType>

namespace {
// Known to the meta-type system by name before anything queues them.
const int registered = [] {
    qRegisterMetaType<FRW::PinState>("FRW::PinState");
    qRegisterMetaType<FRW::VfsItemAvailability>("FRW::VfsItemAvailability");
    return 0;
}();
}
