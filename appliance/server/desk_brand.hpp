// The desk brand as stored beside the show: a display name and optional logo
// and icon images ("desk-brand.json" in the lighting directory). The lighting
// state service writes it; the web service reads it for the device status.
#pragma once

#include <string>

#include "platform/error.hpp"

namespace lumivar::server {

struct deskBrand {
    std::string displayName;
    std::string logo;  // PNG bytes; empty when there is none
    std::string icon;
};

// The brand stored in directory/desk-brand.json. A missing file is an empty
// brand; other read failures and malformed content are errors.
Result<deskBrand> readDeskBrand(const std::string& directory);

}  // namespace lumivar::server
