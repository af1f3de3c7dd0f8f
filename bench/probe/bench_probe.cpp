// Process-level probes for script/bench, where a shell is too coarse:
//
//   bench_probe free-port
//       prints a loopback port that is free right now
//   bench_probe wait-ready PORT TIMEOUT_MS
//       waits until 127.0.0.1:PORT answers an HTTP request; status 1 on timeout
//   bench_probe exec-time RUNS -- CMD ARGS...
//       runs CMD RUNS times (output to /dev/null) and prints each wall time in µs
//   bench_probe first-request RUNS PORT CPUS -- CMD ARGS...
//       starts CMD (pinned to CPUS, a list like "2,3", or "-" for no pinning)
//       RUNS times and prints, in µs, the time from its exec to its first
//       complete HTTP status line; PORT "auto" picks a free port per run and
//       puts it in place of "{port}" in ARGS
//   bench_probe get PORT PATH BODY_FILE [FIELD]
//       one GET of PATH (with FIELD, "Name: value", if given); prints the
//       status code and writes the body to BODY_FILE
//   bench_probe load PORT PATH CONNS SECONDS THREADS [FIELD]
//       a closed-loop load like wrk's (each connection sends its next request
//       when the last reply is complete) that also says how evenly the
//       connections were served: one line of name=value figures
//
// Every sample goes on its own line so that the script can sort them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The probe's own environment, which execTime hands to posix_spawn so that the timed command sees
// the same variables as the probe.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view Probe_Request =
    "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: bench\r\nConnection: close\r\n\r\n";

// Ends the whole process with status 2, even when a load thread calls it. Status 1 is left to
// waitReady, where it means a timeout.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "bench_probe: %s\n", message.c_str());
    std::exit(2);
}

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Accepts plain decimal digits: a sign, a space or an empty text gives nullopt.
std::optional<int> parseInt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        // The limit is tested before the multiplication, so the largest result is 100000000 * 10 +
        // 9 = 1000000009, which still fits a 32-bit int. "1000000010" is refused at its last
        // digit, when value is already 100000001.
        if (c < '0' || c > '9' || value > 100'000'000) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
    // sin_port stays 0, which makes bind pick an unused port; getsockname then reads back which
    // one it was. The socket is closed before returning, so the number is not reserved for the
    // caller.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        die("bind: " + std::string(std::strerror(errno)));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// firstRequest retries on Refused alone and treats Failed as final, while waitReady retries on
// both. A new kind of outcome has to be placed on the right side in each loop.
enum class Attempt { Refused, Answered, Failed };

// One connection: connect, send the probe request, read up to the end of the
// status line. A refused connect is the normal answer before the listener
// exists.
Attempt tryRequest(int port, std::string* statusLine) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Attempt::Failed;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved first because close may overwrite it, and the choice between Refused and
        // Failed depends on it.
        int err = errno;
        ::close(fd);
        return err == ECONNREFUSED ? Attempt::Refused : Attempt::Failed;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, Probe_Request.data(), Probe_Request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(Probe_Request.size())) {
        ::close(fd);
        return Attempt::Failed;
    }
    std::string got;
    char buf[512];
    // The status line may arrive in several pieces, even split between \r and \n, so the search
    // runs over all that was received so far and not over the last piece.
    while (got.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto end = got.find("\r\n");
    // The peer closed the connection or an error came before a full line. The caller's string is
    // left untouched in that case.
    if (end == std::string::npos) return Attempt::Failed;
    *statusLine = got.substr(0, end);
    return Attempt::Answered;
}

// True once nothing listens on the port any more: a killed server's workers
// may hold its socket a moment longer than the process we waited for.
bool waitClosed(int port) {
    auto start = Clock::now();
    // Polls for up to 2 s, about once a millisecond. A connect that succeeds, or fails with
    // another error than ECONNREFUSED, counts as still open.
    while (microsSince(start) < 2e6) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                       errno == ECONNREFUSED;
        ::close(fd);
        if (refused) return true;
        ::usleep(1000);
    }
    return false;
}

