#include "vimbra_plugin/platform/core/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace vimbra_plugin::platform::process {

void Exit(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace vimbra_plugin::platform::process
