// Handlers that block, under load (reader-plugin): while one route's handler
// sleeps a second on the worker pool, the other routes' 99th percentile stays
// where it was without it; the same sleep on a connection's own thread (the
// /stall route, no Blocking) shows what the pool spares them. And the
// terminate endpoint ends the process at once while handlers still sleep.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"

namespace hostile {
namespace {

// Open-loop load: each loader asks for style.css on its own keep-alive
// connection every Pace, whether or not the last reply came, and a reply's
// latency counts from when its request was due. A connection held up by a
// stalled thread so shows in every request sent meanwhile, as it would to
// the many clients behind a real host, not only in the one it waited for.
constexpr size_t Loaders = 32;
constexpr auto Pace = 10ms;
constexpr auto Phase = 3s;

struct Client {
    int fd = -1;
    std::string request;
    bool paced = false;  // a loader; otherwise a closed-loop client of a slow route
    Clock::time_point due;
    std::deque<Clock::time_point> sent;  // when each request awaiting its reply was due
    std::string got;
};

// The length of the first complete reply in `got`, 0 while incomplete.
size_t replyLength(const std::string& got) {
    const size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const size_t field = got.find("\r\nContent-Length: ");
    if (field == std::string::npos || field > end) return 0;
    size_t length = 0;
    std::from_chars(got.data() + field + 18, got.data() + end, length);
    return got.size() >= end + 4 + length ? end + 4 + length : 0;
}

struct Load {
    std::vector<double> latenciesMs;  // the loaders'
    size_t slowReplies = 0;           // the slow route's
    bool failed = false;

