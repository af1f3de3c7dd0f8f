// The conveniences on Result: what each gives for a value and for an error.

#include "vimbra_plugin/platform/core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

using vimbra_plugin::platform::Error;
using vimbra_plugin::platform::MakeError;
using vimbra_plugin::platform::Result;

Result<int> number(bool ok) {
    if (ok) return 7;
    return MakeError("no number");
}

TEST(ResultTest, ValueOrGivesTheValueOrTheFallback) {
    EXPECT_EQ(number(true).ValueOr(-1), 7);
    EXPECT_EQ(number(false).ValueOr(-1), -1);
    const Result<std::string> held = std::string("text");
    const Result<std::string> failed = MakeError("x");
    EXPECT_EQ(held.ValueOr("fallback"), "text");
    EXPECT_EQ(failed.ValueOr("fallback"), "fallback");
    // From a temporary the value is moved out, so move-only values work too.
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
    std::unique_ptr<int> taken = std::move(owned).ValueOr(nullptr);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 3);
    EXPECT_EQ(Result<std::unique_ptr<int>>(MakeError("x")).ValueOr(nullptr), nullptr);
}

TEST(ResultTest, TransformMapsAValueAndPassesAnErrorOn) {
    int calls = 0;
    auto twice = [&](int v) {
        ++calls;
        return std::to_string(v * 2);
    };
    Result<std::string> mapped = number(true).Transform(twice);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, "14");
    Result<std::string> passed = number(false).Transform(twice);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.Err(), Error{"no number"});
    EXPECT_EQ(calls, 1);

    // A function returning nothing gives Result<void>; a reference, a value.
    int seen = 0;
    Result<void> done = number(true).Transform([&](int v) { seen = v; });
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, 7);
    const std::string stored = "kept";
    auto ref = number(true).Transform([&](int) -> const std::string& { return stored; });
    static_assert(std::is_same_v<decltype(ref), Result<std::string>>);
    EXPECT_EQ(*ref, "kept");

    // Result<void>: f runs only on success.
    Result<void> ok;
    Result<void> bad = MakeError("set-up failed");
    EXPECT_EQ(ok.Transform([] { return 5; }).ValueOr(0), 5);
    Result<int> none = bad.Transform([&] { return ++calls; });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Err().Message, "set-up failed");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::move(bad).Err().Message, "set-up failed");
}

}  // namespace
