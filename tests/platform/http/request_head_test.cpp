// The request header parser without a socket: bytes in, the request or the
// refusal out, whatever pieces the bytes come in. request_head_fuzz holds it
// to Beast's parser on any input; these are the rules by name.

#include "vimbra_plugin/platform/http/internal/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace http = vimbra_plugin::platform::http;
namespace detail = http::detail;
using Status = detail::RequestHeadParser::Status;
using namespace std::string_literals;

constexpr size_t DefaultLimit = (size_t{1} << 20) + 4096;

// A parse fed `pieces` one after another, as reads of a socket hand them
// over: the status after the last, and the bytes it left unparsed.
struct Fed {
    http::Request request;
    detail::ParsedRequest parsed;
    detail::RequestHeadParser parser;
    std::string buffered;
    Status status = Status::More;

    explicit Fed(size_t limit = DefaultLimit) : parser(limit) {
        parsed.Into = &request;
        parser.Start(parsed);
    }

    // The next header, into the same request, as a connection's next
    // request or another connection's goes into a thread's.
    void Restart() {
        parser.Start(parsed);
        buffered.clear();
        status = Status::More;
    }

    Status Feed(std::string_view piece) {
        buffered += piece;
        if (status != Status::More) return status;
        const auto step = parser.Parse(buffered.data(), buffered.size());
        buffered.erase(0, step.Taken);
        return status = step.What;
    }

    // The outcome in words: the refusal's code and text, or the request.
    std::string Describe() const {
        if (status == Status::More) return "more";
        if (status == Status::Refused) {
            return std::to_string(parser.Refused().Status) + " " +
                   std::string(parser.Refused().Text);
        }
        std::string out =
            request.Method + " " + request.RequestURI + " 1." + std::to_string(parser.ProtoMinor());
        for (const auto& f : request.Headers.Fields()) out += " | " + f.Name + ": " + f.Value;
        if (parsed.Hosts != 0) out += " | host " + request.Host;
        if (parser.Chunked()) out += " | chunked";
        if (auto length = parser.ContentLength()) out += " | length " + std::to_string(*length);
        return out;
    }
};

std::string parse(std::string_view head) {
    Fed fed;
    fed.Feed(head);
    return fed.Describe();
}

