/*
 * Checks how static files are served over HTTP: byte ranges, conditional requests, HEAD replies,
 * and the choice of a content type. The request tests go through one helper, which builds a
 * request, runs the file server over the embedded `web` tree and returns a recorder holding the
 * reply. That recorder also keeps the address of each piece handed over as static data, so a test
 * can tell embedded bytes from copies. Multipart replies are taken apart by a strict parser that
 * returns no parts on a framing error, so callers compare the number of parts before looking into
 * them. The range parser and the two content type functions are also called directly, without a
 * request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testFS.hpp"
#include "vimbra_plugin/platform/http/file_server.hpp"
#include "vimbra_plugin/platform/http/range.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"

namespace vimbra_plugin::platform::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Records where every WriteStatic piece points, to prove bodies are sent
// from the embedded bytes and not from copies.
class StaticRecorder : public ResponseRecorder {
  public:
    // Notes the view before passing it on to Write, so the body is still recorded as usual. Data
    // sent through Write alone leaves no entry, which is how multipart framing is told apart from
    // file bytes.
    bool WriteStatic(std::string_view data) override {
        Pieces.push_back(data);
        return Write(data);
    }
    // Views and not copies, because the tests compare their addresses with those of the embedded
    // file.
    std::vector<std::string_view> Pieces;
};

// Targets are relative to `web`, so "/digits.txt" names web/digits.txt in testFS. A non-empty
// presetEtag plays the part of a wrapping handler that sets an ETag before the file server runs;
// an empty one leaves the header out.
StaticRecorder serve(std::string_view method, std::string_view target, const Fields& headers,
                     std::string_view presetEtag = {}) {
    auto web = testFS.Sub("web");
    EXPECT_TRUE(web.Ok());
    Request r = NewRequest(method, target);
    // Add keeps repeated fields, in the order given. The rows that check which of two equal names
    // counts depend on that.
    for (const auto& [k, v] : headers) r.Headers.Add(k, v);
    StaticRecorder w;
    if (!presetEtag.empty()) w.Headers().Set("Etag", presetEtag);
    FileServer(*web).ServeHTTP(w, r);
    return w;
}

// Takes names from the root of testFS, "web/large.txt" where a request says "/large.txt". A failed
// read is recorded as a test failure and yields an empty view, so the caller goes on without
// touching a missing value.
std::string_view fileData(std::string_view name) {
    auto data = testFS.ReadFile(name);
    EXPECT_TRUE(data.Ok()) << name;
    return data.Ok() ? *data : std::string_view();
}

// One part of a multipart reply, copied out of the body so that it outlives the recorder it came
// from.
struct Part {
    std::string ContentRange;
    std::string ContentType;
    std::string Data;
};

// Splits a multipart/byteranges body, insisting on the exact framing; an
// empty result means the framing was wrong.
std::vector<Part> parseMultipart(const ResponseRecorder& w) {
    std::string_view type = w.Result.Get("Content-Type");
    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    if (!type.starts_with(prefix)) return {};
    std::string boundary(type.substr(prefix.size()));
    // The boundary must be exactly 60 lowercase hex digits. The fixed length is what makes the
    // total size of a multipart reply predictable.
    if (boundary.size() != 60 ||
        boundary.find_first_not_of("0123456789abcdef") != std::string::npos)
        return {};
    std::string_view body = w.Body;
    const std::string first = "--" + boundary + "\r\n";
    const std::string next = "\r\n--" + boundary + "\r\n";
    const std::string last = "\r\n--" + boundary + "--\r\n";
    if (!body.starts_with(first) || !body.ends_with(last)) return {};
    // Cuts off the opening and the closing delimiter. What is left is heads and data with only the
    // middle delimiter between the parts.
    body = body.substr(first.size(), body.size() - first.size() - last.size());
    std::vector<Part> parts;
    for (;;) {
        auto headEnd = body.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) return {};
        std::string_view head = body.substr(0, headEnd);
        Part p;
        constexpr std::string_view cr = "Content-Range: ", ct = "\r\nContent-Type: ";
        auto typeAt = head.find(ct);
        // Fixes the order of the two fields as well: Content-Range has to open the head and
        // Content-Type has to follow it.
        if (!head.starts_with(cr) || typeAt == std::string_view::npos) return {};
        p.ContentRange = head.substr(cr.size(), typeAt - cr.size());
        p.ContentType = head.substr(typeAt + ct.size());
        body.remove_prefix(headEnd + 4);
        auto end = body.find(next);
        // For the last part no delimiter is found and end is npos, so substr takes all that
        // remains. That is exactly the data, because the closing delimiter was cut off before the
        // loop.
        p.Data = body.substr(0, end);
        parts.push_back(std::move(p));
        if (end == std::string_view::npos) return parts;
        body.remove_prefix(end + next.size());
    }
}

constexpr std::string_view textPlain = "text/plain; charset=utf-8";
// Eleven bytes with the newline, so valid offsets run from 0 to 10. It has to equal the content of
// web/digits.txt, since whole replies are compared with it.
constexpr std::string_view digits = "0123456789\n";

// Every Range case on the 11-byte file. `pieces` are "first-last" pairs: one
// gives a single 206, more a multipart 206; 416 rows name their Content-Range.
TEST(FileServerRange, DigitsTable) {
    struct Case {
        std::string range;
        int code;
        std::vector<std::string> pieces;  // 206: "a-b" of each part
        std::string contentRange;         // 416: the header, or "" for none
    };
    // Ends up with 101 ranges, the first one plus 100 from the loop, which is one more than the
    // cap of 100.
    std::string many = "0-0";
    for (int i = 1; i < 101; ++i) many += ",0-0";
    // Ends past the file are clamped, so 5-1000 becomes 5-10, and a suffix counts from the end, so
    // -5 starts at 11 - 5 = 6. The second row asks for 11+10+9+8+7 = 45 bytes of an 11-byte file
    // and gets the whole file. A 416 names the size when no range overlaps, and leaves it out when
    // the header is malformed. "100-x" counts as not overlapping, since its start is already past
    // the end. "-0" selects nothing, yet is merely dropped when another range fits.
    const Case cases[] = {
        {"", 200, {}, ""},
        {"bytes=0-,1-,2-,3-,4-", 200, {}, ""},
        {"bytes=", 200, {}, ""},
        {"bytes= , , ", 200, {}, ""},
        {"bytes=0-4", 206, {"0-4"}, ""},
        {"bytes=2-", 206, {"2-10"}, ""},
        {"bytes=-5", 206, {"6-10"}, ""},
        {"bytes=3-7", 206, {"3-7"}, ""},
        {"bytes=0-0,-2", 206, {"0-0", "9-10"}, ""},
        {"bytes=0-1,5-8", 206, {"0-1", "5-8"}, ""},
        {"bytes=0-1,5-", 206, {"0-1", "5-10"}, ""},
        {"bytes=5-1000", 206, {"5-10"}, ""},
        {"bytes=0-9", 206, {"0-9"}, ""},
        {"bytes=0-10", 206, {"0-10"}, ""},
        {"bytes=0-11", 206, {"0-10"}, ""},
        {"bytes=10-11", 206, {"10-10"}, ""},
        {"bytes=10-", 206, {"10-10"}, ""},
        {"bytes=11-", 416, {}, "bytes */11"},
        {"bytes=11-12", 416, {}, "bytes */11"},
        {"bytes=12-12", 416, {}, "bytes */11"},
        {"bytes=11-100", 416, {}, "bytes */11"},
        {"bytes=12-100", 416, {}, "bytes */11"},
        {"bytes=100-", 416, {}, "bytes */11"},
        {"bytes=100-1000", 416, {}, "bytes */11"},
        {"bytes=100-x", 416, {}, "bytes */11"},
        {"bytes=5-4", 416, {}, ""},
        {"bytes=1-2-3", 416, {}, ""},
        {"bytes=9223372036854775808-", 416, {}, ""},
        {"Bytes=0-1", 416, {}, ""},
        {"items=0-1", 416, {}, ""},
        {"bytes=0-1,x", 416, {}, ""},
        {"bytes=--1", 416, {}, ""},
        {"bytes=-", 416, {}, ""},
        {"bytes=+1-+2", 206, {"1-2"}, ""},
        {"bytes=-9223372036854775807", 206, {"0-10"}, ""},
        {"bytes=   1 -2   ,  4- 5, 7 - 8 , ,,", 206, {"1-2", "4-5", "7-8"}, ""},
        {"bytes=0-0,0-0", 206, {"0-0", "0-0"}, ""},
        {"bytes=1-1,0-0", 206, {"1-1", "0-0"}, ""},
        {"bytes=-0", 416, {}, "bytes */11"},
        {"bytes=-0,0-1", 206, {"0-1"}, ""},
        {"bytes=" + many, 200, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto w =
            serve("GET", "/digits.txt", c.range.empty() ? Fields{} : Fields{{"Range", c.range}});
        ASSERT_EQ(w.Code, c.code);
        if (c.code == 416) {
            EXPECT_EQ(w.Result.Get("Content-Range"), c.contentRange);
            // Get yields an empty string for an absent field too, so Has is needed to show that
            // the malformed rows send no Content-Range at all.
            EXPECT_EQ(w.Result.Has("Content-Range"), !c.contentRange.empty());
            EXPECT_EQ(w.Body, c.contentRange.empty() ? "invalid range\n"
                                                     : "invalid range: failed to overlap\n");
            EXPECT_EQ(w.Result.Get("Content-Type"), textPlain);
            EXPECT_FALSE(w.Result.Has("Content-Length"));
            EXPECT_FALSE(w.Result.Has("Accept-Ranges"));
            continue;
        }
        EXPECT_EQ(w.Result.Get("Accept-Ranges"), "bytes");
        EXPECT_EQ(w.Result.Get("Content-Length"), std::to_string(w.Body.size()));
        if (c.code == 200) {
            EXPECT_EQ(w.Body, digits);
            EXPECT_EQ(w.Result.Get("Content-Type"), textPlain);
            EXPECT_FALSE(w.Result.Has("Content-Range"));
            continue;
        }
        // Both ends are inclusive, hence the + 1: "9-10" becomes substr(9, 2), the digit 9 and the
        // newline.
        auto slice = [](const std::string& piece) {
            auto dash = piece.find('-');
            std::size_t a = std::stoul(piece.substr(0, dash)),
                        b = std::stoul(piece.substr(dash + 1));
            return std::string(digits.substr(a, b - a + 1));
        };
        if (c.pieces.size() == 1) {
            EXPECT_EQ(w.Result.Get("Content-Range"), "bytes " + c.pieces[0] + "/11");
            EXPECT_EQ(w.Result.Get("Content-Type"), textPlain);
            EXPECT_EQ(w.Body, slice(c.pieces[0]));
            continue;
        }
        // With several ranges each part names its own, so the reply's header must not carry one.
        EXPECT_FALSE(w.Result.Has("Content-Range"));
        auto parts = parseMultipart(w);
        // Stops the test on a mismatch, because the loop below indexes the expected pieces by the
        // number of parsed parts. A framing error shows up here as 0 parts.
        ASSERT_EQ(parts.size(), c.pieces.size()) << w.Body;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].ContentRange, "bytes " + c.pieces[i] + "/11");
            EXPECT_EQ(parts[i].ContentType, textPlain);
            EXPECT_EQ(parts[i].Data, slice(c.pieces[i]));
        }
    }
    // The first part takes 64 bytes of delimiter, 72 of head with its blank line, and 1 of data:
    // 137. The second takes 66 + 73 + 2 = 141, its delimiter starting with a line break and its
    // range being one digit longer. The closing delimiter adds 68, which makes 346.
    EXPECT_EQ(serve("GET", "/digits.txt", {{"Range", "bytes=0-0,-2"}}).Result.Get("Content-Length"),
              "346");
}

