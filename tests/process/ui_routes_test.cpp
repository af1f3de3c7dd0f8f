// Every route of the plugin's router, asked of the real executable over
// loopback: the page with the host's token, its style sheet and script, the
// two kinds of 404, the redirect of /ui, and the terminate endpoint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using test_support::ExitStatus;
using test_support::HttpResponse;
using test_support::Process;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// The marker in web/index.html that the server replaces with the request's token.
constexpr std::string_view placeholder = "{{.csrfToken}}";

// Reads from the source tree when the test runs, in binary mode, so that replies can be compared
// with the file byte for byte.
std::string webFile(const std::string& name) {
    std::ifstream in(std::string(VIMBRA_SOURCE_DIR) + "/web/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". The search text must not be
// empty, or the position would never advance.
size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size())
        ++n;
    return n;
}

// Returns the running process and sets port, or returns null and leaves port alone. The banner
// shows the configured 0, so the port comes from the process's listening sockets; waiting for one
// also makes sure that connections are accepted.
std::unique_ptr<Process> startPlugin(uint16_t& port) {
    auto p = Process::Start(VIMBRA_WAF_PATH, {"-configure={}"});
    if (!p || !p->WaitForStderr("listening on 127.0.0.1:0\n", 10s)) return nullptr;
    std::vector<uint16_t> ports;
    if (!test_support::Eventually(
            [&] {
                ports = test_support::ListeningPorts(p->Pid());
                return !ports.empty();
            },
            10s))
        return nullptr;
    port = ports.front();
    return p;
}

// One process serves all the tests of this suite, which is why the pointer and port are static. A
// test here must not end the process or depend on what another test asked of it.
class UiRoutes : public testing::Test {
  protected:
    // release() hands ownership to the raw static pointer; TearDownTestSuite deletes it. If the
    // start failed the pointer is null, and SetUp reports that for each test.
    static void SetUpTestSuite() { plugin_ = startPlugin(port_).release(); }
    static void TearDownTestSuite() {
        delete plugin_;
        plugin_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(plugin_, nullptr) << "the plugin did not start"; }
    // Checked after each test, so a request that brings the process down is blamed on the test
    // that sent it.
    void TearDown() override { EXPECT_TRUE(plugin_->Running()) << plugin_->Stderr(); }

    static std::optional<HttpResponse> get(std::string_view method, std::string_view target,
                                           std::string_view headers = "") {
        // Each header passed in must end with its own CRLF; the last CRLF added here is the blank
        // line that ends the request head.
        std::string req = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n";
        // A HEAD reply carries a Content-Length but no body, so the reader has to be told not to
        // wait for one.
        return test_support::Exchange(port_, req, method == "HEAD");
    }

    static Process* plugin_;
    static uint16_t port_;
};

Process* UiRoutes::plugin_ = nullptr;
uint16_t UiRoutes::port_ = 0;

// Headers holds raw header lines, each with its CRLF, and Token is the text expected in the page
// in place of the marker.
struct PageCase {
    std::string Target;
    std::string Headers;
    std::string Token;
};

TEST_F(UiRoutes, PageCarriesTheTokenOnceInItsMetaElement) {
    const std::string file = webFile("index.html");
    // The expected pages below are built by replacing the first marker found, which is right only
    // if the file has exactly one.
    ASSERT_EQ(count(file, placeholder), 1u);
    // The first four tokens differ, so a page kept from an earlier request would show. The query
    // plays no part, even with the malformed escape %zz, and the header name matches in lower case
    // too. A header that is absent or empty gives the fallback token.
    const std::vector<PageCase> cases = {
        {"/ui/", "X-Vimbra-Csrf: h0st-T0KEN_1\r\n", "h0st-T0KEN_1"},
        {"/ui/index.html", "X-Vimbra-Csrf: h0st-T0KEN_2\r\n", "h0st-T0KEN_2"},
        {"/ui/?x=1", "X-Vimbra-Csrf: h0st-T0KEN_3\r\n", "h0st-T0KEN_3"},
        {"/ui/index.html?x=1&y=%zz", "x-vimbra-csrf: h0st-T0KEN_4\r\n", "h0st-T0KEN_4"},
        {"/ui/", "X-Vimbra-Csrf: \"q\"<b>&'\r\n", "\"q\"<b>&'"},
        {"/ui/", "", "missing-csrf-token"},
        {"/ui/", "X-Vimbra-Csrf:\r\n", "missing-csrf-token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target + " " + c.Headers);
        auto reply = get("GET", c.Target, c.Headers);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, 200);
        EXPECT_EQ(reply->Header("Content-Type"), "text/html");
        EXPECT_EQ(reply->Count("Content-Type"), 1u);
        EXPECT_THAT(reply->Body, Not(HasSubstr(placeholder)));
        EXPECT_EQ(count(reply->Body, c.Token), 1u);
        EXPECT_THAT(reply->Body,
                    HasSubstr("<meta name=\"vimbra.csrf.Token\" content=\"" + c.Token + "\">"));
        // Comparing the whole page shows that the token is the only difference from the file on
        // disk.
        std::string expected = file;
        expected.replace(expected.find(placeholder), placeholder.size(), c.Token);
        EXPECT_EQ(reply->Body, expected);
    }

    auto head = get("HEAD", "/ui/", "X-Vimbra-Csrf: t\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->Status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/html");
    EXPECT_EQ(head->Body, "");
    std::string page = file;
    page.replace(page.find(placeholder), placeholder.size(), "t");
    // The length is that of the page after the replacement: the marker has 14 characters and the
    // token one, so it is 13 less than the file's size.
    EXPECT_EQ(head->Header("Content-Length"), std::to_string(page.size()));
}

