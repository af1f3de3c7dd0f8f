// The terminate endpoint called while 64 keep-alive connections load the
// server: the process must end with status 0 and no crash or sanitizer report,
// with requests in flight on every thread.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"

namespace hostile {
namespace {

// The countdown of open connections starts from this number, and the count of served pages must
// exceed it at the end.
constexpr size_t Loaders = 64;

// The base fixture's SetUp has already fetched one page, so the load starts against a warmed-up
// process.
class TerminateLoadTest : public HostileTest {};

TEST_F(TerminateLoadTest, TerminateUnderLoadExitsCleanly) {
    const std::string request =
        "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: load\r\n\r\n";
    struct Loader {
        std::optional<RawConnection> conn;
        int fd = -1;
        // Bytes received but not yet consumed as a whole page; one page may take several recv
        // calls to arrive.
        std::string got;
        bool open = true;
    };
    std::vector<Loader> loaders(Loaders);
    for (Loader& l : loaders) {
        l.conn = RawConnection::Connect(plugin_->Port());
        ASSERT_TRUE(l.conn);
        l.fd = l.conn->Fd();
    }
    size_t served = 0;
    size_t servedAfterTerm = 0;
    bool termSent = false;
    std::optional<RawConnection> term;
    std::optional<HttpResponse> termReply;
    const auto start = Clock::now();
    auto termAt = start;

    // Each loader sends its next request as soon as its last page is complete.
    for (Loader& l : loaders) ::send(l.fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Falls by one for each connection the server closes; at 0 the loop ends, well before its 20 s
    // cap if the shutdown works.
    size_t open = Loaders;
    while (open > 0 && Clock::now() - start < 20s) {
        // The load runs for a second before the one POST goes out. It has a connection of its own,
        // so its reply cannot mix with the pages.
        if (!termSent && Clock::now() - start >= 1s) {
            term = RawConnection::Connect(plugin_->Port());
            ASSERT_TRUE(term);
            ASSERT_TRUE(term->Send("POST /ui/term HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            termSent = true;
            termAt = Clock::now();
        }
        // Closed loaders keep their place with no events requested, so that polls[i] and
        // loaders[i] stay paired.
        std::vector<pollfd> polls;
        for (const Loader& l : loaders)
            polls.push_back({l.fd, static_cast<short>(l.open ? POLLIN : 0), 0});
        ::poll(polls.data(), polls.size(), 20);
        for (size_t i = 0; i < Loaders; ++i) {
            Loader& l = loaders[i];
            // poll reports POLLHUP and POLLERR even when no events are requested. Without the flag
            // a closed loader would be read again and `open` decremented twice.
            if (!l.open || polls[i].revents == 0) continue;
            char buf[8192];
            ssize_t n = ::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                l.got.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = l.got.find("</html>\n")) != std::string::npos) {
                    EXPECT_TRUE(l.got.starts_with("HTTP/1.1 200 OK\r\n")) << l.got.substr(0, 200);
                    EXPECT_NE(l.got.find("content=\"load\""), std::string::npos);
                    // The marker is 8 bytes long, so this drops exactly one page. The next reply
                    // then starts at index 0, which the starts_with check relies on.
                    l.got.erase(0, end + 8);
                    ++served;
                    servedAfterTerm += termSent;
                    ::send(l.fd, request.data(), request.size(), MSG_NOSIGNAL);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                l.open = false;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0u) << "connections outlived the process";
    ASSERT_TRUE(termSent);
    // The reply is read only now; until then it waits in the socket's receive buffer while the
    // loop drains the loaders.
    termReply = term->ReadResponse(false, 5s);
    ASSERT_TRUE(termReply) << "no reply from /ui/term";
    EXPECT_EQ(termReply->Status, 200);
    EXPECT_TRUE(termReply->Body.empty());
    loaders.clear();

    // Waits directly instead of calling Terminate, which would post to the endpoint a second time.
    auto status = plugin_->Process().Wait(20s);
    ASSERT_TRUE(status) << "still running after /ui/term";
    const auto exitedAfter = Clock::now() - termAt;
    EXPECT_EQ(*status, (test_support::ExitStatus{true, 0})) << plugin_->Process().Stderr();
    const std::string err = plugin_->Process().Stderr();
    EXPECT_FALSE(HasCrashReport(err)) << err;
    // Equal first and last positions mean at most one shutdown line. Both are npos when there is
    // none, which the next check rules out.
    EXPECT_EQ(err.find("vimbra-waf shutting down"), err.rfind("vimbra-waf shutting down"));
    EXPECT_NE(err.find("vimbra-waf shutting down"), std::string::npos);
    // 64 pages could be just the first reply on each connection; a 65th needs a connection that
    // was used again.
    EXPECT_GT(served, Loaders) << "the load never got going";
    // TearDown would call Terminate on a plugin it still finds here, and that would fail against
    // an ended process.
    plugin_.reset();  // already ended
    Figure(std::to_string(Loaders) + " loaders: " + std::to_string(served) + " pages served, " +
           std::to_string(servedAfterTerm) + " of them after /ui/term was sent; exit status 0 " +
           Ms(exitedAfter) + " after it, no crash report");
}

}  // namespace
}  // namespace hostile
