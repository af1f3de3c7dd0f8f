// The conformance checker against a plugin that follows the guide and against
// the same plugin broken in one way per row: each fault fails the check with
// a line naming it, and the good plugin passes every check.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Runs the checker as a child process on the fixture plugin and judges it by exit status and
// output: 0 when every check passes, 1 when a check fails, 2 for a bad command line. Findings are
// expected on standard output and usage errors on standard error, and each test also looks at what
// the other stream or status must not show. The fault travels through the environment, which the
// checker inherits and hands on to the plugin it starts.
struct CheckCase {
    std::string Fault;  // VIMBRA_FIXTURE_FAULT, empty for none
    std::vector<std::string> Options;
    std::string Failure;  // expected in the one FAIL line; empty: every check passes
};

// Steps one character past each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ConformanceCheck, PassesTheGuidesPluginAndNamesEachFault) {
    // For rows where the checker has to wait for something that never comes. The value is in
    // seconds, which is why the banner row expects "within 1000 ms".
    const std::vector<std::string> quick = {"--timeout", "1"};
    const std::vector<CheckCase> cases = {
        {"", {}, ""},
        {"", {"--choose-port"}, ""},
        // Logging the configured port before binding passes only with a port
        // chosen by the checker.
        {"banner-before-bind", {"--choose-port"}, ""},
        {"banner-before-bind", {}, "the banner names port 0; log the bound port"},
        {"introspect-stderr", {}, "-introspect wrote to standard error: \"a note\\n\""},
        {"introspect-status", {}, "-introspect ended with status 3, not status 0"},
        {"introspect-two-values", {}, "-introspect printed no single JSON value"},
        {"introspect-missing-key", {}, "-introspect: the key \"ui_path\" is missing"},
        {"introspect-wrong-kind", {}, "-introspect: \"version_major\" is \"0\", not an integer"},
        {"introspect-rootless-ui",
         {},
         "-introspect: \"ui_path\" is \"fixture\", not a path below \"/\""},
        {"exit-early", {}, "the plugin ended with status 1 before its banner"},
        {"no-banner",
         quick,
         "no line ending in \"listening on 127.0.0.1:<port>\" within 1000 ms"},
        {"no-token", {}, "the page does not carry the X-Vimbra-Csrf token"},
        {"term-missing", {}, "GET /fixture/term answered 404, not 200"},
        {"term-never-exits", quick, "/fixture/term answered 200, but the plugin still runs"},
        {"term-status-1", {}, "/fixture/term: the plugin ended with status 1, not status 0"},
        {"stdout-chatter", {}, "wrote to standard output outside introspection: \"hello\\n\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Fault.empty() ? "no fault" : c.Fault);
        // Must be set before Start, since a child gets its environment when it is created; the 1
        // overwrites the value left by the previous row.
        ASSERT_EQ(setenv("VIMBRA_FIXTURE_FAULT", c.Fault.c_str(), 1), 0);
        std::vector<std::string> args = c.Options;
        // The plugin path goes last, after the options.
        args.emplace_back(VIMBRA_FIXTURE_PATH);
        auto check = test_support::Process::Start(VIMBRA_CHECK_PATH, args);
        ASSERT_NE(check, nullptr);
        auto status = check->Wait(30s);
        ASSERT_TRUE(status.has_value()) << check->Stdout();
        const std::string out = check->Stdout();
        EXPECT_EQ(check->Stderr(), "");
        if (c.Failure.empty()) {
            EXPECT_EQ(*status, (test_support::ExitStatus{true, 0})) << out;
            // Counting the passed checks catches a checker that skips one and still exits with 0.
            EXPECT_EQ(count(out, "ok: "), 3) << out;
            EXPECT_THAT(out, Not(HasSubstr("FAIL")));
        } else {
            EXPECT_EQ(*status, (test_support::ExitStatus{true, 1})) << out;
            // Exactly one line: a single fault must not set off follow-on failures that hide its
            // cause.
            EXPECT_EQ(count(out, "FAIL: "), 1) << out;
            EXPECT_THAT(out, HasSubstr("FAIL: "));
            EXPECT_THAT(out, HasSubstr(c.Failure));
        }
    }
    // The environment belongs to the whole test process, so a leftover fault would reach children
    // started by later tests.
    unsetenv("VIMBRA_FIXTURE_FAULT");
}

TEST(ConformanceCheck, UsageErrorsExitTwo) {
    // In order: no plugin path, a zero timeout, a timeout without its value, an unknown option,
    // and two plugin paths.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--timeout", "0", VIMBRA_FIXTURE_PATH},
        {"--timeout"},
        {"--bogus", VIMBRA_FIXTURE_PATH},
        {VIMBRA_FIXTURE_PATH, VIMBRA_FIXTURE_PATH},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto check = test_support::Process::Start(VIMBRA_CHECK_PATH, args);
        ASSERT_NE(check, nullptr);
        auto status = check->Wait(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, (test_support::ExitStatus{true, 2}));
        EXPECT_THAT(check->Stderr(), HasSubstr("usage: vimbra-plugin-check"));
        // Nothing on standard output shows that the arguments were rejected before any check
        // reported a result.
        EXPECT_EQ(check->Stdout(), "");
    }
}

TEST(ConformanceCheck, AMissingPluginFails) {
    auto check = test_support::Process::Start(VIMBRA_CHECK_PATH, {"/nonexistent/plugin"});
    ASSERT_NE(check, nullptr);
    auto status = check->Wait(10s);
    ASSERT_TRUE(status.has_value());
    // The command line is well formed here, so a plugin that cannot be started counts as a failed
    // check, status 1, and not as a usage error, status 2.
    EXPECT_EQ(*status, (test_support::ExitStatus{true, 1}));
    EXPECT_THAT(check->Stdout(), HasSubstr("FAIL: cannot start /nonexistent/plugin"));
}

}  // namespace
