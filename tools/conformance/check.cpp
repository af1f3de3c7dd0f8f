// vimbra-plugin-check: whether a plugin executable speaks the host's protocol,
// tried the way the host meets a plugin:
//   1. PLUGIN -introspect prints one JSON object holding every key of the
//      plugin's description, each of its kind, exits 0 and writes nothing on
//      standard error;
//   2. PLUGIN -configure={"port":0,...} logs its banner, a line ending in
//      "listening on 127.0.0.1:<port>" naming the port it bound, and
//      GET <ui_path>/ with an X-Vimbra-Csrf token returns 200 with the token
//      in the page;
//   3. GET <ui_path>/term returns 200 and the plugin exits with status 0,
//      having written nothing on standard output outside introspection.
//
//   vimbra-plugin-check [--timeout SECONDS] [--choose-port] PLUGIN
//
// --timeout bounds each wait (default 10). --choose-port hands the plugin a
// free port picked here instead of 0, for plugins that announce the port
// before they bind it; the banner must then name that port.
// One line per check on standard output, "ok: ..." or "FAIL: ..."; exit
// status 0 when every check passed, 1 when one failed, 2 for a usage error.
// Only loopback traffic; the plugin is ended by its PID if it outlives a check.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Runs a plugin twice as a child process and turns what it prints, serves and exits with into
// report lines. main parses the arguments, then checkIntrospect yields the trimmed UI path that
// checkServing needs; without one, the second run is skipped. Each run is held by a Child, whose
// ReadUntil and Wait gather both output streams while time passes, and whose destructor ends a
// process that is still running. The HTTP side is a small blocking-style client built on
// non-blocking sockets and poll. Waits are bounded by points on the steady clock, and the results
// meet in one failure counter that decides the exit status.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Raised by fail() alone and never reset. main turns it into the exit status, and checkIntrospect
// compares it with an earlier reading to learn whether its own checks added to it.
int failures = 0;

void ok(const std::string& what) {
    std::printf("ok: %s\n", what.c_str());
}

void fail(const std::string& what) {
    ++failures;
    std::printf("FAIL: %s\n", what.c_str());
}

// Output quoted for a report line, cut short when long.
std::string excerpt(std::string_view text) {
    constexpr std::size_t limit = 600;
    std::string out;
    for (char c : text.substr(0, limit)) {
        if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20)
            out += '?';
        else
            out += c;
    }
    if (text.size() > limit) out += "...";
    return "\"" + out + "\"";
}