    double Percentile(double p) {
        if (latenciesMs.empty()) return 0;
        std::sort(latenciesMs.begin(), latenciesMs.end());
        return latenciesMs[std::min(
            latenciesMs.size() - 1,
            static_cast<size_t>(p * static_cast<double>(latenciesMs.size())))];
    }
};

// Runs the loaders for Phase, with `slow` clients asking for `slowTarget`
// over and over beside them.
Load runLoad(uint16_t port, size_t slow, const std::string& slowTarget) {
    Load load;
    std::vector<Client> clients;
    const std::string css = "GET /ui/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t i = 0; i < Loaders + slow; ++i) {
        auto conn = RawConnection::Connect(port);
        if (!conn) {
            load.failed = true;
            break;
        }
        Client c;
        c.fd = ::dup(conn->Fd());
        c.paced = i < Loaders;
        c.request = c.paced ? css : "GET " + slowTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        clients.push_back(c);
    }
    const auto start = Clock::now();
    for (size_t i = 0; i < clients.size(); ++i) {
        // Loaders start spread over one pace.
        clients[i].due = start + Pace * static_cast<int>(i) / static_cast<int>(Loaders);
    }
    while (!load.failed && Clock::now() - start < Phase) {
        const auto now = Clock::now();
        for (Client& c : clients) {
            if (c.paced ? now < c.due : !c.sent.empty()) continue;
            if (::send(c.fd, c.request.data(), c.request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(c.request.size())) {
                load.failed = true;
                break;
            }
            c.sent.push_back(c.paced ? c.due : now);
            c.due += Pace;
        }
        std::vector<pollfd> polls;
        for (const Client& c : clients) polls.push_back({c.fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), 1);
        const auto arrived = Clock::now();
        for (size_t i = 0; i < clients.size(); ++i) {
            if (polls[i].revents == 0) continue;
            Client& c = clients[i];
            char buf[16384];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
                load.failed = true;
                break;
            }
            if (n > 0) c.got.append(buf, static_cast<size_t>(n));
            while (const size_t length = replyLength(c.got)) {
                if (!c.got.starts_with("HTTP/1.1 200 OK\r\n") || c.sent.empty()) {
                    load.failed = true;
                    break;
                }
                c.got.erase(0, length);
                if (c.paced) {
                    load.latenciesMs.push_back(
                        std::chrono::duration<double, std::milli>(arrived - c.sent.front())
                            .count());
                } else {
                    ++load.slowReplies;
                }
                c.sent.pop_front();
            }
        }
    }
    for (Client& c : clients) ::close(c.fd);
    return load;
}

char* ms(double value, char (&text)[32]) {
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

class BlockingLoadTest : public ReaderPluginTest {};

TEST_F(BlockingLoadTest, ARouteThatSleepsOnThePoolLeavesTheOthersP99) {
    // Warm, then the three runs: alone, beside 8 clients of a route that
    // sleeps 1 s on the pool (4 threads: half of them wait for one), and
    // beside 2 clients of the same sleep on their connection's own thread.
    (void)runLoad(plugin_->Port(), 0, "");
    Load alone = runLoad(plugin_->Port(), 0, "");
    Load pooled = runLoad(plugin_->Port(), 8, "/block?ms=1000");
    Load stalled = runLoad(plugin_->Port(), 2, "/stall?ms=1000");
    ASSERT_FALSE(alone.failed || pooled.failed || stalled.failed);
    ASSERT_GE(pooled.slowReplies, 4u) << "the sleeping route did not run through the load";
    ASSERT_GE(stalled.slowReplies, 2u);

    const double aloneP99 = alone.Percentile(0.99);
    const double pooledP99 = pooled.Percentile(0.99);
    const double stalledP99 = stalled.Percentile(0.99);
    char a[32], b[32], c[32], d[32], e[32], f[32];
    Figure(std::to_string(Loaders) + " loaders, style.css every " + std::to_string(Pace.count()) +
           " ms each, " + std::to_string(Phase.count()) + " s a run; p50 / p99: alone " +
           ms(alone.Percentile(0.5), a) + " / " + ms(aloneP99, b) +
           "; beside /block, 1 s on the pool (" + std::to_string(pooled.slowReplies) +
           " done): " + ms(pooled.Percentile(0.5), c) + " / " + ms(pooledP99, d) +
           "; beside /stall, 1 s on the I/O thread (" + std::to_string(stalled.slowReplies) +
           " done): " + ms(stalled.Percentile(0.5), e) + " / " + ms(stalledP99, f));
    // A quiet machine moves p99 by a few milliseconds (the figure above); a
    // test run beside other suites on two cores by tens; a stalled thread by
    // hundreds. The bound sits between the last two.
    EXPECT_LT(pooledP99, aloneP99 + 100.0);
    // The measure sees a stall when there is one.
    EXPECT_GT(stalledP99, 250.0);
}

TEST_F(BlockingLoadTest, TerminateEndsTheProcessWhileHandlersSleep) {
    // Four sleep on the pool's four threads, two more wait for a thread.
    std::vector<RawConnection> sleepers;
    for (int i = 0; i < 6; ++i) {
        auto conn = RawConnection::Connect(plugin_->Port());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->Send("GET /block?ms=10000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        sleepers.push_back(std::move(*conn));
    }
    std::this_thread::sleep_for(200ms);  // they reach their handlers
    const auto fast = plugin_->ExpectServesUi();
    const auto termAt = Clock::now();
    auto reply = test_support::Exchange(plugin_->Port(),
                                        "POST /ui/term HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    auto status = plugin_->Process().Wait(9s);
    ASSERT_TRUE(status) << "still running while its handlers sleep";
    const auto exitedAfter = Clock::now() - termAt;
    EXPECT_EQ(*status, (test_support::ExitStatus{true, 0})) << plugin_->Process().Stderr();
    EXPECT_FALSE(HasCrashReport(plugin_->Process().Stderr())) << plugin_->Process().Stderr();
    EXPECT_LT(exitedAfter, 2s);
    for (RawConnection& c : sleepers) EXPECT_TRUE(c.PeerClosed());
    plugin_.reset();
    Figure("6 handlers asleep for 10 s (4 on the pool, 2 waiting): GET /ui/ in " + Ms(fast) +
           ", exit status 0 " + Ms(exitedAfter) + " after /ui/term");
}

}  // namespace
}  // namespace hostile
