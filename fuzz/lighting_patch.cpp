// Fuzzes the strict snapshot decoding and the show document validation.
// Besides "no crash, no hang, no leak" it checks properties that must hold for
// any input:
// - validating a patch from the snapshot's own parse gives the same result as
//   validating the patch text;
// - a decoded snapshot encodes and decodes back to the same record;
// - validation with and without render-view decoding agree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lighting/show/snapshot.hpp"
#include "lighting/show/validate.hpp"

using namespace lumivar;
using namespace lumivar::lighting;

namespace {

std::string message(const Err& e) { return e ? e->message() : std::string(); }

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    lightingSnapshot snap;
    json::Document parsed;
    if (!decodeLightingSnapshot(text, snap, parsed)) {
        check(message(validateParsedLightingPatch(parsed.root().get("patch"))) ==
              message(validateLightingPatch(snap.Patch)));
        auto encoded = encodeLightingSnapshot(snap);
        check(encoded.ok());
        lightingSnapshot again;
        check(!decodeLightingSnapshot(*encoded, again));
        check(again == snap);
    }

    Err plain = validateLightingPatch(text);
    renderView view;
    Err decoded = validateAndDecodeLightingPatch(text, view);
    check(message(plain) == message(decoded));

    // The helpers that parse raw text on their own: any verdict is fine,
    // only a crash counts.
    (void)validateLightingEffects(text);
    (void)validateLightingChases(text);
    (void)validateLightingTempo(text);
    (void)validateRigRoom(text);
    (void)validateIsolation(text);
    (void)validatePilotSurfaceLayout(text);
    return 0;
}
