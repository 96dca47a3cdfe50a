/*
 * Builds each path by joining the data directory with a name constant; the control key and socket
 * go one level down, in the lighting folder.
 */
#include "platform/data_paths.hpp"

#include "platform/files.hpp"

namespace lumivar::paths {

std::string deviceIdPath(std::string_view dataDir) { return files::joinPath(dataDir, kDeviceIdFile); }

std::string statusPath(std::string_view dataDir) { return files::joinPath(dataDir, kStatusFile); }

std::string oscConfigPath(std::string_view dataDir) { return files::joinPath(dataDir, kOscConfigFile); }

std::string lightingDirectory(std::string_view dataDir) { return files::joinPath(dataDir, kLightingFolder); }

std::string controlKeyPath(std::string_view dataDir) {
    return files::joinPath(lightingDirectory(dataDir), kControlKeyFile);
}

// Built on lightingDirectory, like controlKeyPath, so both files always sit in the same folder.
std::string controlSocketPath(std::string_view dataDir) {
    return files::joinPath(lightingDirectory(dataDir), kControlSocketFile);
}

}  // namespace lumivar::paths
