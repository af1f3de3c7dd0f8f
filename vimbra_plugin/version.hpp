#pragma once

// The SDK's own version, the one its installed CMake package carries
// (find_package(vimbra_plugin 0.1 ...)). A plugin's version is its own, in
// IntroSpect::VersionMajor/Minor/Patch. Before 1.0 a new minor version may
// change the API.

#define VIMBRA_PLUGIN_VERSION_MAJOR 0
#define VIMBRA_PLUGIN_VERSION_MINOR 1
#define VIMBRA_PLUGIN_VERSION_PATCH 0

namespace vimbra_plugin {

inline constexpr int SdkVersion_Major = VIMBRA_PLUGIN_VERSION_MAJOR;
inline constexpr int SdkVersion_Minor = VIMBRA_PLUGIN_VERSION_MINOR;
inline constexpr int SdkVersion_Patch = VIMBRA_PLUGIN_VERSION_PATCH;

}  // namespace vimbra_plugin
