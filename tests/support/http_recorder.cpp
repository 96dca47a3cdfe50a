/*
 * Records a handler's answer in memory and builds requests for it. The first status fixes the
 * header fields as sent, and write or flush without one implies 200. StringBody hands out its
 * string from a moving offset.
 */
#include "support/http_recorder.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace support {

void RecordingResponseWriter::writeHeader(int status) {
    if (status_) return;
    status_ = status;
    // A copy is taken at the first status, so header changes made after that do not appear as
    // sent.
    sent_ = pending_;
}

Err RecordingResponseWriter::write(std::string_view data) {
    if (!status_) writeHeader(200);
    body_.append(data);
    return std::nullopt;
}

Err RecordingResponseWriter::flush() {
    if (!status_) writeHeader(200);
    ++flushes_;
    return std::nullopt;
}

// Once offset_ reaches the end, the read returns 0 bytes; chunk_ 0 means no piece limit.
Result<size_t> StringBody::read(char* buffer, size_t size) {
    size_t n = std::min(size, data_.size() - offset_);
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
}

http::Request makeRequest(std::string method, std::string target,
                          std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body) {
    http::Request r;
    r.method = std::move(method);
    // With no '?', substr(0, npos) makes the path the whole target and rawQuery stays empty.
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    bool hasHost = false;
    for (auto& [k, v] : headers) {
        hasHost = hasHost || http::equalsIgnoreCase(k, "Host");
        r.headers.add(k, v);
    }
    if (!hasHost) r.headers.add("Host", "localhost");
    r.remoteAddress = "127.0.0.1:50000";
    r.localAddress = "127.0.0.1:8080";
    if (body) {
        r.contentLength = int64_t(body->size());
        r.body = std::make_shared<StringBody>(std::move(*body));
    } else {
        r.contentLength = 0;
    }
    return r;
}

}  // namespace support
