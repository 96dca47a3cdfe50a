// Reading show documents for rendering and playback.
#include "lighting/prepared.hpp"

namespace lumivar::lighting {

Result<std::shared_ptr<const preparedPatch>> preparePatchText(std::string_view) {
    return Error("show document validation is not available in this build");
}

}  // namespace lumivar::lighting
