#pragma once

// Comparing short byte strings, for the parts of the platform that do it per
// request: field names and values, tree paths. Internal to the platform; not
// part of the installed API.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vimbra_plugin::platform::bytes {

template <class Word>
Word loadWord(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// For scans of eight bytes at a time: 1 and 0x80 in every byte of a word.
inline constexpr std::uint64_t EveryByte = 0x0101010101010101;
inline constexpr std::uint64_t EveryHighBit = 0x8080808080808080;

// The eight bytes at `p` as one word whose lowest byte is p[0] on any
// machine, so that a scan's lowest flagged byte is the first in memory.
inline std::uint64_t loadFirstLow(const char* p) {
    auto w = loadWord<std::uint64_t>(p);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// Whether two neighbouring bytes of `s`, eight bytes or more, are both
// flagged by `flags`: the high bit of each byte it flags in the word it is
// given (loaded as the machine orders it: a pair is a flag whose neighbour is
// flagged too, whichever way round). Seven pairs a word: the words overlap by
// a byte, so that no pair falls between two, and the last by as much as it
// must.
template <class Flags>
[[gnu::always_inline]] inline bool anyFlaggedPair(std::string_view s, Flags flags) {
    const auto pairs = [&flags](const char* at) {
        const std::uint64_t f = flags(loadWord<std::uint64_t>(at));
        return f & (f >> 8);
    };
    const char* const p = s.data();
    const std::size_t last = s.size() - 8;
    std::uint64_t found = pairs(p) | pairs(p + last);
    for (std::size_t i = 7; i < last; i += 7) found |= pairs(p + i);
    return found != 0;
}

// Whether `a` and `b` hold the same bytes. The strings compared are short, and
// a word at a time, inline, beats a call of memcmp on them; the last word may
// overlap the one before it.
[[gnu::always_inline]] inline bool equal(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (loadWord<std::uint64_t>(p + i) != loadWord<std::uint64_t>(q + i)) return false;
        }
        return loadWord<std::uint64_t>(p + n - 8) == loadWord<std::uint64_t>(q + n - 8);
    }
    if (n >= 4) {
        return loadWord<std::uint32_t>(p) == loadWord<std::uint32_t>(q) &&
               loadWord<std::uint32_t>(p + n - 4) == loadWord<std::uint32_t>(q + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}

// `to` = `from`, out of line: see assignIfOther.
[[gnu::noinline]] inline void assignOutOfLine(std::string& to, std::string_view from) {
    to.assign(from);
}

// `to` = `from` unless it holds those bytes already, as a string that is
// filled per request mostly does (a client sends the same again): then it
// costs a compare, and the caller saves no registers for a copy.
[[gnu::always_inline]] inline void assignIfOther(std::string& to, std::string_view from) {
    if (!equal(to, from)) assignOutOfLine(to, from);
}

}  // namespace vimbra_plugin::platform::bytes
