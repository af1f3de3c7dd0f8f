// Request bodies over real sockets: handlers that ask for the body with
// WithBody get it whole, by length or chunked, within their limit; over it
// the server answers 413, and a body that breaks off reaches the handler as
// an error. Raw bytes in, raw bytes out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/serving.hpp"
#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/server.hpp"

namespace {

using test_support::HttpResponse;
using test_support::RawConnection;
using vimbra_plugin::platform::http::Request;
using vimbra_plugin::platform::http::ResponseWriter;
using vimbra_plugin::platform::http::Server;
using vimbra_plugin::platform::http::WithBody;
using namespace std::chrono_literals;

constexpr size_t Limit = 1000;

// What the handler saw of the body: "size=N error=E body=B" (B only when short).
std::string seen(const Request& r) {
    return "size=" + std::to_string(r.Body.size()) + " error=" + r.BodyError +
           " body=" + (r.Body.size() <= 64 ? r.Body : std::string("..."));
}

constexpr size_t UploadLimit = size_t{128} << 20;

// FNV-1a: any byte lost, doubled or out of place changes it.
uint64_t digest(std::string_view bytes) {
    uint64_t h = 14695981039346656037ULL;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// /read answers with what it saw of the body; /digest, for bodies up to
// UploadLimit, with its size and digest; /silent reads it and writes
// nothing; anything else writes "ok" without reading it.
void bodyHandler(ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/read") {
        WithBody(Limit, [](ResponseWriter& w, Request& r) { w.Write(seen(r)); })(w, r);
    } else if (r.URL.Path == "/digest") {
        WithBody(UploadLimit, [](ResponseWriter& w, Request& r) {
            w.Write("size=" + std::to_string(r.Body.size()) +
                    " digest=" + std::to_string(digest(r.Body)) + " error=" + r.BodyError);
        })(w, r);
    } else if (r.URL.Path == "/silent") {
        WithBody(Limit, [](ResponseWriter&, Request&) {})(w, r);
    } else {
        w.Write("ok");
    }
}

class ServerBodyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = std::make_unique<Server>("127.0.0.1:0", bodyHandler);
        auto listened = server->Listen();
        ASSERT_TRUE(listened) << listened.Err().Message;
        serving_.Start(std::move(server));
    }
    void TearDown() override { serving_.Stop(); }

    RawConnection connect() {
        auto c = RawConnection::Connect(serving_.Port());
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    // Whether a second request on `c` is answered.
    static bool kept(RawConnection& c) {
        if (!c.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n")) return false;
        auto next = c.ReadResponse(false, 2s);
        return next && next->Status == 200 && next->Body == "ok";
    }

    test_support::ServingServer serving_;
};

std::string post(const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + framing + "\r\n";
}

std::string byLength(const std::string& target, const std::string& body) {
    return post(target, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string chunked(const std::string& target, const std::string& chunks) {
    return post(target, "Transfer-Encoding: chunked\r\n") + chunks;
}

// The reply with its Date value replaced by "D".
std::string withoutDate(const std::string& raw) {
    return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n");
}

TEST_F(ServerBodyTest, HandsTheWholeBodyToTheHandler) {
    struct Case {
        const char* name;
        std::string request;
        std::string seen;
    };
    const std::vector<Case> cases = {
        {"by length", byLength("/read", "hello"), "size=5 error= body=hello"},
        {"empty by length", byLength("/read", ""), "size=0 error= body="},
        {"no body at all", "GET /read HTTP/1.1\r\nHost: a\r\n\r\n", "size=0 error= body="},
        {"chunked", chunked("/read", "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n"),
         "size=5 error= body=abcde"},
        {"chunked with trailers", chunked("/read", "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n"),
         "size=1 error= body=x"},
        {"exactly the limit by length", byLength("/read", std::string(Limit, 'l')),
         "size=1000 error= body=..."},
        {"exactly the limit chunked", chunked("/read", test_support::ChunkedBody(Limit, 300, 'c')),
         "size=1000 error= body=..."},
        {"HTTP/1.0 keep-alive",
         "POST /read HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi",
         "size=2 error= body=hi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn = connect();
        ASSERT_TRUE(conn.Send(c.request));
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Body, c.seen);
        EXPECT_FALSE(r->Has("Connection") && r->Header("Connection") == "close");
        if (c.request.find("HTTP/1.0") == std::string::npos) {
            EXPECT_TRUE(kept(conn));
        }
    }
}

TEST_F(ServerBodyTest, EachRequestOnAConnectionSeesOnlyItsOwnBody) {
    RawConnection conn = connect();
    ASSERT_TRUE(conn.Send(byLength("/read", "first") +
                          chunked("/read", "6\r\nsecond\r\n0\r\n\r\n") +
                          "GET /read HTTP/1.1\r\nHost: a\r\n\r\n" + byLength("/other", "xyz") +
                          byLength("/read", "last")));
    for (const char* expected : {"size=5 error= body=first", "size=6 error= body=second",
                                 "size=0 error= body=", "ok", "size=4 error= body=last"}) {
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value()) << expected;
        EXPECT_EQ(r->Body, expected);
    }
    EXPECT_TRUE(kept(conn));
}

// A body far larger than the socket's buffers and the server's own comes
// through many reads, some from buffers the kernel filled, some straight
// from the socket: every byte must reach the handler once and in place, and
// the request pipelined behind it must be read from where the body ends.
TEST_F(ServerBodyTest, HandsAHundredMebibyteBodyOverByteForByte) {
    std::string body(size_t{100} << 20, '\0');
    uint32_t state = 1;
    for (char& c : body) {
        state = state * 1664525 + 1013904223;
        c = static_cast<char>(state >> 24);
    }
    const std::string head =
        post("/digest", "Content-Length: " + std::to_string(body.size()) + "\r\n");
    RawConnection conn = connect();
    ASSERT_TRUE(conn.Send(head));
    // Pieces of uneven sizes, so that the server's reads end all over the body.
    const size_t pieces[] = {1, 1023, 1024, 1025, 4096, 65536, 100003, 1 << 20};
    std::string_view rest = body;
    for (size_t i = 0; !rest.empty(); ++i) {
        const size_t n = std::min(rest.size(), pieces[i % std::size(pieces)]);
        ASSERT_TRUE(conn.Send(rest.substr(0, n))) << "at " << body.size() - rest.size();
        rest.remove_prefix(n);
    }
    ASSERT_TRUE(conn.Send(byLength("/read", "after")));
    auto r = conn.ReadResponse(false, 60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Body, "size=" + std::to_string(body.size()) +
                           " digest=" + std::to_string(digest(body)) + " error=");
    auto after = conn.ReadResponse();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Body, "size=5 error= body=after");
}

TEST_F(ServerBodyTest, AnswersABodyOverTheLimitWith413AndCloses) {
    const std::string tooLarge =
        "HTTP/1.1 413 Request Entity Too Large\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Date: D\r\n"
        "Content-Length: 29\r\n"
        "Connection: close\r\n"
        "\r\n"
        "http: request body too large\n";
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"declared one byte over", byLength("/read", std::string(Limit + 1, 'x'))},
        {"declared far over, nothing sent", post("/read", "Content-Length: 99999999\r\n")},
        {"chunked one byte over", chunked("/read", test_support::ChunkedBody(Limit + 1, 300, 'c'))},
        {"one chunk far over", chunked("/read", "100000\r\n" + std::string(4096, 'x'))},
        {"HTTP/1.0", "POST /read HTTP/1.0\r\nContent-Length: 1001\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn = connect();
        ASSERT_TRUE(conn.Send(c.request));
        std::string expected = tooLarge;
        if (c.request.find("HTTP/1.0") != std::string::npos) expected.replace(5, 3, "1.0");
        EXPECT_EQ(withoutDate(conn.ReadUntilClose()), expected);
        EXPECT_FALSE(conn.TimedOut());
    }
}

