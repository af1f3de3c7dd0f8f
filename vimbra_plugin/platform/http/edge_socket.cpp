#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"

#include "vimbra_plugin/platform/http/internal/ring.hpp"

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
#include <cstring>
#include <utility>

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// As many events as Asio's reactor takes in one turn.
constexpr int EventsPerTurn = 128;

error_code errnoCode(int err) {
    return {err, boost::system::system_category()};
}

error_code lastError() {
    return errnoCode(errno);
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

EdgeLoop::EdgeLoop(net::io_context& context)
    : executor_(context.get_executor()), ring_(Ring::Make()) {
    int fd = -1;
    if (ring_) {
        fd = ring_->Fd();
    } else {
        fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) net::detail::throw_error(lastError(), "epoll_create1");
    }
    epoll_.emplace(context, fd);
}

EdgeLoop::~EdgeLoop() {
    // The ring closes its own descriptor.
    if (ring_ && epoll_) epoll_->release();
}

void EdgeLoop::Shutdown() {
    // Before the reactor goes: the wait on the descriptor is cancelled with it.
    if (ring_ && epoll_) epoll_->release();
    epoll_.reset();
    // The kernel may be sending from memory the handlers below own.
    if (ring_) ring_->Drain();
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
    // The kernel cancels what is still in the ring as it closes.
    ring_.reset();
}

bool EdgeLoop::add(EdgeSocket& socket) {
    if (!epoll_) return false;
    if (ring_) {
        socket.slot_ = &ring_->Take(socket, socket.fd_);
    } else {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = &socket;
        if (::epoll_ctl(epoll_->native_handle(), EPOLL_CTL_ADD, socket.fd_, &ev) != 0) return false;
    }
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
    if (socket.slot_) {
        ring_->Drop(*socket.slot_);
        socket.slot_ = nullptr;
    }
}

void EdgeLoop::wait() {
    if (!epoll_) return;
    waiting_ = true;
    epoll_->async_wait(net::posix::descriptor_base::wait_read, [this](const error_code& ec) {
        if (ec) return;  // shut down
        turn();
    });
}

[[gnu::always_inline]] inline void EdgeSocket::becameReadable(EdgeLoop& loop) {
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

[[gnu::always_inline]] inline void EdgeSocket::onEvents(unsigned events, EdgeLoop& loop) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readEnded_ = true;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) failed_ = true;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) becameReadable(loop);
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        writable_ = true;
        if (writer_) {
            error_code ec;
            const size_t sent = send(pieces_.data(), writePieces_, ec);
            if (ec != net::error::would_block) {
                loop.ready_.push_back({std::move(writer_), ec, sent});
            }
        }
    }
}

void EdgeLoop::turn() {
    if (!epoll_) return;
    if (ring_) {
        ring_->Reap(*this, true);
        wait();
        runReady();
        // What the turn's sends and receives completed at once is taken in
        // the same turn, a few rounds at most, so that Asio's own work waits
        // no longer than a turn; the last call is always Finish, which
        // submits what the handlers queued.
        for (int round = 0; ring_->Finish() && round < 3; ++round) {
            ring_->Reap(*this, false);
            runReady();
        }
        return;
    }
    std::array<epoll_event, EventsPerTurn> events;
    const int n = pollCall(epoll_->native_handle(), events.data(), EventsPerTurn);
    for (int i = 0; i < n; ++i) {
        static_cast<EdgeSocket*>(events[i].data.ptr)->onEvents(events[i].events, *this);
    }
    // Re-armed first, so that the loop goes on whatever a handler does.
    wait();
    runReady();
}

