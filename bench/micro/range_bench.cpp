// Range header parsing, alone: what a client controls byte for byte.

#include <benchmark/benchmark.h>

#include <string>

#include "vimbra_plugin/platform/http/range.hpp"

namespace {

namespace http = vimbra_plugin::platform::http;

// Parses `header` against a body of `size` bytes and refuses to time an
// outcome other than `want` with `count` ranges.
void BM_SelectRanges(benchmark::State& state, std::string header, int64_t size,
                     http::RangeStatus want, size_t count) {
    auto first = http::SelectRanges(header, size);
    if (first.Status != want || first.Ranges.size() != count) {
        state.SkipWithError("unexpected parse result");
        return;
    }
    for (auto _ : state) {
        auto set = http::SelectRanges(header, size);
        benchmark::DoNotOptimize(set.Ranges.data());
    }
}

std::string repeated(int elements) {
    std::string header = "bytes=0-0";
    for (int i = 1; i < elements; ++i) header += ",0-0";
    return header;
}

using enum http::RangeStatus;
BENCHMARK_CAPTURE(BM_SelectRanges, one, std::string("bytes=0-4"), 11, Ok, 1);
BENCHMARK_CAPTURE(BM_SelectRanges, suffix, std::string("bytes=-5"), 11, Ok, 1);
BENCHMARK_CAPTURE(BM_SelectRanges, lax_three, std::string("bytes=   1 -2   ,  4- 5, 7 - 8 , ,,"),
                  11, Ok, 3);
BENCHMARK_CAPTURE(BM_SelectRanges, sum_over_size, std::string("bytes=0-,1-,2-,3-,4-"), 11, Ok, 0);
BENCHMARK_CAPTURE(BM_SelectRanges, invalid, std::string("bytes=5-4"), 11, Invalid, 0);
BENCHMARK_CAPTURE(BM_SelectRanges, no_overlap, std::string("bytes=100-1000"), 11, NoOverlap, 0);
BENCHMARK_CAPTURE(BM_SelectRanges, at_cap, repeated(100), 1000, Ok, 100);
BENCHMARK_CAPTURE(BM_SelectRanges, over_cap, repeated(101), 1000, Ok, 0);

}  // namespace