struct RouteCase {
    std::string Method;
    std::string Target;
    int Status;
    std::string ContentType;
    std::string Body;
    // Rows that are not redirects leave this out and so expect an empty Location.
    std::string Location = {};
};

TEST_F(UiRoutes, FilesNotFoundAndRedirects) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::string fileNotFound = "File not found\n";
    const std::string pageNotFound = "404 page not found\n";
    // Two kinds of 404: a path under /ui/ that ends in .html gives "File not found", other unknown
    // paths "404 page not found". The ending is judged without the query, as page.html?x shows,
    // and after percent-decoding, as /%75i/ stands for /ui/. The redirect from /ui keeps the query
    // both in its Location and in the link in the body.
    const std::vector<RouteCase> cases = {
        {"GET", "/ui/style.css", 200, "text/css; charset=utf-8", webFile("style.css")},
        {"GET", "/ui/app.js", 200, "text/javascript; charset=utf-8", webFile("app.js")},
        {"GET", "/ui/app.js?v=1", 200, "text/javascript; charset=utf-8", webFile("app.js")},
        {"POST", "/ui/style.css", 200, "text/css; charset=utf-8", webFile("style.css")},
        {"GET", "/ui/other.html", 404, plain, fileNotFound},
        {"GET", "/ui/sub/page.html?x", 404, plain, fileNotFound},
        {"GET", "/ui/term/x.html", 404, plain, fileNotFound},
        {"GET", "/%75i/index.html", 404, plain, fileNotFound},
        {"GET", "/ui/missing.css", 404, plain, pageNotFound},
        {"GET", "/ui/index.htm", 404, plain, pageNotFound},
        {"GET", "/ui/sub/", 404, plain, pageNotFound},
        {"GET", "/ui/term/", 404, plain, pageNotFound},
        {"GET", "/ui/script/utils.js", 404, plain, pageNotFound},
        {"GET", "/ui/%2e%2e%5cmain.cpp", 404, plain, pageNotFound},
        {"GET", "/ui", 301, "text/html; charset=utf-8",
         "<a href=\"/ui/\">Moved Permanently</a>.\n\n", "/ui/"},
        {"GET", "/ui?x=1", 301, "text/html; charset=utf-8",
         "<a href=\"/ui/?x=1\">Moved Permanently</a>.\n\n", "/ui/?x=1"},
        {"GET", "/", 404, plain, pageNotFound},
        {"GET", "/index.html", 404, plain, pageNotFound},
        {"GET", "/uifoo", 404, plain, pageNotFound},
        {"GET", "/script/jquery-3.6.0.min.js", 404, plain, pageNotFound},
        {"GET", "/web/style.css", 404, plain, pageNotFound},
    };
    for (const auto& c : cases) {
        // Names the request in any failure, as all rows share the checks below.
        SCOPED_TRACE(c.Method + " " + c.Target);
        auto reply = get(c.Method, c.Target);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, c.Status);
        EXPECT_EQ(reply->Header("Content-Type"), c.ContentType);
        EXPECT_EQ(reply->Body, c.Body);
        EXPECT_EQ(reply->Header("Location"), c.Location);
    }
}

// Its own process: this route ends it.
TEST(UiRoutesTerm, TermLogsRepliesEmptyAndExitsZero) {
    uint16_t port = 0;
    // Held by a local pointer rather than by the fixture, whose TearDown demands a process that is
    // still running.
    auto plugin = startPlugin(port);
    ASSERT_NE(plugin, nullptr);
    auto reply = test_support::Exchange(port, "GET /ui/term HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body, "");
    EXPECT_EQ(reply->Header("Content-Length"), "0");
    // The process must end by itself within this time; no signal is sent from here.
    auto status = plugin->Wait(3s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (ExitStatus{true, 0}));
    // Read after the exit, when the process can write nothing more.
    EXPECT_THAT(plugin->Stderr(), HasSubstr(" vimbra-waf shutting down\n"));
}

}  // namespace