// Clamped at 0 because poll takes a negative timeout to mean wait for ever. A rest below one
// millisecond is cut to 0, which makes poll look once and return. The cast to int fits, as main
// caps the timeout at 3600 seconds, or 3,600,000 ms.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The plugin as a child process: standard input from /dev/null, standard
// output and error read through pipes.
class Child {
  public:
    // Returns null with errno set when a pipe or the process cannot be made; callers print
    // strerror(errno). The path is used as given, with no search through PATH. The argument is one
    // argv entry and passes no shell, so the JSON after -configure= needs no quoting.
    static std::unique_ptr<Child> Start(const std::string& path, const std::string& arg) {
        int out[2], err[2];
        // Close-on-exec keeps the pipe's own descriptors out of the plugin. The copies made by
        // dup2 for descriptors 1 and 2 do not carry the flag, so those survive the exec.
        if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // argv wants writable char pointers, so the strings are copied into locals that outlive
        // the spawn call.
        std::string argv0 = path, argv1 = arg;
        char* argv[] = {argv0.data(), argv1.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write ends: a pipe reports its end only when the last writer
        // has closed it, and ReadUntil and Wait rely on seeing that end.
        close(out[1]);
        close(err[1]);
        if (rc != 0) {
            close(out[0]);
            close(err[0]);
            // posix_spawn returns its error number rather than setting errno. It is stored after
            // the closes, since those could change errno.
            errno = rc;
            return nullptr;
        }
        // The constructor is private, which rules out make_unique. From here on the Child owns the
        // process and both read ends.
        auto child = std::unique_ptr<Child>(new Child());
        child->pid_ = pid;
        child->fds_[0] = out[0];
        child->fds_[1] = err[0];
        return child;
    }

    // Kills only while status_ is empty. Once Wait has reaped the process its PID may belong to
    // another one, so it must not be signalled again. The waitpid after the kill leaves no zombie
    // behind.
    ~Child() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    // Out and Err give the text gathered so far, which grows only inside ReadUntil. For the
    // complete output, call them after Wait has returned a status.
    const std::string& Out() const { return text_[0]; }
    const std::string& Err() const { return text_[1]; }

    // Reads what the pipes bring until `done` holds, both pipes end or the
    // deadline passes; true when `done` held.
    template <class Done>
    bool ReadUntil(Clock::time_point deadline, Done done) {
        for (;;) {
            if (done()) return true;
            pollfd polled[2];
            nfds_t n = 0;
            for (int fd : fds_)
                if (fd >= 0) polled[n++] = {fd, POLLIN, 0};
            if (n == 0 || Clock::now() >= deadline) return done();
            // Sleeps at most 20 ms at a time, or less when the deadline is nearer, and then tests
            // `done` and the clock again.
            const int ready = poll(polled, n, std::min(msLeft(deadline), 20));
            if (ready < 0 && errno != EINTR) return done();
            for (nfds_t i = 0; i < n; ++i) {
                if (polled[i].revents == 0) continue;
                // The polled array is packed, so its index does not tell which stream it is: with
                // standard output already closed, entry 0 is standard error. Comparing descriptors
                // settles it.
                const int which = polled[i].fd == fds_[0] ? 0 : 1;
                char chunk[4096];
                const ssize_t got = read(fds_[which], chunk, sizeof chunk);
                if (got > 0) {
                    text_[which].append(chunk, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // End of file or a real error retires this pipe. The -1 takes it out of later
                    // polls and keeps the destructor from closing it twice; an interrupted read
                    // leaves it open for the next round.
                    close(fds_[which]);
                    fds_[which] = -1;
                }
            }
        }
    }

    // The wait status once the process has ended, with its output read to
    // the end; empty when it still runs at the deadline.
    std::optional<int> Wait(Clock::time_point deadline) {
        // Checks for the exit, then reads for up to 20 ms, in turns. Reading in between matters: a
        // plugin that fills a pipe would block in write and never exit. With both pipes ended
        // there is nothing to poll, so it sleeps instead of spinning. A later call finds status_
        // set and skips the loop.
        while (!status_) {
            int status;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                status_ = status;
                break;
            }
            // Tested after waitpid, so even a deadline that has already passed gets one look at
            // the process. The last Wait in checkServing depends on this.
            if (Clock::now() >= deadline) return std::nullopt;
            if (fds_[0] < 0 && fds_[1] < 0)
                std::this_thread::sleep_for(milliseconds(5));
            else
                ReadUntil(std::min(deadline, Clock::now() + milliseconds(20)),
                          [] { return false; });
        }
        // What it wrote last; a descendant holding the pipes open is not waited for long.
        ReadUntil(Clock::now() + milliseconds(200), [this] { return fds_[0] < 0 && fds_[1] < 0; });
        return status_;
    }

  private:
    Child() = default;
    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string text_[2];
    // Holds the raw wait status, and also marks the process as reaped. While it is empty, the
    // destructor still has a process to end.
    std::optional<int> status_;
};

// Takes the raw value from waitpid, not an exit code: on Linux an exit with 1 arrives as 256 and
// is shown as "status 1", while a kill arrives as 9 and is shown as "signal 9".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// The description's keys and their kinds, as the host reads them.
enum class Kind { String, Integer, RecordsOrNull, StringMapOrNull };
struct Key {
    const char* Name;
    Kind Type;
};
// checkIntrospect walks this table in order, so it also sets the order of the FAIL lines. A key
// the plugin prints beyond these is not reported.
constexpr Key introspectKeys[] = {
    {"id", Kind::String},
    {"name", Kind::String},
    {"author", Kind::String},
    {"author_contact", Kind::String},
    {"description", Kind::String},
    {"url", Kind::String},
    {"type", Kind::Integer},
    {"version_major", Kind::Integer},
    {"version_minor", Kind::Integer},
    {"version_patch", Kind::Integer},
    {"static_capture_paths", Kind::RecordsOrNull},
    {"static_capture_ingress", Kind::String},
    {"dynamic_capture_sniff", Kind::String},
    {"dynamic_capture_ingress", Kind::String},
    {"ui_path", Kind::String},
    {"subscription_path", Kind::String},
    {"subscriptions_events", Kind::StringMapOrNull},
    {"permitted_api_endpoints", Kind::RecordsOrNull},
};

// Worded to follow "not " in a FAIL line. A new Kind needs a case both here and in hasKind, which
// otherwise falls through to false.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::String:
            return "a string";
        case Kind::Integer:
            return "an integer";
        case Kind::RecordsOrNull:
            return "null or an array of objects";
        case Kind::StringMapOrNull:
            return "null or an object of strings";
    }
    return "";
}

