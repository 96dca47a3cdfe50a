// Header fields, body reading and the plain-text and JSON replies of the
// plain HTTP types. (Path and query helpers are not here yet.)
#include "platform/http.hpp"

#include <cerrno>

namespace lumivar::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_) {
        if (equalsIgnoreCase(k, name)) return v;
    }
    return "";
}

bool Headers::has(std::string_view name) const {
    for (const auto& f : fields_) {
        if (equalsIgnoreCase(f.first, name)) return true;
    }
    return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : fields_) {
        if (equalsIgnoreCase(k, name)) out.push_back(v);
    }
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    erase(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

Result<std::string> Request::readBody(size_t cap) {
    std::string out;
    if (!body) return out;
    auto source = std::move(body);
    char buffer[4096];
    for (;;) {
        auto n = source->read(buffer, sizeof buffer);
        if (!n) return n.error();
        if (*n == 0) return out;
        if (out.size() + *n > cap) return Error("http: request body too large", kBodyTooLarge);
        out.append(buffer, *n);
    }
}

void error(ResponseWriter& w, std::string_view message, int status) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body += '\n';
    w.write(body);
}

void writeJSON(ResponseWriter& w, int status, std::string_view body) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(body);
}

}  // namespace lumivar::http
