// The OSC datagram decoder over arbitrary bytes: it must neither crash nor
// hang, and what it accepts must stay inside its limits and encode back to
// a datagram it accepts again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "osc/codec.hpp"
#include "osc/command.hpp"
#include "osc/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    auto messages = lumivar::osc::decodeOSC(bytes);
    if (!messages) {
        if (messages.error().message().empty()) std::abort();
        return 0;
    }
    if (size == 0 || size > lumivar::osc::kMaxDatagram || size % 4 != 0) std::abort();
    if (messages->size() > lumivar::osc::kMaxMessages) std::abort();

    lumivar::osc::oscConfig config;
    config.cueSlots = {"6f1c1e8e-5b7a-4c52-9d43-0c2a1f0b9e11", ""};
    for (const auto& m : *messages) {
        if (m.Address.empty() || m.Address[0] != '/') std::abort();
        if (m.Arguments.size() > lumivar::osc::kMaxTypeTags - 1) std::abort();
        for (const auto& a : m.Arguments) {
            if (auto d = std::get_if<double>(&a); d && !std::isfinite(*d)) std::abort();
        }
        // Any verdict is fine here; only a crash counts.
        (void)lumivar::osc::oscCommandFor(m, config);

        // A message with its first argument encodes to a datagram that
        // decodes to the same address.
        lumivar::osc::oscValue v;
        if (!m.Arguments.empty()) {
            if (auto d = std::get_if<double>(&m.Arguments[0]))
                v = *d;
            else
                v = std::get<std::string>(m.Arguments[0]);
        }
        // Without a value there is no type-tag string, which the decoder
        // refuses; the encoded message is never longer than the decoded one.
        if (m.Arguments.empty()) continue;
        auto again = lumivar::osc::decodeOSC(lumivar::osc::encodeOSC(m.Address, v));
        if (!again || again->size() != 1 || (*again)[0].Address != m.Address) {
            // Doubles beyond single precision become infinite and are refused.
            auto d = std::get_if<double>(&m.Arguments[0]);
            if (!(d && !std::isfinite(float(*d)))) std::abort();
        }
    }
    return 0;
}
