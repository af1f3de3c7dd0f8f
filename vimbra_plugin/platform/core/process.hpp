#pragma once

namespace vimbra_plugin::platform::process {

// Ends the process at once with `status`, after flushing standard output and
// standard error. No destructor or atexit handler runs, so threads still
// serving requests never see torn-down statics. std::cout and std::cerr write
// through to those two while they stay synchronised with C's streams, as
// they are by default; a program that calls
// std::ios::sync_with_stdio(false) flushes std::cout itself before Exit.
[[noreturn]] void Exit(int status);

}  // namespace vimbra_plugin::platform::process