// The client holds its body back until invited; an invitation is sent only
// to a handler that reads the body, and only for a body within its limit.
TEST_F(ServerBodyTest, InvitesTheBodyWith100ContinueOnlyWhenItIsRead) {
    {
        RawConnection conn = connect();
        ASSERT_TRUE(conn.Send(post("/read", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
        auto invitation = conn.ReadResponse(false, 2s);
        ASSERT_TRUE(invitation.has_value());
        EXPECT_EQ(invitation->Raw, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(conn.Send("hello"));
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Body, "size=5 error= body=hello");
        EXPECT_FALSE(r->Has("Connection"));
        EXPECT_TRUE(kept(conn));
    }
    {  // chunked too
        RawConnection conn = connect();
        ASSERT_TRUE(
            conn.Send(post("/read", "Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n")));
        auto invitation = conn.ReadResponse(false, 2s);
        ASSERT_TRUE(invitation.has_value());
        EXPECT_EQ(invitation->Raw, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(conn.Send("2\r\nok\r\n0\r\n\r\n"));
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Body, "size=2 error= body=ok");
        EXPECT_TRUE(kept(conn));
    }
    {  // over the limit: no invitation, the 413 at once
        RawConnection conn = connect();
        ASSERT_TRUE(conn.Send(post("/read", "Expect: 100-continue\r\nContent-Length: 1001\r\n")));
        const std::string raw = conn.ReadUntilClose();
        EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
        EXPECT_THAT(raw, ::testing::HasSubstr("\r\nConnection: close\r\n"));
    }
    {  // a handler that does not read: as before, no invitation, and the connection ends
        RawConnection conn = connect();
        ASSERT_TRUE(conn.Send(post("/other", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Status, 200);
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_TRUE(conn.PeerClosed());
    }
}

TEST_F(ServerBodyTest, ABrokenBodyReachesTheHandlerAndEndsTheConnection) {
    struct Case {
        const char* name;
        std::string request;
        bool endStream;  // the client ends its side after sending
        std::string error;
        std::string received;
    };
    // Longer than what the buffer takes while a body is read.
    const std::string longLine = "1;" + std::string(size_t{200} * 1024, 'e');
    const std::vector<Case> cases = {
        {"bad chunk size", chunked("/", "3\r\nabc\r\nzz\r\n"), false, "malformed chunked encoding",
         "abc"},
        {"no CRLF after a chunk", chunked("/", "3\r\nabcX\r\n0\r\n\r\n"), false,
         "malformed chunked encoding", "abc"},
        {"chunk size line without end", chunked("/", longLine), false,
         "chunked encoding line too long", ""},
        {"end of stream inside the body", post("/", "Content-Length: 10\r\n") + "12345", true,
         "unexpected EOF", "12345"},
        {"end of stream between chunks", chunked("/", "2\r\nab\r\n"), true, "unexpected EOF", "ab"},
    };
    for (const auto& c : cases) {
        for (const char* target : {"/read", "/silent"}) {
            SCOPED_TRACE(std::string(c.name) + " " + target);
            std::string request = c.request;
            request.replace(request.find(" / "), 3, std::string(" ") + target + " ");
            RawConnection conn = connect();
            ASSERT_TRUE(conn.Send(request));
            if (c.endStream) conn.ShutdownWrite();
            const std::string raw = conn.ReadUntilClose();
            EXPECT_FALSE(conn.TimedOut());
            if (std::string_view(target) == "/read") {
                // The handler answered: its reply, and the connection ends.
                const std::string body = "size=" + std::to_string(c.received.size()) +
                                         " error=" + c.error + " body=" + c.received;
                EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
                EXPECT_THAT(raw, ::testing::HasSubstr("\r\nConnection: close\r\n"));
                EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n" + body));
            } else {
                // The handler wrote nothing: 400 with the reason.
                EXPECT_EQ(withoutDate(raw),
                          "HTTP/1.1 400 Bad Request\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "X-Content-Type-Options: nosniff\r\n"
                          "Date: D\r\n"
                          "Content-Length: " +
                              std::to_string(c.error.size() + 1) +
                              "\r\n"
                              "Connection: close\r\n"
                              "\r\n" +
                              c.error + "\n");
            }
        }
    }
}

// A handler that does not read keeps today's answers, also for a chunk line
// that never ends: the drain gives up on it, as on any other broken chunk.
TEST_F(ServerBodyTest, AnEndlessChunkLineIsNotBufferedByTheDrain) {
    RawConnection conn = connect();
    ASSERT_TRUE(conn.Send(chunked("/other", "1;" + std::string(size_t{200} * 1024, 'e'))));
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Body, "ok");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.PeerClosed());
}

}  // namespace
