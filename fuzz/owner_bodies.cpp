// The gateway's claim, login and session-settings bodies over arbitrary
// bytes, read the way the routes read them (type, cap, one JSON value,
// strict members): no crash, no hang, and an accepted body holds what the
// routes rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "owner/bodies.hpp"
#include "owner/replies.hpp"

namespace {

namespace http = lumivar::http;

// Gives out the bytes in order, at most size per read, and returns 0 once they are used up.
class Body final : public http::BodySource {
public:
    explicit Body(std::string data) : data_(std::move(data)) {}
    lumivar::Result<size_t> read(char* buffer, size_t size) override {
        size_t n = std::min(size, data_.size() - offset_);
        std::copy_n(data_.data() + offset_, n, buffer);
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    size_t offset_ = 0;
};

// Keeps the status from the most recent writeHeader and drops any body written.
class Discard final : public http::ResponseWriter {
public:
    http::Headers& header() override { return headers_; }
    void writeHeader(int s) override { status = s; }
    lumivar::Err write(std::string_view) override { return {}; }
    lumivar::Err flush() override { return {}; }
    int status = 0;

private:
    http::Headers headers_;
};

// Content-Length always equals the input size, so the size cap is met only by what readJSON itself
// checks.
http::Request request(const uint8_t* data, size_t size) {
    http::Request r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.contentLength = static_cast<int64_t>(size);
    r.body = std::make_shared<Body>(std::string(reinterpret_cast<const char*>(data), size));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        http::Request r = request(data, size);
        Discard w;
        lumivar::owner::CredentialBody body;
        bool ok = lumivar::owner::readJSON(
            w, r, [&](lumivar::json::Value root) { return lumivar::owner::decodeCredentials(root, body); });
        // readJSON must report success exactly when no status was written.
        if (ok == (w.status != 0)) std::abort();
        // An accepted body is never larger than kBodyCap.
        if (ok && size > lumivar::owner::kBodyCap) std::abort();
    }
    {
        http::Request r = request(data, size);
        Discard w;
        int64_t days = 0;
        bool ok = lumivar::owner::readJSON(
            w, r, [&](lumivar::json::Value root) { return lumivar::owner::decodeDays(root, days); });
        if (ok == (w.status != 0)) std::abort();
        // Any refusal of the days body, even for size or type, must be 400.
        if (!ok && w.status != 400) std::abort();
    }
    return 0;
}