bool hasKind(const boost::json::value& v, Kind kind) {
    switch (kind) {
        case Kind::String:
            return v.is_string();
        case Kind::Integer:
            // Boost.JSON stores an integer as int64 when it fits and as uint64 when it is larger,
            // so both are asked about, and a value above INT64_MAX is refused. A number written as
            // 1.0 is parsed as a double and does not pass as an integer.
            return v.is_int64() || (v.is_uint64() && v.get_uint64() <= INT64_MAX);
        case Kind::RecordsOrNull:
            if (v.is_null()) return true;
            if (!v.is_array()) return false;
            // An empty array passes, and so does an empty object in the case below, because only
            // the elements present are examined.
            for (const auto& item : v.get_array())
                if (!item.is_object()) return false;
            return true;
        case Kind::StringMapOrNull:
            if (v.is_null()) return true;
            if (!v.is_object()) return false;
            for (const auto& member : v.get_object())
                if (!member.value().is_string()) return false;
            return true;
    }
    return false;
}

// Step 1. The UI path when the description is usable for the next steps.
std::optional<std::string> checkIntrospect(const std::string& plugin, milliseconds timeout) {
    auto child = Child::Start(plugin, "-introspect");
    if (!child) {
        fail("cannot start " + plugin + ": " + std::strerror(errno));
        return std::nullopt;
    }
    const auto status = child->Wait(Clock::now() + timeout);
    // Returning here destroys the Child, which kills the plugin that is still running.
    if (!status) {
        fail("-introspect still runs after " + std::to_string(timeout.count()) + " ms");
        return std::nullopt;
    }
    const int before = failures;
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        fail("-introspect ended with " + describeStatus(*status) + ", not status 0");
    if (!child->Err().empty())
        fail("-introspect wrote to standard error: " + excerpt(child->Err()));

    boost::system::error_code ec;
    // The whole output has to be one value: empty output or text after the closing brace sets ec,
    // while surrounding white space is accepted.
    const boost::json::value doc = boost::json::parse(child->Out(), ec);
    if (ec) {
        fail("-introspect printed no single JSON value (" + ec.message() +
             "): " + excerpt(child->Out()));
        return std::nullopt;
    }
    if (!doc.is_object()) {
        fail("-introspect printed JSON that is no object: " + excerpt(child->Out()));
        return std::nullopt;
    }
    const auto& object = doc.get_object();
    for (const Key& key : introspectKeys) {
        const auto* value = object.if_contains(key.Name);
        if (value == nullptr) {
            fail(std::string("-introspect: the key \"") + key.Name + "\" is missing");
        } else if (!hasKind(*value, key.Type)) {
            fail(std::string("-introspect: \"") + key.Name + "\" is " +
                 boost::json::serialize(*value) + ", not " + kindName(key.Type));
        }
    }
    // Whenever this stays empty a failure has been counted: a missing or non-string ui_path in the
    // loop above, an unusable one below. That is why main can skip the serving checks without the
    // exit status turning to 0.
    std::optional<std::string> uiPath;
    if (const auto* ui = object.if_contains("ui_path"); ui && ui->is_string()) {
        // Trailing slashes are dropped because checkServing appends "/" and "/term" itself: "/ui/"
        // becomes "/ui", giving "/ui/term". A bare "/" becomes empty and is refused, as is "ui",
        // which has no leading slash.
        std::string path(ui->get_string());
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (path.empty() || path.front() != '/')
            fail("-introspect: \"ui_path\" is " + excerpt(ui->get_string()) +
                 ", not a path below \"/\" the host can forward");
        else
            uiPath = path;
    }
    if (failures == before)
        ok("-introspect printed one JSON object with every key of its kind, exited 0 and wrote "
           "nothing on standard error");
    return uiPath;
}

