// The reply framing without a socket: what becomes of the connection after a
// reply, from the request, what the handler wrote and what became of the
// request body.

#include "vimbra_plugin/platform/http/internal/response_framing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/parsed_head.hpp"
#include "vimbra_plugin/platform/http/internal/request_checks.hpp"

namespace {

namespace detail = vimbra_plugin::platform::http::detail;
using detail::AfterReply;
using detail::RequestBody;
using vimbra_plugin::platform::http::ResponseWriter;

// Words for the enum, so that a failed comparison prints "linger" rather than a number.
const char* name(AfterReply a) {
    switch (a) {
        case AfterReply::KeepAlive:
            return "keep-alive";
        case AfterReply::Close:
            return "close";
        case AfterReply::Linger:
            return "linger";
    }
    // Reached only for a value outside the enumerators; the switch has no default.
    return "?";
}

// The value of the reply's Connection field, "" when it has none.
std::string connectionField(const std::string& reply) {
    // Cuts the body off, so text in it can't pass for a field, but keeps the line end of the last
    // field (+2), which the search for the value's end needs.
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    // The line end in front ties the match to the start of a field name, so the tail of a longer
    // name such as Proxy-Connection does not count.
    const size_t at = head.find("\r\nConnection: ");
    if (at == std::string::npos) return "";
    // 14 is the length of "\r\nConnection: ", two bytes of line end and twelve of name, colon and
    // space.
    const size_t start = at + 14;
    return head.substr(start, head.find("\r\n", start) - start);
}

// What a test can see of one exchange: whether the body was drained, the fate of the connection
// and the reply's bytes.
struct Served {
    bool drained = false;  // the connection read the rest of the body
    AfterReply after = AfterReply::KeepAlive;
    std::string reply;
};

// What the connection does from a checked request to the reply: the handler
// (or the 417 for an expectation we cannot meet), the drain when the framing
// says it may keep the connection, then the reply.
Served serve(detail::ResponseFramer& framer, const std::string& request, bool bodyPending,
             const std::function<void(ResponseWriter&)>& handler, RequestBody drainResult) {
    test_support::ParsedHead head;
    head.Parse(request);
    // Reset comes before anything touches the framer's headers, as the same framer may have served
    // another request just before.
    framer.Reset(detail::ReplyRequestFor(head.Parsed, bodyPending));
    // An unmet expectation is answered here and the handler does not run. The reply closes the
    // connection by setting the field, the same way a handler would.
    if (head.Parsed.UnmetExpectation()) {
        framer.Headers().Set("Connection", "close");
        framer.WriteHeader(417);
    } else {
        handler(framer);
    }
    Served out;
    // Finish has to follow the handler, since its answer depends on what the handler wrote: a
    // handler that sets Connection: close makes draining pointless, and the body stays unread.
    const bool drainable = framer.Finish();
    // A request without a pending body counts as read, so it gives no cause to linger.
    RequestBody body = RequestBody::Read;
    if (bodyPending) {
        // Stays Unread unless the framing allows a drain; only then does the case's drainResult
        // count.
        body = RequestBody::Unread;
        if (drainable) {
            out.drained = true;
            body = drainResult;
        }
    }
    // Build needs to know what became of the body before it makes the head, because a drain that
    // ends in TooLarge turns a reply without a Connection field into one that says close.
    out.after = framer.Build(body);
    // Copied into one string, so the reply can be examined without regard to how it was split and
    // after the framer has moved on.
    for (std::string_view piece : framer.Pieces()) out.reply += piece;
    return out;
}

// The outcomes follow a pattern. Linger is for a connection that ends while the client may still
// be sending a body. Close is for one that ends with nothing of it left, or where the client
// awaited a 100 that never came and so need not have sent any.
TEST(ResponseFraming, DecidesWhatBecomesOfTheConnection) {
    const std::string get11 = "GET / HTTP/1.1\r\nHost: a";
    const std::string get10 = "GET / HTTP/1.0";
    const std::string post11 = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5";
    const std::string ka10 = "\r\nConnection: keep-alive";
    // The sizes matter: 2 bytes go out with a computed Content-Length, 3000 without one. Without a
    // length, 1.1 falls back to chunks, while a 1.0 keep-alive has to close to end the body.
    auto writes = [](size_t n) { return [n](ResponseWriter& w) { w.Write(std::string(n, 'a')); }; };
    auto sets = [](const std::string& field, const std::string& value, size_t n) {
        // Captures by copy, because field and value refer to temporaries that are gone when the
        // handler runs.
        return [=](ResponseWriter& w) {
            w.Headers().Set(field, value);
            w.Write(std::string(n, 'a'));
        };
    };
    // Writes no body, for replies such as 204 that may not have one; these can keep a 1.0
    // connection without a length.
    auto status = [](int code) { return [code](ResponseWriter& w) { w.WriteHeader(code); }; };
    struct Case {
        const char* name;
        std::string request;
        bool bodyPending;
        std::function<void(ResponseWriter&)> handler;
        // Passed for every case but used only where drained is true; elsewhere its value has no
        // effect.
        RequestBody drainResult;  // when the connection drains
        bool drained;
        AfterReply after;
        // "" stands for no such field. That does not mean the connection stays: a plain 1.0
        // request closes without one, and so does a reply of 3 bytes that declared 5.
        const char* connection;  // the reply's Connection field
    };
    const RequestBody read = RequestBody::Read;
    // In "identity, drained" the body is read to its end and the connection still closes, because
    // a reply with neither length nor chunks ends with the connection. With nothing left unread it
    // is Close and not Linger.
    const std::vector<Case> cases = {
        {"1.1", get11, false, writes(2), read, false, AfterReply::KeepAlive, ""},
        {"1.1 chunked", get11, false, writes(3000), read, false, AfterReply::KeepAlive, ""},
        {"1.1 close token", get11 + "\r\nConnection: keep-alive, CLOSE", false, writes(2), read,
         false, AfterReply::Close, "close"},
        {"handler closes", get11, false, sets("Connection", "close", 1), read, false,
         AfterReply::Close, "close"},
        // Only the exact value counts as the handler's close; the field goes out as set.
        {"handler's Close", get11, false, sets("Connection", "Close", 1), read, false,
         AfterReply::KeepAlive, "Close"},
        {"identity, no length", get11, false, sets("Transfer-Encoding", "identity", 3000), read,
         false, AfterReply::Close, "close"},
        {"fewer bytes than declared", get11, false, sets("Content-Length", "5", 3), read, false,
         AfterReply::Close, ""},
        {"1.0", get10, false, writes(2), read, false, AfterReply::Close, ""},
        {"1.0 keep-alive", get10 + ka10, false, writes(2), read, false, AfterReply::KeepAlive,
         "keep-alive"},
        {"1.0 keep-alive, no length", get10 + ka10, false, writes(3000), read, false,
         AfterReply::Close, ""},
        {"1.0 keep-alive, 204", get10 + ka10, false, status(204), read, false,
         AfterReply::KeepAlive, "keep-alive"},
        {"1.0 keep-alive, HEAD", "HEAD / HTTP/1.0" + ka10, false, writes(3000), read, false,
         AfterReply::KeepAlive, "keep-alive"},
        {"1.0 keep-alive and close", get10 + ka10 + "\r\nConnection: close", false, writes(2), read,
         false, AfterReply::KeepAlive, "keep-alive"},
        {"1.0 keep-alive, handler's field", get10 + ka10, false,
         sets("Connection", "keep-alive", 2), read, false, AfterReply::KeepAlive, "keep-alive"},
        // Request bodies the handler left unread.
        {"drained", post11, true, writes(2), read, true, AfterReply::KeepAlive, ""},
        {"too large", post11, true, writes(2), RequestBody::TooLarge, true, AfterReply::Linger,
         "close"},
        {"too large, 1.0 keep-alive", "POST / HTTP/1.0\r\nContent-Length: 5" + ka10, true,
         writes(2), RequestBody::TooLarge, true, AfterReply::Linger, "close"},
        {"broken", post11, true, writes(2), RequestBody::Broken, true, AfterReply::Linger, "close"},
        {"closing anyway", post11 + "\r\nConnection: close", true, writes(2), read, false,
         AfterReply::Linger, "close"},
        {"handler closes, body unread", post11, true, sets("Connection", "close", 1), read, false,
         AfterReply::Linger, "close"},
        {"1.0, body unread", "POST / HTTP/1.0\r\nContent-Length: 5", true, writes(2), read, false,
         AfterReply::Linger, ""},
        {"identity, drained", post11, true, sets("Transfer-Encoding", "identity", 3000), read, true,
         AfterReply::Close, "close"},
        // Expect.
        {"100-continue never sent", post11 + "\r\nExpect: 100-continue", true, writes(2), read,
         false, AfterReply::Close, "close"},
        {"100-continue, no body", get11 + "\r\nExpect: 100-continue", false, writes(2), read, false,
         AfterReply::KeepAlive, ""},
        {"unmet expectation, body sent", post11 + "\r\nExpect: x", true, writes(2), read, false,
         AfterReply::Linger, "close"},
        {"unmet expectation", get11 + "\r\nExpect: x", false, writes(2), read, false,
         AfterReply::Close, "close"},
    };
    detail::ResponseFramer framer;  // one for all, as a connection reuses it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Served s = serve(framer, c.request, c.bodyPending, c.handler, c.drainResult);
        EXPECT_EQ(s.drained, c.drained);
        // Compared by name for the message; EXPECT_STREQ compares the characters and not the
        // pointers.
        EXPECT_STREQ(name(s.after), name(c.after));
        EXPECT_EQ(connectionField(s.reply), c.connection) << s.reply;
    }
}

