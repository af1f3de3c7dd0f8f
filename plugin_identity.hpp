#pragma once

// Who vimbra-waf is: the description it gives the host on -introspect. The
// entry point builds it first; the benchmarks encode the same one.

#include "vimbra_plugin/vimbra_plugin.hpp"

namespace vimbra_waf {

inline vimbra_plugin::IntroSpect PluginSpec() {
    vimbra_plugin::IntroSpect spec;
    spec.ID = "vimbra-waf";
    spec.Name = "Vimbra WAF";
    spec.Author = "Vimbra Community";
    spec.Description = "Web Application Firewall plugin for Vimbra.";
    spec.Type = vimbra_plugin::PluginType_Utilities;
    spec.VersionMajor = 1;
    spec.VersionMinor = 0;
    spec.VersionPatch = 0;
    spec.UIPath = "/ui";
    return spec;
}

}  // namespace vimbra_waf
