// The fixture-definition heading reader over arbitrary text: it must neither
// crash nor hang, and a heading it accepts is non-empty, bounded, valid UTF-8
// without markup or control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/unicode.hpp"
#include "server/fixture_library.hpp"

namespace {

void checkName(std::string_view name) {
    if (name.empty() || name.size() > 200 || !lumivar::text::validUTF8(name)) std::abort();
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
    }
    if (lumivar::text::trimSpace(name) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    auto heading = lumivar::server::readFixtureHeading(xml);
    if (!heading) {
        if (heading.error().message().empty()) std::abort();
        return 0;
    }
    checkName(heading->manufacturer);
    checkName(heading->model);
    return 0;
}