int waitReady(int port, int timeoutMs) {
    auto start = Clock::now();
    std::string status;
    // Any complete status line counts as ready, a 404 as much as a 200, since the text in status
    // is not looked at. Both refused and failed attempts are repeated after 2 ms until the time is
    // up.
    while (microsSince(start) < timeoutMs * 1000.0) {
        if (tryRequest(port, &status) == Attempt::Answered) return 0;
        ::usleep(2000);
    }
    std::fprintf(stderr, "bench_probe: nothing answered on port %d within %d ms\n", port,
                 timeoutMs);
    return 1;
}

std::vector<std::string> substitutePort(const std::vector<std::string>& args, int port) {
    // Works on a copy, so the caller's arguments keep their "{port}" for the next run, which may
    // use another port.
    std::vector<std::string> out = args;
    for (auto& arg : out) {
        // Replaces each occurrence within an argument: with port 4100, "{port}:{port}" becomes
        // "4100:4100". The inserted digits never contain the placeholder, so the search comes to
        // an end.
        for (auto at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}")) {
            arg.replace(at, 6, std::to_string(port));
        }
    }
    return out;
}

// The returned pointers lead into the strings of args, which must outlive the result and stay
// unchanged while it is used. That is why args is taken by reference to non-const. The closing
// null pointer marks the end of the list for the exec calls.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

int execTime(int runs, std::vector<std::string> command) {
    auto argv = argvOf(command);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null, because its output would otherwise mix with
    // the samples printed here. One set of actions serves all the runs.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        pid_t pid = 0;
        // posix_spawn returns the error number instead of setting errno, hence strerror(err). It
        // takes argv[0] as a path and does not search PATH.
        if (int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)) {
            die("spawn " + command[0] + ": " + std::strerror(err));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The clock is read right after waitpid, before the status check and the printing, so a
        // sample spans the spawn, the command's whole life and its reaping.
        double micros = microsSince(start);
        // A command that fails or is killed by a signal ends the series, since its time would not
        // be comparable with the others.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(command[0] + " did not exit 0");
        std::printf("%.1f\n", micros);
    }
    posix_spawn_file_actions_destroy(&actions);
    return 0;
}

