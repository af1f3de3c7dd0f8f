#pragma once

// A connection's socket kept out of Asio's reactor. Asio re-arms a socket's
// readiness with epoll_ctl on every wait, one system call per request; here
// each thread keeps its sockets itself (EdgeLoop), and "readable" and
// "writable" are kept from what the kernel reported and from what each read
// and send found. The loop waits inside Asio's reactor as one descriptor,
// so timers, posts and the acceptor stay on Asio, and a wait of it is
// re-armed once per turn, not per request.
//
// Where the kernel allows it, the loop is an io_uring (ring.hpp): the wait
// for a request and the reply's send go into the ring, and a turn hands
// them all to the kernel in one call. Elsewhere (an older kernel, a sandbox
// that refuses io_uring, VIMBRA_PLUGIN_NO_IO_URING set) it is an
// edge-triggered epoll in which each socket is registered once, and reads
// and sends are plain system calls.

#include <sys/uio.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vimbra_plugin::platform::http::detail {

class EdgeSocket;
class Ring;
struct RingSlot;

// What waits for a socket to become readable without a coroutine: a
// connection between two requests. The socket holds it while it waits and
// hands it back to Readable; the loop's Shutdown destroys one still waiting.
class Parked {
  public:
    virtual ~Parked() = default;
    // `self` is this object. `ec` is operation_aborted when the socket was
    // cancelled or closed meanwhile, bad_descriptor when it was closed before.
    virtual void Readable(std::unique_ptr<Parked> self, boost::system::error_code ec) = 0;
};

// A descriptor that closes itself unless taken: what the acceptor hands to
// a connection that may never start (the server shut down meanwhile).
class OwnedFd {
  public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
    OwnedFd& operator=(OwnedFd&&) = delete;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// One per io_context, made before its first connection (Server::Listen), so
// that its descriptor is there when descriptors run out. Not polymorphic,
// unlike the service that owns it: a connection's path calls no virtual
// function of it.
class EdgeLoop {
  public:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

    // `context`'s own, made on first use.
    static EdgeLoop& Of(boost::asio::io_context& context);

    explicit EdgeLoop(boost::asio::io_context& context);
    ~EdgeLoop();
    EdgeLoop(const EdgeLoop&) = delete;
    EdgeLoop& operator=(const EdgeLoop&) = delete;

    const boost::asio::any_io_executor& Executor() const { return executor_; }
    // As the context shuts down, before its reactor does.
    void Shutdown();
    // Whether its sockets go through an io_uring.
    bool UsesRing() const { return ring_ != nullptr; }

  private:
    friend class EdgeSocket;
    friend class Ring;
    // A completion the turn found ready, run once every event is taken: the
    // handler it resumes may end any connection.
    struct Ready {
        Handler Done;
        boost::system::error_code Error;
        size_t Bytes = 0;
    };

    bool add(EdgeSocket& socket);
    void unlink(EdgeSocket& socket);
    void wait();
    void turn();
    void runReady();

    boost::asio::any_io_executor executor_;
    // Null: the epoll.
    std::unique_ptr<Ring> ring_;
    // The epoll's descriptor or the ring's, on the context's own executor
    // type: a wait that completes takes no turn through a type-erased
    // executor.
    std::optional<
        boost::asio::posix::basic_stream_descriptor<boost::asio::io_context::executor_type>>
        epoll_;
    bool waiting_ = false;
    EdgeSocket* first_ = nullptr;  // every registered socket, for shutdown
    // What this turn's events made ready, run in the same way: the parked
    // waiters (nearly every event under load) apart from the handlers, as
    // they need no more than themselves.
    std::vector<std::unique_ptr<Parked>> woken_;
    std::vector<Ready> ready_;
};

// As much of tcp::socket as the connection uses: synchronous non-blocking
// reads and sends, the asynchronous read and write of an AsyncReadStream and
// AsyncWriteStream, a wait for readability (ParkUntilReadable), cancel and
// close. Lives where it was made: its address is in the epoll.
class EdgeSocket {
  public:
    using executor_type = boost::asio::any_io_executor;
    using error_code = boost::system::error_code;

    // Takes `fd`, a connected non-blocking socket, into `loop`, on whose
    // thread it lives. On failure to register, the socket is closed: every
    // operation then reports bad_descriptor.
    EdgeSocket(EdgeLoop& loop, OwnedFd fd);
    ~EdgeSocket();
    EdgeSocket(const EdgeSocket&) = delete;
    EdgeSocket& operator=(const EdgeSocket&) = delete;

    // Asio's name: composed operations (Beast's reads, async_write) ask for it.
    executor_type get_executor() const { return executor_; }
    // False once a read found the socket empty, until its next edge.
    bool Readable() const { return readable_; }
    boost::asio::ip::tcp::endpoint RemoteEndpoint(error_code& ec) const;

