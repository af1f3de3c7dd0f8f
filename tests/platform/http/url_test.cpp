#include "vimbra_plugin/platform/http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vimbra_plugin::platform::http {
namespace {

struct TargetCase {
    std::string target;
    bool isConnect;
    bool ok;
    std::string scheme, host, path, rawQuery;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << (c.isConnect ? "CONNECT " : "") << testing::PrintToString(c.target);
}

TargetCase bad(std::string target, bool isConnect) {
    return {std::move(target), isConnect, false, "", "", "", ""};
}

class RequestTargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargetTest, SplitsAndDecodes) {
    const TargetCase& c = GetParam();
    auto url = ParseRequestTarget(c.target, c.isConnect);
    ASSERT_EQ(url.Ok(), c.ok) << (url ? url->Path : url.Err().Message);
    if (!c.ok) {
        EXPECT_FALSE(url.Err().Message.empty());
        return;
    }
    EXPECT_EQ(url->Scheme, c.scheme);
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Path, c.path);
    EXPECT_EQ(url->RawQuery, c.rawQuery);
}

// The in-place parse reuses a Url: nothing of an earlier target may survive.
TEST_P(RequestTargetTest, IntoAUsedUrlGivesTheSameFields) {
    const TargetCase& c = GetParam();
    Url url;
    ASSERT_TRUE(ParseRequestTargetInto("HTTP://old:1/%7eold?oldq", url));
    ASSERT_EQ(url.Path, "/~old");
    auto ok = ParseRequestTargetInto(c.target, url, c.isConnect);
    ASSERT_EQ(ok.Ok(), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(url.Scheme, c.scheme);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Path, c.path);
    EXPECT_EQ(url.RawQuery, c.rawQuery);
}

