#include "platform/http/header.hpp"

#include <gtest/gtest.h>

#include "platform/http/status.hpp"

namespace platform::http {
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
}  // namespace platform::http
