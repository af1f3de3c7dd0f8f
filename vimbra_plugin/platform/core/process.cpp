#include "vimbra_plugin/platform/core/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace vimbra_plugin::platform::process {

// No <iostream> here: its static initialiser builds the standard streams and
// the classic locale with all its facets at start-up, about half a MiB of
// the idle process's resident pages, for a plugin that never uses them.
void Exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace vimbra_plugin::platform::process