// With no bytes to select from, a well-formed range is ignored and the empty file is sent with
// 200, even for "-0" and "5-9", which would not count as overlapping. The syntax is still judged,
// so a malformed header gets 416 here as well.
TEST(FileServerRange, EmptyFileIgnoresRanges) {
    for (std::string_view range : {"bytes=0-", "bytes=-1", "bytes=-0", "bytes=5-9"}) {
        SCOPED_TRACE(range);
        auto w = serve("GET", "/empty", {{"Range", std::string(range)}});
        EXPECT_EQ(w.Code, 200);
        EXPECT_EQ(w.Result.Get("Content-Length"), "0");
        EXPECT_TRUE(w.Body.empty());
    }
    auto bad = serve("GET", "/empty", {{"Range", "bytes=x"}});
    EXPECT_EQ(bad.Code, 416);
}

// Range is honoured for POST and PUT too, while If-Range is looked at only for GET and HEAD. No
// ETag is set and the files have no modification time, so neither the tag nor the date can match,
// and GET and HEAD fall back to the whole file. The POST row ignores the same tag and stays at
// 206. An empty If-Range counts as absent.
TEST(FileServerRange, EveryMethodIfRangeOnlyForGetAndHead) {
    struct Case {
        std::string_view method;
        Fields headers;
        int code;
    };
    const Case cases[] = {
        {"POST", {{"Range", "bytes=0-4"}}, 206},
        {"PUT", {{"Range", "bytes=0-1,3-4"}}, 206},
        {"GET", {{"Range", "bytes=0-4"}, {"If-Range", "\"x\""}}, 200},
        {"GET", {{"Range", "bytes=0-4"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200},
        {"HEAD", {{"Range", "bytes=0-4"}, {"If-Range", "\"x\""}}, 200},
        {"POST", {{"Range", "bytes=0-4"}, {"If-Range", "\"x\""}}, 206},
        {"GET", {{"Range", "bytes=0-4"}, {"If-Range", ""}}, 206},
    };
    for (const auto& c : cases) {
        // Labels the row by its last header, so each row needs at least one.
        SCOPED_TRACE(std::string(c.method) + " " + c.headers.back().first + ": " +
                     c.headers.back().second);
        auto w = serve(c.method, "/digits.txt", c.headers);
        EXPECT_EQ(w.Code, c.code);
        if (c.method == "HEAD") {
            EXPECT_TRUE(w.Body.empty());
        } else if (c.code == 200) {
            EXPECT_EQ(w.Body, digits);
        } else if (w.Result.Has("Content-Range")) {
            // Only a reply with a single range has this header, and each such row with a body asks
            // for 0-4. The multipart row falls through to the part count.
            EXPECT_EQ(w.Body, "01234");
        } else {
            EXPECT_EQ(parseMultipart(w).size(), 2u);
        }
    }
}

// Preconditions without a modification time; an ETag only when a wrapping
// handler set one.
TEST(FileServerPreconditions, Table) {
    struct Case {
        std::string_view method;
        Fields headers;
        int code;
        // Set on the reply before the file server runs. Left empty, the file has no validator, and
        // then only "*" can match.
        std::string_view etag = {};
    };
    // If-Match and If-Range compare strongly, so W/"v1" fails even against an identical tag,
    // whereas If-None-Match compares weakly and W/"v1" matches "v1". A matching If-None-Match
    // gives 304 for GET and HEAD and 412 for other methods. A tag list is read up to its first
    // malformed entry: the "*" in "garbage, *" is never reached, but the one after "a" is.
    // Preconditions come before Range, so a failed one gives 304 or 412 and no 206.
    const Case cases[] = {
        {"GET", {{"If-Match", "*"}}, 200},
        {"GET", {{"If-Match", "\"a\", *"}}, 200},
        {"POST", {{"If-Match", "*"}}, 200},
        {"GET", {{"If-Match", "\"x\""}}, 412},
        {"GET", {{"If-Match", "garbage"}}, 412},
        {"GET", {{"If-Match", "garbage, *"}}, 412},
        {"HEAD", {{"If-Match", "\"x\""}}, 412},
        {"DELETE", {{"If-Match", "\"x\""}}, 412},
        {"GET", {{"If-None-Match", "*"}}, 304},
        {"HEAD", {{"If-None-Match", "*"}}, 304},
        {"GET", {{"If-None-Match", "\"a\", *"}}, 304},
        {"POST", {{"If-None-Match", "*"}}, 412},
        {"GET", {{"If-None-Match", "\"x\""}}, 200},
        {"GET", {{"If-None-Match", "garbage, *"}}, 200},
        {"POST", {{"If-None-Match", "\"x\""}}, 200},
        {"GET", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200},
        {"GET", {{"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200},
        {"GET", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}}, 304},
        {"GET", {{"If-Match", "\"x\""}, {"Range", "bytes=0-1"}}, 412},
        // Against an ETag set before the file server runs.
        {"GET", {{"If-Match", "\"v1\""}}, 200, "\"v1\""},
        {"GET", {{"If-Match", "W/\"v1\""}}, 412, "W/\"v1\""},
        {"GET", {{"If-None-Match", "W/\"v1\""}}, 304, "\"v1\""},
        {"PUT", {{"If-None-Match", "\"v1\""}}, 412, "\"v1\""},
        {"GET", {{"If-Range", "\"v1\""}, {"Range", "bytes=0-1"}}, 206, "\"v1\""},
        {"GET", {{"If-Range", "W/\"v1\""}, {"Range", "bytes=0-1"}}, 200, "W/\"v1\""},
        // An empty If-Match asks nothing; of a repeated field the first counts,
        // whatever the case of its name.
        {"GET", {{"If-Match", ""}}, 200},
        {"GET", {{"if-match", "\"x\""}, {"If-Match", "*"}}, 412},
        {"GET", {{"If-None-Match", "\"x\""}, {"IF-NONE-MATCH", "*"}}, 200},
        {"GET", {{"Range", "bytes=0-1"}, {"Range", "bytes=x"}}, 206},
        {"GET",
         {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}, {"If-Range", "W/\"v1\""}},
         206,
         "\"v1\""},
        {"GET",
         {{"If-Range", "\"v1\""}, {"If-Match", "\"v1\""}, {"Range", "bytes=0-1"}},
         206,
         "\"v1\""},
    };
    for (const auto& c : cases) {
        std::string trace(c.method);
        for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
        SCOPED_TRACE(trace + " etag " + std::string(c.etag));
        auto w = serve(c.method, "/digits.txt", c.headers, c.etag);
        EXPECT_EQ(w.Code, c.code);
        // These replies describe no content, so none of the fields about a body may be left over.
        // The 206 rows are checked by their code alone, as the range tests cover their bytes.
        if (c.code == 304 || c.code == 412) {
            EXPECT_TRUE(w.Body.empty());
            for (std::string_view h : {"Content-Type", "Content-Length", "Accept-Ranges",
                                       "Content-Range", "Last-Modified"})
                EXPECT_FALSE(w.Result.Has(h)) << h;
        } else if (c.code == 200) {
            EXPECT_EQ(w.Body, c.method == "HEAD" ? "" : digits);
        }
    }
}

TEST(FileServerRange, HeadGetsGetsExactHeaderWithoutBody) {
    // One value for each kind of reply: whole file, single range, multipart, no overlap and
    // malformed.
    for (std::string_view range : {"", "bytes=2-5", "bytes=0-0,-2", "bytes=20-", "bytes=x"}) {
        SCOPED_TRACE(range);
        Fields h = range.empty() ? Fields{} : Fields{{"Range", std::string(range)}};
        auto get = serve("GET", "/digits.txt", h);
        auto head = serve("HEAD", "/digits.txt", h);
        EXPECT_EQ(head.Code, get.Code);
        // The equal count together with the loop below shows that HEAD neither lacks a field nor
        // adds one.
        ASSERT_EQ(head.Result.Fields().size(), get.Result.Fields().size());
        for (const auto& f : get.Result.Fields()) {
            // Only the type is exempt from the exact comparison. Content-Length still has to
            // agree, because a new boundary has the same length as the old one.
            if (f.Name == "Content-Type" && f.Value.starts_with("multipart/")) {
                EXPECT_TRUE(head.Result.Get(f.Name).starts_with("multipart/byteranges; boundary="));
                continue;  // a fresh random boundary each time
            }
            EXPECT_EQ(head.Result.Get(f.Name), f.Value) << f.Name;
        }
        // A 416 carries an error text instead of file data, so for it only the code and the header
        // fields are compared.
        if (get.Code != 416) {
            EXPECT_FALSE(get.Body.empty());
            EXPECT_TRUE(head.Body.empty());
        }
    }
}

TEST(FileServerRange, LargeFileWholeAndRangedFromTheEmbeddedBytes) {
    std::string_view large = fileData("web/large.txt");
    // A lower bound only. The multipart request further down also expects 70000-99999 to come back
    // unclamped, so the file needs at least 100000 bytes.
    ASSERT_GT(large.size(), 64u * 1024);
    // Tells whether a piece lies entirely within the embedded file's memory, which a copy of the
    // same bytes would not.
    auto inFile = [&](std::string_view piece) {
        return piece.data() >= large.data() &&
               piece.data() + piece.size() <= large.data() + large.size();
    };

    auto whole = serve("GET", "/large.txt", {});
    EXPECT_EQ(whole.Code, 200);
    EXPECT_EQ(whole.Result.Get("Content-Length"), std::to_string(large.size()));
    EXPECT_EQ(whole.Body, large);
    // The whole file must go out as one piece that starts at the embedded data itself.
    ASSERT_EQ(whole.Pieces.size(), 1u);
    EXPECT_EQ(whole.Pieces[0].data(), large.data());

    // The range runs across offset 65536, so a reply cut at 64 KiB would show. It covers 70005 -
    // 65530 + 1 = 4476 bytes.
    auto one = serve("GET", "/large.txt", {{"Range", "bytes=65530-70005"}});
    EXPECT_EQ(one.Code, 206);
    EXPECT_EQ(one.Result.Get("Content-Range"), "bytes 65530-70005/" + std::to_string(large.size()));
    EXPECT_EQ(one.Body, large.substr(65530, 70005 - 65530 + 1));
    ASSERT_EQ(one.Pieces.size(), 1u);
    EXPECT_TRUE(inFile(one.Pieces[0]));

    auto multi = serve("GET", "/large.txt", {{"Range", "bytes=0-9,70000-99999,-5"}});
    EXPECT_EQ(multi.Code, 206);
    EXPECT_EQ(multi.Result.Get("Content-Length"), std::to_string(multi.Body.size()));
    auto parts = parseMultipart(multi);
    ASSERT_EQ(parts.size(), 3u);
    const std::string size = std::to_string(large.size());
    EXPECT_EQ(parts[0].ContentRange, "bytes 0-9/" + size);
    EXPECT_EQ(parts[0].Data, large.substr(0, 10));
    EXPECT_EQ(parts[1].ContentRange, "bytes 70000-99999/" + size);
    EXPECT_EQ(parts[1].Data, large.substr(70000, 30000));
    EXPECT_EQ(parts[2].ContentRange, "bytes " + std::to_string(large.size() - 5) + "-" +
                                         std::to_string(large.size() - 1) + "/" + size);
    EXPECT_EQ(parts[2].Data, large.substr(large.size() - 5));
    // One piece for each range: the file data goes out as static pieces, while the delimiters and
    // part heads are written some other way and do not appear here.
    ASSERT_EQ(multi.Pieces.size(), 3u);
    for (auto p : multi.Pieces) EXPECT_TRUE(inFile(p));
}

// One hundred ranges are served and one more turns the reply into the whole file with 200, not
// into an error. The large file keeps the total size out of it: 101 single bytes are far less than
// it holds, whereas they would exceed the 11-byte file.
TEST(FileServerRange, CapOnTheNumberOfRanges) {
    std::string_view large = fileData("web/large.txt");
    auto list = [](int n) {
        std::string s = "bytes=0-0";
        for (int i = 1; i < n; ++i) s += ",0-0";
        return s;
    };
    auto hundred = serve("GET", "/large.txt", {{"Range", list(100)}});
    EXPECT_EQ(hundred.Code, 206);
    EXPECT_EQ(parseMultipart(hundred).size(), 100u);
    auto over = serve("GET", "/large.txt", {{"Range", list(101)}});
    EXPECT_EQ(over.Code, 200);
    EXPECT_EQ(over.Body.size(), large.size());
}

TEST(ParseRange, CountsOnlyNonEmptyElementsAgainstTheCap) {
    struct Case {
        std::string header;
        RangeStatus status;
        // Zero together with the status Ok means that the header is to be ignored, which the file
        // server answers with the whole file.
        std::size_t count;
    };
    // Puts the separator between elements only. With ", ," each gap holds a blank element, so 100
    // ranges come with 99 blanks, and these must not count towards the cap.
    auto repeat = [](std::string_view elem, int n, std::string_view sep = ",") {
        std::string s = "bytes=";
        for (int i = 0; i < n; ++i) s.append(i ? sep : "").append(elem);
        return s;
    };
    // The cap is applied before the elements are judged: 101 times garbage is ignored, while 100
    // times is invalid. The unit comes earlier still, so "items=" is invalid even with 101
    // elements; substr(6) removes "bytes=" to build that row. "500-" is well-formed but starts
    // past the size of 11.
    const Case cases[] = {
        {repeat("0-0", 100, ", ,"), RangeStatus::Ok, 100},
        {repeat("0-0", 101), RangeStatus::Ok, 0},
        {repeat("garbage", 101), RangeStatus::Ok, 0},  // ignored whatever they hold
        {repeat("garbage", 100), RangeStatus::Invalid, 0},
        {repeat("500-", 100), RangeStatus::NoOverlap, 0},
        {"items=" + repeat("0-0", 101).substr(6), RangeStatus::Invalid, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.substr(0, 40));
        RangeSet set = ParseRange(c.header, 11);
        EXPECT_EQ(set.Status, c.status);
        EXPECT_EQ(set.Ranges.size(), c.count);
    }
}

// Only what follows the last dot of the last path element counts, without regard to case:
// "a.js.map" goes by "map", and "dir.css/readme" has no extension. Unknown or empty extensions
// give an empty type. The last two rows pass explicit lengths so that the NUL is part of the name;
// a comparison stopping at the NUL would take the first of them for ".css".
TEST(ContentType, ExtensionTable) {
    struct Case {
        std::string_view name;
        std::string_view type;
    };
    const Case cases[] = {
        {"a.css", "text/css; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.html", "text/html; charset=utf-8"},
        {"A.HTM", "text/html; charset=utf-8"},
        {"a.xml", "text/xml; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.js.map", "application/json"},
        {"a.wasm", "application/wasm"},
        {"a.pdf", "application/pdf"},
        {"a.PNG", "image/png"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.svg", "image/svg+xml"},
        {"a.woff", "font/woff"},
        {"a.woff2", "font/woff2"},
        {"a.ttf", "font/ttf"},
        {"a.otf", "font/otf"},
        {"favicon.ico", "image/x-icon"},
        {"a.txt", "text/plain; charset=utf-8"},
        {"dir.css/readme", ""},
        {"a.tar.gz", ""},
        {"a.", ""},
        {"noext", ""},
        {".css", "text/css; charset=utf-8"},
        {"a.cssx", ""},
        {"a.xcss", ""},
        {"css", ""},
        {"a.Woff2", "font/woff2"},
        {"a.woff2x", ""},
        {std::string_view("a.css\0", 6), ""},
        {std::string_view("a.\0css", 6), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

TEST(ContentType, Sniffing) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view data;
        std::string_view type;
    };
    const std::string longText(600, 'a');
    // The control byte sits at offset 512, the first position after the 512 bytes that are
    // examined. Within them it would make the data binary.
    const std::string binaryLate = std::string(512, 'a') + '\x01';
    // The sv suffix keeps NUL bytes that a plain C string would end at. Some literals are split
    // because a hex escape takes in every hex digit after it: "\x01" joined to "AIFF" would
    // swallow the A. Of the two ftyp rows, the one with an mp42 brand is video/mp4, while isom
    // alone stays unrecognised. Data matching no signature is text unless it holds a binary
    // control byte, such as 0x01 or 0x0B, and empty data is text as well.
    const Case cases[] = {
        {""sv, "text/plain; charset=utf-8"},
        {"<!DOCTYPE HTML>"sv, "text/html; charset=utf-8"},
        {" \t\n<html>"sv, "text/html; charset=utf-8"},
        {"<HtMl lang=en>"sv, "text/html; charset=utf-8"},
        {"<p>x</p>"sv, "text/html; charset=utf-8"},
        {"<!-- c -->"sv, "text/html; charset=utf-8"},
        {"<htmlx>"sv, "text/plain; charset=utf-8"},  // no space or ">" after the tag
        {"<html"sv, "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>"sv, "text/xml; charset=utf-8"},
        {"%PDF-1.7"sv, "application/pdf"},
        {"%!PS-Adobe-3.0"sv, "application/postscript"},
        {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
        {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi"sv, "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00\x01"sv, "image/x-icon"},
        {"BM\x00\x00"sv, "image/bmp"},
        {"GIF89a..."sv, "image/gif"},
        {"RIFF\x10\x20\x30\x40WEBPVP8 "sv, "image/webp"},
        {"\x89PNG\r\n\x1A\n\x00"sv, "image/png"},
        {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
        {".snd\x00"sv, "audio/basic"},
        {"FORM\x00\x00\x00\x01"
         "AIFF"sv,
         "audio/aiff"},
        {"ID3\x04"sv, "audio/mpeg"},
        {"OggS\x00\x02"sv, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00"sv, "audio/midi"},
        {"RIFF\x00\x00\x00\x00"
         "AVI LIST"sv,
         "video/avi"},
        {"RIFF\x01\x02\x03\x04WAVEfmt "sv, "audio/wave"},
        {"\x00\x00\x00\x18"
         "ftypmp42\x00\x00\x00\x00"
         "isommp42"sv,
         "video/mp4"},
        {"\x00\x00\x00\x10"
         "ftypisom\x00\x00\x02\x00"sv,
         "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x01"sv, "video/webm"},
        {"\x00\x01\x00\x00\x00"sv, "font/ttf"},
        {"OTTO\x00"sv, "font/otf"},
        {"wOF2\x00"sv, "font/woff2"},
        {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
        {"PK\x03\x04"sv, "application/zip"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00"
         "asm\x01\x00"sv,
         "application/wasm"},
        {"\x00\x01\x02\x03"sv, "application/octet-stream"},
        {"plain text\r\n\x1B[0m"sv, "text/plain; charset=utf-8"},  // ESC is text
        {"a\x0B"
         "b"sv,
         "application/octet-stream"},
        {longText, "text/plain; charset=utf-8"},
        {binaryLate, "text/plain; charset=utf-8"},  // only the first 512 bytes count
    };
    for (const auto& c : cases) {
        // Many rows are binary, so a failure prints their first 24 bytes in escaped form.
        EXPECT_EQ(DetectContentType(c.data), c.type)
            << testing::PrintToString(std::string(c.data.substr(0, 24)));
    }
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
