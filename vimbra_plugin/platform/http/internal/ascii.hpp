#pragma once

// Byte-level helpers shared by the header map, the server's request checks and
// its reply framing. Internal to platform/http; not part of the installed API.

#include <array>
#include <cstring>
#include <string>
#include <string_view>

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

// Without leading and trailing spaces and tabs.
constexpr std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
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

// `s` with every byte for which `escape` holds written as %XX, using `hex`
// ("0123456789ABCDEF" or its lower-case form) for the digits.
template <class Escape>
std::string percentEscape(std::string_view s, const char (&hex)[17], Escape escape) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (escape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace vimbra_plugin::platform::http::detail
