// A connection flood past the plugin's open-file limit. Accepting then fails
// with "too many open files": the server must back off (5 ms doubling to 1 s,
// one log line each), neither spin nor exit, and serve again once the flood
// is gone.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"

namespace hostile {
namespace {

constexpr rlim_t ChildFdLimit = 64;
constexpr size_t Flood = 200;

size_t countLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// User plus system CPU time of `pid`, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

class FdFloodTest : public HostileTest {};

TEST_F(FdFloodTest, AcceptFailuresBackOffAndRecover) {
    RaiseFdLimit();
    const pid_t pid = plugin_->Pid();
    const rlimit low{ChildFdLimit, ChildFdLimit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    const std::string acceptError = "http: Accept error: ";
    Swarm flood(plugin_->Port());
    const auto start = Clock::now();
    // The kernel completes every handshake from the listen backlog, whether or
    // not the server can take the connection.
    ASSERT_EQ(flood.Open(Flood), Flood);
    ASSERT_TRUE(plugin_->Process().WaitForStderr(acceptError, 5s))
        << "the flood never hit the limit";
    const auto firstError = Clock::now();

    // Back-off sums to about 1.3 s before reaching its 1 s ceiling; then one line a second.
    ::usleep(1500 * 1000);
    const long ticksBefore = cpuTicks(pid);
    const size_t linesBefore = countLines(plugin_->Process().Stderr(), acceptError);
    ::usleep(2000 * 1000);
    const size_t linesAfter = countLines(plugin_->Process().Stderr(), acceptError);
    const double cpuShare = static_cast<double>(cpuTicks(pid) - ticksBefore) /
                            static_cast<double>(::sysconf(_SC_CLK_TCK)) / 2.0;

    EXPECT_GE(linesBefore, 5u) << "the back-off does not start small";
    EXPECT_LE(linesBefore, 12u) << "accepting spins: " << linesBefore << " lines in 1.5 s";
    EXPECT_GE(linesAfter - linesBefore, 1u);
    EXPECT_LE(linesAfter - linesBefore, 3u) << "back-off ceiling is not 1 s";
    EXPECT_LT(cpuShare, 0.2) << "the saturated server burns CPU";
    EXPECT_TRUE(plugin_->Process().Running());

    const std::string err = plugin_->Process().Stderr();
    const std::regex line(
        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:\d+: accept4: too many open files; retrying in (\d+ms|1s)\n)");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(err.begin(), err.end(), line), std::sregex_iterator()),
        static_cast<std::ptrdiff_t>(countLines(err, acceptError)))
        << err.substr(0, 2000);
    for (const char* step :
         {"retrying in 5ms\n", "retrying in 10ms\n", "retrying in 640ms\n", "retrying in 1s\n"}) {
        EXPECT_NE(err.find(step), std::string::npos) << step;
    }

    // Release: the flood goes, and the server takes new connections again
    // within one back-off period, still under the same limit.
    flood.CloseAll();
    const auto released = Clock::now();
    bool served = false;
    while (!served && Clock::now() - released < 5s) {
        auto reply = test_support::Exchange(plugin_->Port(), "GET /ui/ HTTP/1.1\r\nHost: a\r\n\r\n",
                                            false, 3s);
        served = reply && reply->Status == 200;
    }
    EXPECT_TRUE(served);
    const auto recovered = Clock::now() - released;
    const auto probe = plugin_->ExpectServesUi();
    Figure(std::to_string(Flood) + " connections against a limit of " +
           std::to_string(ChildFdLimit) + " descriptors: first accept error after " +
           Ms(firstError - start) + ", " + std::to_string(linesBefore) +
           " back-off lines in the first 1.5 s, " + std::to_string(linesAfter - linesBefore) +
           " in the next 2 s, CPU " + std::to_string(static_cast<int>(cpuShare * 100)) +
           "% while saturated; serving again " + Ms(recovered) + " after release; GET /ui/ then " +
           Ms(probe));
}

}  // namespace
}  // namespace hostile