bool setAffinity(const std::string& cpus) {
    if (cpus == "-") return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Walks the list from comma to comma. For "2,3", at = 0 finds the comma at 1 and yields 2,
    // then at = 2 finds none, takes the end at 3 and yields 3; at = 4 ends the loop.
    size_t at = 0;
    while (at < cpus.size()) {
        size_t comma = cpus.find(',', at);
        if (comma == std::string::npos) comma = cpus.size();
        auto cpu = parseInt(std::string_view(cpus).substr(at, comma - at));
        // An empty element, as in "2,,3", fails in parseInt. The bound matters because the set has
        // room for CPU numbers below CPU_SETSIZE and no others.
        if (!cpu || *cpu >= CPU_SETSIZE) return false;
        CPU_SET(*cpu, &set);
        at = comma + 1;
    }
    // Pid 0 means the caller, here the forked child. The mask survives execv, so the server starts
    // out pinned, while the probe itself keeps its own mask.
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

int firstRequest(int runs, const std::string& portArg, const std::string& cpus,
                 const std::vector<std::string>& command) {
    for (int i = 0; i < runs; ++i) {
        int port = 0;
        if (portArg == "auto") {
            port = freePort();
        } else if (auto fixed = parseInt(portArg)) {
            port = *fixed;
        } else {
            die("bad port " + portArg);
        }
        // The arguments are built before the clock starts and before the fork, which keeps their
        // cost out of the sample and leaves the child little more than system calls to make.
        auto args = substitutePort(command, port);
        auto argv = argvOf(args);

        // Started before the fork, so a sample includes the fork, the pinning and the exec as well
        // as the server's own startup.
        auto start = Clock::now();
        pid_t pid = ::fork();
        if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
        // setpgid is called on both sides of the fork because either process may run first. The
        // group must exist before kill(-pid) below, which signals the group and not just the one
        // process.
        if (pid == 0) {
            // Its own group, so that a server with worker processes dies whole.
            ::setpgid(0, 0);
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            // Exit codes 126 and 127 tell a failed pinning from a failed exec. The parent does not
            // read them: it sees that the child is gone and reports that it exited before
            // answering. _exit leaves the stdio buffers copied from the parent unflushed.
            if (!setAffinity(cpus)) _exit(126);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::setpgid(pid, pid);

        std::string status;
        Attempt attempt = Attempt::Refused;
        // Retries for up to 5 s while the connect is refused, which is how a server that does not
        // listen yet shows itself. There is a yield and no sleep between attempts, so that a
        // sample is not rounded up to a sleep interval.
        while (attempt == Attempt::Refused && microsSince(start) < 5e6) {
            attempt = tryRequest(port, &status);
            if (attempt == Attempt::Refused) {
                int childStatus = 0;
                // WNOHANG makes this a check without waiting. It stops the run at once when the
                // command dies early, instead of after the full 5 s.
                if (::waitpid(pid, &childStatus, WNOHANG) == pid)
                    die(args[0] + " exited before answering");
                ::sched_yield();
            }
        }
        // Taken before the kill and the waits that follow, which are no part of the measured time.
        double micros = microsSince(start);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // With a fixed port the next run must not reach the old server, which would give a far too
        // short time. The result of the attempt is judged after this, so a failed run leaves no
        // server behind either.
        if (!waitClosed(port)) die("port " + std::to_string(port) + " still open after the kill");
        if (attempt != Attempt::Answered)
            die(args[0] + " gave no answer on port " + std::to_string(port));
        // rfind with position 0 can match at the start alone, so this is a prefix test. Unlike
        // waitReady, it insists on status 200.
        if (status.rfind("HTTP/1.1 200", 0) != 0) die("unexpected first answer: " + status);
        std::printf("%.1f\n", micros);
        std::fflush(stdout);
    }
    return 0;
}

// Declared here because load calls it ahead of its definition.
[[noreturn]] void usage();

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// field is one whole header line without its line end, or empty for none. With close false the
// connection stays open after the reply, as HTTP/1.1 does by default, and the load relies on that
// to send its next request on it.
std::string requestFor(const std::string& path, const std::string& field, bool close) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!field.empty()) request += field + "\r\n";
    if (close) request += "Connection: close\r\n";
    return request + "\r\n";
}

// The whole length of a reply, given its header up to and with the blank
// line, from Content-Length: every server measured sends one.
std::optional<size_t> replyLength(std::string_view head) {
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // is not taken for it. The name is in lower case because the loop lowers the letters of head
    // before comparing.
    constexpr std::string_view name = "\r\ncontent-length:";
    for (size_t at = 0; at + name.size() <= head.size(); ++at) {
        size_t i = 0;
        while (i < name.size()) {
            char c = head[at + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != name[i]) break;
            ++i;
        }
        if (i < name.size()) continue;
        size_t p = at + name.size();
        while (p < head.size() && head[p] == ' ') ++p;
        size_t length = 0;
        bool digits = false;
        while (p < head.size() && head[p] >= '0' && head[p] <= '9') {
            length = length * 10 + static_cast<size_t>(head[p++] - '0');
            digits = true;
        }
        // A header without digits counts as no length at all, not as zero.
        if (!digits) return std::nullopt;
        // Header and body together: a header of 120 bytes with "Content-Length: 300" gives 420,
        // the offset just past the body in the receive buffer.
        return head.size() + length;
    }
    return std::nullopt;
}