    // Would block: net::error::would_block, and the flag waits for an edge.
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers,
                     error_code& ec) {  // NOLINT(readability-identifier-naming)
        const boost::asio::mutable_buffer b = firstOf(buffers);
        return receive(b.data(), b.size(), ec);
    }
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers,
                      error_code& ec) {  // NOLINT(readability-identifier-naming)
        std::array<iovec, MaxPieces> pieces;
        const int count = gather(buffers, pieces);
        return sendNow(pieces.data(), count, ec);
    }
    // The same for a reply's pieces: as many as one send takes.
    size_t SendPieces(std::span<const std::string_view> pieces, error_code& ec);

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers,
                         Token&& token) {  // NOLINT(readability-identifier-naming)
        return boost::asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, boost::asio::mutable_buffer b) {
                startRead(EdgeLoop::Handler(std::move(handler)), b);
            },
            token, firstOf(buffers));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers,
                          Token&& token) {  // NOLINT(readability-identifier-naming)
        return boost::asio::async_initiate<Token, void(error_code, size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                startWrite(EdgeLoop::Handler(std::move(handler)), gather(b, pieces_));
            },
            token, buffers);
    }
    // Holds `waiter` until the socket is readable, then hands it back from
    // the loop's turn; from a post when the socket may be readable already.
    void ParkUntilReadable(std::unique_ptr<Parked> waiter);

    void SetNoDelay();
    void ShutdownSend();
    // Pending operations complete with operation_aborted.
    void Cancel();
    void Close();

  private:
    friend class EdgeLoop;
    friend class Ring;
    static constexpr int MaxPieces = 16;
    enum class Pending { None, Parked, Read };

    template <class MutableBuffers>
    static boost::asio::mutable_buffer firstOf(const MutableBuffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() != 0) return b;
        }
        return {};
    }
    // Into `pieces`; a reply is a few pieces, the rest goes in a later send.
    template <class ConstBuffers>
    static int gather(const ConstBuffers& buffers, std::array<iovec, MaxPieces>& pieces) {
        int count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && count < MaxPieces; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            pieces[count].iov_base =
                const_cast<void*>(b.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            pieces[count].iov_len = b.size();
            ++count;
        }
        return count;
    }
    size_t receive(void* data, size_t size, error_code& ec);
    // The socket's own recvfrom, keeping "readable" as the epoll path does.
    size_t receiveFromSocket(void* data, size_t size, error_code& ec);
    // A send that does not wait: the kernel's, or on the ring a copy of (the
    // first part of) the pieces, whose send the ring finishes.
    size_t sendNow(const iovec* pieces, int count, error_code& ec);
    size_t send(const iovec* pieces, int count, error_code& ec);
    size_t ringReceive(void* data, size_t size, error_code& ec);
    size_t ringSend(const iovec* pieces, int count, error_code& ec);
    void ringStartWrite();
    void ringCancelWrite();
    void ringRelease();
    // What the ring completed for this socket, in the loop's turn.
    void onRingReceived(EdgeLoop& loop);
    void onRingSent(EdgeLoop& loop, int result);
    void startRead(EdgeLoop::Handler handler, boost::asio::mutable_buffer into);
    void startWrite(EdgeLoop::Handler handler, int pieces);
    void post(EdgeLoop::Handler handler, error_code ec, size_t bytes);
    void post(std::unique_ptr<Parked> waiter, error_code ec);
    void release();
    // An edge came: what is pending that can go now goes into the loop's
    // lists. Inline in the loop's turn, its one caller.
    inline void onEvents(unsigned events, EdgeLoop& loop);
    inline void becameReadable(EdgeLoop& loop);

    executor_type executor_;
    EdgeLoop* loop_ = nullptr;  // null once unlinked
    RingSlot* slot_ = nullptr;  // on the ring: its state there
    EdgeSocket* prev_ = nullptr;
    EdgeSocket* next_ = nullptr;
    int fd_ = -1;
    bool readable_ = true;
    bool writable_ = true;
    // The peer's end (or a reset) came: what is left to read is followed by
    // the end or the error, with no further edge, so reads never wait again.
    bool readEnded_ = false;
    // A reset or an error: sends fail at once from now on.
    bool failed_ = false;
    Pending reading_ = Pending::None;
    boost::asio::mutable_buffer readInto_;
    EdgeLoop::Handler reader_;
    std::unique_ptr<Parked> parked_;
    EdgeLoop::Handler writer_;
    int writePieces_ = 0;
    std::array<iovec, MaxPieces> pieces_{};
};

}  // namespace vimbra_plugin::platform::http::detail
