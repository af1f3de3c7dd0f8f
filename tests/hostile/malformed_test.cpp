// Hostile bytes on the wire: malformed request lines and header fields, bad
// escapes, control bytes, traversal tricks and oversized headers. Every case
// runs on its own connection to the real executable; afterwards the page must
// still be served, and the test ends with a clean terminate.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "hostile/plugin.hpp"

namespace hostile {
namespace {

struct RawCase {
    std::string_view name;
    std::string bytes;
    int status;             // the reply expected
    bool closes = true;     // the server closes the connection after it
    bool endWrite = false;  // we end our side right after sending (a truncated request)
    int thenStatus = 0;     // a second reply expected on the same connection, if any
};

// `s` with its first '?' turned into a NUL byte.
std::string withNul(std::string s) {
    s[s.find('?')] = '\0';
    return s;
}

const std::vector<RawCase>& rawCases() {
    static const std::vector<RawCase> cases = {
        {"garbage line", "HELLO\r\n\r\n", 400},
        {"no version", "GET /ui/\r\nHost: a\r\n\r\n", 400},
        {"lower-case version", "GET /ui/ http/1.1\r\nHost: a\r\n\r\n", 400},
        {"tab separators", "GET\t/ui/\tHTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"version 1.10", "GET /ui/ HTTP/1.10\r\nHost: a\r\n\r\n", 400},
        {"version 2.0", "GET /ui/ HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"version 0.9", "GET /ui/ HTTP/0.9\r\nHost: a\r\n\r\n", 505},
        {"truncated head then FIN", "GET /ui/ HTTP/1.1\r\nHost: a\r\n", 400, true, true},
        {"truncated body then FIN",
         "POST /ui/ HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", 200, true, true},
        // After a POST the server looks for stray line ends before the next request.
        {"POST, then FIN while idle", "POST /ui/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
         200, true, true},
        {"POST, then 3 bytes and FIN",
         "POST /ui/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\nGET", 200, true, true, 400},
        {"missing Host", "GET /ui/ HTTP/1.1\r\n\r\n", 400},
        {"two Host fields", "GET /ui/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"space in Host", "GET /ui/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"field without colon", "GET /ui/ HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
        {"space before colon", "GET /ui/ HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"NUL in a value", withNul("GET /ui/ HTTP/1.1\r\nHost: a\r\nX-A: b?c\r\n\r\n"), 400},
        {"control byte in a value",
         "GET /ui/ HTTP/1.1\r\nHost: a\r\nX-A: b\x01"
         "c\r\n\r\n",
         400},
        {"DEL in a value", "GET /ui/ HTTP/1.1\r\nHost: a\r\nX-A: b\x7f\r\n\r\n", 400},
        {"gzip transfer coding", "POST /ui/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         501},
        {"chunked and a length",
         "POST /ui/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "3\r\n\r\n0\r\n\r\n",
         400},
        {"two lengths", "POST /ui/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
        {"negative length", "POST /ui/ HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
        {"bad chunk size",
         "POST /ui/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200},
        {"relative target", "GET ../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"bad escape", "GET /ui/%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"short escape", "GET /ui/%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"lone percent", "GET /ui/% HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"NUL in the target", withNul("GET /ui/?x HTTP/1.1\r\nHost: a\r\n\r\n"), 400},
        {"control byte in the target", "GET /ui/\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"DEL in the target", "GET /ui/\x7f HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"escaped NUL", "GET /ui/%00 HTTP/1.1\r\nHost: a\r\n\r\n", 404, false},
        {"escaped CR LF", "GET /ui/%0d%0a HTTP/1.1\r\nHost: a\r\n\r\n", 404, false},
        {"request line of 2 MiB",
         "GET /ui/" + std::string(2 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
        {"one field of 2 MiB",
         "GET /ui/ HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'b') + "\r\n\r\n", 431},
    };
    return cases;
}

class MalformedTest : public HostileTest {};

// A body that breaks (bad chunk, early end) is found only after the handler
// ran: its reply still goes out, but the connection cannot go on. Everything
// else is refused before any handler sees it, with the connection closed.
TEST_F(MalformedTest, EachMalformedRequestIsRefusedAndTheServerGoesOn) {
    for (const RawCase& c : rawCases()) {
        SCOPED_TRACE(std::string(c.name));
        auto conn = RawConnection::Connect(plugin_->Port());
        ASSERT_TRUE(conn);
        // Oversized heads may be cut off by the server's reply; what matters is that reply.
        conn->Send(c.bytes);
        if (c.endWrite) conn->ShutdownWrite();
        auto reply = conn->ReadResponse(false, 10s);
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_EQ(reply->Status, c.status) << reply->Raw.substr(0, 200);
        if (c.thenStatus != 0) {
            auto second = conn->ReadResponse(false, 10s);
            ASSERT_TRUE(second) << "no second reply";
            EXPECT_EQ(second->Status, c.thenStatus);
        }
        if (c.closes) {
            EXPECT_TRUE(conn->PeerClosed(5s)) << "connection left open";
        }
    }
    const auto took = plugin_->ExpectServesUi();
    Figure(std::to_string(rawCases().size()) +
           " malformed requests refused; GET /ui/ after them in " + Ms(took));
}

// A 2 MiB header block made of many ordinary fields is refused as a whole.
TEST_F(MalformedTest, HeaderBlockOfTwoMebibytesGets431) {
    std::string request = "GET /ui/ HTTP/1.1\r\nHost: a\r\n";
    const std::string field = "X-Filler: " + std::string(90, 'f') + "\r\n";
    while (request.size() < (2u << 20)) request += field;
    request += "\r\n";
    auto conn = RawConnection::Connect(plugin_->Port());
    ASSERT_TRUE(conn);
    conn->Send(request);
    auto reply = conn->ReadResponse(false, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 431);
    EXPECT_EQ(reply->Body, "431 Request Header Fields Too Large");
    const auto took = plugin_->ExpectServesUi();
    Figure("2 MiB header block (" + std::to_string(request.size()) +
           " bytes): 431; GET /ui/ after it in " + Ms(took));
}

// Targets aimed outside the tree. Whatever the server answers, no reply ever
// carries a byte that is not one of the UI's own files, redirects stay on this
// server, and following them never leaves the tree either.
TEST_F(MalformedTest, TraversalTricksNeverLeaveTheTree) {
    const std::vector<std::string> served = {ReadSourceFile("web/style.css"),
                                             ReadSourceFile("web/app.js")};
    ASSERT_FALSE(served[0].empty());
    const std::string pageStart = "<!DOCTYPE html>";

    const std::vector<std::string> targets = {
        "/ui/../../../../etc/passwd",
        "/ui/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/ui/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
        "/ui/..%2f..%2f..%2fetc%2fpasswd",
        "/ui%2f..%2f..%2fetc%2fpasswd",
        "/ui/%2e%2e%5c%2e%2e%5cetc%5cpasswd",
        "/ui/..%5c..%5cetc/passwd",
        "/ui/....//....//etc/passwd",
        "/ui/%252e%252e/%252e%252e/etc/passwd",
        "/ui/.%2e/.%2e/main.cpp",
        "/ui/..;/..;/etc/passwd",
        "/ui//../../etc/passwd",
        "//etc/passwd",
        "/ui/%2e%2e/",
        "/ui/index.html/../../web/index.html",
        "/ui/%2e%2e/web/index.html",
        "/ui/..%2fweb%2fapp.js",
        "/ui/style.css/..%2f..%2f",
        "/ui/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
        "http://127.0.0.1/ui/../../etc/passwd",
    };
    struct Sent {
        std::string method;
        std::string target;
    };
    std::vector<Sent> queue;
    for (const std::string& t : targets) {
        for (const char* method : {"GET", "CONNECT"}) queue.push_back({method, t});
    }
    size_t redirectsFollowed = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
        const Sent s = queue[i];
        SCOPED_TRACE(s.method + " " + s.target);
        const std::string request =
            s.method + " " + s.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        auto reply = test_support::Exchange(plugin_->Port(), request, false, 5s);
        ASSERT_TRUE(reply) << "no reply";
        EXPECT_TRUE(reply->Status == 200 || reply->Status == 301 || reply->Status == 400 ||
                    reply->Status == 404)
            << reply->Status;
        EXPECT_EQ(reply->Raw.find("root:"), std::string::npos);
        if (reply->Status == 200) {
            const bool known = reply->Body.starts_with(pageStart) || reply->Body == served[0] ||
                               reply->Body == served[1];
            EXPECT_TRUE(known) << "served something that is not a UI file:\n"
                               << reply->Body.substr(0, 300);
        }
        if (reply->Status == 301) {
            const std::string location(reply->Header("Location"));
            // Relative redirects of the file server, or rooted paths on this host: never another
            // host.
            EXPECT_FALSE(location.starts_with("//")) << location;
            EXPECT_EQ(location.find("://"), std::string::npos) << location;
            if (location.starts_with("/") && s.method == "GET" && redirectsFollowed < 40) {
                ++redirectsFollowed;
                queue.push_back({"GET", location});
            }
        }
    }
    const auto took = plugin_->ExpectServesUi();
    Figure(std::to_string(queue.size()) + " traversal requests (" +
           std::to_string(redirectsFollowed) +
           " redirects followed), none left the tree; GET /ui/ after them in " + Ms(took));
}

// CR and LF that reach a redirect's Location are escaped, so no field can be
// smuggled into the reply.
TEST_F(MalformedTest, EscapedLineBreaksNeverSplitTheReply) {
    for (std::string_view target : {"/ui//x%0d%0aSet-Cookie:%20a=b", "/ui?%0d%0aSet-Cookie:%20a=b",
                                    "/ui/./%0aX-Injected:%201"}) {
        SCOPED_TRACE(std::string(target));
        auto reply = test_support::Exchange(
            plugin_->Port(), "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 301);
        EXPECT_FALSE(reply->Has("Set-Cookie"));
        EXPECT_FALSE(reply->Has("X-Injected"));
        EXPECT_EQ(reply->Header("Location").find_first_of("\r\n"), std::string_view::npos);
    }
    plugin_->ExpectServesUi();
}

}  // namespace
}  // namespace hostile
