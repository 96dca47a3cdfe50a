// Level changes applied to a prepared show without going back to its text.
// A live gesture that only sets channel levels a fixture already has and the
// grand master cannot change what a show looks like structurally (identities,
// profiles, addresses, membership), so the prepared form of the changed show is
// the old one's decoded view with those numbers replaced, prepared again. The
// result is exactly what preparing the changed document text would give; the
// caller has already checked every change against the show.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lighting/render/prepared.hpp"

namespace lumivar::lighting {

// One channel level: fixture and channel are positions in the view's fixtures
// and in that fixture's values.
struct fixtureLevel {
    uint32_t fixture = 0;
    uint32_t channel = 0;
    int64_t level = 0;
};

// The prepared form of `from` with the levels set and, when given, the grand
// master replaced. Positions out of range are a caller's fault and are skipped.
// When the caller hands over the only reference, the prepared form is changed
// in place (levels) or its view moved into the new one (master); otherwise
// the view is copied and `from` stays as it was.
std::shared_ptr<const preparedPatch> patchPreparedValues(std::shared_ptr<const preparedPatch> from,
                                                         const std::vector<fixtureLevel>& levels,
                                                         std::optional<double> master);

}  // namespace lumivar::lighting