// A free loopback port, from the system; another process could take it before
// the plugin binds it, which then fails loudly rather than wrongly.
std::optional<uint16_t> freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Zeroed, so sin_port is 0, which asks the kernel to choose a port. getsockname then writes
    // the chosen one back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    std::optional<uint16_t> port;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    // Closed before returning, since the plugin could not bind the port while this socket held it.
    close(fd);
    return port;
}

struct Reply {
    int Status = 0;
    std::string Body;
};

// Returns true when poll reports anything on the descriptor, errors and hang-ups included; the
// caller's next socket call tells which. After an interrupting signal the time left is worked out
// afresh, so signals do not stretch the wait.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int ready = poll(&p, 1, msLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A connected non-blocking socket to 127.0.0.1:`port`, or -1 with `error`
// set. A refused connection is tried again until the deadline: a plugin may
// log its banner a moment before it listens.
int connectLoopback(uint16_t port, Clock::time_point deadline, std::string& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each attempt takes a new socket and closes it on failure, so a descriptor leaves this loop
    // only when connected, and then belongs to the caller.
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = "socket: " + std::string(std::strerror(errno));
            return -1;
        }
        int result = 0;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            result = errno;
            if (result == EINPROGRESS) {
                // Preset so that a wait that runs out is reported as a timeout. When the socket
                // does become writable, SO_ERROR overwrites this with the outcome of the
                // connection, 0 meaning success.
                result = ETIMEDOUT;
                if (waitFor(fd, POLLOUT, deadline)) {
                    socklen_t length = sizeof result;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
                }
            }
        }
        if (result == 0) return fd;
        close(fd);
        if (result != ECONNREFUSED || Clock::now() >= deadline) {
            error = "connect: " + std::string(std::strerror(result));
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// One GET over loopback, with "Connection: close"; the reply read to the end.
std::optional<Reply> get(uint16_t port, const std::string& path, const std::string& token,
                         Clock::time_point deadline, std::string& error) {
    const int fd = connectLoopback(port, deadline, error);
    if (fd < 0) return std::nullopt;
    // Closes the socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Vimbra-Csrf: " + token + "\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        // send may accept only part of the request, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a connection closed by the plugin into an EPIPE error instead of a SIGPIPE that
        // would end this program.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline)) {
                error = "send timed out";
                return std::nullopt;
            }
        } else {
            error = "send: " + std::string(std::strerror(errno));
            return std::nullopt;
        }
    }
    std::string raw;
    // The end of the reply is the plugin closing the connection; Content-Length is not consulted.
    // A plugin that answers but keeps the connection open therefore runs into the deadline.
    for (;;) {
        char chunk[8192];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            raw.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!waitFor(fd, POLLIN, deadline)) {
                error = "no complete reply in time: " + excerpt(raw);
                return std::nullopt;
            }
        } else {
            error = "recv: " + std::string(std::strerror(errno));
            return std::nullopt;
        }
    }

    Reply reply;
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || raw.size() < 12) {
        error = "no HTTP reply: " + excerpt(raw);
        return std::nullopt;
    }
    // In "HTTP/1.1 200 OK" the status code starts at offset 9, after eight characters of version
    // and a space. The length check above makes sure that offsets 9 to 11 exist.
    reply.Status = std::atoi(raw.c_str() + 9);
    std::string head = raw.substr(0, headEnd);
    // Field names are case-insensitive in HTTP, so the head is lowered before the search. The body
    // is cut from the untouched text, because the token comparison is case-sensitive.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = raw.substr(headEnd + 4);
    // Joins the chunks so that a token split across two of them is still found. For
    // "5\r\nhello\r\n0\r\n\r\n", lineEnd is 1 and size 5, so five bytes are taken from offset 3
    // and `at` moves to 10, where size 0 ends the loop. A chunk cut off by the end of the body is
    // left out.
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        std::size_t at = 0;
        for (;;) {
            const auto lineEnd = body.find("\r\n", at);
            if (lineEnd == std::string::npos) break;
            const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
            if (size == 0 || lineEnd + 2 + size > body.size()) break;
            reply.Body.append(body, lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
    } else {
        reply.Body = std::move(body);
    }
    return reply;
}

