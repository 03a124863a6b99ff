#pragma once
// The stored cloud state of placeholders, shared by the Cloud Files calls and
// the file attributes of the layer.

#include "platform/cfapi.h"

#include <string>
#include <sys/types.h>

namespace platform::cloud {

// What "user.halvik.cf.state" holds. Present means: the entry is a placeholder.
struct PlaceholderState
{
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    bool inSync = false;
    // Files: the data is gone; size and times are kept.
    bool dehydrated = false;
    // Folders: their entries come from the provider when they are listed.
    bool onDemandPopulation = false;
    // The permission bits a dehydrated file gave up (it has none meanwhile).
    mode_t savedMode = 0;
};

// Entries are never followed when they are symbolic links.
bool readState(const std::string &path, PlaceholderState *state);
bool writeState(const std::string &path, const PlaceholderState &state);

// The attribute bits a placeholder shows: reparse point, sparse while
// dehydrated, pinned or unpinned.
DWORD attributesOf(const PlaceholderState &state);

}