// The handler fails the test if it is called at all, so this also shows that serve answers from
// the expectation alone.
TEST(ResponseFraming, AnswersAnUnmetExpectationWith417) {
    detail::ResponseFramer framer;
    const Served s = serve(
        framer, "PUT / HTTP/1.1\r\nHost: a\r\nExpect: x\r\nContent-Length: 4", true,
        [](ResponseWriter&) { FAIL() << "the handler ran"; }, RequestBody::Read);
    EXPECT_EQ(s.reply.substr(0, s.reply.find("\r\n")), "HTTP/1.1 417 Expectation Failed");
    // The empty body is declared, so the client does not have to wait for the close to know that
    // the reply is over.
    EXPECT_NE(s.reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << s.reply;
}

// The value of Date, which may differ between two replies made a moment apart.
std::string withoutDate(const std::string& reply) {
    // Static, so the pattern is compiled once for all replies. The value runs up to the next '\r',
    // which keeps the match within its line.
    static const std::regex date("\r\nDate: [^\r]*\r\n");
    // Blanks the value but leaves the field in place, so a Date that is missing or has moved still
    // shows as a difference.
    return std::regex_replace(reply, date, "\r\nDate: *\r\n");
}

// A connection's framer keeps from one reply to the next what its fields make
// of the head; each reply must still be what a new framer makes of it.
TEST(ResponseFraming, ReusedFramerAnswersAsANewOne) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    // A code of 0 leaves out WriteHeader, so the first Write settles the status as 200. Add rather
    // than Set lets a case give the same name twice, as "an invalid length" does.
    auto replies = [](const Fields& fields, int code, const std::string& body) {
        // Copies what it captures, since the field lists are often temporaries of the table's
        // initializer.
        return [=](ResponseWriter& w) {
            for (const auto& [name, value] : fields) w.Headers().Add(name, value);
            if (code != 0) w.WriteHeader(code);
            w.Write(body);
        };
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: a";
    // Listed with X-B first on purpose: the reply is expected to have the fields sorted by name.
    const Fields two = {{"X-B", "2"}, {"X-A", "1"}};
    const std::string ka10 = "GET / HTTP/1.0\r\nConnection: keep-alive";
    struct Case {
        const char* name;
        std::string request;
        std::function<void(ResponseWriter&)> handler;
        // Found anywhere in the reply. It guards against both framers being wrong in the same way,
        // which comparing them with each other would miss.
        const char* shows;  // a part of the reply, "" for none
        const char* hides;  // a part the reply must not have, "" for none
    };
    // The order of the cases matters: each is set against what the one before left in the reused
    // framer, such as one field more or fewer, another status or a Content-Length gone. Move or
    // insert a case with its neighbours in view. In "a value with line ends" the outer blanks go
    // and "\r\n" becomes two spaces, one for each byte.
    const std::vector<Case> cases = {
        {"two fields", get, replies(two, 0, "ab"), "\r\nX-A: 1\r\nX-B: 2\r\n", ""},
        {"the same again", get, replies(two, 0, "ab"), "\r\nX-A: 1\r\nX-B: 2\r\n", ""},
        {"a value changed", get, replies({{"X-B", "2"}, {"X-A", "9"}}, 0, "ab"), "\r\nX-A: 9\r\n",
         ""},
        {"a name changed", get, replies({{"X-B", "2"}, {"X-C", "9"}}, 0, "ab"),
         "\r\nX-B: 2\r\nX-C: 9\r\n", "X-A"},
        {"a field more", get, replies({{"X-B", "2"}, {"X-C", "9"}, {"X-A", "0"}}, 0, "ab"),
         "\r\nX-A: 0\r\nX-B: 2\r\nX-C: 9\r\n", ""},
        {"a field fewer", get, replies(two, 0, "ab"), "\r\nX-A: 1\r\nX-B: 2\r\n", "X-C"},
        {"another status", get, replies(two, 404, "ab"), "HTTP/1.1 404 Not Found\r\n", ""},
        {"another version", ka10, replies(two, 404, "ab"), "HTTP/1.0 404 Not Found\r\n", ""},
        {"no fields", get, replies({}, 0, "ab"), "HTTP/1.1 200 OK\r\nDate: ", "X-"},
        {"a long body", get, replies(two, 0, std::string(3000, 'a')),
         "\r\nTransfer-Encoding: chunked\r\n", "Content-Length"},
        {"a short one again", get, replies(two, 0, "ab"), "\r\nContent-Length: 2\r\n",
         "Transfer-Encoding"},
        {"a declared length", get, replies({{"Content-Length", "2"}}, 0, "ab"),
         "\r\nContent-Length: 2\r\n", ""},
        {"the length dropped for 204", get, replies({{"Content-Length", "2"}}, 204, ""), "",
         "Content-Length"},
        {"an invalid length", get,
         replies({{"Content-Length", "x"}, {"Content-Length", "2"}}, 0, "abc"),
         "\r\nContent-Length: 3\r\n", "Content-Length: x"},
        {"a valid length again", get, replies({{"Content-Length", "2"}}, 0, "ab"),
         "\r\nContent-Length: 2\r\n", ""},
        {"a value with line ends", get, replies({{"X-A", " 1\r\n2 "}}, 0, "ab"),
         "\r\nX-A: 1  2\r\n", ""},
        {"an invalid name", get, replies({{"X A", "1"}, {"X-B", "2"}}, 0, "ab"), "\r\nX-B: 2\r\n",
         "X A"},
        {"the handler's Connection", get, replies({{"Connection", "keep-alive"}}, 0, "ab"),
         "\r\nConnection: keep-alive\r\n", ""},
        {"the same, closing", get + "\r\nConnection: close",
         replies({{"Connection", "keep-alive"}}, 0, "ab"), "\r\nConnection: close\r\n",
         "keep-alive"},
        {"304 drops the type", get, replies({{"Content-Type", "text/css"}}, 304, ""), "",
         "Content-Type"},
        {"200 keeps it", get, replies({{"Content-Type", "text/css"}}, 0, "ab"),
         "\r\nContent-Type: text/css\r\n", ""},
        // Fields added as the last reply's, then changed by other means.
        {"four fields", get,
         replies({{"X-A", "1"}, {"X-B", "1"}, {"X-C", "1"}, {"X-D", "1"}}, 0, "ab"),
         "\r\nX-A: 1\r\nX-B: 1\r\nX-C: 1\r\nX-D: 1\r\n", ""},
        {"three of them", get, replies({{"X-A", "1"}, {"X-B", "1"}, {"X-C", "1"}}, 0, "ab"),
         "\r\nX-A: 1\r\nX-B: 1\r\nX-C: 1\r\n", "X-D"},
        {"a removal moves the rest", get,
         [](ResponseWriter& w) {
             // Starts out with the three fields of the case before, so they match what the framer
             // kept until the removal below.
             for (const char* name : {"X-A", "X-B", "X-C", "X-D"}) w.Headers().Add(name, "1");
             // X-B now stands first, where the last reply had X-A; a match noted by position
             // before the removal would bring out the wrong field.
             w.Headers().Del("X-A");
             w.Write("ab");
         },
         "\r\nX-B: 1\r\nX-C: 1\r\nX-D: 1\r\n", "X-A"},
        {"three again", get, replies({{"X-A", "1"}, {"X-B", "1"}, {"X-C", "1"}}, 0, "ab"),
         "\r\nX-A: 1\r\nX-B: 1\r\nX-C: 1\r\n", "X-D"},
        {"a value set anew", get,
         [](ResponseWriter& w) {
             for (const char* name : {"X-A", "X-B", "X-C"}) w.Headers().Add(name, "1");
             // Changes a field after it was added equal to the last reply's, so a match noted when
             // it was added no longer holds.
             w.Headers().Set("X-B", "5");
             w.Write("ab");
         },
         "\r\nX-A: 1\r\nX-B: 5\r\nX-C: 1\r\n", ""},
        {"a header assigned whole", get,
         [](ResponseWriter& w) {
             // From another reply's header, as its framing left it.
             detail::ResponseFramer other;
             for (const char* name : {"X-E", "X-F", "X-G"}) other.Headers().Add(name, "7");
             // Fixes the status, so that the other framer has dealt with its header before it is
             // assigned.
             other.WriteHeader(200);
             // The other framer is destroyed when the handler returns, before Finish and Build, so
             // the reply can't lean on anything that belongs to it.
             w.Headers() = other.Headers();
             w.Write("ab");
         },
         "\r\nX-E: 7\r\nX-F: 7\r\nX-G: 7\r\n", "X-B"},
        {"an early head", get,
         [](ResponseWriter& w) {
             w.Headers().Set("Link", "</a.css>");
             // An informational status goes out as a head of its own and leaves the final one
             // open. The Link set next belongs to the 200 that the Write brings about.
             w.WriteHeader(103);
             w.Headers().Set("Link", "</b.css>");
             w.Write("ab");
         },
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nLink: </b.css>\r\n",
         ""},
        {"changed after the status", get,
         [](ResponseWriter& w) {
             w.Headers().Set("Link", "</b.css>");
             w.WriteHeader(200);
             // Too late to count: WriteHeader has settled the fields, and the reply keeps
             // "</b.css>".
             w.Headers().Set("Link", "</c.css>");
             w.Write("ab");
         },
         "\r\nLink: </b.css>\r\n", "c.css"},
    };
    detail::ResponseFramer reused;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new framer for each case has nothing kept from an earlier reply, so what it makes is
        // the measure for the reused one.
        detail::ResponseFramer fresh;
        const Served expected = serve(fresh, c.request, false, c.handler, RequestBody::Read);
        const Served s = serve(reused, c.request, false, c.handler, RequestBody::Read);
        EXPECT_EQ(withoutDate(s.reply), withoutDate(expected.reply));
        EXPECT_STREQ(name(s.after), name(expected.after));
        // An empty string is found at offset 0, so a case without a part to show passes here.
        EXPECT_NE(s.reply.find(c.shows), std::string::npos) << s.reply;
        // The guard is needed because an empty string would be found in any reply and fail the
        // check.
        if (*c.hides != '\0') {
            EXPECT_EQ(s.reply.find(c.hides), std::string::npos) << s.reply;
        }
    }
}

