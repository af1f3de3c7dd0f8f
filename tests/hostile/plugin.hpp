#pragma once

// The real executable under attack: started on a free port, probed with a
// normal page request after each attack, and ended through its terminate
// endpoint so that every test also proves a clean exit with status 0.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace hostile {

using namespace std::chrono_literals;
using test_support::HttpResponse;
using test_support::RawConnection;

inline std::string ReadSourceFile(const std::string& relative) {
    std::ifstream in(std::string(VIMBRA_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Prints a measured figure so that a run shows what it saw.
inline void Figure(const std::string& text) {
    std::printf("[  FIGURE  ] %s\n", text.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty("figure", text);
}

// "12.3 ms"
inline std::string Ms(std::chrono::steady_clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms",
                  std::chrono::duration<double, std::milli>(d).count());
    return text;
}

// Sanitizer, crash and fatal-log traces that must never appear on stderr.
inline bool HasCrashReport(std::string_view err) {
    for (std::string_view marker : {"Sanitizer", "runtime error:", "terminate called",
                                    "Segmentation", "server error:", "failed to "}) {
        if (err.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

class Plugin {
  public:
    // Starts the executable (vimbra-waf, or the test plugin with the routes it
    // lacks) with port 0 and finds the port it listens on. A `softFdLimit`
    // other than 0 is the soft open-file limit it starts with, set by a shell
    // that then becomes the executable.
    static std::unique_ptr<Plugin> Start(unsigned long softFdLimit = 0,
                                         const char* executable = VIMBRA_WAF_PATH) {
        auto plugin = std::unique_ptr<Plugin>(new Plugin());
        const std::string configure = R"(-configure={"port":0})";
        if (softFdLimit == 0) {
            plugin->process_ = test_support::Process::Start(executable, {configure});
        } else {
            plugin->process_ = test_support::Process::Start(
                "/bin/sh",
                {"-c", "ulimit -Sn " + std::to_string(softFdLimit) + R"( && exec "$0" "$@")",
                 executable, configure});
        }
        if (!plugin->process_) {
            ADD_FAILURE() << "cannot start " << executable;
            return nullptr;
        }
        if (!plugin->process_->WaitForStderr("listening on 127.0.0.1:", 20s)) {
            ADD_FAILURE() << "no banner; stderr: " << plugin->process_->Stderr();
            return nullptr;
        }
        std::vector<uint16_t> ports;
        test_support::Eventually(
            [&] {
                ports = test_support::ListeningPorts(plugin->process_->Pid());
                return !ports.empty();
            },
            10s);
        if (ports.size() != 1) {
            ADD_FAILURE() << "expected one listening port, found " << ports.size();
            return nullptr;
        }
        plugin->port_ = ports[0];
        return plugin;
    }

    ~Plugin() = default;

    uint16_t Port() const { return port_; }
    pid_t Pid() const { return process_->Pid(); }
    test_support::Process& Process() { return *process_; }

    // A normal page request on a fresh connection: the page with the token in
    // place, within `limit`. Returns the time it took.
    std::chrono::steady_clock::duration ExpectServesUi(
        std::chrono::milliseconds limit = 2s, std::string_view token = "probe-token-4711") {
        const auto start = std::chrono::steady_clock::now();
        std::string request = "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: ";
        request.append(token).append("\r\nConnection: close\r\n\r\n");
        auto reply = test_support::Exchange(port_, request, false, limit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(process_->Running()) << "the plugin died; stderr: " << process_->Stderr();
        if (!reply) {
            ADD_FAILURE() << "GET /ui/ got no reply within " << limit.count() << " ms";
            return took;
        }
        EXPECT_EQ(reply->Status, 200);
        EXPECT_EQ(reply->Header("Content-Type"), "text/html");
        const std::string meta = "content=\"" + std::string(token) + "\"";
        EXPECT_NE(reply->Body.find(meta), std::string::npos) << reply->Body;
        EXPECT_EQ(reply->Body.find("{{.csrfToken}}"), std::string::npos);
        EXPECT_LT(took, limit);
        return took;
    }

    // Ends the plugin through its terminate endpoint; it must exit with 0 and
    // leave no crash or sanitizer report.
    void Terminate() {
        auto reply = test_support::Exchange(
            port_, "POST /ui/term HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 10s);
        ASSERT_TRUE(reply) << "no reply from /ui/term; stderr: " << process_->Stderr();
        EXPECT_EQ(reply->Status, 200);
        auto status = process_->Wait(20s);
        ASSERT_TRUE(status) << "still running after /ui/term";
        EXPECT_EQ(*status, (test_support::ExitStatus{true, 0})) << process_->Stderr();
        EXPECT_FALSE(HasCrashReport(process_->Stderr())) << process_->Stderr();
    }

  private:
    Plugin() = default;

    std::unique_ptr<test_support::Process> process_;
    uint16_t port_ = 0;
};

// One plugin per test; each test ends by terminating it cleanly.
class HostileTest : public ::testing::Test {
  protected:
    virtual const char* Executable() const { return VIMBRA_WAF_PATH; }

    void SetUp() override {
        plugin_ = Plugin::Start(0, Executable());
        ASSERT_NE(plugin_, nullptr);
        plugin_->ExpectServesUi(10s);  // warm: the first request may be slow under sanitizers
    }
    void TearDown() override {
        if (plugin_ && !HasFatalFailure()) plugin_->Terminate();
    }

    std::unique_ptr<Plugin> plugin_;
};

// The same against reader-plugin (tests/hostile/reader_plugin.cpp), whose
// routes read bodies and block.
class ReaderPluginTest : public HostileTest {
  protected:
    const char* Executable() const override { return VIMBRA_READER_PLUGIN_PATH; }
};

}  // namespace hostile
