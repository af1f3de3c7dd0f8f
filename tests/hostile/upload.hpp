#pragma once

// One large request body sent while the reply is read, with the server's
// resident memory sampled throughout.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "hostile/swarm.hpp"

namespace hostile {

constexpr size_t BodySize = size_t{100} << 20;

struct Upload {
    size_t bodySent = 0;
    std::string reply;
    bool serverClosed = false;
    long peakRssKiB = 0;
};

// Sends `head` and then a body of BodySize bytes (as 64 KiB chunks when
// `chunked`), reading whatever comes back at the same time, until the server
// closes, everything is sent and answered, or 20 s pass. Samples the server's
// resident memory throughout.
inline Upload upload(uint16_t port, pid_t pid, const std::string& head, bool chunked) {
    Upload result;
    int fd = StartConnect(port);
    if (fd < 0) return result;
    const std::string piece(size_t{64} * 1024, 'x');
    std::string frame = piece;
    if (chunked) frame = "10000\r\n" + piece + "\r\n";
    std::string pending = head;
    size_t queuedBody = 0;
    bool finished = false;
    auto lastSample = Clock::now() - 1s;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        if (Clock::now() - lastSample >= 10ms) {
            result.peakRssKiB = std::max(result.peakRssKiB, StatusKiB(pid, "VmRSS"));
            lastSample = Clock::now();
        }
        if (pending.empty() && !finished) {
            if (queuedBody < BodySize) {
                pending = frame;
                queuedBody += piece.size();
            } else {
                if (chunked) pending = "0\r\n\r\n";
                finished = true;
            }
        }
        pollfd p{fd, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
        ::poll(&p, 1, 10);
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                result.reply.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                result.serverClosed = true;
                break;
            }
        }
        if ((p.revents & POLLOUT) && !pending.empty()) {
            ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                pending.erase(0, static_cast<size_t>(n));
                if (pending.empty() && queuedBody > 0) result.bodySent = queuedBody;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                result.serverClosed = true;  // reset while we were still sending
                break;
            }
        }
        if (finished && pending.empty() && result.reply.find("\r\n\r\n") != std::string::npos)
            break;
    }
    ::close(fd);
    result.peakRssKiB = std::max(result.peakRssKiB, StatusKiB(pid, "VmRSS"));
    return result;
}

}  // namespace hostile
