#include <algorithm>
#include <memory>

#include "osc/server.hpp"
#include "platform/http_client.hpp"
#include "platform/unicode.hpp"

namespace lumivar::osc {

namespace {

constexpr const char* kUnavailable = "Pi state unavailable; command was not retried";
constexpr const char* kInvalidState = "Invalid Pi state; command was not retried";

// Up to limit bytes of the body; an error when reading fails before that.
Result<std::string> readUpTo(http::StreamingResponse& body, size_t limit) {
    std::string out;
    char buffer[16384];
    while (out.size() < limit) {
        auto n = body.read(buffer, std::min(sizeof buffer, limit - out.size()));
        if (!n) return n.error();
        if (*n == 0) break;
        out.append(buffer, *n);
    }
    return out;
}

// Drops a UTF-8 sequence that a byte limit cut off at the end.
void dropCutSequence(std::string& s) {
    size_t i = s.size();
    size_t back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        --i;
        ++back;
    }
    if (i == 0) return;
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    if (need > back) s.resize(i - 1);
}

}  // namespace

oscBackend oscProxyBackend(std::shared_ptr<http::Client> client) {
    return [client](std::stop_token stop, Duration timeout,
                    const std::optional<oscCommand>& command) -> Result<oscLightingState> {
        http::ClientRequest request;
        request.method = command ? "POST" : "GET";
        request.target = "/internal/osc";
        request.headers.set("Host", "localhost");
        request.headers.set("Content-Type", "application/json");
        if (command) request.body = encodeOSCCommand(*command);
        request.timeout = timeout;
        // The call ends as soon as the OSC server stops, not at its time-out.
        request.stop = stop;

        auto response = client->open(request);
        if (!response) return Error(kUnavailable);
        http::StreamingResponse& r = **response;
        if (r.status() == 200) {
            auto body = readUpTo(r, kMaxStateBody);
            if (!body) return Error(kInvalidState);
            auto state = decodeOSCLightingState(*body);
            if (!state) return Error(kInvalidState);
            return state;
        }
        auto body = readUpTo(r, kMaxErrorBody);
        std::string text = body ? std::move(*body) : std::string();
        dropCutSequence(text);
        text = std::string(text::trimSpace(text));
        // An answer without a text still has to read as a failure on the
        // controllers, which show an empty problem as "online".
        if (text.empty()) {
            text = "Pi state request failed with status " + std::to_string(r.status()) + "; command was not retried";
        }
        return Error(std::move(text));
    };
}

}  // namespace lumivar::osc
