#include "server/rehearsal.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lighting/memory_store.hpp"
#include "lighting/show/validate.hpp"
#include "output/routes.hpp"
#include "platform/random.hpp"
#include "server/web_assets.hpp"

namespace lumivar::server {

namespace {

// A body that was already read, handed on byte for byte.
class bufferedBody final : public http::BodySource {
public:
    explicit bufferedBody(std::string data) : data_(std::move(data)) {}
    Result<size_t> read(char* buffer, size_t size) override {
        const size_t n = std::min(size, data_.size() - offset_);
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    size_t offset_ = 0;
};

Result<std::string> embeddedSampleShow() {
    const embedded::File* f = dashboardAssets().find("web/venue-library.json");
    if (f == nullptr) return Error("sample show web/venue-library.json is missing");
    return std::string(f->data);
}

}  // namespace

rehearsalDesk::rehearsalDesk(std::unique_ptr<lighting::lightingStore> store)
    : store_(std::move(store)), router_(routeTable(), refusedRoute()) {}

// What the rehearsal lets through to its store; the store applies its own
// key, method and body rules to each.
std::vector<http::Route> rehearsalDesk::routeTable() {
    auto toStore = [this](http::ResponseWriter& w, http::Request& r) { store_->serve(w, r); };
    return {
        {"", "/api/lighting", http::anyMethod(), toStore},
        {"", "/api/lighting/frames", http::anyMethod(), toStore},
        {"", "/api/lighting/import", http::anyMethod(), toStore},
        {"", "/api/lighting/performance", http::anyMethod(), toStore},
        {"", "/api/playback/flash", http::anyMethod(), toStore},
        {"", "/api/output", http::anyMethod(),
         [this](http::ResponseWriter& w, http::Request& r) { serveOutput(w, r); }},
    };
}

http::Route rehearsalDesk::refusedRoute() {
    return {"", "", http::anyMethod(),
            [](http::ResponseWriter& w, http::Request&) { http::error(w, kRehearsalUnavailable, 403); }};
}

// The output status, and a POST whose command changes the routes; arm,
// resume, blackout and stop never reach the store. The store reads the same
// bytes again and applies its own rules (key, content type, device identity,
// route checks).
void rehearsalDesk::serveOutput(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        store_->serve(w, r);
        return;
    }
    if (r.method == "POST") {
        auto body = r.readBody(kRehearsalOutputCommandLimit);
        if (body) {
            auto command = output::decodeOutputCommand(*body);
            if (command && command->Action == "routes") {
                r.contentLength = static_cast<int64_t>(body->size());
                r.body = std::make_shared<bufferedBody>(std::move(*body));
                store_->serve(w, r);
                return;
            }
        }
    }
    http::error(w, kRehearsalUnavailable, 403);
}

Result<std::shared_ptr<rehearsalDesk>> newRehearsalDesk(rehearsalSources sources) {
    auto show = sources.sampleShow ? sources.sampleShow() : embeddedSampleShow();
    if (!show) return show.error();
    if (auto e = lighting::validateLightingPatch(*show)) return *e;
    auto deviceId = sources.random ? sources.random(16) : randomHex(16);
    if (!deviceId) return deviceId.error();

    auto store = lighting::newMemoryLightingStore(
        lighting::memoryStoreSettings{kRehearsalKey, std::move(*deviceId), std::move(*show), sources.clock});
    store->armGuard = [](Instant) -> Err { return Error(kRehearsalArmRefusal); };
    // Effects and chases that run in the sample show start now, not at the
    // first edit.
    store->effectClock->observe(store->state.Patch, store->currentTime());
    return std::make_shared<rehearsalDesk>(std::move(store));
}

}  // namespace lumivar::server