// The port named by a banner line: a whole line ending in
// "listening on 127.0.0.1:<port>".
std::optional<long> bannerPort(const std::string& err) {
    constexpr std::string_view marker = "listening on 127.0.0.1:";
    std::size_t start = 0;
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(err.data() + start, end - start);
        const auto at = line.rfind(marker);
        if (at == std::string_view::npos) continue;
        std::string_view digits = line.substr(at + marker.size());
        // Five digits at most keep the value at 99999 or less, so strtol cannot overflow; the
        // caller checks the real port range. Anything after the digits, even a space, disqualifies
        // the line.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        return std::strtol(std::string(digits).c_str(), nullptr, 10);
    }
    return std::nullopt;
}

std::string randomHex(std::size_t bytes) {
    std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Two digits and the terminator. The mask to one byte keeps the printed value within "ff".
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(device() & 0xff));
        out += hex;
    }
    return out;
}

// Steps 2 and 3.
void checkServing(const std::string& plugin, const std::string& uiPath, milliseconds timeout,
                  bool choosePort) {
    long configured = 0;
    if (choosePort) {
        auto port = freePort();
        if (!port) {
            fail("no free loopback port to hand the plugin");
            return;
        }
        configured = *port;
    }
    // Each byte gives two digits, so the groups have 8, 4, 4, 4 and 12 characters, the usual
    // layout of a UUID.
    const std::string uuid = randomHex(4) + "-" + randomHex(2) + "-" + randomHex(2) + "-" +
                             randomHex(2) + "-" + randomHex(6);
    // Put together without JSON escaping, which holds as long as the inserted values are only
    // digits, hex characters and hyphens.
    const std::string config =
        "{\"port\":" + std::to_string(configured) +
        ",\"runtime_const\":{\"vimbra_version\":\"1.0.0\",\"vimbra_uuid\":\"" + uuid +
        "\",\"development_build\":true},\"api_key\":\"" + randomHex(16) + "\"}";
    auto child = Child::Start(plugin, "-configure=" + config);
    if (!child) {
        fail("cannot start " + plugin + ": " + std::strerror(errno));
        return;
    }
    const std::string shownConfig = "-configure with port " + std::to_string(configured);

    std::optional<long> port;
    const auto bannerDeadline = Clock::now() + timeout;
    // The predicate stores the port it finds, so `port` is set exactly when the banner was seen.
    // ReadUntil also returns early if the plugin closes both streams.
    child->ReadUntil(bannerDeadline, [&] { return (port = bannerPort(child->Err())).has_value(); });
    if (!port) {
        // Pipes that end before the deadline mean a plugin on its way out.
        if (auto status = child->Wait(bannerDeadline)) {
            fail(shownConfig + ": the plugin ended with " + describeStatus(*status) +
                 " before its banner; standard error: " + excerpt(child->Err()));
        } else {
            fail(shownConfig + ": no line ending in \"listening on 127.0.0.1:<port>\" within " +
                 std::to_string(timeout.count()) + " ms; standard error: " + excerpt(child->Err()));
        }
        return;
    }
    // Port 0 shows up when a plugin logs the configured value instead of the one it bound.
    // Returning here lets the Child destructor end the plugin.
    if (*port == 0 || *port > 65535 || (choosePort && *port != configured)) {
        fail(shownConfig + ": the banner names port " + std::to_string(*port) +
             (choosePort ? ", not the configured one"
                         : "; log the bound port (Listen, then Port(), then Serve)"));
        return;
    }
    const auto servedPort = static_cast<uint16_t>(*port);

    // Drawn anew for each run, so finding it in the page means that the plugin copied it from the
    // request header.
    const std::string token = "check-" + randomHex(12);
    std::string error;
    auto page = get(servedPort, uiPath + "/", token, Clock::now() + timeout, error);
    if (!page) {
        fail("GET " + uiPath + "/ on port " + std::to_string(servedPort) + ": " + error);
    } else if (page->Status != 200) {
        fail("GET " + uiPath + "/ answered " + std::to_string(page->Status) +
             ", not 200: " + excerpt(page->Body));
    } else if (page->Body.find(token) == std::string::npos) {
        fail("GET " + uiPath +
             "/ answered 200, but the page does not carry the X-Vimbra-Csrf "
             "token: " +
             excerpt(page->Body));
    } else {
        ok(shownConfig + " logged the banner for port " + std::to_string(servedPort) + ", and " +
           uiPath + "/ returned the page with the token");
    }

    // Asked for even when the page check failed, so that shutdown is still tried and reported
    // separately.
    auto term = get(servedPort, uiPath + "/term", token, Clock::now() + timeout, error);
    if (!term) {
        fail("GET " + uiPath + "/term: " + error);
    } else if (term->Status != 200) {
        fail("GET " + uiPath + "/term answered " + std::to_string(term->Status) +
             ", not 200: " + excerpt(term->Body));
    } else if (auto status = child->Wait(Clock::now() + timeout); !status) {
        fail(uiPath + "/term answered 200, but the plugin still runs after " +
             std::to_string(timeout.count()) + " ms");
    } else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        fail(uiPath + "/term: the plugin ended with " + describeStatus(*status) +
             ", not status 0; standard error: " + excerpt(child->Err()));
    } else {
        ok(uiPath + "/term returned 200 and the plugin exited with status 0");
    }
    // With a deadline of now this does not wait for a running plugin. If the plugin has ended, it
    // collects the status and the last output, so the check below also covers the branches that
    // never reached Wait.
    child->Wait(Clock::now());
    if (!child->Out().empty())
        fail("the plugin wrote to standard output outside introspection: " + excerpt(child->Out()));
}

