#pragma once

// UTF-8 validation shared by the encoder and the decoder. The rules are the
// strict ones: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vimbra_plugin::platform::json::utf8 {

// Length of the well-formed sequence that starts at s[i], or 0 when the byte
// there does not begin one (a stray continuation byte, a truncated or an
// overlong sequence, an encoded surrogate).
inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - i < len) return 0;
    if (at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((at(i + k) & 0xC0) != 0x80) return 0;
    }
    return len;
}

inline constexpr std::string_view ReplacementCharacter = "\xEF\xBF\xBD";

// Appends `s` to `out` with every byte that is not part of a well-formed
// sequence replaced by U+FFFD.
inline void AppendSanitized(std::string& out, std::string_view s) {
    std::size_t run = 0;  // start of the pending valid stretch
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = SequenceLength(s, i);
        if (len != 0) {
            i += len;
            continue;
        }
        out.append(s.substr(run, i - run));
        out.append(ReplacementCharacter);
        run = ++i;
    }
    out.append(s.substr(run));
}

}  // namespace vimbra_plugin::platform::json::utf8
