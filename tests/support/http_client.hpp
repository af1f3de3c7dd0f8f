#pragma once

// A raw HTTP/1.x client over loopback for tests: exact bytes out, replies
// parsed without forgiving anything, every wait bounded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

struct HttpResponse {
    std::string Version;  // "HTTP/1.1"
    int Status = 0;
    std::string Reason;
    std::vector<std::pair<std::string, std::string>> Headers;  // in order, as sent
    std::string Body;                                          // chunked bodies decoded
    bool Chunked = false;
    std::string Raw;  // every byte of this reply as received

    // First value of `name` (letter case ignored), or "" when absent.
    std::string_view Header(std::string_view name) const;
    bool Has(std::string_view name) const;
    // How often `name` appears.
    size_t Count(std::string_view name) const;
    // The field names in order.
    std::vector<std::string> Names() const;
};

// One TCP connection to 127.0.0.1.
class RawConnection {
  public:
    // Connects to 127.0.0.1:`port`; empty on failure.
    static std::optional<RawConnection> Connect(uint16_t port,
                                                std::chrono::milliseconds timeout = 2s);
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    ~RawConnection();

    // Sends every byte; false when the peer is gone.
    bool Send(std::string_view bytes);
    // Ends our sending side; replies can still be read.
    void ShutdownWrite();
    // Closes so that the peer sees a reset rather than an orderly end.
    void Reset();

    // Reads one reply. `headRequest`: a reply to HEAD, which has no body
    // whatever its fields say. Empty when the deadline passes or the stream
    // ends or breaks before the reply is complete; a reply without length is
    // read until the peer closes.
    std::optional<HttpResponse> ReadResponse(bool headRequest = false,
                                             std::chrono::milliseconds timeout = 5s);
    // Every byte until the peer closes (or the deadline; then TimedOut()).
    std::string ReadUntilClose(std::chrono::milliseconds timeout = 5s);
    // Whether the peer closed (orderly or by reset) within `timeout`, with no
    // byte arriving before; bytes that arrive first are kept for later reads.
    bool PeerClosed(std::chrono::milliseconds timeout = 2s);
    bool TimedOut() const { return timedOut_; }
    int Fd() const { return fd_; }

  private:
    explicit RawConnection(int fd) : fd_(fd) {}
    // Reads more bytes into pending_; 0 at end of stream, -1 on error or timeout.
    long fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool timedOut_ = false;
};

// Sends `request` on a new connection and reads one reply.
std::optional<HttpResponse> Exchange(uint16_t port, std::string_view request,
                                     bool headRequest = false,
                                     std::chrono::milliseconds timeout = 5s);

// `size` bytes of `fill` as a chunked body of chunks of at most `chunkSize`
// bytes, with the last chunk and no trailer.
std::string ChunkedBody(size_t size, size_t chunkSize, char fill);

}  // namespace test_support
