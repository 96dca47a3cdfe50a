// Reading show documents for rendering and playback.
#include "lighting/prepared.hpp"
#include "lighting/render.hpp"

namespace lumivar::lighting {

// Ignores its input and always returns an error, so no prepared patch is ever produced and callers
// reach only their failure path.
Result<std::shared_ptr<const preparedPatch>> preparePatchText(std::string_view) {
    return Error("show document validation is not available in this build");
}

// Likewise always fails, whatever the document and routes, so no footprint map is returned.
Result<physicalFootprintMap> physicalFootprint(std::string_view, const std::vector<lightingRoute>&) {
    return Error("show document decoding is not available in this build");
}

}  // namespace lumivar::lighting
