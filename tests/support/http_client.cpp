/*
 * Speaks HTTP over a non-blocking loopback socket: a call tries the socket first and, when that
 * would block, polls for the time left until a deadline. Received bytes gather in pending_, which
 * fill extends and the reading methods consume, so bytes beyond one reply stay for the next read
 * on the same connection. ReadResponse parses the head, picks the body framing from it and then
 * moves an offset forward as more bytes come in. Exchange joins connecting, sending and reading
 * for a single request, and ChunkedBody builds a body in the format that ReadResponse decodes.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace test_support {
namespace {

// Folds only ASCII A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the locale has no influence.
// The early return on different sizes also keeps b[i] in range.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; after the deadline it
// checks once without waiting.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// The view points into Headers, so it must not outlive this response. An empty result stands for
// an absent field as well as an empty one; Has tells them apart.
std::string_view HttpResponse::Header(std::string_view name) const {
    for (const auto& [n, v] : Headers) {
        if (equalFold(n, name)) return v;
    }
    return {};
}

bool HttpResponse::Has(std::string_view name) const {
    return Count(name) > 0;
}

size_t HttpResponse::Count(std::string_view name) const {
    size_t count = 0;
    for (const auto& field : Headers) count += equalFold(field.first, name) ? 1 : 0;
    return count;
}

std::vector<std::string> HttpResponse::Names() const {
    std::vector<std::string> names;
    for (const auto& field : Headers) names.push_back(field.first);
    return names;
}

std::optional<RawConnection> RawConnection::Connect(uint16_t port,
                                                    std::chrono::milliseconds timeout) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The handshake is still under way. The socket turns writable when it ends either way, so
    // SO_ERROR has to tell success from refusal; if poll runs out, rc keeps its -1 and the socket
    // is closed below.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        close(fd);
        return std::nullopt;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so a small write goes out at once instead of waiting for
    // earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return RawConnection(fd);
}

// Leaves -1 in the source, so the descriptor has one owner and is closed once.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      timedOut_(other.timedOut_) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    // Without this check a self-assignment would close the very socket it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
        timedOut_ = other.timedOut_;
    }
    return *this;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
    // One deadline for the whole call: partial writes do not renew it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
        // default end the test process.
        const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, remainingMs(deadline)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void RawConnection::ShutdownWrite() {
    shutdown(fd_, SHUT_WR);
}

void RawConnection::Reset() {
    // Linger switched on with a time of zero makes close discard unsent data and send RST in place
    // of FIN.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // open file.
    fd_ = -1;
}

// Tries recv before poll, so bytes already queued are returned even after the deadline. Both a
// timeout and a broken connection give -1; only the timeout sets timedOut_, which this method
// never clears, so callers reset it first.
long RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            pending_.append(chunk, static_cast<size_t>(n));
            return n;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready == 0) {
            timedOut_ = true;
            return -1;
        }
        if (ready < 0 && errno != EINTR) return -1;
    }
}

std::optional<HttpResponse> RawConnection::ReadResponse(bool headRequest,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    timedOut_ = false;
    size_t headEnd;
    // Searches before reading, so a reply left over from an earlier read needs no new bytes.
    // Starting from the front each time finds a blank line that was split between two reads.
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (fill(deadline) <= 0) return std::nullopt;
    }
    HttpResponse r;
    // This view and those cut from it point into pending_, whose buffer a later fill may move;
    // what is needed from them is copied into r before the body is read.
    std::string_view head(pending_.data(), headEnd);
    const size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    const size_t sp1 = statusLine.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    r.Version = statusLine.substr(0, sp1);
    std::string_view rest = statusLine.substr(sp1 + 1);
    const size_t sp2 = rest.find(' ');
    // Without a second space sp2 is npos and the code is all that remains, so "HTTP/1.1 200" is
    // accepted with an empty Reason.
    const std::string_view code = rest.substr(0, sp2);
    if (code.size() != 3) return std::nullopt;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        r.Status = r.Status * 10 + (c - '0');
    }
    if (sp2 != std::string_view::npos) r.Reason = rest.substr(sp2 + 1);
    if (lineEnd != std::string_view::npos) {
        std::string_view fields = head.substr(lineEnd + 2);
        while (!fields.empty()) {
            const size_t end = fields.find("\r\n");
            const std::string_view line = fields.substr(0, end);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) return std::nullopt;
            r.Headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
            // The head was cut before its final line end, so the last field has no CRLF after it
            // and ends the loop here.
            if (end == std::string_view::npos) break;
            fields.remove_prefix(end + 2);
        }
    }
    // An offset and not a pointer, because fill may reallocate pending_. The 4 skips the CRLF CRLF
    // after the head.
    size_t pos = headEnd + 4;
    // Such replies end with their head; waiting for a stated length would run into the deadline. A
    // 100 therefore counts as a reply of its own, and the final one is left for the next call.
    const bool noBody =
        headRequest || (r.Status >= 100 && r.Status < 200) || r.Status == 204 || r.Status == 304;
    // Both helpers capture pos by reference, so they work from wherever parsing stands when they
    // are called.
    auto need = [&](size_t bytes) {
        while (pending_.size() < pos + bytes) {
            if (fill(deadline) <= 0) return false;
        }
        return true;
    };
    auto needLine = [&](size_t& end) {
        while ((end = pending_.find("\r\n", pos)) == std::string::npos) {
            if (fill(deadline) <= 0) return false;
        }
        return true;
    };
    const std::string_view encoding = r.Header("Transfer-Encoding");
    if (noBody) {
    } else if (!encoding.empty()) {
        if (!equalFold(encoding, "chunked")) return std::nullopt;
        r.Chunked = true;
        for (;;) {
            size_t end;
            if (!needLine(end)) return std::nullopt;
            std::string_view sizeText(pending_.data() + pos, end - pos);
            // Drops chunk extensions: "1a;x=y" leaves "1a", which the loop below reads as 1 * 16 +
            // 10 = 26.
            sizeText = sizeText.substr(0, sizeText.find(';'));
            if (sizeText.empty()) return std::nullopt;
            size_t size = 0;
            for (char c : sizeText) {
                int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
                if (digit < 0) return std::nullopt;
                size = size * 16 + static_cast<size_t>(digit);
            }
            pos = end + 2;
            if (size == 0) break;
            // The 2 extra bytes are the CRLF that closes the chunk. It must stand exactly there,
            // so data that does not match its stated size is refused.
            if (!need(size + 2)) return std::nullopt;
            r.Body.append(pending_, pos, size);
            if (pending_.compare(pos + size, 2, "\r\n") != 0) return std::nullopt;
            pos += size + 2;
        }
        for (;;) {  // trailer fields up to the blank line
            size_t end;
            if (!needLine(end)) return std::nullopt;
            // A line that ends where it begins is the blank one. Trailer fields are passed over
            // but stay in Raw.
            const bool blank = end == pos;
            pos = end + 2;
            if (blank) break;
        }
    } else if (r.Has("Content-Length")) {
        const std::string_view text = r.Header("Content-Length");
        size_t length = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            length = length * 10 + static_cast<size_t>(c - '0');
        }
        if (!need(length)) return std::nullopt;
        r.Body = pending_.substr(pos, length);
        pos += length;
    } else {
        // With no length given, only an orderly close completes the body; after a timeout or an
        // error nobody could tell whether it was whole, so the reply is dropped.
        for (;;) {
            const long n = fill(deadline);
            if (n == 0) break;
            if (n < 0) return std::nullopt;
        }
        r.Body = pending_.substr(pos);
        pos = pending_.size();
    }
    // Takes exactly this reply out of the buffer; bytes after pos belong to the next one.
    r.Raw = pending_.substr(0, pos);
    pending_.erase(0, pos);
    return r;
}

// Starts with whatever earlier reads left in pending_, and returns what has arrived even if the
// deadline passes or the connection breaks.
std::string RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    timedOut_ = false;
    while (fill(deadline) > 0) {
    }
    std::string all = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
    return all;
}

bool RawConnection::PeerClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    timedOut_ = false;
    const size_t before = pending_.size();
    const long n = fill(deadline);
    if (n > 0) return false;
    if (n == 0) return pending_.size() == before;
    return !timedOut_;  // a reset
}

// The timeout covers only the reading; Connect and Send keep their own limits. The connection
// closes on return, so bytes after the first reply are lost.
std::optional<HttpResponse> Exchange(uint16_t port, std::string_view request, bool headRequest,
                                     std::chrono::milliseconds timeout) {
    auto connection = RawConnection::Connect(port);
    if (!connection || !connection->Send(request)) return std::nullopt;
    return connection->ReadResponse(headRequest, timeout);
}

// For size 10 and chunkSize 4 the chunks are 4, 4 and 2 bytes, then the closing 0. Sizes are
// written in hex, so 26 becomes "1a". chunkSize must be above 0, or left would never shrink.
std::string ChunkedBody(size_t size, size_t chunkSize, char fill) {
    std::string out;
    for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, chunkSize);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        out += line + std::string(n, fill) + "\r\n";
        left -= n;
    }
    return out + "0\r\n\r\n";
}

}  // namespace test_support
