// Range header parsing against bodies of every size, small to the largest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vimbra_plugin/platform/http/range.hpp"

namespace {

using vimbra_plugin::platform::http::ByteRange;
using vimbra_plugin::platform::http::ByteRange_MaxCount;
using vimbra_plugin::platform::http::ParseRange;
using vimbra_plugin::platform::http::RangeSet;
using vimbra_plugin::platform::http::RangeStatus;
using vimbra_plugin::platform::http::SelectRanges;

void check(bool ok) {
    if (!ok) std::abort();
}

// Selectors below 0xF0 are the size itself, 0 to 239. The rest index the table and wrap: 0xF3
// gives 65536, 0xF6 gives INT64_MAX and 0xF7 gives 0 again.
int64_t bodySize(uint8_t selector) {
    constexpr int64_t large[] = {0, 1, 11, 65536, INT64_MAX / 2, INT64_MAX - 1, INT64_MAX};
    if (selector < 0xF0) return selector;
    return large[(selector - 0xF0) % std::size(large)];
}

// Counts list elements that hold more than whitespace: "1-2, ,3-" gives 2, and an empty list gives
// 0.
std::size_t nonEmptyElements(std::string_view list) {
    std::size_t n = 0;
    for (;;) {
        auto comma = list.find(',');
        std::string_view elem = list.substr(0, comma);
        if (elem.find_first_not_of(" \t\r\n") != std::string_view::npos) ++n;
        if (comma == std::string_view::npos) return n;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int64_t body = bodySize(data[0]);
    std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);

    RangeSet parsed = ParseRange(header, body);
    check(parsed.Ranges.size() <= ByteRange_MaxCount);
    check(parsed.Status == RangeStatus::Ok || parsed.Ranges.empty());
    for (const ByteRange& r : parsed.Ranges) {
        check(r.Start >= 0 && r.Start < body);
        // Subtracting avoids the overflow that Start + Length could reach near INT64_MAX. With a
        // body of 0 no range can pass, so the list must be empty.
        check(r.Length >= 1 && r.Length <= body - r.Start);
    }
    // Too many elements must give Ok with no ranges, whatever the elements contain.
    if (header.starts_with("bytes=") && nonEmptyElements(header.substr(6)) > ByteRange_MaxCount)
        check(parsed.Status == RangeStatus::Ok && parsed.Ranges.empty());
    if (!header.empty() && !header.starts_with("bytes="))
        check(parsed.Status == RangeStatus::Invalid);

    RangeSet chosen = SelectRanges(header, body);
    check(!(body == 0 && chosen.Status == RangeStatus::NoOverlap));
    int64_t sum = 0;
    for (const ByteRange& r : chosen.Ranges) {
        // Keeps the chosen total within the body without overflow: with a body of 11, lengths 5
        // and 6 pass, and one more byte would fail.
        check(r.Length <= body - sum);
        sum += r.Length;
    }
    // Selection only ever drops the parse, never alters it.
    check(chosen.Ranges.empty() || chosen.Ranges == parsed.Ranges);
    // The status may differ from the parse only for an empty body, where it may become Ok.
    check(chosen.Status == parsed.Status || (body == 0 && chosen.Status == RangeStatus::Ok));
    return 0;
}
