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
//
// Every sample goes on its own line so that the script can sort them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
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
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view Probe_Request =
    "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: bench\r\nConnection: close\r\n\r\n";

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "bench_probe: %s\n", message.c_str());
    std::exit(2);
}

double microsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::optional<int> parseInt(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 100'000'000) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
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
    while (got.find("\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto end = got.find("\r\n");
    if (end == std::string::npos) return Attempt::Failed;
    *statusLine = got.substr(0, end);
    return Attempt::Answered;
}

// True once nothing listens on the port any more: a killed server's workers
// may hold its socket a moment longer than the process we waited for.
bool waitClosed(int port) {
    auto start = Clock::now();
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
    while (microsSince(start) < timeoutMs * 1000.0) {
        if (tryRequest(port, &status) == Attempt::Answered) return 0;
        ::usleep(2000);
    }
    std::fprintf(stderr, "bench_probe: nothing answered on port %d within %d ms\n", port,
                 timeoutMs);
    return 1;
}

std::vector<std::string> substitutePort(const std::vector<std::string>& args, int port) {
    std::vector<std::string> out = args;
    for (auto& arg : out) {
        for (auto at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}")) {
            arg.replace(at, 6, std::to_string(port));
        }
    }
    return out;
}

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
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        pid_t pid = 0;
        if (int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)) {
            die("spawn " + command[0] + ": " + std::strerror(err));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        double micros = microsSince(start);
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
    size_t at = 0;
    while (at < cpus.size()) {
        size_t comma = cpus.find(',', at);
        if (comma == std::string::npos) comma = cpus.size();
        auto cpu = parseInt(std::string_view(cpus).substr(at, comma - at));
        if (!cpu || *cpu >= CPU_SETSIZE) return false;
        CPU_SET(*cpu, &set);
        at = comma + 1;
    }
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
        auto args = substitutePort(command, port);
        auto argv = argvOf(args);

        auto start = Clock::now();
        pid_t pid = ::fork();
        if (pid < 0) die("fork: " + std::string(std::strerror(errno)));
        if (pid == 0) {
            // Its own group, so that a server with worker processes dies whole.
            ::setpgid(0, 0);
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            if (!setAffinity(cpus)) _exit(126);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::setpgid(pid, pid);

        std::string status;
        Attempt attempt = Attempt::Refused;
        while (attempt == Attempt::Refused && microsSince(start) < 5e6) {
            attempt = tryRequest(port, &status);
            if (attempt == Attempt::Refused) {
                int childStatus = 0;
                if (::waitpid(pid, &childStatus, WNOHANG) == pid)
                    die(args[0] + " exited before answering");
                ::sched_yield();
            }
        }
        double micros = microsSince(start);
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!waitClosed(port)) die("port " + std::to_string(port) + " still open after the kill");
        if (attempt != Attempt::Answered)
            die(args[0] + " gave no answer on port " + std::to_string(port));
        if (status.rfind("HTTP/1.1 200", 0) != 0) die("unexpected first answer: " + status);
        std::printf("%.1f\n", micros);
        std::fflush(stdout);
    }
    return 0;
}

[[noreturn]] void usage() {
    die("usage: bench_probe free-port | wait-ready PORT TIMEOUT_MS | exec-time RUNS -- CMD... | "
        "first-request RUNS PORT|auto CPUS|- -- CMD...");
}

int intArg(const char* text) {
    auto value = parseInt(text);
    if (!value) usage();
    return *value;
}

// The command after "--" at argv[at].
std::vector<std::string> commandAt(int argc, char** argv, int at) {
    if (at >= argc || std::string_view(argv[at]) != "--" || at + 1 >= argc) usage();
    return {argv + at + 1, argv + argc};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    std::string_view verb = argv[1];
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
    usage();
}
