#include "lighting_service.hpp"

#include "platform/log.hpp"

namespace lumivar {

Err run(const std::string&, log::Logger&) {
    return Error("the lighting state service is not available in this build");
}

}  // namespace lumivar