int getOnce(int port, const std::string& path, const std::string& bodyFile,
            const std::string& field) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
    // The limit applies to a single recv and not to the whole exchange, so a reply that keeps
    // trickling in can take longer than 5 s.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        die("connect: " + std::string(std::strerror(errno)));
    // Asks the server to close after the reply, because the loop below reads until the connection
    // ends.
    const std::string request = requestFor(path, field, true);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        die("send: " + std::string(std::strerror(errno)));
    }
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The end of the stream, a timeout and an error all stop the reading; what has arrived by
        // then is judged below.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t headEnd = got.find("\r\n\r\n");
    // Twelve bytes are the length of "HTTP/1.1 200", the least that the substr(9, 3) for the
    // status code needs.
    if (headEnd == std::string::npos || got.size() < 12 || got.compare(0, 5, "HTTP/") != 0)
        die("no reply to " + path);
    // Without a Content-Length the body is all that came after the header. With one, bytes beyond
    // it are cut off, and min keeps a reply that ended early from being read past its end.
    size_t bodyEnd = got.size();
    if (auto length = replyLength(std::string_view(got).substr(0, headEnd + 4)))
        bodyEnd = std::min(bodyEnd, *length);
    FILE* out = std::fopen(bodyFile.c_str(), "wb");
    if (!out) die("cannot write " + bodyFile);
    std::fwrite(got.data() + headEnd + 4, 1, bodyEnd - headEnd - 4, out);
    std::fclose(out);
    std::printf("%s\n", got.substr(9, 3).c_str());
    return 0;
}

// State and figures of one connection, touched by its shard's thread alone while the load runs.
// openConnection resets fd, connected, have and connectStart; the counts and times carry on over a
// reconnect.
struct LoadConnection {
    int fd = -1;
    bool connected = false;
    Clock::time_point connectStart;
    Clock::time_point sentAt;
    std::vector<char> in;
    // Bytes of the current reply held in the buffer; its vector keeps a fixed size, so in.size()
    // says nothing about them.
    size_t have = 0;
    uint64_t replies = 0;
    double longestWaitUs = 0;
    double connectUs = 0;
    // Negative until the first reply, so that load can leave out connections that never got one.
    double firstReplyUs = -1;
    int reconnects = 0;
};

// The share of one thread. Nothing here is locked: runShard writes it, and load reads it after
// joining the threads.
struct LoadShard {
    std::vector<LoadConnection> connections;
    std::vector<float> latenciesUs;
    uint64_t errors = 0;
};

void openConnection(int epoll, LoadConnection& c, int port, size_t index) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die("socket: " + std::string(std::strerror(errno)));
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.connected = false;
    c.have = 0;
    c.connectStart = Clock::now();
    auto addr = loopback(port);
    // The socket is non-blocking, so EINPROGRESS is the usual answer and not a failure. The
    // outcome is reported later through EPOLLOUT.
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        die("connect: " + std::string(std::strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    // The event carries the index and not the descriptor, because the descriptor changes on a
    // reconnect while the place in the shard does not.
    ev.data.u64 = index;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &ev);
}

