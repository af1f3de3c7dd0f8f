#pragma once

#include <string_view>

namespace vimbra_plugin::platform::log {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (local time) to standard error in a
// single write, so lines from concurrent tasks never interleave. A line feed
// is added unless the message ends in one; a failed write is ignored.
void Print(std::string_view message);

// Print, then end the process with exit status 1 (no destructors run). For
// an entry point's fatal errors only: libraries return errors instead.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vimbra_plugin::platform::log
