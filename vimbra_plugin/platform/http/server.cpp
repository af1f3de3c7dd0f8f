#include "vimbra_plugin/platform/http/server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vimbra_plugin/platform/http/internal/connection.hpp"
#include "vimbra_plugin/platform/http/internal/deadlines.hpp"
#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"
#include "vimbra_plugin/platform/http/internal/listen_address.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin::platform::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

thread_local bool onServerThread = false;

int threadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

// Every connection takes a descriptor, and the soft limit a process inherits
// is often 1,024 while the hard one is far higher; a server kept at the soft
// limit refuses connections long before it runs short of anything else.
// Raised once per process, as Go's runtime does; the reactor is epoll, so no
// descriptor number is too high for it.
void raiseOpenFileLimit() {
    static const bool raised = [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return false;
        lim.rlim_cur = lim.rlim_max;
        return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
    }();
    (void)raised;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case EINTR:
        case EAGAIN:
        case ETIMEDOUT:
        case ECONNRESET:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay >= 1s && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

struct ServerState {
    std::string addr;
    Handler handler;
    detail::ConnectionLimits limits;

    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;  // Shutdown was called
    bool serving = false;
    bool finished = false;         // a Serve call ran to its end
    std::optional<Error> failure;  // what ended serving, unless Shutdown came first

    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<detail::EdgeLoop*> loops;  // each context's
    std::optional<tcp::acceptor> acceptor;
    std::string listenText;
    std::atomic<uint16_t> port{0};
    size_t nextContext = 0;

    void stopAll() {
        for (auto& ctx : contexts) ctx->stop();
    }

    void fail(Error error) {
        {
            std::lock_guard lock(mutex);
            if (!failure && !closed) failure = std::move(error);
        }
        stopAll();
    }
};

// At most this many connections are taken in one turn of the acceptor's loop.
constexpr int AcceptBatch = 128;

// Takes the connections already waiting, up to a batch, round-robin over
// the threads. One accept per turn queues each behind the ready connections
// of the acceptor's thread: at a thousand connections the last ones waited
// seconds for their first reply. The sockets stay out of Asio's reactor (see
// EdgeSocket). Returns the error of the first accept, if not "would block":
// one that comes after a connection comes again at the next turn, so a
// batch that took any starts the back-off afresh.
boost::system::error_code acceptWaiting(tcp::acceptor& acceptor, ServerState* server) {
    auto& contexts = server->contexts;
    for (int i = 0; i < AcceptBatch; ++i) {
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (i > 0 || errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return {errno, boost::system::system_category()};
        }
        const size_t target = server->nextContext;
        server->nextContext = (target + 1) % contexts.size();
        detail::StartConnection(*contexts[target], detail::OwnedFd(fd), server->loops[target],
                                &server->handler, &server->limits);
    }
    return {};
}

net::awaitable<void> acceptLoop(tcp::acceptor acceptor, ServerState* server) {
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
    std::chrono::milliseconds delay{0};
    for (;;) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, noThrow);
        if (!ec) ec = acceptWaiting(acceptor, server);
        if (!ec) {
            delay = 0ms;
            continue;
        }
        const std::string message =
            "accept tcp " + server->listenText + ": accept4: " + detail::SystemErrorText(ec);
        if (!isTemporaryAcceptError(ec)) {
            server->fail(MakeError(message));
            co_return;
        }
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        log::Print("http: Accept error: " + message + "; retrying in " + formatDelay(delay));
        net::steady_timer timer(acceptor.get_executor(), delay);
        auto [timerError] = co_await timer.async_wait(noThrow);
        (void)timerError;
    }
}

}  // namespace

struct Server::Impl : ServerState {};

Server::Server(std::string addr, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->addr = std::move(addr);
    impl_->handler = std::move(handler);
    impl_->limits = detail::ConnectionLimits::From(options);
}

Server::~Server() {
    Shutdown();
}

