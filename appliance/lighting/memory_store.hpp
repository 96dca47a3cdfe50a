// A lighting store that lives only in memory: it has no folder, its writer
// keeps nothing and reports success (the in-memory state is the only copy),
// and its folder sync does nothing. Revisions, validation, playback clocks and
// the output rules behave exactly as in the lighting state service.
#pragma once

#include <memory>
#include <string>

#include "lighting/store.hpp"
#include "platform/clock.hpp"

namespace lumivar::lighting {

struct memoryStoreSettings {
    std::string key;       // the control key requests must present
    std::string deviceId;  // the snapshot's device identity
    std::string patch;     // the show document at revision 0
    std::shared_ptr<const Clock> clock = SystemClock::shared();
};

// The store with schema 1, revision 0, output disabled, a fresh effect clock
// with no running effects and no output routes. The patch is taken as given;
// the caller validates it and lets the effect clock observe it.
std::unique_ptr<lightingStore> newMemoryLightingStore(memoryStoreSettings settings);

}  // namespace lumivar::lighting
