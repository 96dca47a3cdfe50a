// The pump's fetch over the lighting control socket.
#include "output/pump.hpp"
#include "platform/http_client.hpp"
#include "platform/random.hpp"

namespace lumivar::output {

namespace {

// 64 planned frames are about 150 kB of JSON; anything far beyond is not an
// answer of the state service.
constexpr size_t kMaxFramesBody = 4u << 20;

}  // namespace

pumpFetch fetchPumpFrames(std::shared_ptr<http::Client> client) {
    // One epoch for the life of this fetch: the state service disarms output
    // when it sees a new one, so a restarted pump never inherits armed output.
    Result<std::string> epoch = randomHex(16);
    return [client = std::move(client), epoch = std::move(epoch)](std::stop_token stop,
                                                                  Duration timeout) -> Result<pumpFrames> {
        if (!epoch) return epoch.error();
        if (stop.stop_requested()) return Error("output fetch cancelled");
        http::ClientRequest req;
        req.method = "GET";
        req.target = "/internal/output";
        req.headers.set("Host", "localhost");
        req.headers.set(kPumpHeader, *epoch);
        // The compact form saves both sides the JSON of 512 numbers per route;
        // a state service that does not know it answers JSON.
        req.headers.set("Accept", kCompactFramesType);
        req.timeout = timeout;
        auto resp = client->roundTrip(req, kMaxFramesBody);
        if (!resp) return resp.error();
        if (resp->status != 200) return Error("output state unavailable");
        if (resp->headers.get("Content-Type") == kCompactFramesType) return decodePumpFramesCompact(resp->body);
        return decodePumpFrames(resp->body);
    };
}

}  // namespace lumivar::output
