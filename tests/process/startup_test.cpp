// Start-up of the real executable: banner, configuration errors, listen
// errors, introspection, and the first request.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "support/golden.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using test_support::ExitStatus;
using test_support::Process;
using namespace std::chrono_literals;

// A regex for the time stamp that starts a log line, such as "2000/01/02 03:04:05 ", with its
// trailing space. Tests put it in front of the expected message.
constexpr const char* DatePrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    auto p = Process::Start(VIMBRA_WAF_PATH, args);
    EXPECT_NE(p, nullptr);
    return p;
}

// A port that was free a moment ago.
uint16_t freePort() {
    // Binding to port 0, which addr has from its zero initialization, lets the kernel choose;
    // getsockname then tells which port it was. Closing the socket frees the port for the process
    // under test.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST(Startup, LogsTheBannerAndServesTheConfiguredPort) {
    const uint16_t port = freePort();
    auto p = start({"-configure={\"port\": " + std::to_string(port) + "}"});
    const std::string banner = "vimbra-waf v1.0.0 listening on 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(p->WaitForStderr(banner + "\n", 10s)) << p->Stderr();
    // regex_match must cover the whole output, so this also shows that nothing but the banner was
    // logged.
    EXPECT_TRUE(std::regex_match(p->Stderr(), std::regex(std::string(DatePrefix) + banner + "\n")))
        << p->Stderr();

    // The banner goes out before the socket listens, so seeing it is not enough to connect: wait
    // until the process really holds the port.
    ASSERT_TRUE(test_support::Eventually(
        [&] {
            auto ports = test_support::ListeningPorts(p->Pid());
            return std::find(ports.begin(), ports.end(), port) != ports.end();
        },
        10s));
    auto reply = test_support::Exchange(port, "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 404);
    EXPECT_EQ(reply->Body, "404 page not found\n");
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(p->Stdout(), "");
}

TEST(Startup, PortZeroListensOnAPortTheSystemPicks) {
    auto p = start({"-configure={}"});
    // The banner repeats the configured 0, not the port chosen, so the real one has to be read
    // from the process's listening sockets.
    ASSERT_TRUE(p->WaitForStderr("listening on 127.0.0.1:0\n", 10s)) << p->Stderr();
    std::vector<uint16_t> ports;
    ASSERT_TRUE(test_support::Eventually(
        [&] {
            ports = test_support::ListeningPorts(p->Pid());
            return !ports.empty();
        },
        10s));
    ASSERT_EQ(ports.size(), 1u);
    auto reply = test_support::Exchange(ports[0], "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 404);
    EXPECT_TRUE(p->Running());
}

TEST(Startup, ListenErrorsAreFatalAfterTheBanner) {
    // Someone else holds this port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A bound and listening socket makes the child's own bind to this port fail with "address
    // already in use". It stays open until the loop is over.
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string busy = std::to_string(ntohs(addr.sin_port));

    struct Case {
        std::string port;
        std::string error;
    };
    // Besides the busy port, these are values just outside 0 to 65535 and one that would look
    // valid if cut to 32 bits: 4294967376 is 2^32 + 80. The error must show the number as
    // configured.
    const std::vector<Case> cases = {
        {busy, "listen tcp 127.0.0.1:" + busy + ": bind: address already in use"},
        {"-1", "listen tcp: address -1: invalid port"},
        {"65536", "listen tcp: address 65536: invalid port"},
        {"4294967376", "listen tcp: address 4294967376: invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        auto p = start({"-configure={\"port\": " + c.port + "}"});
        auto status = p->Wait(20s);
        ASSERT_TRUE(status.has_value());
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma
        // into two macro arguments.
        EXPECT_EQ(*status, (ExitStatus{true, 1}));
        // Two lines in this order: the banner, even for a port that can never work, and then the
        // error.
        const std::regex expected(std::string(DatePrefix) +
                                  R"(vimbra-waf v1\.0\.0 listening on 127\.0\.0\.1:)" + c.port +
                                  "\n" + DatePrefix + "server error: " + c.error + "\n");
        EXPECT_TRUE(std::regex_match(p->Stderr(), expected)) << p->Stderr();
        EXPECT_EQ(p->Stdout(), "");
    }
    close(holder);
}

// The lowest descriptor number `pid` has free: a limit of it leaves none.
rlim_t lowestFreeDescriptor(pid_t pid) {
    // Each entry of /proc/<pid>/fd is named after an open descriptor; the names that start with a
    // dot are the directory's own entries. With 0, 1, 2 and 4 open the result is 3.
    std::set<long> used;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') used.insert(std::stol(e->d_name));
        }
        closedir(dir);
    }
    // New descriptors take the lowest free number, and RLIMIT_NOFILE is one more than the highest
    // number allowed. With 3 as the lowest free number, a limit of 3 makes the next open fail.
    rlim_t fd = 0;
    while (used.count(static_cast<long>(fd)) != 0) ++fd;
    return fd;
}

