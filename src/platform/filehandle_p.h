#pragma once
// What the layer's other facilities need to know of an open file handle.

#include "platform/wintypes.h"

#include <string>

namespace platform {
// The POSIX path a file handle of this layer was opened on; empty when the
// handle is no open file of this layer.
std::string pathOfFileHandle(HANDLE handle);
}
