/*
 * Works out what each channel of a fixture means to rendering and gives effect attributes numeric
 * keys. attributeKeys folds letter case, maps "intensity" to "dimmer", and numbers texts in the
 * order it first sees them, so keys compare only within one instance. shapeOf walks a fixture's
 * profile once and fills the per-channel flags, fade kind, fine partner and attribute key, then
 * records where the colour channels sit.
 */
#include "lighting/render/channels.hpp"

#include "platform/unicode.hpp"

namespace lumivar::lighting {

uint32_t attributeKeys::key(std::string_view text) {
    std::string folded = text::foldCase(text);
    if (folded == "intensity") folded = "dimmer";
    // try_emplace gives a new text the current map size as its number and returns the stored
    // number for a repeat; e.g. "Dimmer" first gets 0, and "intensity", which folds to "dimmer",
    // gets 0 too.
    auto [it, inserted] = ids_.try_emplace(std::move(folded), static_cast<uint32_t>(ids_.size()));
    return it->second;
}

namespace {
// The identity in lower case; plain ASCII identities skip the Unicode tables.
std::string lowerOf(std::string_view id) {
    // Any byte at or above 0x80 sends the whole identity through the Unicode lowering.
    for (char c : id)
        if (static_cast<unsigned char>(c) >= 0x80) return text::toLower(id);
    return text::asciiLower(id);
}
}  // namespace

fixtureShape shapeOf(const lightingFixture& f, attributeKeys& keys) {
    const auto& channels = f.Profile.Channels;
    const size_t n = channels.size();
    fixtureShape s;
    s.lowerID = lowerOf(f.ID);
    s.flags.assign(n, 0);
    s.fade.assign(n, fadeKind::snap);
    s.finePartner.assign(n, -1);
    s.attribute.resize(n);

    bool hasIntensity = false;
    std::vector<std::string> lower(n);
    for (size_t i = 0; i < n; ++i) {
        lower[i] = lowerOf(channels[i].ID);
        // This first pass must finish before the flags are set, because the presence of dimmer or
        // intensity decides whether colour channels are master-scaled.
        if (lower[i] == "dimmer" || lower[i] == "intensity") hasIntensity = true;
    }
    const size_t valued = std::min(n, f.Values.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string& id = channels[i].ID;
        const std::string& lc = lower[i];
        uint8_t flags = 0;
        if (isIntensityChannel(id)) flags |= chIntensity;
        // Colour channels get chMasterScaled only on fixtures without a dimmer or intensity
        // channel; with one, only that channel gets the flag.
        if (lc == "dimmer" || lc == "intensity" ||
            (!hasIntensity &&
             (lc == "red" || lc == "green" || lc == "blue" || lc == "white" || lc == "amber" || lc == "uv")))
            flags |= chMasterScaled;
        bool emitter = isEmitterChannel(f.Profile.ID, id);
        if (emitter) flags |= chEmitter;
        if (lc == "pan" || lc == "tilt") flags |= chSwing;
        s.flags[i] = flags;

        // Fade kind tests the exact identity while chSwing tests the lower-case one, so "Pan"
        // swings but snaps. The partner is the first channel named exactly identity plus "Fine".
        if (id == "pan" || id == "tilt") {
            std::string fine = id + "Fine";
            s.fade[i] = fadeKind::linear;
            for (size_t g = 0; g < n; ++g) {
                if (channels[g].ID == fine) {
                    s.fade[i] = fadeKind::wide;
                    s.finePartner[i] = static_cast<int32_t>(g);
                    break;
                }
            }
        } else if (emitter) {
            s.fade[i] = fadeKind::linear;
        }
        s.attribute[i] = keys.key(id);
        // Colour positions count only where a value exists, and a later match overwrites an
        // earlier one, so the last one is kept.
        if (i < valued) {
            if (lc == "red") s.red = static_cast<int32_t>(i);
            if (lc == "green") s.green = static_cast<int32_t>(i);
            if (lc == "blue") s.blue = static_cast<int32_t>(i);
        }
    }
    return s;
}

}  // namespace lumivar::lighting
