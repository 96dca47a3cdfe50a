/*
 * Builds errno-carrying Errors from strerror text, optionally prefixed by the operation and ": ".
 */
#include "platform/error.hpp"

#include <cstring>

namespace lumivar {

Error Error::fromErrno(int err) { return Error(std::strerror(err), err); }

Error Error::fromErrno(std::string_view op, int err) {
    std::string m(op);
    m += ": ";
    m += std::strerror(err);
    return Error(std::move(m), err);
}

}  // namespace lumivar