Result<void> Server::Listen() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return MakeError("server closed");
    if (impl_->acceptor) return {};

    auto parsed = detail::ParseListenAddress(impl_->addr);
    if (!parsed) return parsed.Err();
    raiseOpenFileLimit();
    impl_->listenText = parsed->Text;

    if (impl_->contexts.empty()) {
        const int n = threadCount();
        for (int i = 0; i < n; ++i) {
            // Each context is run by one thread, and only that thread waits
            // on its descriptors (the acceptor, its EdgeLoop's epoll): the
            // reactor needs no lock per descriptor. What other threads post
            // (the acceptor's connections, the workers' replies) still goes
            // through the scheduler's lock.
            auto ctx = std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
            // Asio makes a context's epoll and eventfd descriptors on first
            // use, and EdgeLoop::Of the connections' own epoll; make them
            // now, as a first connection accepted while out of descriptors
            // would otherwise throw from deep inside Asio.
            net::steady_timer timer(*ctx);
            tcp::socket socket(*ctx);
            impl_->loops.push_back(&detail::EdgeLoop::Of(*ctx));
            impl_->contexts.push_back(std::move(ctx));
        }
    }
    const std::string prefix = "listen tcp " + parsed->Text + ": ";
    tcp::acceptor acceptor(*impl_->contexts[0]);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (const auto& ip = parsed->Ip) {
        endpoint = tcp::endpoint(*ip, parsed->Port);
        acceptor.open(endpoint.protocol(), ec);
    } else {
        // Every local address: one dual-stack socket where IPv6 exists.
        endpoint = tcp::endpoint(tcp::v6(), parsed->Port);
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
        if (ec) {
            acceptor.close(ec);
            endpoint = tcp::endpoint(tcp::v4(), parsed->Port);
            acceptor.open(tcp::v4(), ec);
        }
    }
    if (ec) return MakeError(prefix + "socket: " + detail::SystemErrorText(ec));
    // Lets a restarted server bind while old connections sit in TIME_WAIT;
    // no SO_REUSEPORT, so a second process can never share the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return MakeError(prefix + "bind: " + detail::SystemErrorText(ec));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return MakeError(prefix + "listen: " + detail::SystemErrorText(ec));
    impl_->port = acceptor.local_endpoint(ec).port();
    impl_->listenText = (parsed->Ip ? parsed->Text.substr(0, parsed->Text.rfind(':')) : "") + ":" +
                        std::to_string(impl_->port.load());
    impl_->acceptor.emplace(std::move(acceptor));
    return {};
}

uint16_t Server::Port() const {
    return impl_->port;
}

Result<void> Server::Serve() {
    auto ended = [this]() -> Result<void> {
        if (impl_->failure) return *impl_->failure;
        return {};
    };
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return ended();
        if (impl_->serving) return MakeError("http: Server already serving");
    }
    if (auto listened = Listen(); !listened) {
        std::lock_guard lock(impl_->mutex);
        // Shut down meanwhile: that is how it ended.
        if (impl_->closed) return ended();
        return listened;
    }

    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    {
        std::lock_guard lock(impl_->mutex);
        auto& acceptor = impl_->acceptor;
        // Only Shutdown takes the acceptor of a server that is not serving.
        if (impl_->closed || !acceptor) return ended();
        impl_->serving = true;
        for (auto& ctx : impl_->contexts) guards.push_back(net::make_work_guard(*ctx));
        net::co_spawn(*impl_->contexts[0], acceptLoop(std::move(*acceptor), impl_.get()),
                      detail::LogEndedByException);
        acceptor.reset();
    }

    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl_->contexts.size(); ++i) {
        net::io_context* ctx = impl_->contexts[i].get();
        threads.emplace_back([ctx] {
            onServerThread = true;
            ctx->run();
        });
    }
    onServerThread = true;
    impl_->contexts[0]->run();
    onServerThread = false;

    impl_->stopAll();
    for (auto& t : threads) t.join();
    guards.clear();
    std::lock_guard lock(impl_->mutex);
    // Destroying a context destroys its coroutines and so closes their
    // sockets; the acceptor's context goes first, as it may hold a socket
    // of another context in flight.
    impl_->loops.clear();
    for (auto& ctx : impl_->contexts) ctx.reset();
    impl_->contexts.clear();
    impl_->closed = true;
    impl_->finished = true;
    impl_->changed.notify_all();
    return ended();
}

void Server::Shutdown() {
    std::unique_lock lock(impl_->mutex);
    impl_->closed = true;
    if (!impl_->serving) {
        if (auto& acceptor = impl_->acceptor) {
            boost::system::error_code ec;
            acceptor->close(ec);
            acceptor.reset();
        }
        impl_->loops.clear();
        impl_->contexts.clear();
        return;
    }
    impl_->stopAll();
    if (onServerThread) return;
    impl_->changed.wait(lock, [this] { return impl_->finished; });
}

Result<void> ListenAndServe(const std::string& addr, Handler handler) {
    Server server(addr, std::move(handler));
    return server.Serve();
}

}  // namespace vimbra_plugin::platform::http
