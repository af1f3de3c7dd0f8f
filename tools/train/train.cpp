// vimbra-waf-train: takes a vimbra-waf built with -fprofile-generate through
// the requests it serves most, so that the build GCC lays out by the profile
// (VIMBRA_PGO) is laid out for its request path:
//
//   vimbra-waf-train [--requests N] [--expect FILE] WAF
//
// starts WAF on a free 127.0.0.1 port and on one keep-alive connection sends
// N requests (default 20000) of each case, each after the previous reply:
// GET /ui/style.css; GET /ui/ with the host's X-Vimbra-Csrf field; a 404,
// GET /ui/missing.css, with the field too. Every reply must have the
// expected status. Then GET /ui/term, after which WAF exits 0 and writes its
// profile; with --expect, FILE must then exist (a profile file where the
// build looks for it). Exit status 0 when all of that went as said, 1
// otherwise, 2 for a usage error. Only loopback traffic; WAF is killed by its PID if it
// outlives a step.
//
// So that the same sources give the same profile, WAF runs on one CPU (one
// server thread), sees one request at a time, and runs without address space
// randomisation (GCC profiles the alignment of some pointers). What happens
// once a second, such as the Date field, may still count one more or less.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStepTimeout = std::chrono::seconds(30);

struct Case {
    std::string_view path;
    bool token;
    std::string_view status;
};
constexpr Case kCases[] = {
    {"/ui/style.css", false, "200"},
    {"/ui/", true, "200"},
    {"/ui/missing.css", true, "404"},
};

// Thrown, so that the server's destructor ends it.
struct Failure {
    std::string message;
};

[[noreturn]] void die(std::string message) {
    throw Failure{std::move(message)};
}

// A loopback port nobody listens on now: bound, read and released.
int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        die(std::string("no free loopback port: ") + std::strerror(errno));
    close(fd);
    return ntohs(addr.sin_port);
}

class Server {
  public:
    Server(const char* path, int port) {
        // The server inherits one CPU of ours and sizes itself to one thread.
        cpu_set_t ours;
        if (sched_getaffinity(0, sizeof ours, &ours) != 0) die("sched_getaffinity failed");
        int first = 0;
        while (!CPU_ISSET(first, &ours)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity failed");
        const int persona = personality(0xffffffff);
        if (persona == -1 || personality(persona | ADDR_NO_RANDOMIZE) == -1)
            die("cannot turn address space randomisation off");

        const std::string config = "-configure={\"port\":" + std::to_string(port) + "}";
        char* argv[] = {const_cast<char*>(path), const_cast<char*>(config.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, path, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        sched_setaffinity(0, sizeof ours, &ours);
        personality(persona);
        if (rc != 0) die(std::string("cannot start ") + path + ": " + std::strerror(rc));
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status if the server has ended.
    std::optional<int> Ended() {
        int status;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got < 0) die(std::string("waitpid: ") + std::strerror(errno));
        if (got != pid_) return std::nullopt;
        pid_ = -1;
        return status;
    }

    // The exit status once the server has ended, at most kStepTimeout from now.
    std::optional<int> Wait() {
        for (const auto end = Clock::now() + kStepTimeout; Clock::now() < end;) {
            if (auto status = Ended()) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
};

class Connection {
  public:
    // Retries until the server listens, for at most kStepTimeout.
    Connection(Server& server, int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        for (const auto end = Clock::now() + kStepTimeout;;) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) die(std::string("socket: ") + std::strerror(errno));
            if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
            close(fd_);
            if (auto status = server.Ended())
                die("the server ended with status " + std::to_string(*status) +
                    " before it listened");
            if (Clock::now() >= end) die("the server does not listen on its port");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval limit{static_cast<time_t>(kStepTimeout.count()), 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(fd_); }

    void Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) die(std::string("send: ") + std::strerror(errno));
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    // The status code of the next reply, whose body is read and dropped.
    std::string ReadReply() {
        size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        headerEnd += 4;
        const std::string_view header(buffer_.data(), headerEnd);
        if (!header.starts_with("HTTP/1.1 ") || header.size() < 12)
            die("not an HTTP/1.1 reply: " + std::string(header.substr(0, 40)));
        const std::string status(header.substr(9, 3));
        const auto field = header.find("\r\nContent-Length: ");
        if (field == std::string_view::npos) die("a reply without Content-Length");
        const size_t length = std::strtoul(header.data() + field + 18, nullptr, 10);
        while (buffer_.size() < headerEnd + length) fill();
        buffer_.erase(0, headerEnd + length);
        return status;
    }

  private:
    void fill() {
        char chunk[16384];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0) die(std::string("recv: ") + std::strerror(errno));
        if (n == 0) die("the server closed a connection");
        buffer_.append(chunk, static_cast<size_t>(n));
    }

    int fd_ = -1;
    std::string buffer_;
};

std::string request(std::string_view path, int port, bool token) {
    std::string out = "GET ";
    out += path;
    out += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (token) out += "X-Vimbra-Csrf: bench-csrf-token-6f1c2a9e\r\n";
    return out + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
    long requests = 20000;
    const char* expect = nullptr;
    int arg = 1;
    for (; arg + 2 < argc; arg += 2) {
        const std::string_view option = argv[arg];
        if (option == "--requests")
            requests = std::strtol(argv[arg + 1], nullptr, 10);
        else if (option == "--expect")
            expect = argv[arg + 1];
        else
            break;
    }
    if (argc != arg + 1 || requests <= 0) {
        std::fprintf(stderr, "usage: vimbra-waf-train [--requests N] [--expect FILE] WAF\n");
        return 2;
    }

    try {
        const int port = freePort();
        Server server(argv[arg], port);
        Connection connection(server, port);
        for (const Case& c : kCases) {
            const std::string bytes = request(c.path, port, c.token);
            for (long i = 0; i < requests; ++i) {
                connection.Send(bytes);
                if (const std::string status = connection.ReadReply(); status != c.status)
                    die(std::string(c.path) + ": status " + status + ", not " +
                        std::string(c.status));
            }
        }

        connection.Send(request("/ui/term", port, false));
        if (const std::string status = connection.ReadReply(); status != "200")
            die("/ui/term: status " + status);
        const auto status = server.Wait();
        if (!status) die("the server did not exit after /ui/term");
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            die("the server ended with status " + std::to_string(*status));
        if (expect && access(expect, F_OK) != 0)
            die(std::string(expect) + " is not there after the run");
    } catch (const Failure& failure) {
        std::fprintf(stderr, "vimbra-waf-train: %s\n", failure.message.c_str());
        return 1;
    }
    return 0;
}