// One thread of the load: its connections, each with one request in flight.
void runShard(LoadShard& shard, int port, const std::string& request, Clock::time_point end) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) die("epoll_create1: " + std::string(std::strerror(errno)));
    for (size_t i = 0; i < shard.connections.size(); ++i) {
        // A whole reply, header included, must fit in these 65536 bytes. Once the buffer is full,
        // recv is given no room and returns 0, and the connection is reopened as an error.
        shard.connections[i].in.resize(65536);
        openConnection(epoll, shard.connections[i], port, i);
    }
    auto send = [&](LoadConnection& c) {
        // Stamped before the send, so the latency includes the time spent in that call.
        c.sentAt = Clock::now();
        // A partial send counts as a failure, since nothing here would send the rest later.
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            return false;
        }
        return true;
    };
    auto reopen = [&](LoadConnection& c, size_t index) {
        ++shard.errors;
        ++c.reconnects;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        openConnection(epoll, c, port, index);
    };
    std::array<epoll_event, 256> events;
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) break;
        // The cast rounds down, so with 0.4 ms left the timeout would be 0 and the loop would
        // spin; the added 1 makes it sleep for a millisecond instead.
        const int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1);
        const int n = ::epoll_wait(epoll, events.data(), events.size(), timeout);
        for (int e = 0; e < n; ++e) {
            const size_t index = events[e].data.u64;
            LoadConnection& c = shard.connections[index];
            // The first event on a new socket means that the connect has finished, well or badly,
            // and SO_ERROR tells which.
            if (!c.connected) {
                int error = 0;
                socklen_t len = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    reopen(c, index);
                    continue;
                }
                c.connected = true;
                // Keeps the time of the first successful connect; later reconnects do not change
                // it.
                if (c.connectUs == 0) c.connectUs = microsSince(c.connectStart);
                epoll_event ev{};
                // From here on the interest is in input. An established socket is nearly always
                // writable, so keeping EPOLLOUT would wake the loop without end.
                ev.events = EPOLLIN;
                ev.data.u64 = index;
                ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
                if (!send(c)) reopen(c, index);
                continue;
            }
            const ssize_t got = ::recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, 0);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                reopen(c, index);
                continue;
            }
            c.have += static_cast<size_t>(got);
            const std::string_view data(c.in.data(), c.have);
            const size_t headEnd = data.find("\r\n\r\n");
            // The reply is not complete yet; the bytes stay in the buffer and the next event adds
            // to them. The same holds for a short body below.
            if (headEnd == std::string_view::npos) continue;
            const auto length = replyLength(data.substr(0, headEnd + 4));
            if (!length) die("a reply without Content-Length");
            if (c.have < *length) continue;
            const auto done = Clock::now();
            // A reply finished after the deadline is not counted and brings no new request. The
            // outer loop stops at its next look at the clock.
            if (done > end) continue;
            const double us = std::chrono::duration<double, std::micro>(done - c.sentAt).count();
            shard.latenciesUs.push_back(static_cast<float>(us));
            c.longestWaitUs = std::max(c.longestWaitUs, us);
            if (c.replies == 0) c.firstReplyUs = us;
            ++c.replies;
            // With one request in flight there are no bytes of a next reply to keep, so the buffer
            // simply starts over.
            c.have = 0;
            if (!send(c)) reopen(c, index);
        }
    }
    for (auto& c : shard.connections) ::close(c.fd);
    ::close(epoll);
}

template <typename T>
double rankOf(std::vector<T>& sorted, double q) {
    if (sorted.empty()) return 0;
    size_t r = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    r = std::clamp<size_t>(r, 1, sorted.size());
    return static_cast<double>(sorted[r - 1]);
}

