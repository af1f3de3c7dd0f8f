#pragma once

// Byte-level helpers shared by the header map, the URL parser, the file server,
// the server's request checks and its reply framing. Internal to
// platform/http; not part of the installed API.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "vimbra_plugin/platform/core/internal/hex.hpp"

namespace vimbra_plugin::platform::http::detail {

constexpr char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Equal ignoring ASCII letter case. Names are mostly compared against the
// same spelling, so the exact comparison goes first.
inline bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr bool isBlankOrLineEnd(char c) {
    return isBlank(c) || c == '\r' || c == '\n';
}

// `s` without the bytes for which `drop` holds at either end.
template <bool (*drop)(char)>
constexpr std::string_view trimBytes(std::string_view s) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
}

// Without leading and trailing spaces and tabs: the optional white space
// around a field value or a list element.
constexpr std::string_view trimBlanks(std::string_view s) {
    return trimBytes<isBlank>(s);
}

// Without leading and trailing spaces, tabs, CRs and LFs: a value that may
// still hold the line ends of an obsolete line fold.
constexpr std::string_view trimBlanksAndLineEnds(std::string_view s) {
    return trimBytes<isBlankOrLineEnd>(s);
}

// A membership table of ASCII letters and digits plus the bytes of `extra`:
// the per-byte checks every request goes through are one load each.
constexpr std::array<bool, 256> byteTable(std::string_view extra) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (unsigned char c : extra) table[c] = true;
    return table;
}

// RFC 9110 tchar: the bytes a field name may hold.
inline constexpr std::array<bool, 256> tokenBytes = byteTable("!#$%&'*+-.^_`|~");

// `s` with every byte for which `escape` holds written as %XX, using `digits`
// (hex::upperDigits or hex::lowerDigits).
template <class Escape>
std::string percentEscape(std::string_view s, const char (&digits)[17], Escape escape) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (escape(c)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vimbra_plugin::platform::http::detail
