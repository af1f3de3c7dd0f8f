#pragma once

namespace vimbra_plugin::platform::process {

// Ends the process at once with `status`, after flushing standard output and
// standard error. No destructor or atexit handler runs, so threads still
// serving requests never see torn-down statics.
[[noreturn]] void Exit(int status);

}  // namespace vimbra_plugin::platform::process
