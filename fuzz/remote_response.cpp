// The HTTPS client's framing of an answer read to the connection's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/tls_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const size_t cap = 1024;
    auto res = lumivar::tls::parseResponse(bytes, cap);
    if (res.ok() && (res->body.size() > cap || res->status < 100 || res->status > 999)) std::abort();
    return 0;
}
