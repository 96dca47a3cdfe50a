// Canonical JSON: one spelling per content, so that two documents can be
// compared, or digested, without regard to how they were formatted.
//
// Object keys are sorted in byte order of their decoded text, there is no
// insignificant white space, and every number is written as the shortest
// double that reads back the same (1.0, 1e0 and 1 all become 1). A key that
// repeats keeps its last value.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace lumivar::simulation {

// The canonical form of a JSON text; fails when the text is not exactly one
// JSON value or holds a number beyond the range of a double.
Result<std::string> canonicalJSON(std::string_view text);

// Canonical bytes and their SHA-256 as 64 lower-case hexadecimal characters.
struct canonicalValue {
    std::string Bytes;
    std::string Digest;
};

// The canonical form and digest of a JSON text (as above).
Result<canonicalValue> canonicalSimulationJSON(std::string_view text);

}  // namespace lumivar::simulation
