#include <cstring>

#include "platform/http_client.hpp"

namespace lumivar::http {

namespace {

// Fields that describe one connection rather than the message, plus any the
// Connection field names; they never cross the proxy.
void removeHopByHop(Headers& h) {
    for (const std::string& list : h.values("Connection")) {
        std::string_view rest = list;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) h.erase(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    static const char* const fixed[] = {"Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (const char* name : fixed) h.erase(name);
    Headers kept;
    for (const auto& [name, value] : h.fields()) {
        if (name.size() >= 6 && equalsIgnoreCase(std::string_view(name).substr(0, 6), "Proxy-")) continue;
        kept.add(name, value);
    }
    h = std::move(kept);
}

// The path and query of a request target in origin form.
std::string originForm(const std::string& target) {
    if (target.empty() || target.front() == '/' || target == "*") return target.empty() ? "/" : target;
    size_t scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    size_t slash = target.find_first_of("/?", scheme + 3);
    if (slash == std::string::npos) return "/";
    std::string out = target.substr(slash);
    if (out.front() == '?') out.insert(out.begin(), '/');
    return out;
}

}  // namespace

ReverseProxy::ReverseProxy(std::shared_ptr<Client> client, ProxyOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

void ReverseProxy::serve(ResponseWriter& w, Request& r) {
    auto fail = [&](const Error& e) {
        if (options_.errorHandler) {
            options_.errorHandler(w, r, e);
        } else {
            error(w, "Bad Gateway", 502);
        }
    };

    ClientRequest out;
    out.method = r.method;
    out.target = originForm(r.target);
    out.headers = r.headers;  // Host included: the backend sees the browser's
    removeHopByHop(out.headers);
    out.headers.erase("Content-Length");
    // The server answers "100 Continue" to the client as soon as the body is
    // read here; asking the backend for one too would make its interim
    // answer look like the final one and stop the body half-way.
    out.headers.erase("Expect");
    if (r.body) {
        out.bodySource = r.body;
        out.bodyLength = r.contentLength;
    }
    if (options_.rewrite) options_.rewrite(out, r);

    auto opened = client_->open(out);
    if (!opened) {
        fail(opened.error());
        return;
    }
    std::unique_ptr<StreamingResponse> resp = std::move(*opened);
    int status = resp->status();
    Headers headers = resp->headers();
    removeHopByHop(headers);
    if (options_.modifyResponse) {
        if (Err e = options_.modifyResponse(status, headers)) {
            fail(*e);
            return;
        }
    }
    // The upstream's fields replace those of the same name set here before
    // (a second "X-Content-Type-Options" would otherwise go out).
    Headers& dst = w.header();
    for (const auto& field : headers.fields()) dst.erase(field.first);
    for (const auto& [name, value] : headers.fields()) dst.add(name, value);
    w.writeHeader(status);

    // Each piece goes to the client as soon as it arrives.
    char buffer[32 * 1024];
    for (;;) {
        Result<size_t> n = resp->read(buffer, sizeof buffer);
        if (!n) {
            // The backend broke off after the header went out: make sure the
            // client sees a broken answer, not a short one.
            w.abort();
            return;
        }
        if (*n == 0) break;
        if (w.write(std::string_view(buffer, *n)) || w.flush()) {
            return;  // the client is gone
        }
    }
}

}  // namespace lumivar::http
