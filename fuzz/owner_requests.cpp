// The owner's maintenance request bodies (network, SSH, Wi-Fi discovery and
// update) over arbitrary bytes. The first byte picks the route, the rest is
// the body. Every answer must be a known status, and an accepted request
// must have written exactly one request file that is valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "owner/maintenance.hpp"
#include "platform/json.hpp"

namespace {

namespace http = lumivar::http;

class Body final : public http::BodySource {
public:
    explicit Body(std::string data) : data_(std::move(data)) {}
    lumivar::Result<size_t> read(char* buffer, size_t size) override {
        size_t n = std::min(size, data_.size() - offset_);
        data_.copy(buffer, n, offset_);
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    size_t offset_ = 0;
};

class Writer final : public http::ResponseWriter {
public:
    http::Headers& header() override { return headers_; }
    void writeHeader(int s) override {
        if (status == 0) status = s;
    }
    lumivar::Err write(std::string_view) override {
        if (status == 0) status = 200;
        return {};
    }
    lumivar::Err flush() override { return {}; }
    int status = 0;

private:
    http::Headers headers_;
};

struct Harness {
    std::string written;
    int writes = 0;
    std::shared_ptr<lumivar::owner::Maintenance> maintenance;
    std::unique_ptr<http::Router> router;

    Harness() {
        lumivar::owner::MaintenanceConfig c;
        c.directory = "/nonexistent-owner";
        c.runtimeDirectory = "/nonexistent-run";
        c.updateDirectory = "/nonexistent-update";
        // The generation is read before a central approval would be asked
        // for, so no body reaches a socket.
        c.generation = "/nonexistent-generation";
        c.randomHex = []() -> lumivar::Result<std::string> { return std::string(64, 'a'); };
        c.writeFile = [this](const std::string&, std::string_view bytes) -> lumivar::Err {
            written.assign(bytes);
            ++writes;
            return {};
        };
        maintenance = lumivar::owner::Maintenance::create(c);
        router = std::make_unique<http::Router>(
            maintenance->routes(), http::Route{"", "", http::anyMethod(), [](http::ResponseWriter& w, http::Request&) {
                                                   http::error(w, "404 page not found", 404);
                                               }});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness h;
    if (size == 0) return 0;
    static const struct {
        const char* method;
        const char* path;
    } routes[] = {{"PUT", "/api/owner/network"},
                  {"PUT", "/api/owner/ssh"},
                  {"POST", "/api/owner/wifi-scan"},
                  {"POST", "/api/owner/update"}};
    const auto& route = routes[data[0] % 4];
    http::Request r;
    r.method = route.method;
    r.path = route.path;
    r.target = route.path;
    r.headers.set("Content-Type", "application/json");
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    r.contentLength = static_cast<int64_t>(body.size());
    r.body = std::make_shared<Body>(body);
    h.writes = 0;
    Writer w;
    h.router->serve(w, r);
    switch (w.status) {
        case 202:
            if (h.writes != 1 || !lumivar::json::parse(h.written)) std::abort();
            break;
        case 400:
        case 409:
        case 415:
        case 422:
        case 503:
            if (h.writes != 0) std::abort();
            break;
        default: std::abort();
    }
    return 0;
}
