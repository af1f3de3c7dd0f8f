// The terminate endpoint of the real executable: the log line goes out
// before the reply, the reply is an empty 200, other requests are still
// answered, the process exits 0 shortly after, and cross-site browser
// requests end nothing.

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using test_support::ExitStatus;
using test_support::HttpResponse;
using test_support::Process;
using test_support::RawConnection;
using namespace std::chrono_literals;

constexpr std::string_view shutdownLine = "vimbra-waf shutting down\n";

// The plugin with its standard error in a file rather than a pipe: a write to
// a file is there for any reader once write() returns, so reading it when the
// reply arrives shows what was logged before the reply, with no reader thread
// in between.
class Plugin {
  public:
    Plugin() {
        char path[] = "/tmp/vimbra-terminate-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) close(fd);
        errPath_ = path;
        proc_ = Process::Start("/bin/sh", {"-c", R"(exec "$0" "$1" 2>"$2")", VIMBRA_WAF_PATH,
                                           "-configure={}", errPath_});
    }
    ~Plugin() { unlink(errPath_.c_str()); }

    // Waits for the banner and the listening socket.
    bool Ready() {
        if (!proc_) return false;
        const bool banner = test_support::Eventually(
            [&] { return Stderr().find("listening on 127.0.0.1:0\n") != std::string::npos; }, 10s);
        std::vector<uint16_t> ports;
        const bool listening = test_support::Eventually(
            [&] {
                ports = test_support::ListeningPorts(proc_->Pid());
                return !ports.empty();
            },
            10s);
        if (listening) port_ = ports.front();
        return banner && listening;
    }

    std::string Stderr() const {
        std::ifstream in(errPath_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    uint16_t Port() const { return port_; }
    Process& Proc() { return *proc_; }

  private:
    std::string errPath_;
    std::unique_ptr<Process> proc_;
    uint16_t port_ = 0;
};

std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "") {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n";
    r += extraHeaders;
    if (method == "POST")
        r += "Content-Length: 5\r\n\r\nhello";
    else
        r += "\r\n";
    return r;
}

size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size())
        ++n;
    return n;
}

void expectEmpty200(const std::optional<HttpResponse>& reply) {
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body, "");
    EXPECT_EQ(reply->Header("Content-Length"), "0");
}

TEST(Terminate, LogsThenRepliesEmpty200ThenExitsZero) {
    for (std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        Plugin plugin;
        ASSERT_TRUE(plugin.Ready()) << plugin.Stderr();
        auto conn = RawConnection::Connect(plugin.Port());
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(conn->Send(request(method, "/ui/term")));
        auto reply = conn->ReadResponse(false, 5s);
        const std::string errAtReply = plugin.Stderr();
        const auto repliedAt = std::chrono::steady_clock::now();

        expectEmpty200(reply);
        EXPECT_EQ(count(errAtReply, shutdownLine), 1u) << errAtReply;
        EXPECT_TRUE(std::regex_search(
            errAtReply, std::regex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "vimbra-waf shutting down\n$")))
            << errAtReply;

        auto status = plugin.Proc().Wait(3s);
        const auto exitedAfter = std::chrono::steady_clock::now() - repliedAt;
        ASSERT_TRUE(status.has_value()) << "still running 3 s after the reply";
        EXPECT_EQ(*status, (ExitStatus{true, 0}));
        EXPECT_LT(exitedAfter, 1500ms);
        EXPECT_EQ(plugin.Proc().Stdout(), "");
    }
}

TEST(Terminate, OtherRequestsAreAnsweredBeforeTheExit) {
    Plugin plugin;
    ASSERT_TRUE(plugin.Ready()) << plugin.Stderr();
    auto other = RawConnection::Connect(plugin.Port());
    auto conn = RawConnection::Connect(plugin.Port());
    ASSERT_TRUE(other.has_value() && conn.has_value());

    // Pipelined behind the terminate request on its own connection, and on a
    // second connection once the terminate reply is in.
    ASSERT_TRUE(conn->Send(request("GET", "/ui/term") + request("GET", "/ui/style.css")));
    expectEmpty200(conn->ReadResponse());
    ASSERT_TRUE(other->Send(request("GET", "/ui/", "X-Vimbra-Csrf: T0K\r\n")));
    auto page = other->ReadResponse();
    auto css = conn->ReadResponse();

    ASSERT_TRUE(css.has_value());
    EXPECT_EQ(css->Status, 200);
    EXPECT_EQ(css->Header("Content-Type"), "text/css; charset=utf-8");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Status, 200);
    EXPECT_EQ(count(page->Body, "T0K"), 1u);

    auto status = plugin.Proc().Wait(3s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0}));
}

TEST(Terminate, TwoRequestsCloseTogetherEachRunTheCallback) {
    Plugin plugin;
    ASSERT_TRUE(plugin.Ready()) << plugin.Stderr();
    auto first = RawConnection::Connect(plugin.Port());
    auto second = RawConnection::Connect(plugin.Port());
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_TRUE(first->Send(request("GET", "/ui/term")));
    ASSERT_TRUE(second->Send(request("POST", "/ui/term")));
    expectEmpty200(first->ReadResponse());
    expectEmpty200(second->ReadResponse());
    EXPECT_EQ(count(plugin.Stderr(), shutdownLine), 2u) << plugin.Stderr();
    auto status = plugin.Proc().Wait(3s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0}));
}

TEST(Terminate, CrossSiteBrowserRequestsAreRefusedAndTheProcessKeepsRunning) {
    Plugin plugin;
    ASSERT_TRUE(plugin.Ready()) << plugin.Stderr();
    for (std::string site : {"cross-site", "same-site"}) {
        for (std::string method : {"GET", "POST"}) {
            SCOPED_TRACE(method + " " + site);
            auto reply = test_support::Exchange(
                plugin.Port(), request(method, "/ui/term", "Sec-Fetch-Site: " + site + "\r\n"));
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->Status, 403);
            EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(reply->Body, "403 Forbidden\n");
        }
    }
    // Longer than the exit delay: a refused request must not have started it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(plugin.Proc().Running());
    EXPECT_EQ(count(plugin.Stderr(), shutdownLine), 0u) << plugin.Stderr();
    auto css = test_support::Exchange(plugin.Port(), request("GET", "/ui/style.css"));
    ASSERT_TRUE(css.has_value());
    EXPECT_EQ(css->Status, 200);

    // What a person typing the address, or the page itself, sends still works.
    expectEmpty200(test_support::Exchange(
        plugin.Port(), request("GET", "/ui/term", "Sec-Fetch-Site: same-origin\r\n")));
    auto status = plugin.Proc().Wait(3s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0}));
}

}  // namespace
