#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// As many events as Asio's reactor takes in one turn.
constexpr int EventsPerTurn = 128;

error_code lastError() {
    return {errno, boost::system::system_category()};
}

// Boost 1.81's move assignment of a completion handler wraps the handler in
// another instead of moving it; swapping moves.
void keep(EdgeLoop::Handler& slot, EdgeLoop::Handler handler) {
    handler.swap(slot);
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// recv, send and epoll_wait are cancellation points: in a process with
// threads, glibc switches the thread's cancellation state on and off around
// each, two atomic operations a call. No thread of the server is ever
// cancelled, so these three, made for every request, go to the kernel as
// they are.
//
// Of the receives, recvfrom without an address is the cheapest in the
// kernel: read goes through the file layer first, recvmsg imports a header.
ssize_t receiveCall(int fd, void* data, size_t size) {
    return ::syscall(SYS_recvfrom, fd, data, size, 0, nullptr, nullptr);
}

ssize_t sendCall(int fd, const void* data, size_t size) {
    return ::syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL, nullptr, 0);
}

ssize_t sendCall(int fd, const iovec* pieces, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    message.msg_iovlen = static_cast<size_t>(count);
    return ::syscall(SYS_sendmsg, fd, &message, MSG_NOSIGNAL);
}

int pollCall(int epoll, epoll_event* events, int size) {
    // epoll_pwait without a signal mask is epoll_wait, on every architecture.
    return static_cast<int>(::syscall(SYS_epoll_pwait, epoll, events, size, 0, nullptr, 0));
}

}  // namespace

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Owns a context's EdgeLoop and shuts it down with the context.
class EdgeLoopService final : public net::execution_context::service {
  public:
    static inline net::execution_context::id id;  // NOLINT(readability-identifier-naming)

    explicit EdgeLoopService(net::execution_context& context)
        : service(context), Loop(static_cast<net::io_context&>(context)) {}

    EdgeLoop Loop;

  private:
    void shutdown() override { Loop.Shutdown(); }
};

EdgeLoop& EdgeLoop::Of(net::io_context& context) {
    return net::use_service<EdgeLoopService>(context).Loop;
}

EdgeLoop::EdgeLoop(net::io_context& context) : executor_(context.get_executor()) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) net::detail::throw_error(lastError(), "epoll_create1");
    epoll_.emplace(context, fd);
}

void EdgeLoop::Shutdown() {
    // Before the reactor goes: the wait on the epoll is cancelled with it.
    epoll_.reset();
    // A pending handler holds its connection's coroutine, a parked waiter
    // its connection, and so the socket itself: each is taken out before it
    // is destroyed.
    while (EdgeSocket* socket = first_) {
        unlink(*socket);
        socket->reading_ = EdgeSocket::Pending::None;
        Handler reader = std::move(socket->reader_);
        Handler writer = std::move(socket->writer_);
        std::unique_ptr<Parked> parked = std::move(socket->parked_);
    }
    woken_.clear();
    ready_.clear();
}

bool EdgeLoop::add(EdgeSocket& socket) {
    if (!epoll_) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &socket;
    if (::epoll_ctl(epoll_->native_handle(), EPOLL_CTL_ADD, socket.fd_, &ev) != 0) return false;
    socket.loop_ = this;
    socket.prev_ = nullptr;
    socket.next_ = first_;
    if (first_) first_->prev_ = &socket;
    first_ = &socket;
    if (!waiting_) wait();
    return true;
}

void EdgeLoop::unlink(EdgeSocket& socket) {
    if (socket.prev_) {
        socket.prev_->next_ = socket.next_;
    } else {
        first_ = socket.next_;
    }
    if (socket.next_) socket.next_->prev_ = socket.prev_;
    socket.prev_ = socket.next_ = nullptr;
    socket.loop_ = nullptr;
}

