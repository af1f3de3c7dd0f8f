// 100 MiB request bodies, announced by length or chunked, to the page and to
// the terminate endpoint. No handler reads bodies: the server must answer
// while the client is still sending, never buffer what it does not need, and
// keep its resident memory within a few MiB of idle.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include "hostile/plugin.hpp"
#include "hostile/swarm.hpp"
#include "hostile/upload.hpp"

namespace hostile {
namespace {

// 8192 KiB, far below the 100 MiB sent, so a server that kept the whole body would overshoot it
// many times over.
constexpr long AllowedGrowthKiB = 8L * 1024;

// One upload: the name labels the figure and the test, the target picks the endpoint, and chunked
// picks the framing.
struct BodyCase {
    const char* name;
    const char* target;
    bool chunked;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BodyCase& c, std::ostream* out) {
    *out << c.name;
}

class BodyTest : public HostileTest, public ::testing::WithParamInterface<BodyCase> {};

// Sends one huge body, checks the early reply and the memory peak against the idle reading, then
// checks what the endpoint should leave behind: an ended process or a page that still serves.
TEST_P(BodyTest, HundredMebibyteBodyIsAnsweredAndNeverBuffered) {
    const BodyCase& c = GetParam();
    const bool terminates = std::string_view(c.target) == "/ui/term";
    // Read before the upload, as the baseline for each growth figure below; the assertion stops
    // the test if no usable reading came back.
    const long idleKiB = StatusKiB(plugin_->Pid(), "VmRSS");
    ASSERT_GT(idleKiB, 0);

    // The header's value "big" is looked for again in the page's content attribute further down.
    std::string head =
        std::string("POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vimbra-Csrf: big\r\n";
    // Either framing ends with the blank line that closes the head, so the body follows directly.
    head += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                      : "Content-Length: " + std::to_string(BodySize) + "\r\n\r\n";
    const auto start = Clock::now();
    Upload up = upload(plugin_->Port(), plugin_->Pid(), head, c.chunked);
    const auto took = Clock::now() - start;

    ASSERT_TRUE(up.reply.starts_with("HTTP/1.1 200 OK\r\n")) << up.reply.substr(0, 300);
    // With part of the body unread, the connection can't carry another request, so the reply must
    // announce the close.
    EXPECT_NE(up.reply.find("\r\nConnection: close\r\n"), std::string::npos)
        << up.reply.substr(0, 300);
    if (!terminates) {
        EXPECT_NE(up.reply.find("content=\"big\""), std::string::npos);
    }
    // An idle size of 6000 KiB and a peak of 7500 KiB give 1500 KiB of growth, which passes.
    const long growthKiB = up.peakRssKiB - idleKiB;
    EXPECT_LT(growthKiB, AllowedGrowthKiB)
        << "idle " << idleKiB << " KiB, peak " << up.peakRssKiB << " KiB";

    std::string figure = std::string(c.name) + ": 200 + close after " + Ms(took) + ", " +
                         std::to_string(up.bodySent >> 10) + " KiB of the body sent; RSS idle " +
                         std::to_string(idleKiB) + " KiB, peak " + std::to_string(up.peakRssKiB) +
                         " KiB (+" + std::to_string(growthKiB) + " KiB)";
    if (terminates) {
        // The endpoint did its job: the process ends with 0 and nothing else to serve.
        auto status = plugin_->Process().Wait(20s);
        // Must hold before the status is dereferenced; it fails if the process is still running
        // after 20 s.
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (test_support::ExitStatus{true, 0})) << plugin_->Process().Stderr();
        EXPECT_FALSE(HasCrashReport(plugin_->Process().Stderr())) << plugin_->Process().Stderr();
        plugin_.reset();
    } else {
        // The plugin must still serve the page, and memory read after that must also be within the
        // allowance, so growth that lingers is caught too.
        const auto probe = plugin_->ExpectServesUi();
        EXPECT_LT(StatusKiB(plugin_->Pid(), "VmRSS") - idleKiB, AllowedGrowthKiB);
        figure += "; GET /ui/ after it in " + Ms(probe);
    }
    Figure(figure);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BodyTest,
                         ::testing::Values(BodyCase{"page, by length", "/ui/", false},
                                           BodyCase{"page, chunked", "/ui/", true},
                                           BodyCase{"terminate, by length", "/ui/term", false},
                                           BodyCase{"terminate, chunked", "/ui/term", true}),
                         [](const auto& info) {
                             // googletest accepts only letters, digits and underscores here, so
                             // "page, by length" becomes "page__by_length", the comma and the
                             // space each giving one underscore.
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) { return !std::isalnum(ch); }, '_');
                             return name;
                         });

}  // namespace
}  // namespace hostile
