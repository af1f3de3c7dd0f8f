/*
 * Formats a timestamped line in memory and sends it straight to the standard error descriptor,
 * bypassing stdio buffering. Fatal goes through the same path before it ends the process.
 */
#include "vimbra_plugin/platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "vimbra_plugin/platform/core/process.hpp"

namespace vimbra_plugin::platform::log {
namespace {

// Pads to two digits, so 7 becomes "07"; anything above 99 would lose its higher digits.
void appendTwoDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// Loops because write may accept only part of the data; an interrupted call is retried, and any
// other error drops the rest silently.
void writeAll(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(STDERR_FILENO, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void Print(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    std::string line;
    // 20 covers the 19-character timestamp and its trailing space, the 1 a line feed.
    line.reserve(20 + message.size() + 1);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    line += std::to_string(local.tm_year + 1900);
    line.push_back('/');
    appendTwoDigits(line, local.tm_mon + 1);
    line.push_back('/');
    appendTwoDigits(line, local.tm_mday);
    line.push_back(' ');
    appendTwoDigits(line, local.tm_hour);
    line.push_back(':');
    appendTwoDigits(line, local.tm_min);
    line.push_back(':');
    appendTwoDigits(line, local.tm_sec);
    line.push_back(' ');
    line += message;
    // The empty test must come first, since back() on an empty view is undefined.
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    writeAll(line);
}

void Fatal(std::string_view message) {
    Print(message);
    process::Exit(1);
}

}  // namespace vimbra_plugin::platform::log
