#pragma once

// Many raw loopback connections driven from one thread with poll(2), for the
// tests that hold hundreds of clients open at once, and a few /proc readers.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace hostile {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Lifts this process's soft open-file limit to the hard one; returns the new
// soft limit.
inline rlim_t RaiseFdLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
inline long StatusKiB(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Starts a non-blocking connect to 127.0.0.1:port; -1 on an immediate failure.
inline int StartConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A set of open connections to one port.
class Swarm {
  public:
    explicit Swarm(uint16_t port) : port_(port) {}
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;
    ~Swarm() { CloseAll(); }

    // Opens `count` connections and waits until the kernel has completed
    // each handshake. Returns how many are established.
    size_t Open(size_t count, Clock::duration timeout = 10s) {
        std::vector<int> pending;
        for (size_t i = 0; i < count; ++i) {
            int fd = StartConnect(port_);
            if (fd >= 0) pending.push_back(fd);
        }
        const auto deadline = Clock::now() + timeout;
        while (!pending.empty() && Clock::now() < deadline) {
            std::vector<pollfd> polls;
            for (int fd : pending) polls.push_back({fd, POLLOUT, 0});
            ::poll(polls.data(), polls.size(), 100);
            std::vector<int> still;
            for (const pollfd& p : polls) {
                if (p.revents == 0) {
                    still.push_back(p.fd);
                    continue;
                }
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0 && (p.revents & (POLLERR | POLLHUP)) == 0) {
                    fds_.push_back(p.fd);
                } else {
                    ::close(p.fd);
                }
            }
            pending.swap(still);
        }
        for (int fd : pending) ::close(fd);
        return fds_.size();
    }

    // Sends `bytes` on every connection; returns on how many all of it went.
    size_t SendEach(std::string_view bytes) {
        size_t ok = 0;
        for (int fd : fds_) {
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size()))
                ++ok;
        }
        return ok;
    }

    // Connections the server has closed or reset so far (readable with EOF
    // or an error); any bytes that arrived are kept in Received().
    size_t CountClosed() {
        std::vector<pollfd> polls;
        for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
        ::poll(polls.data(), polls.size(), 0);
        if (received_.size() < fds_.size()) received_.resize(fds_.size());
        size_t closed = 0;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (polls[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received_[i].append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ++closed;
            }
        }
        return closed;
    }

    // Reads on every connection until each has `until` in its bytes, or the
    // timeout passes; returns how many got it.
    size_t ReadUntil(std::string_view until, Clock::duration timeout) {
        if (received_.size() < fds_.size()) received_.resize(fds_.size());
        const auto deadline = Clock::now() + timeout;
        auto done = [&](size_t i) { return received_[i].find(until) != std::string::npos; };
        for (;;) {
            std::vector<pollfd> polls;
            std::vector<size_t> index;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!done(i) && !eof(i)) {
                    polls.push_back({fds_[i], POLLIN, 0});
                    index.push_back(i);
                }
            }
            if (polls.empty() || Clock::now() >= deadline) break;
            ::poll(polls.data(), polls.size(), 50);
            for (size_t k = 0; k < polls.size(); ++k) {
                if (polls[k].revents == 0) continue;
                char buf[8192];
                ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    received_[index[k]].append(buf, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    eof_.resize(fds_.size());
                    eof_[index[k]] = true;
                }
            }
        }
        size_t got = 0;
        for (size_t i = 0; i < fds_.size(); ++i) got += done(i) ? 1 : 0;
        return got;
    }

    const std::vector<std::string>& Received() const { return received_; }

    void CloseAll() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        received_.clear();
        eof_.clear();
    }

  private:
    bool eof(size_t i) const { return i < eof_.size() && eof_[i]; }

    uint16_t port_;
    std::vector<int> fds_;
    std::vector<std::string> received_;
    std::vector<bool> eof_;
};

}  // namespace hostile