TEST(Startup, BacksOffWhileOutOfFileDescriptors) {
    auto p = start({"-configure={}"});
    ASSERT_TRUE(p->WaitForStderr("listening on", 10s));
    std::vector<uint16_t> ports;
    ASSERT_TRUE(test_support::Eventually(
        [&] { return !(ports = test_support::ListeningPorts(p->Pid())).empty(); }, 10s));
    const std::string port = std::to_string(ports[0]);
    // One request first: the sanitizers of the dev build need a free file
    // descriptor the first time they check a new object type.
    const rlim_t idleFree = lowestFreeDescriptor(p->Pid());
    auto warm = test_support::Exchange(ports[0], "GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(warm.has_value());
    // The server closes its side of that connection on its own time; a
    // descriptor freed after the limit is set would let one accept through
    // and restart the back-off.
    test_support::Eventually([&] { return lowestFreeDescriptor(p->Pid()) <= idleFree; }, 2s);

    rlimit original{};
    // With no new limit given, prlimit only reads the current one, which is needed later to
    // restore it.
    ASSERT_EQ(prlimit(p->Pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit tight = original;
    // Only the soft limit drops. The hard limit stays, so the soft one can be raised again without
    // privileges.
    tight.rlim_cur = lowestFreeDescriptor(p->Pid());
    ASSERT_EQ(prlimit(p->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    // The kernel completes the connection from the listen queue even though the server cannot
    // accept it, so both connect and send succeed while the request waits.
    auto conn = test_support::RawConnection::Connect(ports[0]);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string prefix = "http: Accept error: accept tcp 127.0.0.1:" + port +
                               ": accept4: too many open files; retrying in ";
    // 80ms is the fifth delay in the series, so once it shows up the log holds the four before it.
    EXPECT_TRUE(p->WaitForStderr(prefix + "80ms\n", 10s)) << p->Stderr();

    // With descriptors available again, the next retry accepts the waiting connection, and the
    // request sent earlier gets its answer.
    ASSERT_EQ(prlimit(p->Pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    auto reply = conn->ReadResponse(false, 10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 404);

    const std::string log = p->Stderr();
    std::vector<std::string> delays;
    // The dots in the address are escaped to match literally. The group captures the delay with
    // its unit, such as 5ms or 1s.
    const std::regex line(std::string(DatePrefix) +
                          std::regex_replace(prefix, std::regex("\\."), "\\.") + "([0-9]+m?s)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        delays.push_back((*it)[1]);
    }
    // At least five, not exactly: another failed try may be logged before the limit is restored.
    // The check must stop the test here, because the comparison below reads the first five
    // elements.
    ASSERT_GE(delays.size(), 5u) << log;
    const std::vector<std::string> doubling = {"5ms", "10ms", "20ms", "40ms", "80ms"};
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5), doubling);
    EXPECT_TRUE(p->Running());
}

TEST(Startup, ConfigurationErrorsAreFatalBeforeAnySocket) {
    struct Case {
        std::vector<std::string> args;
        std::string error;  // a regex of the message after "failed to receive config: "
    };
    // The flags are matched with a single dash, so "--introspect" counts as no flag at all. Where
    // the message is .+ any text will do, but on one line, since the dot does not match a newline.
    const std::vector<Case> cases = {
        {{}, "-configure flag not found"},
        {{"--introspect"}, "-configure flag not found"},
        {{"-configure"}, "no argument after -configure flag"},
        {{"-configure={\"port\": "}, ".+"},
        {{"-configure", "-introspect"}, ".+"},
    };
    for (const auto& c : cases) {
        // The first case has no arguments, so args[0] must not be read there.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        auto p = start(c.args);
        auto status = p->Wait(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, (ExitStatus{true, 1}));
        // The match covers all of standard error, so a banner before the message would fail it:
        // the process gave up before it tried to listen.
        EXPECT_TRUE(std::regex_match(
            p->Stderr(),
            std::regex(std::string(DatePrefix) + "failed to receive config: " + c.error + "\n")))
            << p->Stderr();
        EXPECT_EQ(p->Stdout(), "");
    }
}

TEST(Startup, IntrospectionPrintsTheDescriptionOnly) {
    // Introspection wins over a configuration given along with it: the empty standard error below
    // shows that no banner was logged and no server started.
    auto p = start({"-introspect", "-configure={\"port\": 1}"});
    auto status = p->Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0}));
    EXPECT_EQ(p->Stderr(), "");
    EXPECT_EQ(p->Stdout(), std::string(test_support::WafIntrospection) + "\n");
}

}  // namespace
