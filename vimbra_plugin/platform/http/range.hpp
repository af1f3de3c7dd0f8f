#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vimbra_plugin::platform::http {

// One satisfiable byte range of a body: Length bytes from Start.
struct ByteRange {
    int64_t Start = 0;
    int64_t Length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A Range header with more elements than this is ignored as a whole: a client
// asking for that many pieces is probing, not downloading.
inline constexpr std::size_t ByteRange_MaxCount = 100;

enum class RangeStatus {
    Ok,         // Ranges holds what to send; none means the whole body
    Invalid,    // malformed: 416 "invalid range"
    NoOverlap,  // well-formed, but nothing lies inside the body
};

struct RangeSet {
    RangeStatus Status = RangeStatus::Ok;
    std::vector<ByteRange> Ranges;
};

// The parse of a Range header value against a body of `size` bytes: the
// satisfiable ranges in request order, overlaps and duplicates kept. An empty
// header, or one with more than ByteRange_MaxCount elements, yields no ranges.
RangeSet ParseRange(std::string_view header, int64_t size);

// What to serve for a Range header: ParseRange, then no ranges (the whole
// body) when they add up to more than the body, or when nothing overlaps an
// empty body.
RangeSet SelectRanges(std::string_view header, int64_t size);

}  // namespace vimbra_plugin::platform::http