void EdgeLoop::runReady() {
    // What runs never reaches onEvents: the lists hold still meanwhile.
    // Requests under way go on before new ones begin: a connection whose
    // reply waited for its send finishes its pipelined requests before a
    // handler that keeps the thread starts.
    for (Ready& r : ready_) std::move(r.Done)(r.Error, r.Bytes);
    ready_.clear();
    for (std::unique_ptr<Parked>& woken : woken_) {
        Parked& waiter = *woken;
        waiter.Readable(std::move(woken), {});
    }
    woken_.clear();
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
    if (slot_) {
        ringRelease();
    } else if (loop_ && loop_->epoll_) {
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
    if (slot_) return ringReceive(data, size, ec);
    return receiveFromSocket(data, size, ec);
}

size_t EdgeSocket::receiveFromSocket(void* data, size_t size, error_code& ec) {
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

size_t EdgeSocket::sendNow(const iovec* pieces, int count, error_code& ec) {
    if (slot_ && fd_ >= 0) return ringSend(pieces, count, ec);
    return send(pieces, count, ec);
}

size_t EdgeSocket::send(const iovec* pieces, int count, error_code& ec) {
    ec = {};
    if (fd_ < 0) {
        ec = net::error::bad_descriptor;
        return 0;
    }
    if (count == 0) return 0;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    for (;;) {
        // One buffer goes with sendto, for which the kernel imports no message
        // header and no iovec: about a quarter less kernel time a call than
        // sendmsg. A reply's framing lays out all but large replies so.
        const ssize_t sent =
            count == 1 ? sendCall(fd_, pieces[0].iov_base, total) : sendCall(fd_, pieces, count);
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
    std::array<iovec, MaxPieces> vector;
    int count = 0;
    for (std::string_view piece : pieces) {
        if (count == MaxPieces) break;
        if (piece.empty()) continue;
        vector[count].iov_base =
            const_cast<char*>(piece.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        vector[count].iov_len = piece.size();
        ++count;
    }
    return sendNow(vector.data(), count, ec);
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
    if (slot_ && fd_ >= 0) {
        keep(writer_, std::move(handler));
        writePieces_ = pieces;
        ringStartWrite();
        return;
    }
    if (writable_ || fd_ < 0 || pieces == 0) {
        error_code ec;
        const size_t sent = send(pieces_.data(), pieces, ec);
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
    if (fd_ < 0) return;
    if (slot_ && slot_->Sending) {
        slot_->ShutdownAfter = true;  // after what is in the ring
    } else {
        ::shutdown(fd_, SHUT_WR);
    }
}

void EdgeSocket::Cancel() {
    if (reading_ == Pending::Parked) {
        reading_ = Pending::None;
        post(std::move(parked_), net::error::operation_aborted);
    } else if (reading_ == Pending::Read) {
        reading_ = Pending::None;
        post(std::move(reader_), net::error::operation_aborted, 0);
    }
    if (writer_) {
        if (slot_ && slot_->Sending && !slot_->Copied) {
            ringCancelWrite();
        } else {
            post(std::move(writer_), net::error::operation_aborted, 0);
        }
    }
}

void EdgeSocket::Close() {
    Cancel();
    release();
}

// --- on the ring -------------------------------------------------------------

size_t EdgeSocket::ringReceive(void* data, size_t size, error_code& ec) {
    RingSlot& slot = *slot_;
    Ring& ring = *loop_->ring_;
    if (slot.Buffer >= 0) {
        const size_t n = std::min<size_t>(size, slot.Size - slot.At);
        std::memcpy(data, ring.Bytes(slot), n);
        slot.At += static_cast<uint32_t>(n);
        if (slot.At == slot.Size) {
            const bool more = ring.Filled(slot);
            ring.GiveBack(slot);
            if (!more) {
                // What came was all the socket had: wait for the next.
                readable_ = false;
                ring.Receive(slot, true);
            }
        }
        return n;
    }
    if (slot.Ended) {
        if (slot.ReadError != 0) {
            ec = errnoCode(slot.ReadError);
        } else {
            ec = net::error::eof;
        }
        return 0;
    }
    if (slot.Armed || slot.Starved) {
        readable_ = false;
        ec = net::error::would_block;
        return 0;
    }
    // The ring's receive filled its buffer, or none was made yet: the rest
    // comes from the socket itself, as large as the reader asks.
    const size_t got = receiveFromSocket(data, size, ec);
    if (ec == net::error::eof) {
        slot.Ended = true;
        readEnded_ = true;
    } else if (!readable_) {
        ring.Receive(slot, true);  // found empty: the next bytes come through the ring
    }
    return got;
}

void EdgeSocket::onRingReceived(EdgeLoop& loop) {
    const RingSlot& slot = *slot_;
    if (slot.Starved || (slot.Buffer < 0 && !slot.Ended)) return;  // nothing came yet
    if (slot.Ended) {
        readEnded_ = true;
    }
    becameReadable(loop);
}

size_t EdgeSocket::ringSend(const iovec* pieces, int count, error_code& ec) {
    ec = {};
    RingSlot& slot = *slot_;
    if (slot.SendError != 0) {
        ec = errnoCode(slot.SendError);
        return 0;
    }
    if (count == 0) return 0;
    // The caller's memory may go once this returns: the ring sends a copy.
    const size_t taken = loop_->ring_->SendCopy(slot, pieces, count);
    // Behind a send already submitted: once it completes.
    if (taken == 0) ec = net::error::would_block;
    return taken;
}

void EdgeSocket::ringStartWrite() {
    RingSlot& slot = *slot_;
    if (slot.SendError != 0) {
        post(std::move(writer_), errnoCode(slot.SendError), 0);
    } else if (writePieces_ == 0) {
        post(std::move(writer_), {}, 0);
    } else if (!slot.Sending) {
        loop_->ring_->SendPieces(slot, pieces_.data(), writePieces_);
    }
    // Otherwise it goes once the copy in the ring is out (onRingSent).
}

void EdgeSocket::ringCancelWrite() {
    // The kernel may be reading the pieces: the handler runs on the send's
    // completion, as an abort unless it finished first.
    loop_->ring_->Cancel(*slot_, Ring::SendOp);
}

void EdgeSocket::onRingSent(EdgeLoop& loop, int result) {
    RingSlot& slot = *slot_;
    if (!slot.Copied) {
        error_code ec;
        size_t bytes = 0;
        if (result >= 0) {
            bytes = static_cast<size_t>(result);
        } else if (result == -ECANCELED) {
            ec = net::error::operation_aborted;
        } else {
            slot.SendError = -result;
            ec = errnoCode(slot.SendError);
        }
        if (writer_) loop.ready_.push_back({std::move(writer_), ec, bytes});
    } else if (writer_) {
        if (slot.SendError != 0) {
            loop.ready_.push_back({std::move(writer_), errnoCode(slot.SendError), 0});
        } else if (fd_ >= 0) {
            loop_->ring_->SendPieces(slot, pieces_.data(), writePieces_);
        } else {
            loop.ready_.push_back({std::move(writer_), net::error::bad_descriptor, 0});
        }
    }
    if (!slot.Sending && slot.ShutdownAfter) {
        slot.ShutdownAfter = false;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }
}

void EdgeSocket::ringRelease() {
    RingSlot& slot = *slot_;
    Ring& ring = *loop_->ring_;
    if (slot.Armed) ring.Cancel(slot, Ring::ReceiveOp);
    // Nothing queued may name the descriptor once it is closed, and a
    // receive in the ring holds the socket open until it is cancelled.
    ring.Submit();
    slot.Fd = -1;
}

}  // namespace vimbra_plugin::platform::http::detail