// Replies up to the joined limit go to the kernel as one buffer, larger ones
// in the pieces they were written in; either way the bytes are the head then
// the body, and a reply after a larger one has nothing of it.
TEST(ResponseFraming, JoinsRepliesUpToTheLimit) {
    const std::string get = "GET / HTTP/1.1\r\nHost: a";
    constexpr size_t limit = detail::ResponseFramer::JoinedLimit;
    // Written as a static piece, a copied one and a static one again, the
    // body being a run of 'a' to 'z' so that a misplaced piece shows.
    auto body = [](size_t size) {
        std::string b(size, ' ');
        // Neighbouring bytes differ and the run repeats after 26, so a piece that is swapped or
        // doubled changes the text, which a body of one letter would hide.
        for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>('a' + i % 26);
        return b;
    };
    auto writes = [](const std::string& b, bool declared) {
        // Holds the body by reference, so the string must outlive the serve call; both callers
        // keep it in a local.
        return [&b, declared](ResponseWriter& w) {
            if (declared) w.Headers().Set("Content-Length", std::to_string(b.size()));
            const std::string_view all = b;
            // Rounds down, and the last piece takes the rest: a body of 10 is written as 3, 3 and
            // 4 bytes.
            const size_t third = b.size() / 3;
            w.WriteStatic(all.substr(0, third));
            w.Write(all.substr(third, third));
            w.WriteStatic(all.substr(2 * third));
        };
    };
    detail::ResponseFramer framer;
    // Measures the head instead of spelling out its length, so the cases stay at the edge of the
    // limit when the head's fields change.
    auto headSize = [&](bool declared, size_t bodySize) {
        const std::string b = body(bodySize);
        const Served s = serve(framer, get, false, writes(b, declared), RequestBody::Read);
        return s.reply.find("\r\n\r\n") + 4;
    };
    // Heads with a four-digit length; the Date is of one length always.
    const size_t declaredHead = headSize(true, 8000);
    // Without a declared length 3000 bytes are sent chunked, and that head does not name the
    // body's size, so its length holds for the larger bodies below.
    const size_t chunkedHead = headSize(false, 3000);
    struct Case {
        const char* name;
        bool declared;
        size_t body;
        bool joined;
    };
    // The large bodies are worked back from the limit: for chunks, head + 6 + body + 7 comes to
    // exactly the limit, and one byte more must split the reply. The small cases after them show
    // that the framer goes back to one buffer.
    const std::vector<Case> cases = {
        {"at the limit", true, limit - declaredHead, true},
        {"one byte past it", true, limit - declaredHead + 1, false},
        {"small after a large one", true, 10, true},
        // Four hex digits and a line end before the body, "\r\n0\r\n\r\n" after it.
        {"chunked at the limit", false, limit - chunkedHead - 6 - 7, true},
        {"chunked past it", false, limit - chunkedHead - 6 - 7 + 1, false},
        {"chunked after a large one", false, 3000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string b = body(c.body);
        const Served s = serve(framer, get, false, writes(b, c.declared), RequestBody::Read);
        // One piece means that head and body were joined.
        EXPECT_EQ(framer.Pieces().size() == 1, c.joined) << framer.Pieces().size();
        const size_t headEnd = s.reply.find("\r\n\r\n") + 4;
        std::string expected = b;
        // The three writes come out as a single chunk, with its size in lower-case hex: 3000 bytes
        // give "bb8", a line end, the body and the closing zero chunk.
        if (!c.declared) {
            std::ostringstream size;
            size << std::hex << b.size();
            expected = size.str() + "\r\n" + b + "\r\n0\r\n\r\n";
        }
        EXPECT_EQ(s.reply.substr(headEnd), expected);
        if (c.joined) {
            EXPECT_LE(s.reply.size(), limit);
        }
    }
}

// A head kept from the last reply still carries the Date of its own second.
TEST(ResponseFraming, DatesAKeptHeadAnew) {
    auto dateOf = [](const std::string& reply) {
        // 8 is the length of "\r\nDate: ", so the result starts at the value.
        const size_t at = reply.find("\r\nDate: ") + 8;
        return reply.substr(at, reply.find("\r\n", at) - at);
    };
    const std::string request = "GET / HTTP/1.1\r\nHost: a";
    auto handler = [](ResponseWriter& w) { w.Write("ab"); };
    detail::ResponseFramer framer;
    // Taken before the first reply, so the loop below can wait for the clock to leave this second.
    const std::time_t first = std::time(nullptr);
    serve(framer, request, false, handler, RequestBody::Read);
    while (std::time(nullptr) == first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The second reply is bracketed by two readings of the clock, as a second may turn while it is
    // made; the date of either one is right.
    const std::time_t before = std::time(nullptr);
    const Served s = serve(framer, request, false, handler, RequestBody::Read);
    const std::time_t after = std::time(nullptr);
    const std::string date = dateOf(s.reply);
    EXPECT_TRUE(date == detail::FormatHttpDate(before) || date == detail::FormatHttpDate(after))
        << date;
}

// A value that differs from the last reply's in one byte, wherever it is and
// whatever the value's length, shows in the reply.
TEST(ResponseFraming, ReusedFramerSeesAnyChangedByte) {
    const std::string request = "GET / HTTP/1.1\r\nHost: a";
    // Shared by all lengths and offsets, so every reply but the first is made with another one
    // kept.
    detail::ResponseFramer framer;
    // The lengths lie at and around 4, 8 and 16, and go beyond, where a comparison that takes
    // several bytes at a time would change its step or leave a tail.
    for (size_t length : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 25, 40}) {
        // First, middle and last byte; for length 5 these are 0, 2 and 4, and for length 1 all
        // three are byte 0.
        for (size_t at : {size_t{0}, length / 2, length - 1}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at));
            std::string value(length, 'v');
            // The first pass leaves the value all 'v' and makes it the kept one; the second
            // changes a single byte. For length 5 at byte 2, "vvvvv" is followed by "vvwvv".
            for (const char byte : {'v', 'w'}) {
                value[at] = byte;
                const Served s = serve(
                    framer, request, false,
                    [&](ResponseWriter& w) {
                        w.Headers().Set("X-Value", value);
                        w.Write("ab");
                    },
                    RequestBody::Read);
                // The line ends on both sides make this the whole value, so a stale or cut one
                // does not match.
                EXPECT_NE(s.reply.find("\r\nX-Value: " + value + "\r\n"), std::string::npos)
                    << s.reply;
            }
        }
    }
}

}  // namespace
