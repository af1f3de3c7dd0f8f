/*
 * Runs the reply helpers against an in-memory recorder and compares status, header fields and
 * body. The order inside a helper matters: the recorder keeps the header as it stood when the
 * status was sent, so a field set later would be absent from the result. The last tests check the
 * recorder and the request builder themselves, because the other tests rely on both.
 */
#include "vimbra_plugin/platform/http/reply.hpp"

#include <gtest/gtest.h>

#include "vimbra_plugin/platform/http/recorder.hpp"

namespace vimbra_plugin::platform::http {
namespace {

TEST(PlainError, ReplacesFramingAndTypeFieldsAndEndsTheMessageWithALineFeed) {
    ResponseRecorder rec;
    Request r = NewRequest("GET", "/x");
    Header& h = rec.Headers();
    // The fields set here describe a reply that is then given up. The error text is 33 bytes long
    // with its line feed, so a length of 1234 would leave a client waiting for the rest.
    h.Set("Content-Length", "1234");
    h.Set("Content-Type", "image/png");
    // Two values under different letter case must both give way to the single nosniff.
    h.Add("x-content-type-options", "sniff");
    h.Add("X-Content-Type-Options", "again");
    h.Set("Set-Cookie", "a=b");

    ErrorReply(rec, "invalid range: failed to overlap", 416);

    EXPECT_EQ(rec.Code, 416);
    EXPECT_FALSE(rec.Has("Content-Length"));
    EXPECT_EQ(rec.Result.Values("Content-Type"),
              (std::vector<std::string_view>{"text/plain; charset=utf-8"}));
    EXPECT_EQ(rec.Result.Values("X-Content-Type-Options"),
              (std::vector<std::string_view>{"nosniff"}));
    EXPECT_EQ(rec.Get("Set-Cookie"), "a=b");
    EXPECT_EQ(rec.Body, "invalid range: failed to overlap\n");

    ResponseRecorder missing;
    NotFound(missing, r);
    EXPECT_EQ(missing.Code, 404);
    EXPECT_EQ(missing.Body, "404 page not found\n");
    // Starting from an empty header, the reply must carry exactly two fields, so any further one
    // fails here.
    EXPECT_EQ(missing.Result.Fields().size(), 2u);
}

TEST(Redirect, ResolvesRelativeTargetsAgainstTheRequestPath) {
    struct Case {
        const char* requestPath;
        const char* url;
        const char* location;
    };
    // A relative target replaces what follows the last slash of the request path: /ui/sub/page
    // with ../x gives /ui/sub/../x, cleaned to /ui/x. Only the part before the question mark is
    // cleaned, so ?x=/../ survives. A target with a scheme or a leading // is left as it is.
    const Case cases[] = {
        {"/ui/sub/page", "other", "/ui/sub/other"},
        {"/ui/sub/page", "../x?q=1&r", "/ui/x?q=1&r"},
        {"/ui/sub/page", "./", "/ui/sub/"},
        {"/ui/sub/page", "", "/ui/sub/"},
        {"/ui/sub/", "..", "/ui"},
        {"/", "/a/./b//c/", "/a/b/c/"},
        {"/", "/a/../../b?x=/../", "/b?x=/../"},
        {"/ui/x", "http://h/a/../b", "http://h/a/../b"},
        {"/ui/x", "HTTPS:x", "HTTPS:x"},
        {"/ui/x", "//h/a", "//h/a"},
        {"/ui/x", "/q?\xc3\xa9", "/q?%c3%a9"},
    };
    for (const Case& c : cases) {
        Request r = NewRequest("GET", c.requestPath);
        ResponseRecorder rec;
        Redirect(rec, r, c.url, 302);
        EXPECT_EQ(rec.Code, 302) << c.url;
        EXPECT_EQ(rec.Get("Location"), c.location) << c.url;
    }
}

TEST(Redirect, SendsTypeAndBodyByMethodUnlessTheHandlerChoseAType) {
    struct Case {
        const char* method;
        const char* presetType;
        const char* type;
        const char* body;
    };
    const Case cases[] = {
        {"GET", "", "text/html; charset=utf-8", "<a href=\"/a?b=&lt;&amp;\">Found</a>.\n\n"},
        {"HEAD", "", "text/html; charset=utf-8", ""},
        {"POST", "", "", ""},
        {"PUT", "", "", ""},
        {"GET", "application/json", "application/json", ""},
        {"HEAD", "application/json", "application/json", ""},
    };
    for (const Case& c : cases) {
        Request r = NewRequest(c.method, "/");
        ResponseRecorder rec;
        // An empty preset means that no field is set at all. A type chosen by the handler is kept,
        // and the HTML link is then left out because it would not fit that type.
        if (*c.presetType) rec.Headers().Set("Content-Type", c.presetType);
        Redirect(rec, r, "/a?b=<&", 302);
        EXPECT_EQ(rec.Get("Location"), "/a?b=<&") << c.method;
        EXPECT_EQ(rec.Get("Content-Type"), c.type) << c.method << " " << c.presetType;
        EXPECT_EQ(rec.Body, c.body) << c.method << " " << c.presetType;
    }
}

TEST(HtmlEscape, EscapesTheFiveSpecialCharacters) {
    EXPECT_EQ(HtmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
    // Escaping is not idempotent: the & of an existing entity is escaped again, so text must go
    // through it only once.
    EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
    EXPECT_EQ(HtmlEscape("plain \xc3\xa9 /?#"), "plain \xc3\xa9 /?#");
    EXPECT_EQ(HtmlEscape(""), "");
}

TEST(ResponseRecorder, RecordsTheFirstValidStatusAndTheHeaderAsSent) {
    ResponseRecorder rec;
    EXPECT_FALSE(rec.WroteHeader());
    rec.Headers().Set("X-Before", "1");
    EXPECT_EQ(rec.Get("X-Before"), "1");  // live map until the status is sent

    // 99 and 1000 lie just outside the three-digit codes. They are ignored and don't use up the
    // one status that counts.
    rec.WriteHeader(99);
    rec.WriteHeader(1000);
    EXPECT_FALSE(rec.WroteHeader());

    rec.WriteHeader(201);
    rec.Headers().Set("X-After", "2");
    // The status and header were fixed by the 201, so this call changes neither, while the live
    // map still takes X-After.
    rec.WriteHeader(500);
    EXPECT_TRUE(rec.Write("ab"));
    EXPECT_TRUE(rec.Write("c"));

    EXPECT_EQ(rec.Code, 201);
    EXPECT_EQ(rec.Get("X-Before"), "1");
    EXPECT_FALSE(rec.Has("X-After"));
    EXPECT_EQ(rec.Headers().Get("X-After"), "2");
    EXPECT_EQ(rec.Body, "abc");
}

TEST(ResponseRecorder, AFirstWriteSendsStatus200) {
    ResponseRecorder rec;
    // Clearing the code first shows that the write sets 200, and not a value the recorder already
    // had. Even an empty write counts.
    rec.Code = 0;
    rec.Headers().Set("Content-Type", "text/css");
    EXPECT_TRUE(rec.Write(""));
    EXPECT_TRUE(rec.WroteHeader());
    EXPECT_EQ(rec.Code, 200);
    EXPECT_EQ(rec.Get("Content-Type"), "text/css");
}

TEST(NewRequest, ParsesTheTargetLikeTheServer) {
    Request absolute = NewRequest("GET", "http://h:8/a%20b?q=1");
    EXPECT_EQ(absolute.Method, "GET");
    EXPECT_EQ(absolute.RequestURI, "http://h:8/a%20b?q=1");
    EXPECT_EQ(absolute.Host, "h:8");
    EXPECT_EQ(absolute.URL.Path, "/a b");
    EXPECT_EQ(absolute.URL.RawQuery, "q=1");
    EXPECT_EQ(absolute.ProtoMajor, 1);
    EXPECT_EQ(absolute.ProtoMinor, 1);

    // A CONNECT target is a host and port, so it fills Host and leaves no path.
    Request connect = NewRequest("CONNECT", "h:1");
    EXPECT_EQ(connect.Host, "h:1");
    EXPECT_EQ(connect.URL.Path, "");

    // %zz is no valid escape, so the target can't be parsed. The request still comes back, with
    // the raw target kept and the path empty.
    Request bad = NewRequest("GET", "/%zz");
    EXPECT_EQ(bad.RequestURI, "/%zz");
    EXPECT_EQ(bad.URL.Path, "");
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
