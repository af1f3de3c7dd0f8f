#pragma once

#include <string_view>

namespace platform::log {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (local time) to standard error in a
// single write, so lines from concurrent tasks never interleave.
void Print(std::string_view message);

// Print, then end the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace platform::log