void EdgeLoop::wait() {
    if (!epoll_) return;
    waiting_ = true;
    epoll_->async_wait(net::posix::descriptor_base::wait_read, [this](const error_code& ec) {
        if (ec) return;  // shut down
        turn();
    });
}

[[gnu::always_inline]] inline void EdgeSocket::onEvents(unsigned events, EdgeLoop& loop) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readEnded_ = true;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) failed_ = true;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        readable_ = true;
        if (reading_ == Pending::Parked) {
            reading_ = Pending::None;
            loop.woken_.push_back(std::move(parked_));
        } else if (reading_ == Pending::Read) {
            error_code ec;
            const size_t got = receive(readInto_.data(), readInto_.size(), ec);
            if (ec != net::error::would_block) {
                reading_ = Pending::None;
                loop.ready_.push_back({std::move(reader_), ec, got});
            }
        }
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        writable_ = true;
        if (writer_) {
            error_code ec;
            const size_t sent = send(writePieces_, ec);
            if (ec != net::error::would_block) {
                loop.ready_.push_back({std::move(writer_), ec, sent});
            }
        }
    }
}

void EdgeLoop::turn() {
    if (!epoll_) return;
    std::array<epoll_event, EventsPerTurn> events;
    const int n = pollCall(epoll_->native_handle(), events.data(), EventsPerTurn);
    for (int i = 0; i < n; ++i) {
        static_cast<EdgeSocket*>(events[i].data.ptr)->onEvents(events[i].events, *this);
    }
    // Re-armed first, so that the loop goes on whatever a handler does.
    wait();
    // What runs never reaches onEvents: the lists hold still meanwhile.
    for (std::unique_ptr<Parked>& woken : woken_) {
        Parked& waiter = *woken;
        waiter.Readable(std::move(woken), {});
    }
    woken_.clear();
    for (Ready& r : ready_) std::move(r.Done)(r.Error, r.Bytes);
    ready_.clear();
}

EdgeSocket::EdgeSocket(EdgeLoop& loop, OwnedFd fd) : executor_(loop.Executor()), fd_(fd.Release()) {
    if (!loop.add(*this)) Close();
}

EdgeSocket::~EdgeSocket() {
    release();
    if (loop_) loop_->unlink(*this);
}

// Out of the epoll before the descriptor goes: a child process that holds a
// copy of it (between fork and exec) would otherwise keep the socket, and
// its events, alive after the close.
void EdgeSocket::release() {
    if (fd_ < 0) return;
    if (loop_ && loop_->epoll_) {
        ::epoll_ctl(loop_->epoll_->native_handle(), EPOLL_CTL_DEL, fd_, nullptr);
    }
    ::close(fd_);
    fd_ = -1;
}

net::ip::tcp::endpoint EdgeSocket::RemoteEndpoint(error_code& ec) const {
    net::ip::tcp::endpoint endpoint;
    auto size = static_cast<socklen_t>(endpoint.capacity());
    if (::getpeername(fd_, endpoint.data(), &size) != 0) {
        ec = lastError();
        return {};
    }
    endpoint.resize(size);
    ec = {};
    return endpoint;
}

size_t EdgeSocket::receive(void* data, size_t size, error_code& ec) {
    ec = {};
    if (fd_ < 0) {
        ec = net::error::bad_descriptor;
        return 0;
    }
    if (size == 0) return 0;
    for (;;) {
        const ssize_t got = receiveCall(fd_, data, size);
        if (got > 0) {
            // Short: the socket is empty, and what comes next is a new edge.
            if (static_cast<size_t>(got) < size && !readEnded_) readable_ = false;
            return static_cast<size_t>(got);
        }
        if (got == 0) {
            // The end stays readable: every later read reports it at once.
            ec = net::error::eof;
            return 0;
        }
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            readable_ = readEnded_;
            ec = net::error::would_block;
        } else {
            ec = lastError();
        }
        return 0;
    }
}

