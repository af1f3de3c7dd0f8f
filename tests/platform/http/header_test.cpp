#include "vimbra_plugin/platform/http/header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vimbra_plugin/platform/http/status.hpp"

namespace vimbra_plugin::platform::http {
namespace {

TEST(CanonicalHeaderKey, UpperCasesWordStartsUnlessTheNameIsNoToken) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"x-foo", "X-Foo"},
        {"X-VIMBRA-CSRF", "X-Vimbra-Csrf"},
        {"content-length", "Content-Length"},
        {"Content-Type", "Content-Type"},
        {"www-authenticate", "Www-Authenticate"},
        {"-a--b-", "-A--B-"},
        {"a1b-2c", "A1b-2c"},
        {"foo_bar", "Foo_bar"},
        {"", ""},
        // not a token: left alone
        {"foo bar", "foo bar"},
        {"x-foo:", "x-foo:"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

// Two values of one name, between others, to catch lookups that stop at the
// wrong field or change the wrong one.
class HeaderTest : public testing::Test {
  protected:
    void SetUp() override {
        h.Add("accept", "a");
        h.Add("x-foo", "1");
        h.Add("Host", "h");
        h.Add("X-FOO", "2");
    }
    Header h;
};

TEST_F(HeaderTest, StoresCanonicalNamesAndLooksUpIgnoringCase) {
    ASSERT_EQ(h.Fields().size(), 4u);
    EXPECT_EQ(h.Fields()[1].Name, "X-Foo");
    EXPECT_EQ(h.Fields()[3].Name, "X-Foo");
    EXPECT_EQ(h.Get("X-FOO"), "1");
    EXPECT_EQ(h.Get("x-foo"), "1");
    EXPECT_EQ(h.Values("X-Foo"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_TRUE(h.Has("ACCEPT"));
    EXPECT_FALSE(h.Has("X-Fo"));
    EXPECT_EQ(h.Get("missing"), "");
    EXPECT_TRUE(h.Values("missing").empty());
}

TEST_F(HeaderTest, SetReplacesEveryValueAndDelRemovesThemAll) {
    h.Set("X-foo", "3");
    EXPECT_EQ(h.Values("x-foo"), (std::vector<std::string_view>{"3"}));
    EXPECT_EQ(h.Fields().size(), 3u);
    EXPECT_EQ(h.Get("Host"), "h");

    h.Set("content-type", "text/plain");
    EXPECT_EQ(h.Fields().back().Name, "Content-Type");

    h.Add("x-foo", "4");
    h.Del("X-FOO");
    EXPECT_FALSE(h.Has("x-foo"));
    EXPECT_EQ(h.Get("Accept"), "a");
    EXPECT_EQ(h.Fields().size(), 3u);
}

// Get settles exact names apart from the folded ones: names of the same
// length around the one asked for, and names that are no token, which are
// stored as they came, so two may differ in case alone (the first wins).
TEST(HeaderGet, FirstValueOfTheNameInAnyCase) {
    Header h;
    h.Add("X-Bar", "bar");
    h.Add("a b", "lower");
    h.Add("A b", "upper");
    h.Add("X-Foo", "foo");
    const std::pair<const char*, const char*> cases[] = {
        {"X-Foo", "foo"}, {"x-FOO", "foo"}, {"X-Bar", "bar"}, {"x-bar", "bar"}, {"A b", "lower"},
        {"a B", "lower"}, {"X-Baz", ""},    {"X-Fo", ""},     {"", ""},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(h.Get(name), value) << name;
}

// Set on a header without fields is an append, into a new slot or a kept one.
TEST(HeaderSet, OnAnEmptyHeaderAddsOneFieldInCanonicalForm) {
    for (bool cleared : {false, true}) {
        Header h;
        if (cleared) {
            h.Add("Accept", "a");
            h.Add("Content-Type", "text/plain");
            h.Clear();
        }
        h.Set("content-type", "text/html");
        ASSERT_EQ(h.Fields().size(), 1u) << cleared;
        EXPECT_EQ(h.Fields()[0].Name, "Content-Type") << cleared;
        EXPECT_EQ(h.Fields()[0].Value, "text/html") << cleared;
    }
}

// Removing fields from between others keeps the rest in arrival order, and the
// slots they leave are filled afresh.
TEST(HeaderDel, KeepsTheOrderOfTheRest) {
    Header h;
    for (const char* name : {"A", "X", "B", "x", "C", "X"}) h.Add(name, std::string(name) + "1");
    h.Del("X");
    h.Add("D", "d1");
    h.Set("b", "b2");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"A", "A1"}, {"B", "b2"}, {"C", "C1"}, {"D", "d1"}};
    ASSERT_EQ(h.Fields().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(h.Fields()[i].Name, want[i].first) << i;
        EXPECT_EQ(h.Fields()[i].Value, want[i].second) << i;
    }
    EXPECT_FALSE(h.Has("x"));
}

// A cleared header reuses the storage of its fields: nothing of the old
// fields may show through, whatever names and lengths the new ones have.
TEST_F(HeaderTest, ClearedHeaderShowsOnlyTheNewFields) {
    h.Set("X-Foo", "3");  // leaves a vacated slot behind the live ones
    h.Clear();
    EXPECT_TRUE(h.Empty());
    EXPECT_FALSE(h.Has("Accept"));
    EXPECT_EQ(h.Get("Host"), "");

    h.Add("x-FOO", "long value that does not fit in place");
    h.Add("host", "");
    h.Add("accept", "b");
    h.Add("x-bar", "5");
    h.Add("X-Bar", "6");
    ASSERT_EQ(h.Fields().size(), 5u);
    const char* names[] = {"X-Foo", "Host", "Accept", "X-Bar", "X-Bar"};
    const char* values[] = {"long value that does not fit in place", "", "b", "5", "6"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(h.Fields()[i].Name, names[i]) << i;
        EXPECT_EQ(h.Fields()[i].Value, values[i]) << i;
    }
    h.Del("x-bar");
    h.Add("Accept", "c");
    EXPECT_EQ(h.Values("Accept"), (std::vector<std::string_view>{"b", "c"}));
    EXPECT_EQ(h.Fields().size(), 4u);

    for (int round = 0; round < 3; ++round) {  // more fields than are kept
        h.Clear();
        for (int i = 0; i < 40; ++i) h.Add("F" + std::to_string(i), std::to_string(round));
        ASSERT_EQ(h.Fields().size(), 40u);
        EXPECT_EQ(h.Fields()[39].Name, "F39");
        EXPECT_EQ(h.Get("f0"), std::to_string(round));
    }
}

// A kept field is compared with what comes before it is copied: a name or a
// value of the same length that differs in any one byte must still replace
// the old one, whatever the length (the comparison goes by words).
TEST(HeaderReuse, SameLengthDifferingInOneByteIsReplaced) {
    Header h;
    for (size_t length = 1; length <= 40; ++length) {
        const std::string old(length, 'a');
        for (size_t at = 0; at < length; ++at) {
            std::string value = old;
            value[at] = 'b';
            std::string name = "X" + old;
            name[1 + at] = 'b';
            for (bool set : {false, true}) {
                h.Clear();
                h.Add("X" + old, old);
                h.Add("Y", old);
                h.Clear();
                if (set) {
                    h.Set(name, value);
                    h.Set("Y", value);
                } else {
                    h.Add(name, value);
                    h.Add("Y", value);
                }
                ASSERT_EQ(h.Fields().size(), 2u);
                EXPECT_EQ(h.Fields()[0].Name, name) << length << " " << at;
                EXPECT_EQ(h.Fields()[0].Value, value) << length << " " << at;
                EXPECT_EQ(h.Get("Y"), value) << length << " " << at;
            }
            // Replacing the value of a live field in place.
            h.Set("Y", old);
            h.Set("y", value);
            EXPECT_EQ(h.Values("Y"), (std::vector<std::string_view>{value})) << length << " " << at;
        }
    }
}

TEST(StatusText, UsesTheTraditionalPhrases) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {200, "OK"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request URI Too Long"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {505, "HTTP Version Not Supported"},
        {306, ""},
        {299, ""},
        {0, ""},
        {-1, ""},
        {1000, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusText(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
