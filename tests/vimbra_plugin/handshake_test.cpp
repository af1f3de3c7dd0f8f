/*
 * Tests how a plugin's command line becomes either a printed self-description or a decoded
 * configuration. A table of argument vectors goes through ServeAndRecvSpec in forked children,
 * which send the result back over a pipe. Vectors that ask for introspection end the process, so
 * they run as gtest exit tests with standard output redirected to a temporary file. The last tests
 * spawn the real executable at VIMBRA_WAF_PATH and compare its exit status, standard output and
 * standard error. The sample spec and the -configure strings are shared by these tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/golden.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"

extern char** environ;

namespace {

using namespace vimbra_plugin;

// The golden text ends at its closing brace and the printout adds one newline, so it is appended
// here for the exact comparison.
const std::string wafIntrospection = std::string(test_support::WafIntrospection) + "\n";

// Builds a new value on each call, so the spec printed by a child and the one encoded for the
// expected text are equal without sharing state.
IntroSpect sampleSpec() {
    IntroSpect spec;
    spec.ID = "sample";
    spec.SubscriptionsEvents = {{{"e", "/p"}}};
    return spec;
}

// The two ports differ so that the port in the outcome shows which of several arguments was used.
constexpr const char* P1 = R"({"port": 1})";
constexpr const char* P2 = R"({"port": 2})";
const std::string assignP1 = std::string("-configure=") + P1;
const std::string assignP2 = std::string("-configure=") + P2;

// One row of the table. An empty error means success, and port is then compared; with an error
// set, port is ignored.
struct HandshakeCase {
    const char* name;
    std::vector<std::string> argv;  // element 0 included
    int64_t port;                   // expected when `error` is empty
    std::string error;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

// The outcome of ServeAndRecvSpec, "port N" or "error MESSAGE", computed in a
// child process: a wrongly triggered introspection ends the process with
// status 0, which in the test process itself would pass for success.
std::string outcomeInChild(const std::vector<std::string>& args) {
    int fds[2];
    // The texts returned on a failure of the harness start with neither "port " nor "error ", so
    // they can't equal an expected outcome.
    if (pipe(fds) != 0) return "pipe failed";
    // The child inherits a copy of unflushed stdio buffers and would write them a second time if
    // it ended through exit.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // These pointers borrow from args, which lives as long as they are used. No null
        // terminator is added, so the callee has to rely on the count.
        std::vector<const char*> argv;
        for (const std::string& a : args) argv.push_back(a.c_str());
        auto outcome = [](const Result<ConfigureSpec>& got) {
            return got ? "port " + std::to_string(got->Port) : "error " + got.Err().Message;
        };
        // main's own (argc, argv) must mean the same as the span.
        const std::string text = outcome(ServeAndRecvSpec(sampleSpec(), argv));
        // For the empty vector this passes a count of 0, with a data pointer that may be null.
        const std::string viaArgc =
            outcome(ServeAndRecvSpec(sampleSpec(), static_cast<int>(argv.size()), argv.data()));
        // A status of its own, so a disagreement between the two overloads is reported as a child
        // failure and not as a wrong port.
        if (viaArgc != text) std::_Exit(101);
        if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::_Exit(2);
        }
        // Status 100 can't be confused with the 0 of an introspection. _Exit also skips the exit
        // handlers and stdio flush that belong to the parent's test run.
        std::_Exit(100);
    }
    // The parent has to drop its copy of the write end, or the read loop below would never see end
    // of file.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // A failed fork is noticed only here. That is harmless to the loop above: with the sole write
    // end closed, read returns 0 at once.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "fork failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 100) {
        // This is the raw wait status, not the exit code: on Linux an exit with 101 appears as
        // 25856, which is 101 * 256.
        return "child ended with status " + std::to_string(status);
    }
    return text;
}

// None of these has "-introspect" as element 1, so each must return.
TEST_P(HandshakeTest, ServeAndRecvSpec) {
    const HandshakeCase& c = GetParam();
    EXPECT_EQ(outcomeInChild(c.argv),
              c.error.empty() ? "port " + std::to_string(c.port) : "error " + c.error);
}

const std::string notFound = "-configure flag not found";
const std::string noArgument = "no argument after -configure flag";

// The error offsets count from the start of the value, not of the argument. For "-configure={" the
// value is "{", so input ends at offset 1. After a separate "-configure" the next word is the
// value even if it looks like a flag: "-introspect" passes its minus sign as the start of a number
// and fails at the "i", offset 1. "-configure==" leaves a value that begins with "=", which fails
// at offset 0. The last argument names the tests from the name field, so names must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"NoArguments", {"waf"}, 0, notFound},
        HandshakeCase{"EmptyVector", {}, 0, notFound},
        HandshakeCase{"AssignForm", {"waf", assignP1}, 1, ""},
        HandshakeCase{"SeparateForm", {"waf", "-configure", P1}, 1, ""},
        HandshakeCase{"IntrospectAfterConfigureIsIgnored", {"waf", assignP1, "-introspect"}, 1, ""},
        HandshakeCase{"IntrospectNotFirstIsIgnored", {"waf", "x", "-introspect", assignP1}, 1, ""},
        HandshakeCase{"DoubleDashIntrospect", {"waf", "--introspect"}, 0, notFound},
        HandshakeCase{"IntrospectOtherCase", {"waf", "-Introspect", assignP1}, 1, ""},
        HandshakeCase{"IntrospectWithSuffix", {"waf", "-introspect=1", assignP1}, 1, ""},
        HandshakeCase{"AssignEmpty",
                      {"waf", "-configure="},
                      0,
                      "invalid JSON at offset 0: unexpected end of input"},
        HandshakeCase{"SeparateEmpty",
                      {"waf", "-configure", ""},
                      0,
                      "invalid JSON at offset 0: unexpected end of input"},
        HandshakeCase{"FlagLast", {"waf", "x", "-configure"}, 0, noArgument},
        HandshakeCase{"FlagThenIntrospect",
                      {"waf", "-configure", "-introspect"},
                      0,
                      "invalid JSON at offset 1: syntax error"},
        HandshakeCase{"FirstOfTwoAssignsWins", {"waf", assignP1, assignP2}, 1, ""},
        HandshakeCase{"FirstOfMixedFormsWins", {"waf", "-configure", P2, assignP1}, 2, ""},
        HandshakeCase{"BadFirstIsFinal",
                      {"waf", "-configure={", assignP1},
                      0,
                      "invalid JSON at offset 1: unexpected end of input"},
        HandshakeCase{"LongerWordsDoNotMatch",
                      {"waf", "-configured", P1, "-configurex={}", "-configur", P1},
                      0,
                      notFound},
        HandshakeCase{"DoubleDashConfigure", {"waf", "--configure", P1}, 0, notFound},
        HandshakeCase{"DoubleEquals",
                      {"waf", std::string("-configure==") + P1},
                      0,
                      "invalid JSON at offset 0: syntax error"},
        HandshakeCase{"ValueLooksLikeFlag",
                      {"waf", "-configure", "-configure", P1},
                      0,
                      "invalid JSON at offset 1: syntax error"},
        HandshakeCase{"ProgramNameIsScannedToo", {assignP2, assignP1}, 2, ""},
        HandshakeCase{"DecodeErrorPassedOn",
                      {"waf", R"(-configure={"port": "1"})"},
                      0,
                      R"(cannot decode string into integer field "port")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that can't be opened gives an empty string, which then fails the comparison with the
// expected text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(IntrospectExitTest, PrintsTheDescriptionAndExitsZero) {
    // The fast style forks at the statement, so the child keeps this loop's path. A threadsafe
    // child would run the test again from its start and mkstemp would give it another file than
    // the one read below.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Introspection as element 1 wins over what follows it, even over a "-configure" that lacks
    // its value.
    const std::vector<std::vector<const char*>> argvs = {
        {"waf", "-introspect"},
        {"waf", "-introspect", assignP1.c_str()},
        {"waf", "-introspect", "-configure"},
    };
    for (const auto& argv : argvs) {
        for (bool viaArgc : {false, true}) {
            // mkstemp overwrites the X's in place, so this must be a writable array and not a
            // pointer to a literal.
            char path[] = "/tmp/handshake_test_XXXXXX";
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            close(fd);
            // EXPECT_EXIT can match only standard error, hence the file for standard output.
            // Statuses 3 and 4 tell a failed redirection from a call that returned. The empty
            // pattern accepts whatever is on standard error.
            EXPECT_EXIT(
                {
                    if (std::freopen(path, "w", stdout) == nullptr) std::_Exit(3);
                    if (viaArgc) {
                        (void)ServeAndRecvSpec(sampleSpec(), static_cast<int>(argv.size()),
                                               argv.data());
                    } else {
                        ServeIntroSpect(sampleSpec(), argv);
                    }
                    std::_Exit(4);  // not reached when it works
                },
                ::testing::ExitedWithCode(0), "")
                << argv.size() << (viaArgc ? " via argc" : "");
            EXPECT_EQ(readFile(path), EncodeIntroSpect(sampleSpec()) + "\n");
            unlink(path);
        }
    }
}

// Element 1 is "-introspect", so reading the vector despite a count of 0 or -1 would end the test
// process instead of returning the error.
TEST(HandshakeArgcTest, NoUsableArgumentVectorIsNoFlag) {
    const char* const argv[] = {"waf", "-introspect"};
    for (int argc : {0, -1}) {
        auto got = ServeAndRecvSpec(sampleSpec(), argc, argv);
        ASSERT_FALSE(got) << argc;
        EXPECT_EQ(got.Err().Message, "-configure flag not found");
    }
    // A null vector counts as having no arguments, even with a positive count.
    auto none = ServeAndRecvSpec(sampleSpec(), 2, nullptr);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Err().Message, "-configure flag not found");
}

// Runs `argv` with standard output and standard error captured.
struct ProcessResult {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string out, err;
};

// Takes the arguments by value because posix_spawn wants mutable char pointers, which a.data()
// gives on the local copies. A failure before or during the spawn leaves status at -1.
ProcessResult run(std::vector<std::string> args) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order added, so both dup2 calls must come before the closes that
    // remove their source descriptors.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // args[0] serves as both the path and the program name, with no PATH search. The result is an
    // error number, and pid holds nothing usable unless it is 0.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held these write ends, drain would wait forever for end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    auto drain = [](int fd, std::string& into) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
        close(fd);
    };
    // Outputs are small, so reading one pipe to its end before the other
    // cannot block the child.
    drain(outPipe[0], result.out);
    drain(errPipe[0], result.err);
    // Checked after draining so that both read ends are closed on this path too.
    if (spawned != 0) return result;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

TEST(ExecutableHandshakeTest, IntrospectPrintsExactlyTheDescription) {
    ProcessResult r = run({VIMBRA_WAF_PATH, "-introspect", assignP1});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, wafIntrospection);
    EXPECT_EQ(r.err, "");
}

TEST(ExecutableHandshakeTest, ConfigurationErrorsAreFatalBeforeServing) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{VIMBRA_WAF_PATH}, "failed to receive config: -configure flag not found\n"},
        {{VIMBRA_WAF_PATH, "--introspect"},
         "failed to receive config: -configure flag not found\n"},
        {{VIMBRA_WAF_PATH, "-configure"},
         "failed to receive config: no argument after -configure flag\n"},
        {{VIMBRA_WAF_PATH, R"(-configure={"port": 1.5})"},
         "failed to receive config: cannot decode number 1.5 into integer field \"port\"\n"},
    };
    // Status 1 with nothing on standard output shows that the program stopped at the configuration
    // error. Only the end of standard error is compared, because the date and time before the
    // message vary.
    for (const auto& c : cases) {
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        // One line: the logger's date and time, then the message.
        ASSERT_GE(r.err.size(), c.message.size()) << r.err;
        // The size check above keeps this subtraction from wrapping below zero, which would make
        // substr throw.
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size()), c.message);
        // The first newline being the last character means there is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

}  // namespace
