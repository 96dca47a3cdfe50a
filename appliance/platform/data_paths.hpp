// The names of the files and folders in the data directory, and the paths
// built from them. Every package that reads or writes one of these takes its
// name from here, so the places that share a file cannot drift apart.
//
// Paths are joined with files::joinPath: one slash between parts, none added
// after a directory that already ends in one. Nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace lumivar::paths {

// Directly in the data directory.
inline constexpr std::string_view kDeviceIdFile = "device-id";
inline constexpr std::string_view kStatusFile = "status.json";
inline constexpr std::string_view kOscConfigFile = "osc.json";
inline constexpr std::string_view kLightingFolder = "lighting";

// In the lighting folder.
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kControlKeyFile = "control-key";
inline constexpr std::string_view kControlSocketFile = "control.sock";
inline constexpr std::string_view kRoutesFile = "routes.json";
inline constexpr std::string_view kDeskBrandFile = "desk-brand.json";

// <dataDir>/device-id
std::string deviceIdPath(std::string_view dataDir);
// <dataDir>/status.json
std::string statusPath(std::string_view dataDir);
// <dataDir>/osc.json
std::string oscConfigPath(std::string_view dataDir);
// <dataDir>/lighting
std::string lightingDirectory(std::string_view dataDir);
// <dataDir>/lighting/control-key
std::string controlKeyPath(std::string_view dataDir);
// <dataDir>/lighting/control.sock: where the lighting state service listens
// and the web service dials.
std::string controlSocketPath(std::string_view dataDir);

}  // namespace lumivar::paths