int load(int port, const std::string& path, int connections, int seconds, int threads,
         const std::string& field) {
    if (connections < 1 || seconds < 1 || threads < 1) usage();
    // More threads than connections would leave shards with nothing to do.
    threads = std::min(threads, connections);
    const std::string request = requestFor(path, field, false);
    std::vector<LoadShard> shards(static_cast<size_t>(threads));
    // Deals the connections out in turn: ten over four threads gives 3, 3, 2 and 2. This is
    // finished before a thread starts, because the threads hold references into these vectors.
    for (int i = 0; i < connections; ++i)
        shards[static_cast<size_t>(i % threads)].connections.emplace_back();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (auto& shard : shards) {
        workers.emplace_back(
            [&shard, port, &request, end] { runShard(shard, port, request, end); });
    }
    for (auto& w : workers) w.join();

    std::vector<float> latencies;
    std::vector<uint64_t> replies;
    std::vector<double> longest, connect, first;
    uint64_t errors = 0;
    size_t idle = 0;
    for (auto& shard : shards) {
        latencies.insert(latencies.end(), shard.latenciesUs.begin(), shard.latenciesUs.end());
        errors += shard.errors;
        for (auto& c : shard.connections) {
            replies.push_back(c.replies);
            longest.push_back(c.longestWaitUs);
            connect.push_back(c.connectUs);
            if (c.firstReplyUs >= 0) first.push_back(c.firstReplyUs);
            if (c.replies == 0) ++idle;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(replies.begin(), replies.end());
    std::sort(longest.begin(), longest.end());
    std::sort(connect.begin(), connect.end());
    std::sort(first.begin(), first.end());
    double mean = 0;
    for (auto r : replies) mean += static_cast<double>(r);
    mean /= static_cast<double>(replies.size());
    double var = 0;
    for (auto r : replies) var += (static_cast<double>(r) - mean) * (static_cast<double>(r) - mean);
    // Standard deviation over mean, 0 when all connections got the same number of replies. For 90
    // and 110 replies the mean is 100 and the deviation 10, so 0.1. The test on mean avoids a
    // division by zero when nothing was answered.
    const double cv = mean > 0 ? std::sqrt(var / static_cast<double>(replies.size())) / mean : 0;
    // The rate divides by the seconds asked for, which fits because replies after the deadline
    // were left out. rankOf needs the lists sorted above.
    std::printf(
        "requests=%zu rps=%.0f lat_p50_us=%.0f lat_p99_us=%.0f lat_p999_us=%.0f lat_max_us=%.0f "
        "per_conn_min=%.0f per_conn_p1=%.0f per_conn_p50=%.0f per_conn_p99=%.0f per_conn_max=%.0f "
        "per_conn_cv=%.3f conns_unserved=%zu longest_wait_p50_us=%.0f longest_wait_p99_us=%.0f "
        "connect_p50_us=%.0f connect_max_us=%.0f first_reply_p50_us=%.0f first_reply_max_us=%.0f "
        "errors=%llu\n",
        latencies.size(), static_cast<double>(latencies.size()) / seconds, rankOf(latencies, 0.5),
        rankOf(latencies, 0.99), rankOf(latencies, 0.999), rankOf(latencies, 1.0),
        rankOf(replies, 0.0), rankOf(replies, 0.01), rankOf(replies, 0.5), rankOf(replies, 0.99),
        rankOf(replies, 1.0), cv, idle, rankOf(longest, 0.5), rankOf(longest, 0.99),
        rankOf(connect, 0.5), rankOf(connect, 1.0), rankOf(first, 0.5), rankOf(first, 1.0),
        static_cast<unsigned long long>(errors));
    return 0;
}

[[noreturn]] void usage() {
    die("usage: bench_probe free-port | wait-ready PORT TIMEOUT_MS | exec-time RUNS -- CMD... | "
        "first-request RUNS PORT|auto CPUS|- -- CMD... | get PORT PATH BODY_FILE [FIELD] | "
        "load PORT PATH CONNS SECONDS THREADS [FIELD]");
}

int intArg(const char* text) {
    auto value = parseInt(text);
    if (!value) usage();
    return *value;
}

// The command after "--" at argv[at].
std::vector<std::string> commandAt(int argc, char** argv, int at) {
    // Asks for "--" and at least one word after it, so command[0] and argv[0] exist for the
    // callers.
    if (at >= argc || std::string_view(argv[at]) != "--" || at + 1 >= argc) usage();
    return {argv + at + 1, argv + argc};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string_view verb = argv[1];
    // Each verb is tested along with its argument count, so a known verb with the wrong number of
    // arguments falls through to usage at the end, like an unknown one.
    if (verb == "free-port" && argc == 2) {
        std::printf("%d\n", freePort());
        return 0;
    }
    if (verb == "wait-ready" && argc == 4) return waitReady(intArg(argv[2]), intArg(argv[3]));
    if (verb == "exec-time" && argc >= 5)
        return execTime(intArg(argv[2]), commandAt(argc, argv, 3));
    if (verb == "first-request" && argc >= 7) {
        return firstRequest(intArg(argv[2]), argv[3], argv[4], commandAt(argc, argv, 5));
    }
    // A missing FIELD is passed as an empty string, which requestFor takes as no extra header.
    if (verb == "get" && (argc == 5 || argc == 6))
        return getOnce(intArg(argv[2]), argv[3], argv[4], argc == 6 ? argv[5] : "");
    if (verb == "load" && (argc == 7 || argc == 8)) {
        return load(intArg(argv[2]), argv[3], intArg(argv[4]), intArg(argv[5]), intArg(argv[6]),
                    argc == 8 ? argv[7] : "");
    }
    usage();
}
