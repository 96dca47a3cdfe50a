// An in-memory ResponseWriter that records what a handler answers, and a
// helper that builds requests, so handlers can be driven without a server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.hpp"

namespace support {

namespace http = lumivar::http;
using lumivar::Err;
using lumivar::Error;
using lumivar::Result;

class RecordingResponseWriter final : public http::ResponseWriter {
public:
    http::Headers& header() override { return pending_; }
    // The first call fixes the status and the header fields that are sent.
    void writeHeader(int status) override;
    Err write(std::string_view data) override;
    Err flush() override;

    // 200 when the handler wrote without a status or wrote nothing at all.
    int status() const { return status_.value_or(200); }
    bool wroteHeader() const { return status_.has_value(); }
    // The header fields as sent (as pending when nothing was sent yet).
    const http::Headers& headers() const { return status_ ? sent_ : pending_; }
    const std::string& body() const { return body_; }
    int flushes() const { return flushes_; }

private:
    http::Headers pending_;
    http::Headers sent_;
    std::optional<int> status_;
    std::string body_;
    int flushes_ = 0;
};

// A body read from a string, optionally in pieces of at most chunk bytes.
class StringBody final : public http::BodySource {
public:
    explicit StringBody(std::string data, size_t chunk = 0) : data_(std::move(data)), chunk_(chunk) {}
    Result<size_t> read(char* buffer, size_t size) override;

private:
    std::string data_;
    size_t chunk_;
    size_t offset_ = 0;
};

// A request as a server would hand it over: path and query split from the
// target, headers in the given order, Host "localhost" unless given, a body
// when one is given.
http::Request makeRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::optional<std::string> body = std::nullopt);

}  // namespace support
