// The open-file limit. Started under a low soft limit, the plugin raises it
// to the hard one and serves a crowd larger than the soft limit. A flood past
// the hard limit makes accepting fail with "too many open files": the server
// must back off (5 ms doubling to 1 s, one log line each), neither spin nor
// exit, and serve again once the flood is gone.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"

namespace hostile {
namespace {

// Room for this many descriptors beyond what the idle server holds (a few a
// thread, so their count depends on the CPUs): the flood fills it at once.
constexpr rlim_t ChildFdRoom = 13;
constexpr size_t Flood = 200;

rlim_t openFds(pid_t pid) {
    rlim_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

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

// Started with a soft limit of 1,024 descriptors, a crowd of 1,100 slowloris
// clients (a header never finished, one more field a second) and liveness
// probes meanwhile: every probe is answered, the log has no accept error, and
// every slow client gets its page once its request is complete.
TEST(FdLimitTest, SoftLimitIsRaisedToTheHardOneAtStart) {
    constexpr unsigned long SoftLimit = 1024;
    constexpr size_t Crowd = 1100;
    constexpr int Probes = 31;
    const rlim_t ours = RaiseFdLimit();
    if (ours < Crowd + 200)
        GTEST_SKIP() << "open-file limit " << ours << " is below " << Crowd + 200;

    auto plugin = Plugin::Start(SoftLimit);
    ASSERT_NE(plugin, nullptr);
    rlimit lim{};
    ASSERT_EQ(::prlimit(plugin->Pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max) << "the soft limit was kept";
    plugin->ExpectServesUi(10s);

    const std::string head =
        "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: slow-client\r\n";
    Swarm slow(plugin->Port());
    ASSERT_EQ(slow.Open(Crowd), Crowd);
    EXPECT_EQ(slow.SendEach(head), Crowd);
    auto nextField = Clock::now() + 1s;
    int fields = 0;
    Clock::duration slowest{};
    int answered = 0;
    for (int i = 0; i < Probes; ++i) {
        const std::string token = "probe-" + std::to_string(i);
        const auto start = Clock::now();
        auto reply = test_support::Exchange(
            plugin->Port(),
            "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: " + token + "\r\n\r\n", false,
            2s);
        slowest = std::max(slowest, Clock::now() - start);
        answered += reply && reply->Status == 200 &&
                    reply->Body.find("content=\"" + token + "\"") != std::string::npos;
        const auto until = Clock::now() + 100ms;
        while (Clock::now() < until) {
            if (Clock::now() >= nextField) {
                EXPECT_EQ(slow.SendEach("X-Slow: " + std::to_string(fields++) + "\r\n"), Crowd);
                nextField += 1s;
            }
            ::usleep(5000);
        }
    }
    EXPECT_EQ(answered, Probes);
    EXPECT_EQ(slow.CountClosed(), 0u);
    const std::string err = plugin->Process().Stderr();
    EXPECT_EQ(err.find("Accept error"), std::string::npos) << err.substr(0, 2000);

    EXPECT_EQ(slow.SendEach("\r\n"), Crowd);
    EXPECT_EQ(slow.ReadUntil("</html>", 20s), Crowd);
    size_t withToken = 0;
    for (const std::string& got : slow.Received()) {
        withToken += got.starts_with("HTTP/1.1 200 OK\r\n") &&
                     got.find("content=\"slow-client\"") != std::string::npos;
    }
    EXPECT_EQ(withToken, Crowd);
    slow.CloseAll();
    Figure("started with a soft limit of " + std::to_string(SoftLimit) + ", now " +
           std::to_string(lim.rlim_cur) + "; " + std::to_string(Crowd) +
           " slowloris clients held; " + std::to_string(answered) + " of " +
           std::to_string(Probes) + " GET /ui/ probes answered, slowest " + Ms(slowest) + "; " +
           std::to_string(withToken) + " slow clients served once complete");
    plugin->Terminate();
}

class FdFloodTest : public HostileTest {};

TEST_F(FdFloodTest, AcceptFailuresBackOffAndRecover) {
    RaiseFdLimit();
    const pid_t pid = plugin_->Pid();
    const rlim_t limit = openFds(pid) + ChildFdRoom;
    const rlimit low{limit, limit};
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
    Figure(std::to_string(Flood) + " connections against a limit of " + std::to_string(limit) +
           " descriptors: first accept error after " + Ms(firstError - start) + ", " +
           std::to_string(linesBefore) + " back-off lines in the first 1.5 s, " +
           std::to_string(linesAfter - linesBefore) + " in the next 2 s, CPU " +
           std::to_string(static_cast<int>(cpuShare * 100)) + "% while saturated; serving again " +
           Ms(recovered) + " after release; GET /ui/ then " + Ms(probe));
}

}  // namespace
}  // namespace hostile