// Leaves through exit, which does not unwind local objects. That is fine here because main calls
// it only while reading arguments, before a Child exists.
[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "vimbra-plugin-check: %s\nusage: vimbra-plugin-check [--timeout SECONDS] "
                 "[--choose-port] PLUGIN\n",
                 message);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin;
    milliseconds timeout(10'000);
    bool choosePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--timeout") {
            if (++i >= argc) usage("--timeout needs a number of seconds");
            char* end = nullptr;
            const double seconds = std::strtod(argv[i], &end);
            // Written as !(seconds > 0) so that "nan" is refused too, as every comparison with it
            // is false. Infinity is caught by the upper limit. Fractions are allowed: "0.5" gives
            // 500 ms.
            if (end == argv[i] || *end != '\0' || !(seconds > 0) || seconds > 3600)
                usage("--timeout needs a number of seconds");
            timeout = milliseconds(static_cast<long>(seconds * 1000));
        } else if (arg == "--choose-port") {
            // This option and --timeout may come before or after the plugin path, but a second
            // path is an error, as is an unknown word starting with "-".
            choosePort = true;
        } else if (arg.starts_with("-") || !plugin.empty()) {
            usage(("unexpected argument " + std::string(arg)).c_str());
        } else {
            plugin = arg;
        }
    }
    if (plugin.empty()) usage("no plugin given");

    if (auto uiPath = checkIntrospect(plugin, timeout))
        checkServing(plugin, *uiPath, timeout, choosePort);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
