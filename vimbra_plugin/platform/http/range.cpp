/*
 * Parses a Range header into byte ranges clamped to the body size, and decides when the whole body
 * should be served instead. ParseRange walks the comma-separated list twice, first to count and
 * then to parse, and SelectRanges applies its policy to the outcome. A status of Ok with no ranges
 * means the whole body.
 */
#include "vimbra_plugin/platform/http/range.hpp"

#include <charconv>
#include <optional>

#include "vimbra_plugin/platform/http/internal/ascii.hpp"

namespace vimbra_plugin::platform::http {

namespace {

// A signed decimal that fits in 64 bits: optional "+" or "-", then digits
// only. from_chars takes the "-" but not a "+".
std::optional<int64_t> parseInt64(std::string_view s) {
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        // Without this "+-5" would pass as -5, because from_chars accepts the minus left behind.
        if (s.starts_with('-')) return std::nullopt;
    }
    int64_t v = 0;
    const char* end = s.data() + s.size();
    auto [stop, error] = std::from_chars(s.data(), end, v);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return v;
}

// Calls f with each trimmed element until it returns false; empty ones are skipped, so "0-1,,5-6"
// has two.
template <class F>
void forEachElement(std::string_view list, F&& f) {
    for (;;) {
        auto comma = list.find(',');
        std::string_view elem = detail::trimBlanksAndLineEnds(list.substr(0, comma));
        if (!elem.empty() && !f(elem)) return;
        if (comma == std::string_view::npos) return;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

RangeSet ParseRange(std::string_view header, int64_t size) {
    RangeSet out;
    if (header.empty()) return out;
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix)) return {RangeStatus::Invalid, {}};
    std::string_view list = header.substr(prefix.size());

    // Counting runs before parsing, so an overlong list is ignored even when it holds malformed
    // elements; it stops at the 101st.
    std::size_t count = 0;
    forEachElement(list, [&](std::string_view) { return ++count <= ByteRange_MaxCount; });
    if (count > ByteRange_MaxCount) return out;

    bool noOverlap = false;
    bool invalid = false;
    auto fail = [&] {
        invalid = true;
        return false;
    };
    forEachElement(list, [&](std::string_view elem) {
        auto dash = elem.find('-');
        if (dash == std::string_view::npos) return fail();
        std::string_view first = detail::trimBlanksAndLineEnds(elem.substr(0, dash));
        std::string_view last = detail::trimBlanksAndLineEnds(elem.substr(dash + 1));
        ByteRange r;
        if (first.empty()) {
            // "-n": the final n bytes.
            if (last.empty() || last[0] == '-') return fail();
            auto n = parseInt64(last);
            if (!n) return fail();
            // An empty suffix selects nothing rather than an inverted range.
            if (*n == 0 || size == 0) {
                noOverlap = true;
                return true;
            }
            // For a body of 1000 bytes, "-200" gives start 800 and length 200, while "-5000" is
            // cut to the whole body.
            int64_t len = *n > size ? size : *n;
            r = {size - len, len};
        } else {
            auto start = parseInt64(first);
            if (!start || *start < 0) return fail();
            if (*start >= size) {
                // Past the end: skipped before its end is even looked at.
                noOverlap = true;
                return true;
            }
            int64_t end = size - 1;
            if (!last.empty()) {
                auto e = parseInt64(last);
                if (!e || *e < *start) return fail();
                // Both ends are inclusive: of 1000 bytes, "0-499" has length 500 and "900-2000"
                // ends at 999, giving length 100.
                if (*e < end) end = *e;
            }
            r = {*start, end - *start + 1};
        }
        out.Ranges.push_back(r);
        return true;
    });
    // One malformed element discards the ranges already collected.
    if (invalid) return {RangeStatus::Invalid, {}};
    // One satisfiable range is enough for Ok: with 1000 bytes, "0-9,5000-" yields just the first.
    if (noOverlap && out.Ranges.empty()) out.Status = RangeStatus::NoOverlap;
    return out;
}

RangeSet SelectRanges(std::string_view header, int64_t size) {
    RangeSet set = ParseRange(header, size);
    if (set.Status == RangeStatus::NoOverlap && size == 0) return {};
    if (set.Status != RangeStatus::Ok) return set;
    int64_t sum = 0;
    for (const ByteRange& r : set.Ranges) {
        // The sum never exceeds size, so the difference stays non-negative. With 1000 bytes,
        // "0-599,400-999" fails at the second range, 600 > 400, and the whole body is served.
        if (r.Length > size - sum) return {};  // compared this way round, it cannot overflow
        sum += r.Length;
    }
    return set;
}

}  // namespace vimbra_plugin::platform::http
