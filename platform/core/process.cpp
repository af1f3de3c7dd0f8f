/*
 * Flushes the C++ and C output streams, then ends the process through std::_Exit, which runs no
 * static destructors or atexit handlers.
 */
#include "platform/core/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace platform::process {

void Exit(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace platform::process
