// The pump's fetch over the lighting control socket.
#include <mutex>

#include "output/pump.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"

namespace lumivar::output {

namespace {

// 64 planned frames are about 150 kB of JSON; anything far beyond is not an
// answer of the state service.
constexpr size_t kMaxFramesBody = 4u << 20;

struct keptAnswer {
    std::mutex mu;  // one fetch at a time
    std::string tag;
    pumpFrames frames;
};

}  // namespace

pumpFetch fetchPumpFrames(std::shared_ptr<http::Client> client) {
    // One epoch for the life of this fetch: the state service disarms output
    // when it sees a new one, so a restarted pump never inherits armed output.
    Result<std::string> epoch = randomHex(16);
    // The last compact answer and its tag: while the state service's answer
    // stays the same it answers 304 to that tag, and the kept frames serve.
    auto kept = std::make_shared<keptAnswer>();
    return [client = std::move(client), epoch = std::move(epoch), kept](std::stop_token stop,
                                                                        Duration timeout) -> Result<pumpFrames> {
        if (!epoch) return epoch.error();
        if (stop.stop_requested()) return Error("output fetch cancelled");
        std::lock_guard<std::mutex> l(kept->mu);
        http::ClientRequest req;
        req.method = "GET";
        req.target = "/internal/output";
        req.headers.set("Host", "localhost");
        req.headers.set(kPumpHeader, *epoch);
        // The compact form saves both sides the JSON of 512 numbers per route;
        // a state service that does not know it answers JSON.
        req.headers.set("Accept", kCompactFramesType);
        if (!kept->tag.empty()) req.headers.set("If-None-Match", kept->tag);
        req.timeout = timeout;
        auto resp = client->roundTrip(req, kMaxFramesBody);
        if (!resp) return resp.error();
        if (resp->status == 304 && !kept->tag.empty() && resp->headers.get("ETag") == kept->tag) return kept->frames;
        kept->tag.clear();
        if (resp->status != 200) return Error("output state unavailable");
        if (resp->headers.get("Content-Type") != kCompactFramesType) return decodePumpFrames(resp->body);
        auto frames = decodePumpFramesCompact(resp->body);
        if (frames && !resp->headers.get("ETag").empty()) {
            kept->tag = resp->headers.get("ETag");
            kept->frames = *frames;
        }
        return frames;
    };
}

}  // namespace lumivar::output