TEST(RequestHead, ReadsTheRequestLineAndFields) {
    struct Case {
        std::string head;
        std::string outcome;
    };
    const std::string get = "GET / HTTP/1.1\r\n";
    const std::vector<Case> cases = {
        {get + "Host: a:1\r\nX-Token: t\r\n\r\n", "GET / 1.1 | X-Token: t | host a:1"},
        {"OPTIONS * HTTP/1.0\r\n\r\n", "OPTIONS * 1.0"},
        {"get http://h/p?q#f HTTP/1.1\r\n\r\n", "get http://h/p?q#f 1.1"},
        {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", "GET /\xc3\xa9 1.1"},
        // Names keep their bytes but take the canonical form; ids ignore case.
        {get + "x-a: 1\r\nHOST: h\r\n\r\n", "GET / 1.1 | X-A: 1 | host h"},
        // Blanks around a value go; inside it they stay.
        {get + "X:  \t a \t b\t \r\n\r\n", "GET / 1.1 | X: a \t b"},
        {get + "X:\r\nY: \r\n\r\n", "GET / 1.1 | X:  | Y: "},
        {get + "X: caf\xc3\xa9\r\n\r\n", "GET / 1.1 | X: caf\xc3\xa9"},
        // A folded value is joined by one space; blank lines of it add none.
        {get + "X: a \r\n  b\r\n\tc\r\n\r\n", "GET / 1.1 | X: a b c"},
        {get + "X:\r\n b\r\n\r\n", "GET / 1.1 | X: b"},
        {get + "X: a\r\n \r\n b\r\n\r\n", "GET / 1.1 | X: a b"},
        {get + "X: " + std::string(4096, 'v') + "\r\n\r\n",
         "GET / 1.1 | X: " + std::string(4096, 'v')},
        {get + "X: " + std::string(4094, 'v') + "\r\n w\r\n\r\n",
         "GET / 1.1 | X: " + std::string(4094, 'v') + " w"},
        {get + "X: " + std::string(4095, 'v') + "\r\n w\r\n\r\n",
         "431 Request Header Fields Too Large"},
        // A request line of 1.2 to 1.9 is read as 1.1 and keeps its digit.
        {"GET / HTTP/1.5\r\n\r\n", "GET / 1.5"},
        {"GET / HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported: unsupported protocol version"},
        {"GET / HTTP/0.9\r\n\r\n", "505 HTTP Version Not Supported: unsupported protocol version"},
        {"GET / HTTP/1.12\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.5 \r\n\r\n", "400 Bad Request"},
        {"GET / HTTPS/1.1\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\nHost: a\n\n", "400 Bad Request"},
        // The request line's parts.
        {"GET  / HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {" GET / HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"G(T / HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", "400 Bad Request"},
        {"GET /a\tb HTTP/1.1\r\n\r\n", "400 Bad Request"},
        // Field names and line ends.
        {get + "X Y: 1\r\n\r\n", "400 Bad Request"},
        {get + ": 1\r\n\r\n", "400 Bad Request"},
        {get + "X(: 1\r\n\r\n", "400 Bad Request"},
        {get + " X: 1\r\n\r\n", "400 Bad Request"},
        {get + "X\r\n\r\n", "400 Bad Request"},
        {get + "X\x01Y: 1\r\n\r\n", "400 Bad Request"},
        {get + "X\tY: 1\r\n\r\n", "400 Bad Request"},
        {get + "X: 1\r\r\n\r\n", "400 Bad Request"},
        {get + "X: 1\r\n\r\r", "400 Bad Request"},
        // Control bytes in values; a tab is a blank.
        {get + "X: a\x01z\r\n\r\n", "400 Bad Request: invalid header value"},
        {get + "X: a\x7fz\r\n\r\n", "400 Bad Request: invalid header value"},
        {get + "X: a\0z\r\n\r\n"s, "400 Bad Request: invalid header value"},
        {get + "X: a\nz\r\n\r\n", "400 Bad Request: invalid header value"},
        {get + "X: 0123456789abcdef\x1f\r\n\r\n", "400 Bad Request: invalid header value"},
        {get + "X: 0123456\t89abcdef\r\n\r\n", "GET / 1.1 | X: 0123456\t89abcdef"},
        // Connection must be a list of tokens.
        {get + "Connection: , close,,x ,\r\n\r\n", "GET / 1.1 | Connection: , close,,x ,"},
        {get + "Connection: keep alive\r\n\r\n", "400 Bad Request: invalid header value"},
        {get + "Proxy-Connection: a;b\r\n\r\n", "400 Bad Request: invalid header value"},
        // Content-Length: one number, or a list of the same one.
        {get + "Content-Length: 12\r\n\r\n", "GET / 1.1 | Content-Length: 12 | length 12"},
        {get + "Content-Length: 5 , 5\r\n\r\n", "GET / 1.1 | Content-Length: 5 , 5 | length 5"},
        {get + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n",
         "GET / 1.1 | Content-Length: 5 | Content-Length: 5 | length 5"},
        {get + "Content-Length: 18446744073709551615\r\n\r\n",
         "GET / 1.1 | Content-Length: 18446744073709551615 | length 18446744073709551615"},
        {get + "Content-Length: 18446744073709551616\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: 5, 6\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: 5,\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: 5,,5\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length:\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: +5\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: 5 5\r\n\r\n", "400 Bad Request"},
        // Transfer-Encoding: chunked when it comes last; never with a length.
        {get + "Transfer-Encoding: gzip, Chunked\r\n\r\n",
         "GET / 1.1 | Transfer-Encoding: gzip, Chunked | chunked"},
        {get + "Transfer-Encoding: chunked;x\r\n\r\n",
         "GET / 1.1 | Transfer-Encoding: chunked;x | chunked"},
        {get + "Transfer-Encoding: chunked, gzip\r\n\r\n",
         "GET / 1.1 | Transfer-Encoding: chunked, gzip"},
        {get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         "GET / 1.1 | Transfer-Encoding: gzip | Transfer-Encoding: chunked | chunked"},
        {get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Bad Request"},
        {get + "Transfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", "400 Bad Request"},
        {get + "Content-Length: 1\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(parse(c.head), c.outcome);
    }
}

TEST(RequestHead, ComesToTheSameWhateverThePieces) {
    const std::vector<std::string> heads = {
        "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Vimbra-Csrf: 0123456789abcdef\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\tc\r\nContent-Length: 3, 3\r\n\r\nabc",
        "GET / HTTP/1.7\r\nHost: h\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n",
    };
    for (const auto& head : heads) {
        SCOPED_TRACE(head);
        Fed whole;
        whole.Feed(head);
        Fed bytes;
        for (char c : head) bytes.Feed(std::string_view(&c, 1));
        EXPECT_EQ(bytes.Describe(), whole.Describe());
        EXPECT_EQ(bytes.buffered, whole.buffered);
        EXPECT_EQ(bytes.parser.Taken(), whole.parser.Taken());
    }
}

TEST(RequestHead, TakesLinesAsTheyParseThenWaitsForTheEnd) {
    Fed fed;
    // A field is whole only once the byte after its line end shows it is
    // not folded.
    EXPECT_EQ(fed.Feed("GET / HTTP/1.1\r\nA: 1\r\n"), Status::More);
    EXPECT_EQ(fed.buffered, "A: 1\r\n");
    // After a parse that ran out, nothing parses before the blank line.
    EXPECT_EQ(fed.Feed("B: 2\r\n"), Status::More);
    EXPECT_EQ(fed.buffered, "A: 1\r\nB: 2\r\n");
    EXPECT_EQ(fed.Feed("\r\nbody"), Status::Done);
    EXPECT_EQ(fed.buffered, "body");
    EXPECT_EQ(fed.parser.Taken(), 30u);
    EXPECT_EQ(fed.Describe(), "GET / 1.1 | A: 1 | B: 2");
}

TEST(RequestHead, LimitsTheHeaderAndWhatWaitsUnparsed) {
    struct Case {
        size_t limit;
        std::vector<std::string> pieces;
        std::string outcome;
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";  // 27 bytes
    const std::vector<Case> cases = {
        {27, {head}, "GET / 1.1 | host h"},
        {26, {head}, "431 Request Header Fields Too Large"},
        // The request line may not fill the limit unfinished.
        {8, {"GET / HT"}, "431 Request Header Fields Too Large"},
        {9, {"GET / HT"}, "more"},
        // Fields wait in the buffer; the limit holds for what waits.
        {16, {"GET / HTTP/1.1\r\n", "X: 0123456789", "abc"}, "431 Request Header Fields Too Large"},
        {17, {"GET / HTTP/1.1\r\n", "X: 0123456789", "abc"}, "more"},
        // A body that came along does not count.
        {27, {head + "0123456789"}, "GET / 1.1 | host h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome + " at " + std::to_string(c.limit));
        Fed fed(c.limit);
        for (const auto& piece : c.pieces) fed.Feed(piece);
        EXPECT_EQ(fed.Describe(), c.outcome);
    }
}

// The request keeps the last one's method, target, Host and fields until
// the next one's replace them; what a handler rewrote in it meanwhile counts
// for nothing either.
TEST(RequestHead, ReadsIntoAUsedRequestAsIntoANewOne) {
    struct Case {
        std::string first;
        std::string second;
    };
    const std::string csrf =
        "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Vimbra-Csrf: t\r\n\r\n";
    const std::vector<Case> cases = {
        {csrf, csrf},
        // Without a Host field, Host is empty.
        {csrf, "GET /ui/ HTTP/1.0\r\nX-Vimbra-Csrf: t\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: a:1\r\n\r\n", "GET / HTTP/1.1\r\nHost: a:2\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
        // Method and target, shorter, longer or of the same length.
        {"OPTIONS /a/long/target HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\n\r\n"},
        {"GET /b HTTP/1.1\r\n\r\n", "OPTIONS /a/long/target HTTP/1.1\r\n\r\n"},
        {"GET /abc HTTP/1.1\r\n\r\n", "PUT /abd HTTP/1.1\r\n\r\n"},
        // Fields: fewer, more, the same names with other values.
        {csrf, "GET /ui/ HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\nX: 1\r\n\r\n", "GET / HTTP/1.1\r\nX: 1\r\nY: 2\r\nZ: 3\r\n\r\n"},
        {"GET / HTTP/1.1\r\nX: 1\r\nY: 2\r\n\r\n", "GET / HTTP/1.1\r\nY: 2\r\nX: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (const bool rewritten : {false, true}) {
            SCOPED_TRACE(c.first + " then " + c.second + (rewritten ? ", rewritten" : ""));
            Fed fresh;
            fresh.Feed(c.second);
            ASSERT_EQ(fresh.status, Status::Done);
            Fed used;
            used.Feed(c.first);
            ASSERT_EQ(used.status, Status::Done);
            if (rewritten) {
                used.request.Method = "POST";
                used.request.RequestURI = "/rewritten";
                used.request.Host = "rewritten";
                used.request.Headers.Set("X-Vimbra-Csrf", "rewritten");
            }
            used.Restart();
            used.Feed(c.second);
            EXPECT_EQ(used.Describe(), fresh.Describe());
            EXPECT_EQ(used.request.Host, fresh.request.Host);
        }
    }
}

}  // namespace
