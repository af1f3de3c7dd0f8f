// The server's request checks without a socket: a parsed request header in,
// the refusal (or none) out; and what the reply framing learns of it.

#include "vimbra_plugin/platform/http/internal/request_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/parsed_head.hpp"

namespace {

namespace detail = vimbra_plugin::platform::http::detail;
using detail::Refusal;
using test_support::ParsedHead;

// Flattens a check's outcome to one line, so a failed comparison prints both sides in full.
// Status, text and body all go in, so two refusals with the same code but another body still
// differ; an empty optional becomes "none".
std::string describe(const std::optional<Refusal>& r) {
    if (!r) return "none";
    return std::to_string(r->Status) + " " + std::string(r->Text) + " | " + std::string(r->Body);
}

// Each head goes through the parser and then CheckRequest, so a row holds only if the parser lets
// the head through. The rows on which refusal wins pin the order of the checks: a bad target is
// reported before an unsupported transfer encoding, and that one before a missing Host.
TEST(RequestChecks, RefuseMalformedRequests) {
    // Ends in a line end, so a case appends its field directly; the heads written out in full put
    // the line end before each field instead.
    const std::string post = "POST /p HTTP/1.1\r\nHost: a\r\n";
    struct Case {
        std::string head;
        // nullopt means that the request passes the checks.
        std::optional<Refusal> refusal;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nHost: a", std::nullopt},
        {"GET / HTTP/1.0", std::nullopt},  // 1.0 may omit Host
        {"GET / HTTP/1.1", detail::Refusal_MissingHost},
        {"CONNECT h:1 HTTP/1.1", std::nullopt},
        {"OPTIONS * HTTP/1.1\r\nHost: a", std::nullopt},
        {"GET http://h/p HTTP/1.1\r\nHost: a", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b", detail::Refusal_BadRequest},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: a", detail::Refusal_BadRequest},
        {"GET / HTTP/1.1\r\nHost:", std::nullopt},
        // The Host field's own byte rule, not the URL parser's.
        {"GET / HTTP/1.1\r\nHost: [::1]:80", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a%b!$&'()*+,;=_~", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a/b", detail::Refusal_MalformedHost},
        {"GET / HTTP/1.1\r\nHost: a<b", detail::Refusal_MalformedHost},
        {"GET / HTTP/1.1\r\nHost: a\"b", detail::Refusal_MalformedHost},
        {"GET / HTTP/1.1\r\nHost: \xc3\xa9", detail::Refusal_MalformedHost},
        {"GET / HTTP/1.1\r\nHost: a b", detail::Refusal_MalformedHost},
        // A tab is a blank (control bytes in values are the parser's to
        // refuse: request_head_test).
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\tb", std::nullopt},
        // Targets.
        {"GET x HTTP/1.1\r\nHost: a", detail::Refusal_BadRequest},
        {"GET ../x HTTP/1.1\r\nHost: a", detail::Refusal_BadRequest},
        {"GET /%zz HTTP/1.1\r\nHost: a", detail::Refusal_BadRequest},
        {"GET h:1 HTTP/1.1\r\nHost: a", detail::Refusal_BadRequest},  // authority: CONNECT only
        // Body framing.
        {post + "Transfer-Encoding: chunked", std::nullopt},
        {post + "Transfer-Encoding: Chunked ", std::nullopt},
        {post + "Transfer-Encoding: gzip", detail::Refusal_TransferEncoding},
        {post + "Transfer-Encoding: gzip, chunked", detail::Refusal_TransferEncoding},
        {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
         detail::Refusal_TransferEncoding},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 3", detail::Refusal_BadRequest},
        {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked", detail::Refusal_BadRequest},
        {post + "Content-Length: 5", std::nullopt},
        {post + "Content-Length: 5, 5", detail::Refusal_BadRequest},
        // Which refusal wins when several apply.
        {"POST /p HTTP/1.1\r\nTransfer-Encoding: gzip", detail::Refusal_TransferEncoding},
        {"POST x HTTP/1.1\r\nTransfer-Encoding: gzip", detail::Refusal_BadRequest},
        {"GET / HTTP/1.1\r\nHost: a/b\r\nX: \x01", detail::Refusal_MalformedHost},
        {post + "Content-Length: 1,1\r\nTransfer-Encoding: gzip", detail::Refusal_BadRequest},
    };
    // Parsed into again for each case, so a row would also fail if something of the request before
    // it stayed behind.
    ParsedHead head;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        head.Parse(c.head);
        // New for each case, since CheckRequest writes the parsed target into it.
        vimbra_plugin::platform::http::Url target;
        EXPECT_EQ(describe(detail::CheckRequest(head.Parsed, target)), describe(c.refusal));
    }
}

// The Host bytes are looked up several at a time, and the last Host found
// valid is kept to compare with: a byte it may not hold counts at every
// offset, after a valid Host of the same length, for a host of the usual
// length and for one longer than what is kept.
TEST(RequestChecks, HostByteRefusedAtEveryOffset) {
    // The hosts are 14 and 83 bytes long (70 + 13 for the second).
    for (const std::string& host :
         {std::string("127.0.0.1:8080"), std::string(70, 'h') + ".example:8080"}) {
        // Head and target serve every offset of one host.
        ParsedHead head;
        vimbra_plugin::platform::http::Url target;
        for (size_t at = 0; at < host.size(); ++at) {
            // The valid host is checked again at each offset, so the refused ones that follow are
            // up against a kept value that differs from them in a single byte.
            head.Parse("GET / HTTP/1.1\r\nHost: " + host);
            EXPECT_EQ(describe(detail::CheckRequest(head.Parsed, target)), "none");
            // In ASCII '/' sits between '.' and '0', and '@' just before 'A', so both border on
            // bytes a host may hold. '\x80' has the high bit set and is negative where char is
            // signed, which shows a lookup that indexes with a plain char.
            for (char bad : {'/', '@', '\x80'}) {
                std::string refused = host;
                // Replaces a byte rather than inserting one, so the length stays that of the valid
                // host.
                refused[at] = bad;
                SCOPED_TRACE(refused);
                head.Parse("GET / HTTP/1.1\r\nHost: " + refused);
                EXPECT_EQ(describe(detail::CheckRequest(head.Parsed, target)),
                          describe(detail::Refusal_MalformedHost));
            }
        }
    }
}

// The target argument is a result too: after a request passes, the caller can go by it without
// parsing the target again.
TEST(RequestChecks, LeaveTheTargetParsed) {
    ParsedHead head;
    head.Parse("GET /a%20b?q=1 HTTP/1.1\r\nHost: h");
    vimbra_plugin::platform::http::Url target;
    // Asserted rather than expected, as the target's parts mean nothing for a refused request.
    ASSERT_FALSE(detail::CheckRequest(head.Parsed, target).has_value());
    // The path comes percent-decoded, "%20" as a space, while the query below stays raw and loses
    // its '?'.
    EXPECT_EQ(target.Path, "/a b");
    EXPECT_EQ(target.RawQuery, "q=1");
}

// Compares whole replies byte for byte, so a field added to them fails here. They carry no
// Content-Length: the close of the connection ends the body.
TEST(RequestChecks, RefusalRepliesAreClosedPlainText) {
    struct Case {
        Refusal refusal;
        std::string bytes;
    };
    // Starts with the line end of the status line and finishes with the blank line before the
    // body.
    const std::string fields =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    // The body is not bound to the status line: 431 and 400 repeat their code and text, 501 has
    // words of its own.
    const std::vector<Case> cases = {
        {detail::Refusal_HeaderTooLarge, "HTTP/1.1 431 Request Header Fields Too Large" + fields +
                                             "431 Request Header Fields Too Large"},
        {detail::Refusal_TransferEncoding,
         "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
        {detail::Refusal_MissingHost, "HTTP/1.1 400 Bad Request: missing required Host header" +
                                          fields + "400 Bad Request: missing required Host header"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::RefusalReply(c.refusal), c.bytes);
    }
}

// What a request asks of the reply, as words: "HEAD", "1.0" (else 1.1),
// "keep-alive" (an HTTP/1.0 keep-alive), "close", "awaits-continue" and
// "417" (an expectation we cannot meet).
std::string wants(const detail::ReplyRequest& r, bool unmetExpectation) {
    std::string out;
    // Puts a space between words but not before the first, so a request that asks for nothing
    // special gives "".
    auto add = [&out](bool on, const char* word) {
        if (!on) return;
        if (!out.empty()) out += ' ';
        out += word;
    };
    // The order of these calls is the order of the words in the expected strings, as in "1.0
    // keep-alive close".
    add(r.Head, "HEAD");
    add(!r.Http11, "1.0");
    add(r.Wants10KeepAlive, "keep-alive");
    add(r.WantsClose, "close");
    add(r.AwaitsContinue, "awaits-continue");
    // Comes from the parsed head and not from the ReplyRequest, hence the separate argument.
    add(unmetExpectation, "417");
    return out;
}

TEST(RequestChecks, TellTheFramingWhatTheRequestWants) {
    struct Case {
        std::string head;
        // Handed to ReplyRequestFor as it stands, not worked out from the head. With Expect:
        // 100-continue and Content-Length: 4, true gives "awaits-continue" and false gives "".
        bool bodyPending;
        std::string wants;
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: a";
    const std::string put = "PUT /p HTTP/1.1\r\nHost: a\r\n";
    // An HTTP/1.0 request that names both keep-alive and close reports both; which one wins is up
    // to the framing. Its Expect is passed over, so it never awaits a continue.
    const std::vector<Case> cases = {
        {get, false, ""},
        {"HEAD / HTTP/1.1\r\nHost: a", false, "HEAD"},
        {get + "\r\nConnection: keep-alive, CLOSE", false, "close"},
        {get + "\r\nConnection: x\r\nConnection: close", false, "close"},
        {get + "\r\nConnection: closed", false, ""},
        {get + "\r\nConnection: keep-alive", false, ""},
        {"GET / HTTP/1.0", false, "1.0 close"},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive", false, "1.0 keep-alive"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close", false,
         "1.0 keep-alive close"},
        {put + "Expect: 100-Continue\r\nContent-Length: 4", true, "awaits-continue"},
        {put + "Expect: 100-continue\r\nTransfer-Encoding: chunked", true, "awaits-continue"},
        {put + "Expect: 100-continue\r\nContent-Length: 4", false, ""},
        {put + "Expect: 100-continue\r\nContent-Length: 0", false, ""},
        {"PUT /p HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4", true, "1.0 close"},
        {put + "Expect: something\r\nContent-Length: 4", true, "417"},
        {put + "Expect: 100-continue, x", false, ""},
        // Only the first Expect field counts, and an empty one is none.
        {put + "Expect: 100-continue\r\nExpect: x", false, ""},
        {put + "Expect:\r\nExpect: x", false, ""},
    };
    ParsedHead head;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        head.Parse(c.head);
        EXPECT_EQ(wants(detail::ReplyRequestFor(head.Parsed, c.bodyPending),
                        head.Parsed.UnmetExpectation()),
                  c.wants);
    }
}

}  // namespace
