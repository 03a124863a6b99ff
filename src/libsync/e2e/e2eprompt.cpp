/*
 * Defines the prompt interface's virtual destructor out of line, in one place.
 */
#include "libsync/e2e/e2eprompt.h"

namespace FRW {

AbstractE2ePrompt::~AbstractE2ePrompt() = default;

}
