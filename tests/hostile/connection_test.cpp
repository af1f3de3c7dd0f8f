// Hostile connection patterns: deep pipelining, peers that reset mid-reply,
// a thousand idle connections and a thousand that send one header byte per
// second. Others must be served quickly all along, and nothing may be left
// behind: the server's open descriptors return to what they were.

#include <dirent.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"

namespace hostile {
namespace {

constexpr size_t Crowd = 1000;

size_t openFds(pid_t pid) {
    size_t count = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

class ConnectionTest : public HostileTest {
  protected:
    void SetUp() override {
        // The plugin inherits the limit, so lift it before starting it.
        fdLimit_ = RaiseFdLimit();
        HostileTest::SetUp();
        if (HasFatalFailure()) return;
        // The probe's connection may still be closing: wait for a steady count.
        size_t steady = 0;
        test_support::Eventually(
            [&] {
                const size_t now = openFds(plugin_->Pid());
                steady = now == baseFds_ ? steady + 1 : 0;
                baseFds_ = now;
                return steady >= 10;
            },
            3s);
    }

    // The server's descriptors come back to the count before the test.
    void expectNoDescriptorLeft() {
        size_t now = 0;
        const bool back = test_support::Eventually(
            [&] {
                now = openFds(plugin_->Pid());
                return now <= baseFds_;
            },
            10s);
        EXPECT_TRUE(back) << "open descriptors: " << baseFds_ << " before, " << now << " after";
    }

    // Normal page requests on fresh connections, one every `gap`, while
    // `during` runs between them; returns the slowest.
    Clock::duration probeWhile(int count, Clock::duration gap,
                               const std::function<void()>& during) {
        Clock::duration slowest{};
        for (int i = 0; i < count; ++i) {
            slowest = std::max(slowest, plugin_->ExpectServesUi(2s, "probe-" + std::to_string(i)));
            const auto until = Clock::now() + gap;
            do {
                during();
            } while (Clock::now() < until);
        }
        return slowest;
    }

    rlim_t fdLimit_ = 0;
    size_t baseFds_ = 0;
};

// 100 requests in one write, of four kinds: answered in order, each correct,
// and the connection stays usable.
TEST_F(ConnectionTest, HundredPipelinedRequestsAreAnsweredInOrder) {
    const std::string css = ReadSourceFile("web/style.css");
    const std::string js = ReadSourceFile("web/app.js");
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        switch (i % 4) {
            case 0:
                burst += "GET /ui/ HTTP/1.1\r\nHost: a\r\nX-Vimbra-Csrf: tok-" + std::to_string(i) +
                         "\r\n\r\n";
                break;
            case 1:
                burst += "GET /ui/style.css HTTP/1.1\r\nHost: a\r\n\r\n";
                break;
            case 2:
                burst += "HEAD /ui/app.js HTTP/1.1\r\nHost: a\r\n\r\n";
                break;
            case 3:
                burst += "GET /ui/nothing HTTP/1.1\r\nHost: a\r\n\r\n";
                break;
        }
    }
    auto conn = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(conn);
    const auto start = Clock::now();
    ASSERT_TRUE(conn->Send(burst));
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE("reply " + std::to_string(i));
        auto reply = conn->ReadResponse(i % 4 == 2, 10s);
        ASSERT_TRUE(reply);
        switch (i % 4) {
            case 0:
                EXPECT_EQ(reply->Status, 200);
                EXPECT_NE(reply->Body.find("content=\"tok-" + std::to_string(i) + "\""),
                          std::string::npos);
                break;
            case 1:
                EXPECT_EQ(reply->Status, 200);
                EXPECT_EQ(reply->Body, css);
                break;
            case 2:
                EXPECT_EQ(reply->Status, 200);
                EXPECT_EQ(reply->Header("Content-Length"), std::to_string(js.size()));
                EXPECT_TRUE(reply->Body.empty());
                break;
            case 3:
                EXPECT_EQ(reply->Status, 404);
                break;
        }
    }
    const auto took = Clock::now() - start;
    ASSERT_TRUE(conn->Send("GET /ui/app.js HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto last = conn->ReadResponse(false, 5s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Body, js);
    const auto probe = plugin_->ExpectServesUi();
    Figure("100 pipelined requests answered in order in " + Ms(took) + "; GET /ui/ after them in " +
           Ms(probe));
}

// A long burst of requests that each take a step through a coroutine that
// completes at once, as the check for stray line ends after a POST does when
// the next request is already there: each must run after the one before,
// not nested in it, or the thread's stack runs out. A reader drains the
// replies meanwhile, so that the server's sends never wait.
TEST_F(ConnectionTest, LongBurstOfPostsIsAnsweredInOrder) {
    constexpr int Count = 10000;
    const std::string post = "POST /ui/style.css HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
    const std::string css = ReadSourceFile("web/style.css");
    std::string burst;
    burst.reserve(post.size() * Count);
    for (int i = 0; i < Count; ++i) burst += post;
    auto conn = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(conn);

    std::vector<int> statuses;
    std::thread reader([&] {
        statuses.reserve(Count);
        while (statuses.size() < Count) {
            auto reply = conn->ReadResponse(false, 10s);
            if (!reply) return;
            statuses.push_back(reply->Body == css ? reply->Status : -reply->Status);
        }
    });
    const int fd = conn->Fd();
    size_t sent = 0;
    while (sent < burst.size()) {
        const ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    reader.join();
    EXPECT_EQ(sent, burst.size());
    ASSERT_EQ(statuses.size(), size_t{Count});
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), Count);
    plugin_->ExpectServesUi();
}

// Peers that vanish with a reset: mid-reply of a pipelined burst, mid-header,
// and mid-body. None of it may crash the server or leave a connection behind.
TEST_F(ConnectionTest, PeersThatResetMidwayLeaveNothingBehind) {
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += "GET /ui/ HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string halfHead = "GET /ui/ HTTP/1.1\r\nHost: a\r\nX-Vimbra-";
    const std::string halfBody =
        "POST /ui/ HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'b');
    int resets = 0;
    for (int round = 0; round < 100; ++round) {
        for (const std::string* bytes :
             std::initializer_list<const std::string*>{&burst, &halfHead, &halfBody}) {
            auto conn = RawConnection::Connect(plugin_->Port());
            ASSERT_TRUE(conn);
            conn->Send(*bytes);
            if (bytes == &burst) {
                // Wait for the first reply to start, so the reset lands while the server writes.
                char byte;
                pollfd p{conn->Fd(), POLLIN, 0};
                ::poll(&p, 1, 2000);
                ::recv(conn->Fd(), &byte, 1, 0);
            }
            conn->Reset();
            ++resets;
        }
    }
    expectNoDescriptorLeft();
    const auto probe = plugin_->ExpectServesUi();
    Figure(std::to_string(resets) +
           " connections reset mid-reply, mid-header or mid-body; descriptors back to " +
           std::to_string(baseFds_) + "; GET /ui/ after them in " + Ms(probe));
}

// No idle timeout exists, so a crowd of silent connections stays open; it
// must cost nothing to the others.
TEST_F(ConnectionTest, ThousandIdleConnectionsDoNotSlowOthers) {
    if (fdLimit_ < Crowd + 200)
        GTEST_SKIP() << "open-file limit " << fdLimit_ << " is below " << Crowd + 200;
    Swarm idle(plugin_->Port());
    ASSERT_EQ(idle.Open(Crowd), Crowd);
    ASSERT_TRUE(
        test_support::Eventually([&] { return openFds(plugin_->Pid()) >= baseFds_ + Crowd; }, 10s))
        << "the server accepted only " << openFds(plugin_->Pid()) - baseFds_;
    const auto slowest = probeWhile(50, 20ms, [] {});
    EXPECT_EQ(idle.CountClosed(), 0u) << "idle connections were dropped";
    idle.CloseAll();
    expectNoDescriptorLeft();
    Figure(std::to_string(Crowd) + " idle connections held; slowest of 50 GET /ui/ meanwhile " +
           Ms(slowest));
}

// A thousand clients sending their request one byte per second: others are
// served all along, and each slow client gets its page once it finishes.
TEST_F(ConnectionTest, ThousandOneBytePerSecondClientsDoNotSlowOthers) {
    if (fdLimit_ < Crowd + 200)
        GTEST_SKIP() << "open-file limit " << fdLimit_ << " is below " << Crowd + 200;
    const std::string request =
        "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: slow-client\r\n\r\n";
    Swarm slow(plugin_->Port());
    ASSERT_EQ(slow.Open(Crowd), Crowd);

    size_t sentBytes = 0;
    auto nextByte = Clock::now();
    auto trickle = [&] {
        if (Clock::now() < nextByte || sentBytes >= 6) return;
        EXPECT_EQ(slow.SendEach(request.substr(sentBytes, 1)), Crowd);
        ++sentBytes;
        nextByte += 1s;
    };
    const auto slowest = probeWhile(60, 100ms, trickle);
    EXPECT_EQ(sentBytes, 6u);
    EXPECT_EQ(slow.CountClosed(), 0u);

    EXPECT_EQ(slow.SendEach(request.substr(sentBytes)), Crowd);
    const size_t answered = slow.ReadUntil("</html>", 15s);
    EXPECT_EQ(answered, Crowd);
    size_t withToken = 0;
    for (const std::string& got : slow.Received()) {
        withToken += got.starts_with("HTTP/1.1 200 OK\r\n") &&
                     got.find("content=\"slow-client\"") != std::string::npos;
    }
    EXPECT_EQ(withToken, Crowd);
    slow.CloseAll();
    expectNoDescriptorLeft();
    Figure(std::to_string(Crowd) + " clients at one header byte per second for " +
           std::to_string(sentBytes) + " s; slowest of 60 GET /ui/ meanwhile " + Ms(slowest) +
           "; " + std::to_string(answered) + " slow clients served once complete");
}

}  // namespace
}  // namespace hostile
