/*
 * Tells whether the flash pulse holds a fixture at an instant: a zero or reached expiry means no
 * lease, otherwise lower-case membership decides.
 */
#include "lighting/render/flash.hpp"

#include "platform/unicode.hpp"

namespace lumivar::lighting {

bool flashPulse::activeLower(const std::string& lowerID, Instant now) const {
    if (expires.isZero() || !(now < expires)) return false;
    return fixtures.count(lowerID) != 0;
}

bool flashPulse::active(std::string_view fixtureID, Instant now) const {
    if (expires.isZero() || !(now < expires)) return false;
    return fixtures.count(text::toLower(fixtureID)) != 0;
}

}  // namespace lumivar::lighting