// The scan of a target passes plain bytes several at a time: a control byte,
// a '?' or an escape counts at every offset of targets of every length up to
// three words, beside bytes of any value (those that differ from a special
// byte in bit 7 alone among them).
TEST(RequestTargetScan, SpecialBytesCountAtEveryOffset) {
    const std::string neighbours = {'a',    '\x80', '\xff', ' ',    '~',    '\x21', 'Z',
                                    '\x7e', '@',    '>',    '\xbf', '\xa5', '\x9f', '\xa0'};
    for (size_t length = 1; length <= 24; ++length) {
        SCOPED_TRACE(length);
        std::string plain = "/";
        for (int i = 0; plain.size() < length; ++i) plain += neighbours[i % neighbours.size()];
        ASSERT_TRUE(ParseRequestTarget(plain).Ok());
        EXPECT_EQ(ParseRequestTarget(plain)->Path, plain);

        for (size_t at = 1; at < plain.size(); ++at) {
            SCOPED_TRACE(at);
            for (char control : {'\x00', '\x01', '\x1f', '\x7f'}) {
                std::string target = plain;
                target[at] = control;
                auto url = ParseRequestTarget(target);
                ASSERT_FALSE(url.Ok()) << static_cast<int>(control);
                EXPECT_EQ(url.Err().Message, "invalid control character in URL");
            }

            std::string query = plain;
            query[at] = '?';
            auto split = ParseRequestTarget(query);
            ASSERT_TRUE(split.Ok());
            EXPECT_EQ(split->Path, plain.substr(0, at));
            EXPECT_EQ(split->RawQuery, plain.substr(at + 1));
            // After the first special byte the scan goes on: a control byte
            // in the query still counts, an escape there is not decoded.
            for (size_t later = at + 1; later < plain.size(); ++later) {
                std::string controlled = query;
                controlled[later] = '\x01';
                EXPECT_FALSE(ParseRequestTarget(controlled).Ok()) << later;
                std::string kept = query;
                kept[later] = '%';
                auto raw = ParseRequestTarget(kept);
                ASSERT_TRUE(raw.Ok()) << later;
                EXPECT_EQ(raw->RawQuery, kept.substr(at + 1));
            }

            std::string escaped = plain;
            escaped.replace(at, 1, "%41");
            auto decoded = ParseRequestTarget(escaped);
            ASSERT_TRUE(decoded.Ok());
            std::string want = plain;
            want[at] = 'A';
            EXPECT_EQ(decoded->Path, want);

            std::string broken = plain.substr(0, at) + "%4";
            EXPECT_FALSE(ParseRequestTarget(broken).Ok());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RequestTargetTest,
    testing::Values(
        // origin form: the query is kept as received, "#" and "+" are plain bytes
        TargetCase{"/p?q", false, true, "", "", "/p", "q"},
        TargetCase{"/ui/a%20b?x=%zz", false, true, "", "", "/ui/a b", "x=%zz"},
        TargetCase{"/a#b", false, true, "", "", "/a#b", ""},
        TargetCase{"/a+b", false, true, "", "", "/a+b", ""},
        TargetCase{"/a?b?c", false, true, "", "", "/a", "b?c"},
        TargetCase{"/ui?", false, true, "", "", "/ui", ""},
        TargetCase{"/ui%2Fstyle.css", false, true, "", "", "/ui/style.css", ""},
        TargetCase{"/%7e", false, true, "", "", "/~", ""},
        TargetCase{"//evil.com/x", false, true, "", "", "//evil.com/x", ""},
        TargetCase{"/ui?\xc3\xa9=1", false, true, "", "", "/ui", "\xc3\xa9=1"},
        // absolute form, scheme in any case
        TargetCase{"http://h/p?q", false, true, "http", "h", "/p", "q"},
        TargetCase{"HTTP://h:8080/ui//x?y", false, true, "http", "h:8080", "/ui//x", "y"},
        TargetCase{"http://h", false, true, "http", "h", "", ""},
        TargetCase{"http://h?x", false, true, "http", "h", "", "x"},
        TargetCase{"http://u@h/p", false, true, "http", "h", "/p", ""},
        TargetCase{"http://[::1]:80/", false, true, "http", "[::1]:80", "/", ""},
        bad("http://h:x/", false), bad("http://h /", false), bad("http:x", false),
        // authority form only for CONNECT; "*" kept verbatim
        TargetCase{"h:1", true, true, "", "h:1", "", ""}, bad("h:1", false),
        TargetCase{"/ui//style.css", true, true, "", "", "/ui//style.css", ""},
        TargetCase{"*", false, true, "", "", "*", ""},
        // nothing else is a request target, nor is a bad escape in the path
        bad("", false), bad("../x", false), bad("x", false), bad("1http://h/", false),
        bad("/%zz", false), bad("/%2", false), bad("/a%", false), bad("/a\x01", false)));

TEST(PathUnescape, DecodesAndRejectsBadEscapes) {
    EXPECT_EQ(*PathUnescape("a%20b%2F%2fc+d"), "a b//c+d");
    EXPECT_EQ(*PathUnescape("%00%ff"), std::string("\0\xff", 2));
    for (const char* bad : {"%", "%2", "%zz", "a%g1", "%%41"}) {
        EXPECT_FALSE(PathUnescape(bad).Ok()) << bad;
    }
}

TEST(PathEscape, KeepsThePathSetAndEscapesTheRestInUpperCase) {
    EXPECT_EQ(PathEscape("AZaz09-_.~$&+,/:;=@"), "AZaz09-_.~$&+,/:;=@");
    EXPECT_EQ(PathEscape("a b?#%\"'<>()*!\r\n"), "a%20b%3F%23%25%22%27%3C%3E%28%29%2A%21%0D%0A");
    EXPECT_EQ(PathEscape("\xc3\xa9\x7f"), "%C3%A9%7F");
    // Round trip over every byte value.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
}

TEST(CleanPath, RootsAndResolvesKeepingOneTrailingSlash) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a/b", "/a/b"},
        {"//", "/"},
        {"/ui//x", "/ui/x"},
        {"/ui/./x", "/ui/x"},
        {"/ui/a b/../c", "/ui/c"},
        {"/ui/../", "/"},
        {"/ui/../..", "/"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/ui/.", "/ui"},
        {"/ui/..", "/"},
        {"/ui/...", "/ui/..."},
        {"/ui/..a/.b/", "/ui/..a/.b/"},
        {"/a/b/c/../../d/", "/a/d/"},
        {"/a///", "/a/"},
        {"//evil.com/x", "/evil.com/x"},
        {"./", "/"},
        {"..", "/"},
        {"/a\\..\\b", "/a\\..\\b"},
    };
    for (const Case& c : cases) {
        std::string cleaned = CleanPath(c.in);
        EXPECT_EQ(cleaned, c.out) << c.in;
        EXPECT_EQ(CleanPath(cleaned), cleaned) << c.in;
        EXPECT_TRUE(IsCleanPath(cleaned)) << c.in;
        EXPECT_EQ(IsCleanPath(c.in), cleaned == c.in) << c.in;
    }
}

// Longer paths are checked several pairs of bytes at a time: an element that
// makes a path unclean counts at every offset and at the end, and lookalikes
// ("..a", ".b", a '.' or '/' elsewhere) do not.
TEST(IsCleanPath, AgreesWithCleanPathAtEveryOffset) {
    const std::string pieces[] = {"//", "/./", "/../", "/.", "/..", "/...", "/..a",  "/.b",
                                  "a.", "./",  "..",   "/",  "/a/", "\\..", "/\x80."};
    for (size_t length = 1; length <= 26; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            for (const std::string& piece : pieces) {
                std::string path = "/" + std::string(length, 'x');
                path.insert(at + 1, piece);
                for (const std::string& p : {path, path.substr(0, at + 1 + piece.size())}) {
                    EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << testing::PrintToString(p);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
