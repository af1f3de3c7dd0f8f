// The server over real sockets: a Server on 127.0.0.1:0 with small handlers,
// raw bytes in, raw bytes out.

#include "vimbra_plugin/platform/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/one_cpu.hpp"
#include "support/serving.hpp"

namespace {

using test_support::HttpResponse;
using test_support::RawConnection;
using vimbra_plugin::platform::http::Request;
using vimbra_plugin::platform::http::ResponseWriter;
using vimbra_plugin::platform::http::Server;
using namespace std::chrono_literals;

std::string queryValue(const Request& r, std::string_view key) {
    std::string_view q = r.URL.RawQuery;
    while (!q.empty()) {
        const size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) {
            return std::string(pair.substr(pair.find('=') + 1));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return "";
}

// `size` bytes of `tag` repeated, or of "a" with no tag.
std::string tagged(size_t size, const std::string& tag) {
    const std::string unit = tag.empty() ? "a" : tag;
    std::string bytes;
    bytes.reserve(size + unit.size());
    while (bytes.size() < size) bytes += unit;
    bytes.resize(size);
    return bytes;
}

// /field?name=N answers with the value of field N and the Host;
// /write?n=N&code=C&cl=L&type=T&close=1 writes N bytes ("a"s) after
// optionally setting a status, Content-Length, Content-Type, Connection; with
// pieces=K it writes them in K calls and stops at the first refused one, as a
// careful handler does; with tag=T the bytes are T over and over instead of
// "a"s; /echo answers with what the server made of the request.
void testHandler(ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/echo") {
        std::string names;
        for (const auto& f : r.Headers.Fields()) names += f.Name + ",";
        w.Write(r.Method + " " + r.RequestURI + " " + r.URL.Path + " 1." +
                std::to_string(r.ProtoMinor) + " host=" + r.Host +
                " len=" + std::to_string(r.ContentLength) + " fields=" + names);
        return;
    }
    if (r.URL.Path == "/field") {  // the value of the field named by ?name=, then Host's
        w.Write("[" + std::string(r.Headers.Get(queryValue(r, "name"))) + "] host=" + r.Host);
        return;
    }
    if (r.URL.Path == "/static") {
        static const std::string big(100000, 's');
        w.Headers().Set("Content-Type", "text/plain");
        w.WriteStatic(big);
        return;
    }
    if (r.URL.Path == "/fields") {
        w.Headers().Set("X-Zed", "last");
        w.Headers().Set("x-alpha", "one\r\nInjected: yes");
        w.Headers().Add("X-Alpha", "  two  ");
        w.Headers().Set("Cache-Control", "no-store");
        w.Write("<html><body>hi</body></html>");
        return;
    }
    const std::string n = queryValue(r, "n");
    const std::string code = queryValue(r, "code");
    const std::string cl = queryValue(r, "cl");
    const std::string type = queryValue(r, "type");
    if (!cl.empty()) w.Headers().Set("Content-Length", cl);
    if (!queryValue(r, "close").empty()) w.Headers().Set("Connection", "close");
    if (!type.empty()) w.Headers().Set("Content-Type", type);
    if (!code.empty()) w.WriteHeader(std::stoi(code));
    const std::string pieces = queryValue(r, "pieces");
    if (!n.empty() && !pieces.empty()) {
        const unsigned long count = std::stoul(pieces);
        const std::string piece(std::stoul(n) / count, 'a');
        for (unsigned long i = 0; i < count; ++i) {
            if (!w.Write(piece)) break;
        }
    } else if (!n.empty()) {
        w.Write(tagged(std::stoul(n), queryValue(r, "tag")));
    }
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { start(testHandler); }
    void TearDown() override { stop(); }

    void start(vimbra_plugin::platform::http::Handler handler) {
        auto server = std::make_unique<Server>("127.0.0.1:0", std::move(handler));
        auto listened = server->Listen();
        ASSERT_TRUE(listened) << listened.Err().Message;
        serving_.Start(std::move(server));
    }
    void stop() { serving_.Stop(); }

    RawConnection connect() {
        auto c = RawConnection::Connect(serving_.Port());
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    // The reply to `request` and whether the server kept the connection: a
    // second request on it must be answered.
    struct Outcome {
        std::optional<HttpResponse> reply;
        bool kept = false;
    };
    Outcome exchange(const std::string& request, bool head = false) {
        RawConnection c = connect();
        Outcome o;
        c.Send(request);
        o.reply = c.ReadResponse(head);
        if (!o.reply) return o;
        if (!c.Send("GET /write?n=1 HTTP/1.1\r\nHost: a\r\n\r\n")) return o;
        auto next = c.ReadResponse(false, 2s);
        o.kept = next && next->Status == 200 && next->Body == "a";
        return o;
    }

    test_support::ServingServer serving_;
};

struct FramingCase {
    const char* name;
    std::string request;
    bool head;
    int status;
    const char* contentLength;  // nullptr: no such field
    bool chunked;
    size_t bodySize;
    const char* connection;  // nullptr: no such field
    bool kept;
};

TEST_F(ServerTest, FramesRepliesByLengthVersionMethodAndStatus) {
    auto get = [](const std::string& target, const std::string& version = "1.1",
                  const std::string& extra = "") {
        return "GET " + target + " HTTP/" + version + "\r\nHost: a\r\n" + extra + "\r\n";
    };
    const std::vector<FramingCase> cases = {
        {"empty body", get("/write"), false, 200, "0", false, 0, nullptr, true},
        {"2048 bytes fit", get("/write?n=2048"), false, 200, "2048", false, 2048, nullptr, true},
        {"2049 bytes chunked", get("/write?n=2049"), false, 200, nullptr, true, 2049, nullptr,
         true},
        {"declared length used", get("/write?n=3000&cl=3000"), false, 200, "3000", false, 3000,
         nullptr, true},
        {"HEAD nothing written", "HEAD /write HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, nullptr,
         false, 0, nullptr, true},
        {"HEAD short body", "HEAD /write?n=10 HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, "10", false,
         0, nullptr, true},
        {"HEAD long body", "HEAD /write?n=3000 HTTP/1.1\r\nHost: a\r\n\r\n", true, 200, nullptr,
         false, 0, nullptr, true},
        // HEAD writes are accepted and discarded, so a handler that stops at
        // a refused write still gets its whole length counted.
        {"HEAD body in pieces", "HEAD /write?n=10&pieces=5 HTTP/1.1\r\nHost: a\r\n\r\n", true, 200,
         "10", false, 0, nullptr, true},
        {"204 drops length", get("/write?code=204&n=5&cl=5"), false, 204, nullptr, false, 0,
         nullptr, true},
        {"304 drops length", get("/write?code=304&n=5"), false, 304, nullptr, false, 0, nullptr,
         true},
        {"1.0 keep-alive with length", get("/write?n=10", "1.0", "Connection: keep-alive\r\n"),
         false, 200, "10", false, 10, "keep-alive", true},
        {"1.0 keep-alive, long body", get("/write?n=3000", "1.0", "Connection: keep-alive\r\n"),
         false, 200, nullptr, false, 3000, nullptr, false},
        {"1.0 without keep-alive", get("/write?n=10", "1.0"), false, 200, "10", false, 10, nullptr,
         false},
        {"close token in a list", get("/write?n=1", "1.1", "Connection: keep-alive, CLOSE\r\n"),
         false, 200, "1", false, 1, "close", false},
        {"handler asks to close", get("/write?n=1&close=1"), false, 200, "1", false, 1, "close",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = exchange(c.request, c.head);
        ASSERT_TRUE(o.reply.has_value());
        const HttpResponse& r = *o.reply;
        EXPECT_EQ(r.Status, c.status);
        EXPECT_EQ(r.Has("Content-Length"), c.contentLength != nullptr);
        if (c.contentLength) {
            EXPECT_EQ(r.Header("Content-Length"), c.contentLength);
        }
        EXPECT_EQ(r.Chunked, c.chunked);
        EXPECT_EQ(r.Body.size(), c.bodySize);
        EXPECT_EQ(r.Has("Connection"), c.connection != nullptr);
        if (c.connection) {
            EXPECT_EQ(r.Header("Connection"), c.connection);
        }
        EXPECT_EQ(o.kept, c.kept);
        EXPECT_EQ(r.Version,
                  c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1");
        EXPECT_FALSE(r.Has("Transfer-Encoding") && r.Has("Content-Length"));
    }
}

TEST_F(ServerTest, EnforcesADeclaredLength) {
    // Fewer bytes than declared: the close tells the peer the body is cut.
    RawConnection conn = connect();
    conn.Send("GET /write?n=3&cl=5 HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string raw = conn.ReadUntilClose();
    EXPECT_THAT(raw, ::testing::HasSubstr("\r\nContent-Length: 5\r\n"));
    EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\naaa"));
    EXPECT_FALSE(conn.TimedOut());

    // More bytes than declared are refused.
    stop();
    start([](ResponseWriter& w, Request&) {
        w.Headers().Set("Content-Length", "4");
        const bool first = w.Write("abc");
        const bool second = w.Write("de");
        const bool third = w.Write("d");
        w.Headers().Set("X-Late", "ignored");
        w.Write(std::string(first ? "" : "1") + (second ? "2" : "") + (third ? "" : "3"));
    });
    auto o = exchange("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ(o.reply->Body, "abcd");
    EXPECT_FALSE(o.reply->Has("X-Late"));
}

TEST_F(ServerTest, OrdersFieldsAndSanitisesValues) {
    auto o = exchange("GET /fields HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(o.reply.has_value());
    const std::string& raw = o.reply->Raw;
    const std::regex expected(
        "HTTP/1\\.1 200 OK\r\n"
        "Cache-Control: no-store\r\n"
        "X-Alpha: one  Injected: yes\r\n"
        "X-Alpha: two\r\n"
        "X-Zed: last\r\n"
        "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "GMT\r\n"
        "Content-Length: 28\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "\r\n"
        "<html><body>hi</body></html>");
    EXPECT_TRUE(std::regex_match(raw, expected)) << raw;
    EXPECT_TRUE(o.kept);
}

TEST_F(ServerTest, SendsStaticBodiesWhole) {
    auto o = exchange("GET /static HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_TRUE(o.reply->Chunked);
    EXPECT_EQ(o.reply->Body, std::string(100000, 's'));
    EXPECT_TRUE(o.kept);
}

TEST_F(ServerTest, HandsTheRequestOverAsReceived) {
    struct Case {
        std::string request;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET /echo?q=%zz#f HTTP/1.1\r\nhost: h:1\r\nx-lower: v\r\nACCEPT: */*\r\n\r\n",
         "GET /echo?q=%zz#f /echo 1.1 host=h:1 len=0 fields=X-Lower,Accept,"},
        {"get http://other/echo HTTP/1.1\r\nHost: h\r\n\r\n",
         "get http://other/echo /echo 1.1 host=other len=0 fields="},
        {"POST /echo HTTP/1.5\r\nHost: h\r\nContent-Length: 007\r\n\r\n1234567",
         "POST /echo /echo 1.5 host=h len=7 fields=Content-Length,"},
        {"PUT /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "PUT /echo /echo 1.1 host=h len=-1 fields=Transfer-Encoding,"},
        {"GET /echo HTTP/1.0\r\n\r\n", "GET /echo /echo 1.0 host= len=0 fields="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawConnection conn = connect();
        conn.Send(c.request);
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Version,
                  c.request.find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1");
        EXPECT_EQ(r->Body, c.body);
    }
}

std::string rawReply(const std::string& status, const std::string& body = "") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           (body.empty() ? status : body);
}

TEST_F(ServerTest, AnswersBrokenRequestsWithoutTheHandler) {
    const std::string bad = rawReply("400 Bad Request");
    const std::string te = rawReply("501 Not Implemented", "Unsupported transfer encoding");
    const std::string post = "POST /write HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"GET /\r\n\r\n", bad},
        {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", bad},
        {"GET / http/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
         rawReply("505 HTTP Version Not Supported: unsupported protocol version")},
        {"GET / HTTP/0.9\r\nHost: a\r\n\r\n",
         rawReply("505 HTTP Version Not Supported: unsupported protocol version")},
        {"GET / HTTP/1.1\r\n\r\n", rawReply("400 Bad Request: missing required Host header")},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", rawReply("400 Bad Request: malformed Host header")},
        {"GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n",
         rawReply("400 Bad Request: malformed Host header")},
        {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35),
         rawReply("400 Bad Request: invalid header value")},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
         rawReply("400 Bad Request: invalid header value")},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n",
         rawReply("400 Bad Request: invalid header value")},
        {"GET x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET ../x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", bad},
        {post + "Transfer-Encoding: gzip\r\n\r\n", te},
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n", te},
        {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", te},
        {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", te},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", bad},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", bad},
        {post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
        {"POST /write HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
        {post + "Content-Length: 5, 5\r\n\r\nhello", bad},
        {post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", bad},
        {post + "Content-Length: +5\r\n\r\nhello", bad},
        {post + "Content-Length: -1\r\n\r\n", bad},
        {post + "Content-Length:\r\n\r\n", bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawConnection conn = connect();
        conn.Send(c.request);
        EXPECT_EQ(conn.ReadUntilClose(3s), c.reply);
        EXPECT_FALSE(conn.TimedOut());
    }
}

// Field values as handlers see them: blanks at both ends gone, a folded
// line read as blanks, Host kept apart from the other fields.
TEST_F(ServerTest, HandsFieldValuesOverTrimmedAndUnfolded) {
    struct Case {
        std::string fields;
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"Host: h\r\nX-Pad: \t v w \t\r\n", "X-Pad", "[v w] host=h"},
        {"Host: h\r\nX-Fold: a\r\n b\r\n", "x-fold", "[a b] host=h"},
        {"X-First: 1\r\nHost:  h2 \r\nX-Second: 2\r\n", "X-Second", "[2] host=h2"},
        {"Host: h\r\nX-Empty:\r\n", "X-Empty", "[] host=h"},
        {"Host: h\r\n", "Host", "[] host=h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        RawConnection conn = connect();
        conn.Send("GET /field?name=" + c.name + " HTTP/1.1\r\n" + c.fields + "\r\n");
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Body, c.body);
    }
}

TEST_F(ServerTest, ServesOtherMinorVersionsAsHttp11) {
    auto o = exchange("GET /write?n=2 HTTP/1.2\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ(o.reply->Version, "HTTP/1.1");
    EXPECT_EQ(o.reply->Body, "aa");
    EXPECT_TRUE(o.kept);
}

TEST_F(ServerTest, AcceptsTwoEqualContentLengths) {
    auto o = exchange(
        "POST /write?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n"
        "Content-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ(o.reply->Status, 200);
    EXPECT_TRUE(o.kept);
}

TEST_F(ServerTest, LimitsTheHeaderTo1MiBPlus4KiB) {
    constexpr size_t limit = (1u << 20) + 4096;
    auto requestOfSize = [](size_t total) {
        const std::string start = "GET /write?n=1 HTTP/1.1\r\nHost: a\r\nX-Pad: ";
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    for (size_t size : {limit - 100, limit}) {
        SCOPED_TRACE(size);
        auto o = exchange(requestOfSize(size));
        ASSERT_TRUE(o.reply.has_value());
        EXPECT_EQ(o.reply->Status, 200);
        EXPECT_TRUE(o.kept);
    }
    for (size_t size : {limit + 1, limit + 8192}) {
        SCOPED_TRACE(size);
        RawConnection conn = connect();
        conn.Send(requestOfSize(size));
        EXPECT_EQ(conn.ReadUntilClose(), rawReply("431 Request Header Fields Too Large"));
    }
    // A header that never ends is cut off at the limit, not buffered forever.
    RawConnection conn = connect();
    conn.Send("GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(limit + 100, 'p'));
    EXPECT_EQ(conn.ReadUntilClose(), rawReply("431 Request Header Fields Too Large"));
}

TEST_F(ServerTest, HandlesExpect) {
    {  // an expectation we cannot meet
        RawConnection c = connect();
        c.Send(
            "PUT /write?n=3 HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 4\r\n\r\n");
        auto r = c.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 417);
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_EQ(r->Header("Content-Length"), "0");
        EXPECT_TRUE(c.PeerClosed());
    }
    {  // 100-continue with a body: never invited, so the connection ends
        RawConnection c = connect();
        c.Send(
            "PUT /write?n=3 HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: "
            "4\r\n\r\n");
        auto r = c.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Body, "aaa");
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_TRUE(c.PeerClosed());
    }
    // 100-continue without a body, or from HTTP/1.0, is ignored.
    auto o = exchange("GET /write?n=3 HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ(o.reply->Status, 200);
    EXPECT_TRUE(o.kept);
    o = exchange(
        "POST /write?n=3 HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
        "Content-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ(o.reply->Status, 200);
    EXPECT_TRUE(o.kept);
}

TEST_F(ServerTest, DrainsUnreadBodiesWithinBudget) {
    struct Case {
        const char* name;
        std::string request;
        bool kept;
    };
    auto byLength = [](size_t n) {
        return "POST /write?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(n) +
               "\r\n\r\n" + std::string(n, 'b');
    };
    auto byChunks = [](size_t n) {
        return "POST /write?n=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
               test_support::ChunkedBody(n, 8192, 'b');
    };
    const std::vector<Case> cases = {
        {"5 bytes", byLength(5), true},
        {"200 KiB", byLength(size_t{200} * 1024), true},
        {"200 KiB chunked", byChunks(size_t{200} * 1024), true},
        {"256 KiB chunked", byChunks(size_t{256} * 1024), true},
        {"256 KiB by length", byLength(size_t{256} * 1024), false},
        {"300 KiB", byLength(size_t{300} * 1024), false},
        {"300 KiB chunked", byChunks(size_t{300} * 1024), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is sent before anything is read, as simple clients do.
        Outcome o = exchange(c.request);
        ASSERT_TRUE(o.reply.has_value());
        EXPECT_EQ(o.reply->Status, 200);
        EXPECT_EQ(o.kept, c.kept);
        EXPECT_EQ(o.reply->Header("Connection"), c.kept ? "" : "close");
    }
    {  // a broken chunk ends the connection after the reply
        RawConnection conn = connect();
        conn.Send(
            "POST /write?n=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_TRUE(conn.PeerClosed());
    }
}

TEST_F(ServerTest, SkipsStrayLineEndsOnlyAfterPost) {
    auto o = exchange("POST /write?n=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r\n");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_TRUE(o.kept);

    RawConnection conn = connect();
    conn.Send(
        "GET /write?n=1 HTTP/1.1\r\nHost: a\r\n\r\n\r\nGET /write HTTP/1.1\r\nHost: a\r\n\r\n");
    auto first = conn.ReadResponse();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Status, 200);
    EXPECT_EQ(conn.ReadUntilClose(), rawReply("400 Bad Request"));
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
    RawConnection conn = connect();
    std::string batch;
    for (int i = 0; i < 20; ++i) {
        batch += "GET /echo?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
        if (i % 5 == 0) batch += "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz";
    }
    batch += "GET /write?n=3000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    conn.Send(batch);
    for (int i = 0; i < 20; ++i) {
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value()) << i;
        EXPECT_THAT(r->Body, ::testing::StartsWith("GET /echo?i=" + std::to_string(i) + " "));
        if (i % 5 == 0) {
            auto post = conn.ReadResponse();
            ASSERT_TRUE(post.has_value());
            EXPECT_THAT(post->Body, ::testing::StartsWith("POST /echo /echo 1.1 host=a len=3"));
        }
    }
    auto last = conn.ReadResponse();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->Body.size(), 3000u);
    EXPECT_TRUE(conn.PeerClosed());
}

// Replies pile up unread until the socket takes no more, so that a send is
// cut short: the rest must follow where the kernel stopped, whether the
// reply went as one buffer or in pieces.
TEST_F(ServerTest, KeepsRepliesInOrderWhenTheSocketFills) {
    struct Case {
        const char* name;
        int replies;     // some 11 MB in all, more than the server's send buffer grows to
        size_t size;     // of the first body; each next is a byte longer, up to 1,000 more
        int largeEvery;  // 0, or every so many is 20,000 bytes and more instead
    };
    const Case cases[] = {
        {"small replies", 1500, 7000, 0},
        {"large replies", 500, 20000, 0},
        // Larger than what a send copies, behind replies that share one send.
        {"large among tiny replies", 1500, 10, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn = connect();
        // A fixed receive buffer: the kernel's own would grow to hold them all.
        const int buffer = 64 << 10;
        ASSERT_EQ(setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
        const auto sizeOf = [&c](int i) {
            const size_t size = c.largeEvery != 0 && i % c.largeEvery == 0 ? 20000 : c.size;
            return size + static_cast<size_t>(i % 1000);
        };
        std::string batch;
        for (int i = 0; i < c.replies; ++i) {
            batch += "GET /write?n=" + std::to_string(sizeOf(i)) + "&tag=" + std::to_string(i) +
                     "- HTTP/1.1\r\nHost: a\r\n\r\n";
        }
        ASSERT_TRUE(conn.Send(batch));
        std::this_thread::sleep_for(300ms);  // the server fills the socket meanwhile
        for (int i = 0; i < c.replies; ++i) {
            auto r = conn.ReadResponse();
            ASSERT_TRUE(r.has_value()) << i;
            ASSERT_EQ(r->Body, tagged(sizeOf(i), std::to_string(i) + "-")) << i;
        }
    }
}

// A request that arrives while a long reply is still waiting for room in
// the socket is seen by the event loop before anything reads it: the server
// must still read and answer it once the reply is out.
TEST_F(ServerTest, AnswersARequestSentWhileALongReplyWaits) {
    RawConnection conn = connect();
    conn.Send("GET /write?n=16000000 HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the reply fills both buffers and waits
    conn.Send("GET /write?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(50ms);
    // 16 MB through a sanitized build on a busy machine can take longer than
    // the default wait; the test is about order, not speed.
    auto big = conn.ReadResponse(false, 60s);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->Body.size(), 16000000u);
    auto next = conn.ReadResponse(false, 2s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Body, "a");
}

TEST_F(ServerTest, SurvivesPeersThatResetOrVanish) {
    {
        RawConnection conn = connect();
        conn.Send("GET /write?n=1 HTTP/1.1\r\nHo");
        conn.Reset();
    }
    {
        RawConnection conn = connect();
        conn.Send("POST /write HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\npartial");
        conn.Reset();
    }
    for (int i = 0; i < 5; ++i) {  // big replies the peer never reads
        RawConnection conn = connect();
        int small = 4096;
        setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        conn.Send("GET /write?n=8000000 HTTP/1.1\r\nHost: a\r\n\r\n");
        std::this_thread::sleep_for(20ms);
        conn.Reset();
    }
    {  // a partial request then the end of the stream gets a plain 400
        RawConnection conn = connect();
        conn.Send("GET /write HTTP/1.1\r\nHost:");
        conn.ShutdownWrite();
        EXPECT_EQ(conn.ReadUntilClose(), rawReply("400 Bad Request"));
    }
    {  // no byte at all: no reply
        RawConnection conn = connect();
        conn.ShutdownWrite();
        EXPECT_EQ(conn.ReadUntilClose(), "");
        EXPECT_FALSE(conn.TimedOut());
    }
    auto o = exchange("GET /write?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(o.reply.has_value());
    EXPECT_EQ(o.reply->Status, 200);
}

TEST_F(ServerTest, SlowClientsDoNotBlockOthers) {
    RawConnection slow = connect();
    slow.Send("GET /write?n=1 HTTP/1.1\r\nHost: a\r\n");  // never finished
    for (int i = 0; i < 3; ++i) {
        auto o = exchange("GET /write?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(o.reply.has_value());
        EXPECT_EQ(o.reply->Status, 200);
    }
    EXPECT_FALSE(slow.PeerClosed(100ms));  // no timeouts: it waits for us
}

TEST_F(ServerTest, ShutdownEndsServeAndClosesConnections) {
    RawConnection idle = connect();
    idle.Send("GET /write?n=1 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(idle.ReadResponse().has_value());
    stop();
    EXPECT_TRUE(serving_.Served()) << serving_.Served().Err().Message;
    EXPECT_TRUE(idle.PeerClosed());
}

// A lingering close waits for the peer's end or for its timer, whichever
// comes first. When both are ready in the same turn of the event loop the
// timer's handler runs after the connection is gone; it must not touch it.
// One thread, blocked by a slow handler, makes both ready at once.
TEST(ServerLinger, PeerEndAndLingerTimeoutTogether) {
    Server server("127.0.0.1:0", [](ResponseWriter& w, Request& r) {
        if (r.URL.Path == "/block") std::this_thread::sleep_for(900ms);
        w.Write("done");
    });
    auto listened = [&] {
        const test_support::OneCpu pinned;
        return server.Listen();  // sizes its thread pool by the affinity
    }();
    ASSERT_TRUE(listened) << listened.Err().Message;
    std::thread serving([&] { (void)server.Serve(); });
    struct Stop {
        Server& server;
        std::thread& serving;
        ~Stop() {
            server.Shutdown();
            serving.join();
        }
    } stop{server, serving};

    std::vector<RawConnection> lingering;
    for (int i = 0; i < 4; ++i) {
        auto c = RawConnection::Connect(server.Port());
        ASSERT_TRUE(c.has_value());
        c->Send("GET x HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(c->ReadUntilClose(), rawReply("400 Bad Request"));  // ends at the half-close
        lingering.push_back(std::move(*c));
    }
    auto blocker = RawConnection::Connect(server.Port());
    ASSERT_TRUE(blocker.has_value());
    blocker->Send("GET /block HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(1000ms);  // the only thread now sleeps in the handler
    lingering.clear();                    // the peers end while the timers run out

    auto blocked = blocker->ReadResponse();
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->Body, "done");
    auto after = test_support::Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Body, "done");
}

// Connections served by one thread share what a request needs only while it
// is read and answered: a header or a body that comes in pieces, pipelined
// requests and a reply that waits for room stay each connection's own while
// the others are served. /fill?n=N&c=C answers N bytes C, the rest as
// testHandler does.
class ServerOneThread : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = std::make_unique<Server>("127.0.0.1:0", [](ResponseWriter& w, Request& r) {
            if (r.URL.Path == "/sleep") {  // on the server's only thread
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::stoul(queryValue(r, "ms"))));
                w.Write("slept");
                return;
            }
            if (r.URL.Path != "/fill") return testHandler(w, r);
            const std::string c = queryValue(r, "c");
            w.Write(std::string(std::stoul(queryValue(r, "n")), c.empty() ? '-' : c[0]));
        });
        const test_support::OneCpu pinned;
        auto listened = server->Listen();  // sizes its thread pool by the affinity
        ASSERT_TRUE(listened) << listened.Err().Message;
        serving_.Start(std::move(server));
    }

    std::optional<RawConnection> connect() { return RawConnection::Connect(serving_.Port()); }

    test_support::ServingServer serving_;
};

TEST_F(ServerOneThread, ConnectionsKeepTheirPartsWhileOthersAreServed) {
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto body = [](std::optional<HttpResponse> r) { return r ? r->Body : "(no reply)"; };

    a->Send("GET /echo?from=a HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nX-Cut");
    std::this_thread::sleep_for(50ms);  // read, and parked with half a header
    b->Send(
        "GET /fields HTTP/1.1\r\nHost: b\r\n\r\nGET /echo?from=b HTTP/1.1\r\nHost: b\r\n"
        "X-B: 2\r\n\r\nPOST /echo HTTP/1.1\r\nHost: b\r\nContent-Length: 6\r\n\r\nxy");
    auto fields = b->ReadResponse();
    ASSERT_TRUE(fields.has_value());
    EXPECT_THAT(fields->Raw, ::testing::HasSubstr("\r\nX-Zed: last\r\n"));
    EXPECT_EQ(body(b->ReadResponse()), "GET /echo?from=b /echo 1.1 host=b len=0 fields=X-B,");
    std::this_thread::sleep_for(50ms);  // b's POST waits for the rest of its body

    a->Send("-Short: 3\r\n\r\nGET /echo?from=a2 HTTP/1.1\r\nHo");
    EXPECT_EQ(body(a->ReadResponse()),
              "GET /echo?from=a /echo 1.1 host=a len=0 fields=X-A,X-Cut-Short,");
    b->Send("zzzz");
    EXPECT_EQ(body(b->ReadResponse()), "POST /echo /echo 1.1 host=b len=6 fields=Content-Length,");
    a->Send("st: a2\r\n\r\n");
    EXPECT_EQ(body(a->ReadResponse()), "GET /echo?from=a2 /echo 1.1 host=a2 len=0 fields=");
    b->Send("GET /fields HTTP/1.1\r\nHost: b\r\n\r\n");
    auto again = b->ReadResponse();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->Names(), fields->Names());
    EXPECT_EQ(again->Header("X-Alpha"), fields->Header("X-Alpha"));
}

TEST_F(ServerOneThread, AReplyWaitingForRoomKeepsItsBytes) {
    auto slow = connect();
    auto other = connect();
    ASSERT_TRUE(slow.has_value() && other.has_value());
    slow->Send("GET /fill?n=16000000&c=s HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the reply fills both buffers and waits
    // Longer than what of the slow reply can be out yet.
    other->Send("GET /fill?n=8000000&c=o HTTP/1.1\r\nHost: b\r\n\r\n");
    auto first = other->ReadResponse();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Body, std::string(8000000, 'o'));
    other->Send("GET /fields HTTP/1.1\r\nHost: b\r\n\r\n");
    auto fields = other->ReadResponse();
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->Header("X-Zed"), "last");

    auto big = slow->ReadResponse();
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->Status, 200);
    EXPECT_TRUE(big->Chunked);
    EXPECT_EQ(big->Body.size(), 16000000u);
    EXPECT_EQ(big->Body.find_first_not_of('s'), std::string::npos);
}

// A peer that resets while the thread still holds its replies, some copied
// and waiting for room, one in the middle of its send, leaves the thread
// serving, and with the bytes of each reply its own.
TEST_F(ServerOneThread, APeerThatResetsWhileItsRepliesWaitLeavesTheThreadServing) {
    for (const char* reply : {"7000", "20000", "16000000"}) {
        SCOPED_TRACE(reply);
        auto gone = connect();
        ASSERT_TRUE(gone.has_value());
        const int small = 4096;
        ASSERT_EQ(setsockopt(gone->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        std::string batch;
        for (int i = 0; i < 200; ++i) {
            batch += std::string("GET /fill?n=") + reply + "&c=g HTTP/1.1\r\nHost: a\r\n\r\n";
        }
        ASSERT_TRUE(gone->Send(batch));
        std::this_thread::sleep_for(50ms);  // the socket is full, the rest waits
        gone->Reset();

        auto other = connect();
        ASSERT_TRUE(other.has_value());
        ASSERT_TRUE(other->Send(
            "GET /fill?n=100000&c=o HTTP/1.1\r\nHost: b\r\n\r\nGET /fill?n=10&c=p HTTP/1.1\r\n"
            "Host: b\r\n\r\n"));
        auto big = other->ReadResponse();
        ASSERT_TRUE(big.has_value());
        EXPECT_EQ(big->Body, std::string(100000, 'o'));
        auto tiny = other->ReadResponse();
        ASSERT_TRUE(tiny.has_value());
        EXPECT_EQ(tiny->Body, std::string(10, 'p'));
    }
}

// Requests of many keep-alive connections that all come while the thread is
// busy are read in one turn: more of them than the thread keeps receive
// buffers for. Each is answered, and with its own bytes.
TEST_F(ServerOneThread, ManyRequestsThatComeInOneTurnAreEachAnswered) {
    constexpr int Connections = 600;
    std::vector<RawConnection> clients;
    for (int i = 0; i < Connections; ++i) {
        auto c = connect();
        ASSERT_TRUE(c.has_value()) << i;
        // Served once, so that each now waits for its next request.
        ASSERT_TRUE(c->Send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
        ASSERT_TRUE(c->ReadResponse().has_value()) << i;
        clients.push_back(std::move(*c));
    }
    auto sleeper = connect();
    ASSERT_TRUE(sleeper.has_value());
    ASSERT_TRUE(sleeper->Send("GET /sleep?ms=300 HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::this_thread::sleep_for(50ms);  // the thread now sleeps
    for (int i = 0; i < Connections; ++i) {
        ASSERT_TRUE(clients[i].Send("GET /echo?from=" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    auto slept = sleeper->ReadResponse();
    ASSERT_TRUE(slept.has_value());
    EXPECT_EQ(slept->Body, "slept");
    for (int i = 0; i < Connections; ++i) {
        auto reply = clients[i].ReadResponse();
        ASSERT_TRUE(reply.has_value()) << i;
        EXPECT_EQ(reply->Body,
                  "GET /echo?from=" + std::to_string(i) + " /echo 1.1 host=a len=0 fields=")
            << i;
    }
}

TEST(ServerListen, ReportsAddressErrorsLikeTheResolver) {
    struct Case {
        std::string addr;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
        {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
        {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
        {"127.0.0.1:4294967376", "listen tcp: address 4294967376: invalid port"},
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
    };
    for (const auto& c : cases) {
        Server server(c.addr, testHandler);
        auto listened = server.Listen();
        ASSERT_FALSE(listened) << c.addr;
        EXPECT_EQ(listened.Err().Message, c.error);
        auto served = server.Serve();
        ASSERT_FALSE(served) << c.addr;
        EXPECT_EQ(served.Err().Message, c.error);
    }
}

TEST(ServerListen, RefusesABusyPortAndHandsOutFreeOnes) {
    Server first("127.0.0.1:0", testHandler);
    ASSERT_TRUE(first.Listen());
    const uint16_t port = first.Port();
    EXPECT_NE(port, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    Server second(addr, testHandler);
    auto listened = second.Listen();
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.Err().Message, "listen tcp " + addr + ": bind: address already in use");
    auto served = vimbra_plugin::platform::http::ListenAndServe(addr, testHandler);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.Err().Message, "listen tcp " + addr + ": bind: address already in use");
}

TEST(ServerServe, ServesOnceAndTellsHowItEnded) {
    {  // shut down before serving: nothing to serve, and no failure
        Server server("127.0.0.1:0", testHandler);
        ASSERT_TRUE(server.Listen());
        server.Shutdown();
        auto served = server.Serve();
        EXPECT_TRUE(served) << served.Err().Message;
        auto listened = server.Listen();
        ASSERT_FALSE(listened);
        EXPECT_EQ(listened.Err().Message, "server closed");
    }
    Server server("127.0.0.1:0", testHandler);
    ASSERT_TRUE(server.Listen());
    vimbra_plugin::platform::Result<void> first;
    std::thread serving([&] { first = server.Serve(); });
    EXPECT_TRUE(test_support::Exchange(server.Port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto second = server.Serve();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.Err().Message, "http: Server already serving");
    server.Shutdown();
    serving.join();
    EXPECT_TRUE(first) << first.Err().Message;
    auto again = server.Serve();
    EXPECT_TRUE(again) << again.Err().Message;
}

}  // namespace
