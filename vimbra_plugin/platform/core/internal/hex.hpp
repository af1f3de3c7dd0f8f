#pragma once

// Base-16 digits for every part of the platform that writes or reads them.
// Internal to the platform; not part of the installed API.

namespace vimbra_plugin::platform::hex {

// Indexed by a digit's value.
inline constexpr char lowerDigits[] = "0123456789abcdef";
inline constexpr char upperDigits[] = "0123456789ABCDEF";

// The value of a hex digit in either case, -1 for any other byte.
constexpr int value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace vimbra_plugin::platform::hex