size_t EdgeSocket::send(int pieces, error_code& ec) {
    ec = {};
    if (fd_ < 0) {
        ec = net::error::bad_descriptor;
        return 0;
    }
    if (pieces == 0) return 0;
    size_t total = 0;
    for (int i = 0; i < pieces; ++i) total += pieces_[i].iov_len;
    for (;;) {
        // One buffer goes with sendto, for which the kernel imports no message
        // header and no iovec: about a quarter less kernel time a call than
        // sendmsg. A reply's framing lays out all but large replies so.
        const ssize_t sent = pieces == 1 ? sendCall(fd_, pieces_[0].iov_base, total)
                                         : sendCall(fd_, pieces_.data(), pieces);
        if (sent >= 0) {
            if (static_cast<size_t>(sent) < total && !failed_) writable_ = false;
            return static_cast<size_t>(sent);
        }
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            writable_ = failed_;
            ec = net::error::would_block;
        } else {
            ec = lastError();
        }
        return 0;
    }
}

size_t EdgeSocket::SendPieces(std::span<const std::string_view> pieces, error_code& ec) {
    int count = 0;
    for (std::string_view piece : pieces) {
        if (count == MaxPieces) break;
        if (piece.empty()) continue;
        pieces_[count].iov_base =
            const_cast<char*>(piece.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        pieces_[count].iov_len = piece.size();
        ++count;
    }
    return send(count, ec);
}

void EdgeSocket::post(EdgeLoop::Handler handler, error_code ec, size_t bytes) {
    // Every handler here belongs to this thread's context: run straight from
    // its queue, not through the handler's own executor, which a
    // type-erased handler would wrap anew for each completion.
    net::post(executor_, [handler = std::move(handler), ec, bytes]() mutable {
        std::move(handler)(ec, bytes);
    });
}

void EdgeSocket::startRead(EdgeLoop::Handler handler, net::mutable_buffer into) {
    if (readable_ || fd_ < 0 || into.size() == 0) {
        error_code ec;
        const size_t got = receive(into.data(), into.size(), ec);
        if (ec != net::error::would_block) {
            post(std::move(handler), ec, got);
            return;
        }
    }
    reading_ = Pending::Read;
    readInto_ = into;
    keep(reader_, std::move(handler));
}

void EdgeSocket::post(std::unique_ptr<Parked> waiter, error_code ec) {
    net::post(executor_, [waiter = std::move(waiter), ec]() mutable {
        Parked& parked = *waiter;
        parked.Readable(std::move(waiter), ec);
    });
}

void EdgeSocket::ParkUntilReadable(std::unique_ptr<Parked> waiter) {
    if (readable_ || fd_ < 0) {
        post(std::move(waiter), fd_ < 0 ? error_code(net::error::bad_descriptor) : error_code());
        return;
    }
    reading_ = Pending::Parked;
    parked_ = std::move(waiter);
}

void EdgeSocket::startWrite(EdgeLoop::Handler handler, int pieces) {
    if (writable_ || fd_ < 0 || pieces == 0) {
        error_code ec;
        const size_t sent = send(pieces, ec);
        if (ec != net::error::would_block) {
            post(std::move(handler), ec, sent);
            return;
        }
    }
    writePieces_ = pieces;
    keep(writer_, std::move(handler));
}

void EdgeSocket::SetNoDelay() {
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void EdgeSocket::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void EdgeSocket::Cancel() {
    if (reading_ == Pending::Parked) {
        reading_ = Pending::None;
        post(std::move(parked_), net::error::operation_aborted);
    } else if (reading_ == Pending::Read) {
        reading_ = Pending::None;
        post(std::move(reader_), net::error::operation_aborted, 0);
    }
    if (writer_) post(std::move(writer_), net::error::operation_aborted, 0);
}

void EdgeSocket::Close() {
    Cancel();
    release();
}

}  // namespace vimbra_plugin::platform::http::detail
