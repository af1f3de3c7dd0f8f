// Which kernel interface a server thread's connections go through, and the
// ring's own bookkeeping, driven over socket pairs on the test's thread.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"
#include "vimbra_plugin/platform/http/internal/ring.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using vimbra_plugin::platform::http::detail::EdgeLoop;
using vimbra_plugin::platform::http::detail::EdgeSocket;
using vimbra_plugin::platform::http::detail::OwnedFd;
using vimbra_plugin::platform::http::detail::Parked;
using vimbra_plugin::platform::http::detail::Ring;

// Sets the variable for one scope, and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name)) before_ = was;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> before_;
};

// What a user sets where io_uring is there but unwanted, and what the test
// command sets to run every server test on the epoll as well.
TEST(EdgeLoop, TheEnvironmentChoosesTheEpoll) {
    for (const char* value : {"1", "yes"}) {
        const ScopedEnv off("VIMBRA_PLUGIN_NO_IO_URING", value);
        boost::asio::io_context context;
        EdgeLoop loop(context);
        EXPECT_FALSE(loop.UsesRing()) << value;
    }
}

// Counts how often the socket it waits on woke it.
class Waiter final : public Parked {
  public:
    explicit Waiter(int& woken) : woken_(woken) {}
    void Readable(std::unique_ptr<Parked> self, error_code /*ec*/) override {
        ++woken_;
        self.reset();
    }

  private:
    int& woken_;
};

// EdgeSockets on one end of socket pairs, in a context the test runs itself.
class RingSockets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!EdgeLoop::Of(context_).UsesRing()) GTEST_SKIP() << "the loop is an epoll here";
    }
    void TearDown() override {
        sockets_.clear();
        for (int peer : peers_) ::close(peer);
    }

    // A new socket; its peer's descriptor.
    EdgeSocket& add() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        sockets_.push_back(std::make_unique<EdgeSocket>(EdgeLoop::Of(context_), OwnedFd(pair[0])));
        peers_.push_back(pair[1]);
        return *sockets_.back();
    }
    int peerOf(size_t i) const { return peers_[i]; }

    // Runs the context until `done` holds, for a second at most.
    bool runUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            context_.run_for(5ms);
        }
        return true;
    }

    static size_t read(EdgeSocket& socket, error_code& ec) {
        char byte = 0;
        return socket.read_some(net::buffer(&byte, 1), ec);
    }

    net::io_context context_;
    std::vector<std::unique_ptr<EdgeSocket>> sockets_;
    std::vector<int> peers_;
};

// A receive that finds every buffer taken waits for one to come back. When
// its completion is taken only after the buffers came back (the kernel ran
// it in a system call made before the readers gave them back), nothing
// comes back after it: the loop must see that buffers are free and try again.
TEST_F(RingSockets, AReceiveThatFoundNoBufferIsRetriedWhenBuffersAreFree) {
    std::vector<EdgeSocket*> holders;
    for (unsigned i = 0; i < Ring::BufferCount; ++i) holders.push_back(&add());
    EdgeSocket& late = add();
    error_code ec;
    for (EdgeSocket* socket : holders) {
        read(*socket, ec);  // empty: its receive goes into the ring
        ASSERT_EQ(ec, net::error::would_block);
    }
    for (unsigned i = 0; i < Ring::BufferCount; ++i) ASSERT_EQ(::write(peerOf(i), "h", 1), 1);
    // Each byte now waits in a buffer of the ring, unread: none is left.
    ASSERT_TRUE(runUntil([&] {
        for (EdgeSocket* socket : holders) {
            if (!socket->Readable()) return false;
        }
        return true;
    }));

    read(late, ec);
    ASSERT_EQ(ec, net::error::would_block);
    int woken = 0;
    late.ParkUntilReadable(std::make_unique<Waiter>(woken));
    // The kernel tries the receive on the way out of this write, and of the
    // poll after it, and finds no buffer.
    ASSERT_EQ(::write(peerOf(Ring::BufferCount), "l", 1), 1);
    ::poll(nullptr, 0, 0);
    for (EdgeSocket* socket : holders) {
        ASSERT_EQ(read(*socket, ec), 1u);
        ASSERT_FALSE(ec);
    }

    EXPECT_TRUE(runUntil([&] { return woken == 1; })) << "the late socket was never woken";
    EXPECT_EQ(read(late, ec), 1u);
    EXPECT_FALSE(ec) << ec.message();
}

// A loop that shuts down with a write in the ring destroys the write's
// handler, and with it what the pieces point into; the kernel must be done
// with them by then, and the socket must close as the loop's own does.
TEST(EdgeLoopShutdown, AWriteInTheRingIsDoneWithBeforeItsHandlerGoes) {
    auto context = std::make_unique<net::io_context>();
    if (!EdgeLoop::Of(*context).UsesRing()) GTEST_SKIP() << "the loop is an epoll here";
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    auto socket = std::make_unique<EdgeSocket>(EdgeLoop::Of(*context), OwnedFd(pair[0]));
    // Far more than the pair holds: the send waits in the ring for room.
    std::string bytes(size_t{4} << 20, 'b');
    bool called = false;
    // Overwrites the bytes as the handler goes, as a coroutine frame's reuse would.
    std::shared_ptr<void> scribble(nullptr, [&bytes](void*) { bytes.assign(bytes.size(), 'X'); });
    socket->async_write_some(net::buffer(bytes),
                             [&called, scribble](error_code, size_t) { called = true; });
    scribble.reset();
    context->run_for(50ms);
    ASSERT_FALSE(called);

    context.reset();  // shuts the loop down
    EXPECT_FALSE(called);
    ASSERT_EQ(bytes.find_first_not_of('X'), std::string::npos) << "the handler was kept";
    socket.reset();

    // What the peer gets is what was sent before: no byte of the new content, then the end.
    std::string got;
    char buffer[65536];
    for (;;) {
        pollfd p{pair[1], POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the socket stayed open after " << got.size();
        const ssize_t n = ::read(pair[1], buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    ::close(pair[1]);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), bytes.size());
    EXPECT_EQ(got.find_first_not_of('b'), std::string::npos);
}

}  // namespace
