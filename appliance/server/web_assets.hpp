// The browser pages, scripts and style sheets of appliance/web, compiled into
// the executable by the build (tools/embed_tree.cpp). Paths start with "web/".
#pragma once

#include "platform/embedded.hpp"

namespace lumivar::server {

const embedded::Tree& dashboardAssets();

}  // namespace lumivar::server
