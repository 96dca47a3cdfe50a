// A decoded show document with everything rendering needs that does not
// depend on time worked out once: channel classes, identity indexes, park
// matches, desk-mix membership, effect membership, frame layout and overlaps.
// The render cache keeps one of these per document text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dmx/frame.hpp"
#include "lighting/render/channels.hpp"
#include "lighting/render/chases.hpp"
#include "lighting/render/effects.hpp"
#include "lighting/show/model.hpp"
#include "platform/error.hpp"

namespace lumivar::lighting {

// The frame records are shared with the output package; the renderer and the
// store name them as their own.
using dmx::dmxSlots;
using dmx::encodeFrames;
using dmx::lightingFrame;
using dmx::lightingFrames;
using dmx::lightingOverlap;
using dmx::writeFrameMembers;

struct preparedPatch {
    preparedPatch() = default;
    preparedPatch(const preparedPatch&) = delete;  // the indexes point into view
    preparedPatch& operator=(const preparedPatch&) = delete;

    renderView view;

    // Per fixture, in document order.
    std::vector<fixtureShape> shapes;
    std::vector<const lightingCueLook*> parks;  // a park look with the identical profile, or null
    std::vector<uint8_t> soloed;                // silenced by a solo list
    std::vector<uint8_t> highlighted;           // named by a non-empty highlight list
    std::vector<double> scale;                  // master x group submasters
    struct effectRef {
        uint32_t effect;  // position in view.effects
        uint32_t index;   // the fixture's position in the effect's fixture list
    };
    std::vector<std::vector<effectRef>> fixtureEffects;  // running effects that list the fixture, in list order
    std::vector<uint32_t> frameOf;                       // position of the fixture's universe in frames

    bool highlightActive = false;

    // Per effect in document order (every effect: a timeline clip may run one
    // that is not running itself).
    std::vector<preparedEffect> effects;
    std::vector<uint32_t> runningEffects;
    std::vector<uint32_t> runningChases;

    cueIndex cues;  // lower-case identity -> cue
    // Per fixture: for each cue that has a look for it (identity ignoring
    // letter case), the cue's position and the position of its first such
    // look, ordered by cue.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> fixtureLooks;

    std::vector<int64_t> universes;  // ascending
    std::vector<lightingOverlap> overlaps;

    // The cue's first look for fixture i, or null.
    const lightingCueLook* lookFor(const lightingCue* cue, size_t fixture) const;
    // Its position in the cue's looks, or -1.
    int64_t lookPosition(const lightingCue* cue, size_t fixture) const;
};

// Builds the prepared form of a decoded (and validated) document.
std::shared_ptr<const preparedPatch> preparePatch(renderView view);

// Validates and decodes a document text into its prepared form.
Result<std::shared_ptr<const preparedPatch>> preparePatchText(std::string_view patch);

// Keeps the prepared form of the last document text seen (or its error) and
// hands it out again while the text is byte for byte the same. Safe to share
// between threads.
//
// A caller that knows when its text changes may pass a key with it: its
// promise that a text passed with the same key as the last one is byte for
// byte that text. Such a call is a hit without comparing the texts. Without a
// key, or with another one, the texts are compared as usual.
class renderCache {
public:
    Result<std::shared_ptr<const preparedPatch>> prepare(std::string_view patch,
                                                         std::optional<uint64_t> key = std::nullopt);

    // The prepared form of the last text seen; null when there was none or it
    // failed.
    std::shared_ptr<const preparedPatch> last() const;

    // Takes the prepared form of a text worked out elsewhere (a live gesture's
    // working copy, prepared from the levels it changed) as if prepare had
    // just made it; not counted as a miss.
    void install(std::string_view patch, std::shared_ptr<const preparedPatch> prepared);

    // Number of times a text had to be validated and decoded.
    uint64_t misses() const;

private:
    mutable std::mutex mu_;
    bool filled_ = false;
    std::string text_;
    std::optional<uint64_t> key_;  // the key the last text came with
    std::shared_ptr<const preparedPatch> patch_;
    Err error_;
    uint64_t misses_ = 0;
};

}  // namespace lumivar::lighting
