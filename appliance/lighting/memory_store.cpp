#include "lighting/memory_store.hpp"

namespace lumivar::lighting {

std::unique_ptr<lightingStore> newMemoryLightingStore(memoryStoreSettings settings) {
    auto store = std::make_unique<lightingStore>();
    // No folder: every path the store builds is handed to the writer below,
    // which never touches the file system.
    store->directory.clear();
    store->key = std::move(settings.key);
    store->writeState = [](const std::string&, std::string_view) { return lightingWriteOutcome{true, std::nullopt}; };
    store->syncDirectory = [](const std::string&) -> lumivar::Err { return std::nullopt; };
    store->requestReboot = []() -> lumivar::Err { return Error("Reboot is unavailable for an in-memory engine"); };
    store->effectClock.emplace();
    store->now = settings.clock ? std::move(settings.clock) : SystemClock::shared();
    store->state.Schema = 1;
    store->state.DeviceID = std::move(settings.deviceId);
    store->state.Revision = 0;
    store->state.Patch = std::move(settings.patch);
    store->state.OutputEnabled = false;
    return store;
}

}  // namespace lumivar::lighting
