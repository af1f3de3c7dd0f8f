// The embedded-UI router and the terminate endpoint, in memory, over the
// fixture tree (web/index.html and web/docs/index.html carry the placeholder,
// web/sub/ has no index.html).

#include "vimbra_plugin/embed_webserver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "testFS.hpp"
#include "vimbra_plugin/platform/http/file_server.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;
using vimbra_plugin::platform::http::NewRequest;
using vimbra_plugin::platform::http::Request;
using vimbra_plugin::platform::http::ResponseRecorder;
using vimbra_plugin::platform::http::ServeMux;

constexpr std::string_view placeholder = "{{.csrfToken}}";

std::string fixtureFile(std::string_view name) {
    auto data = testFS.ReadFile(name);
    EXPECT_TRUE(data.Ok()) << name;
    return data ? std::string(*data) : std::string();
}

// `body` with every `token` turned back into the placeholder; equal to the
// file exactly when the page is the file with each placeholder replaced.
std::string untokenise(std::string body, std::string_view token) {
    for (std::size_t at = 0; (at = body.find(token, at)) != std::string::npos;) {
        body.replace(at, token.size(), placeholder);
        at += placeholder.size();
    }
    return body;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos;
         at += what.size())
        ++n;
    return n;
}

struct Header {
    std::string Name;
    std::string Value;
};

Request makeRequest(std::string_view method, std::string_view target,
                    const std::vector<Header>& headers = {}) {
    Request r = NewRequest(method, target);
    for (const auto& h : headers) r.Headers.Add(h.Name, h.Value);
    return r;
}

class UiRouterTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(router_->AttachHandlerToMux(&mux_).Ok());
        ASSERT_TRUE(router_->RegisterTerminateHandler([this] { ++terminated_; }, &mux_).Ok());
    }

    ResponseRecorder viaMux(Request r) {
        ResponseRecorder w;
        mux_.ServeHTTP(w, r);
        return w;
    }
    ResponseRecorder direct(Request& r) {
        ResponseRecorder w;
        router_->Handler()(w, r);
        return w;
    }

    std::shared_ptr<vimbra_plugin::PluginUiRouter> router_ =
        vimbra_plugin::NewPluginEmbedUIRouter("test-plugin", testFS, "web", "/ui");
    ServeMux mux_;
    std::atomic<int> terminated_ = 0;
};

struct PageCase {
    std::string Method;
    std::string Target;
    std::vector<Header> Headers;
    std::string File;   // fixture page expected
    std::string Token;  // expected in place of every placeholder
};

TEST_F(UiRouterTest, PagesCarryTheHeaderTokenVerbatim) {
    const std::string index = "web/index.html";
    const std::vector<PageCase> cases = {
        {"GET", "/ui/", {{"X-Vimbra-Csrf", "T0K-123"}}, index, "T0K-123"},
        {"GET", "/ui/index.html", {{"X-Vimbra-Csrf", "T0K-123"}}, index, "T0K-123"},
        {"GET", "/ui/?x=1", {{"X-Vimbra-Csrf", "T0K-123"}}, index, "T0K-123"},
        {"GET", "/ui/index.html?x=1&y=2", {{"X-Vimbra-Csrf", "Z9"}}, index, "Z9"},
        {"POST", "/ui/", {{"X-Vimbra-Csrf", "P0ST"}}, index, "P0ST"},
        {"GET", "/ui/", {}, index, "missing-csrf-token"},
        {"GET", "/ui/", {{"X-Vimbra-Csrf", ""}}, index, "missing-csrf-token"},
        {"GET", "/ui/", {{"x-vimbra-csrf", "ANY-CASE"}}, index, "ANY-CASE"},
        {"GET", "/ui/", {{"X-Vimbra-Csrf", "FIRST"}, {"X-Vimbra-Csrf", "SECOND"}}, index, "FIRST"},
        {"GET", "/ui/", {{"X-Vimbra-Csrf", "\"q\" 'a' <b>&amp;"}}, index, "\"q\" 'a' <b>&amp;"},
        {"GET",
         "/ui/",
         {{"X-Vimbra-Csrf", "\"><script>x()</script>"}},
         index,
         "\"><script>x()</script>"},
        {"GET", "/ui/docs/", {{"X-Vimbra-Csrf", "D0CS"}}, "web/docs/index.html", "D0CS"},
        {"GET", "/ui/docs/index.html", {{"X-Vimbra-Csrf", "D0CS"}}, "web/docs/index.html", "D0CS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Method + " " + c.Target + " token " + c.Token);
        const std::string file = fixtureFile(c.File);
        ASSERT_GT(count(file, placeholder), 0u);
        ASSERT_EQ(count(file, c.Token), 0u) << "pick a token the page does not hold";
        ResponseRecorder w = viaMux(makeRequest(c.Method, c.Target, c.Headers));
        EXPECT_EQ(w.Code, 200);
        EXPECT_EQ(w.Result.Values("Content-Type"), std::vector<std::string_view>{"text/html"});
        EXPECT_THAT(w.Body, Not(HasSubstr(placeholder)));
        EXPECT_EQ(count(w.Body, c.Token), count(file, placeholder));
        EXPECT_EQ(untokenise(w.Body, c.Token), file);
    }
}

TEST_F(UiRouterTest, PageContentTypeReplacesEarlierOneAndHasNoCharset) {
    Request r = makeRequest("GET", "/ui/");
    ResponseRecorder w;
    w.Headers().Set("Content-Type", "application/octet-stream");
    w.Headers().Add("Content-Type", "text/plain");
    router_->Handler()(w, r);
    EXPECT_EQ(w.Result.Values("Content-Type"), std::vector<std::string_view>{"text/html"});

    // The file server would label the very same page with a character set.
    Request fromFiles = makeRequest("GET", "/docs/");
    ResponseRecorder plain;
    vimbra_plugin::platform::http::FileServer(*testFS.Sub("web")).ServeHTTP(plain, fromFiles);
    EXPECT_EQ(plain.Code, 200);
    EXPECT_EQ(plain.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(plain.Body, fixtureFile("web/docs/index.html"));
}

struct ReplyCase {
    std::string Target;
    int Code;
    std::string ContentType;
    std::string Body;  // exact, or empty to skip
    std::string BodyHas = {};
};

void expectReply(const ResponseRecorder& w, const ReplyCase& c) {
    EXPECT_EQ(w.Code, c.Code);
    EXPECT_EQ(w.Get("Content-Type"), c.ContentType);
    if (!c.Body.empty()) {
        EXPECT_EQ(w.Body, c.Body);
    }
    if (!c.BodyHas.empty()) {
        EXPECT_THAT(w.Body, HasSubstr(c.BodyHas));
    }
}

TEST_F(UiRouterTest, EverythingElseIsTheFileServersOrNotFound) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::vector<ReplyCase> cases = {
        {"/ui/style.css", 200, "text/css; charset=utf-8", fixtureFile("web/style.css")},
        {"/ui/app.js?v=2", 200, "text/javascript; charset=utf-8", fixtureFile("web/app.js")},
        {"/ui/missing.html", 404, plain, "File not found\n"},
        {"/ui/sub/missing.html", 404, plain, "File not found\n"},
        {"/ui/missing.css", 404, plain, "404 page not found\n"},
        {"/ui/nodir/", 404, plain, "404 page not found\n"},
        // A directory without index.html: the file server lists it.
        {"/ui/sub/", 200, "text/html; charset=utf-8", "", "b%20b.txt"},
        // A directory asked for without "/": the file server's relative redirect.
        {"/ui/docs", 301, "", "", ""},
        // Escaped dots are decoded before routing and cleaned away by the mux,
        // so these never reach a file outside the tree.
        {"/ui/..%2f..%2fetc/passwd.html", 301, "text/html; charset=utf-8", "", ""},
        // The prefix spelt with an escape is routed by its decoded path, but
        // the raw target does not start with it, so "/ui" stays in the path.
        {"/%75i/index.html", 404, plain, "File not found\n"},
        {"/%75i/style.css", 404, plain, "404 page not found\n"},
        // An escaped "/" after the prefix leaves "%2Fstyle.css", no target at all.
        {"/ui%2Fstyle.css", 400, plain, "Bad Request\n"},
        // /ui/term is exact; below it is the UI handler's subtree.
        {"/ui/term/", 404, plain, "404 page not found\n"},
        {"/ui/term/x.html", 404, plain, "File not found\n"},
        {"/ui", 301, "text/html; charset=utf-8", "", "/ui/"},
        {"/elsewhere.html", 404, plain, "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        expectReply(viaMux(makeRequest("GET", c.Target)), c);
    }
    EXPECT_EQ(terminated_, 0);
}

struct RewriteCase {
    std::string Target;
    std::string RewrittenUri;  // RequestURI after the handler
    std::string RewrittenPath;
    ReplyCase Reply;
};

// Called directly, as the mux would redirect most of these targets first.
TEST_F(UiRouterTest, TargetIsStrippedOnceAndDoubleSlashesCollapsedInOnePass) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::string css = "text/css; charset=utf-8";
    const std::string style = fixtureFile("web/style.css");
    const std::vector<RewriteCase> cases = {
        {"/ui/style.css", "/style.css", "/style.css", {"", 200, css, style}},
        {"/ui//style.css", "/style.css", "/style.css", {"", 200, css, style}},
        {"/ui////style.css", "//style.css", "//style.css", {"", 200, css, style}},
        {"/ui///index.html", "//index.html", "//index.html", {"", 404, plain, "File not found\n"}},
        {"/ui/ui/style.css",
         "/ui/style.css",
         "/ui/style.css",
         {"", 404, plain, "404 page not found\n"}},
        {"/ui/style.css?a=b//c///d", "/style.css?a=b/c//d", "/style.css", {"", 200, css, style}},
        {"/ui/a%20b/", "/a%20b/", "/a b/", {"", 404, plain, "404 page not found\n"}},
        {"/ui", "", "", {"", 400, plain, "Bad Request\n"}},
        {"/uiindex.html", "index.html", "", {"", 400, plain, "Bad Request\n"}},
        // No longer rooted once cut: parsed as the absolute form it now is.
        {"/uihttp://h//style.css",
         "http:/h/style.css",
         "/h/style.css",
         {"", 404, plain, "404 page not found\n"}},
        {"/ui/%zz", "/%zz", "", {"", 400, plain, "Bad Request\n"}},
        // Only the whole prefix, in its case, is stripped.
        {"/uI/style.css",
         "/uI/style.css",
         "/uI/style.css",
         {"", 404, plain, "404 page not found\n"}},
        {"/u", "/u", "/u", {"", 404, plain, "404 page not found\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Target);
        Request r = makeRequest("GET", c.Target);
        ResponseRecorder w = direct(r);
        expectReply(w, c.Reply);
        if (w.Code != 400) {
            EXPECT_EQ(r.RequestURI, c.RewrittenUri);
            EXPECT_EQ(r.URL.Path, c.RewrittenPath);
        }
    }
}

// A "//" at every offset of targets up to three words long past the prefix,
// and none: "/" next to "." (one bit apart) or to other bytes is no pair.
TEST_F(UiRouterTest, EveryDoubleSlashIsFoundWhereverItSits) {
    const auto collapsed = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            out += s[i];
            if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
        }
        return out;
    };
    for (std::size_t length = 1; length <= 24; ++length) {
        std::string plain = "/";
        for (std::size_t i = 1; i < length; ++i) plain += "a./"[i % 3];
        for (std::size_t at = 0; at + 1 <= length; ++at) {
            std::string rest = plain;
            if (at + 1 < length) rest[at] = rest[at + 1] = '/';  // else none
            SCOPED_TRACE("/ui" + rest);
            Request r = makeRequest("GET", "/ui" + rest);
            direct(r);
            EXPECT_EQ(r.RequestURI, collapsed(rest));
            EXPECT_EQ(r.URL.Path, collapsed(rest));
        }
    }
}

struct FsPrefixCase {
    std::string Prefix;  // stored as is, past the constructor's normalisation
    ReplyCase Reply;
};

TEST(UiRouterFsPrefix, PrefixThatIsNoTreePathFailsEveryRequest) {
    const std::string plain = "text/plain; charset=utf-8";
    const std::vector<FsPrefixCase> cases = {
        {"", {"", 500, plain, "Internal Server Error\n"}},
        {"/", {"", 500, plain, "Internal Server Error\n"}},
        {"/web/", {"", 500, plain, "Internal Server Error\n"}},
        {"/web/../web", {"", 500, plain, "Internal Server Error\n"}},
        {"//web", {"", 500, plain, "Internal Server Error\n"}},
        // Valid but absent: a view in which nothing exists.
        {"/nope", {"", 404, plain, "404 page not found\n"}},
        // Without the leading "/" the tree path is the same.
        {"web", {"", 200, "text/css; charset=utf-8", fixtureFile("web/style.css")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("prefix '" + c.Prefix + "'");
        auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "web", "/ui");
        router->TargetFsPrefix = c.Prefix;
        for (std::string target : {"/ui/style.css", "/ui/"}) {
            if (c.Reply.Code == 200 && target == "/ui/") continue;
            SCOPED_TRACE(target);
            Request r = makeRequest("GET", target);
            ResponseRecorder w;
            router->Handler()(w, r);
            expectReply(w, c.Reply);
        }
    }
    // The constructor's own normalisation of "" leads to the same failure.
    auto empty = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "", "/ui");
    Request r = makeRequest("GET", "/ui/index.html");
    ResponseRecorder w;
    empty->Handler()(w, r);
    EXPECT_EQ(w.Code, 500);
}

// Placeholders at the very start and end of a page and next to each other:
// the UI root's page, cut once ahead, and any other page, cut per request,
// come out alike.
TEST(UiRouterPages, PlaceholdersAtTheEdgesAndSideBySide) {
    static constexpr std::string_view page = "{{.csrfToken}}a{{.csrfToken}}{{.csrfToken}}";
    static constexpr vimbra_plugin::platform::embed::Entry entries[] = {
        {".", {}, true},
        {"web", {}, true},
        {"web/index.html", page, false},
        {"web/p.html", page, false},
        {"web/q.html", "{{.csrfToken", false},
    };
    static constexpr vimbra_plugin::platform::embed::Tree tree{entries, std::size(entries)};
    auto router = vimbra_plugin::NewPluginEmbedUIRouter(
        "p", vimbra_plugin::platform::embed::FS(&tree), "web", "/ui");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/ui/", "<T>a<T><T>"},
        {"/ui/index.html", "<T>a<T><T>"},
        {"/ui/p.html", "<T>a<T><T>"},
        {"/ui/q.html", "{{.csrfToken"},
    };
    for (const auto& [target, body] : cases) {
        Request r = makeRequest("GET", target, {{"X-Vimbra-Csrf", "<T>"}});
        ResponseRecorder w;
        router->Handler()(w, r);
        EXPECT_EQ(w.Code, 200) << target;
        EXPECT_EQ(w.Body, body) << target;
    }
}

// The fields are read at request time: whatever they were made with, a
// request serves from the tree and the directory they hold when it comes, and
// again from the first ones once they are set back.
TEST(UiRouterFsPrefix, FieldsSetAfterConstructionAreWhatRequestsRead) {
    const std::string docs = fixtureFile("web/docs/index.html");
    const std::string style = fixtureFile("web/style.css");
    auto webOnly = testFS.Sub("web");
    ASSERT_TRUE(webOnly.Ok());
    struct Step {
        std::string Made;  // the constructor's TargetFsPrefix
        vimbra_plugin::platform::embed::FS Tree;
        std::string Prefix;
        std::string Target;
        int Code;
        std::string Body;  // with the placeholder as the token
    };
    const std::vector<Step> steps = {
        {"web", testFS, "/web/docs", "/ui/", 200, docs},
        {"web", *webOnly, "/docs", "/ui/", 200, docs},
        {"web", *webOnly, "/web", "/ui/style.css", 404, ""},
        {"web", testFS, "/web", "/ui/style.css", 200, style},
        {"", testFS, "/web", "/ui/style.css", 200, style},
        {"web/docs", testFS, "/web", "/ui/style.css", 200, style},
    };
    const auto serve = [](const vimbra_plugin::platform::http::Handler& handler,
                          std::string_view target) {
        Request r = makeRequest("GET", target, {{"X-Vimbra-Csrf", "T"}});
        ResponseRecorder w;
        handler(w, r);
        return w;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("made with '" + step.Made + "', then '" + step.Prefix + "' for " +
                     step.Target);
        auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, step.Made, "/ui");
        const auto handler = router->Handler();
        router->TargetFs = step.Tree;
        router->TargetFsPrefix = step.Prefix;
        ResponseRecorder changed = serve(handler, step.Target);
        EXPECT_EQ(changed.Code, step.Code);
        if (!step.Body.empty()) {
            EXPECT_EQ(untokenise(changed.Body, "T"), step.Body);
        }

        // Set back, it answers as a router that was never changed.
        auto fresh = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, step.Made, "/ui");
        router->TargetFs = testFS;
        router->TargetFsPrefix = fresh->TargetFsPrefix;
        ResponseRecorder back = serve(handler, step.Target);
        ResponseRecorder never = serve(fresh->Handler(), step.Target);
        EXPECT_EQ(back.Code, never.Code);
        EXPECT_EQ(back.Body, never.Body);
    }
}

// One router, shared by its handlers: a copy would be a second router that
// no handler serves, so there is none.
static_assert(!std::is_copy_constructible_v<vimbra_plugin::PluginUiRouter>);
static_assert(!std::is_move_constructible_v<vimbra_plugin::PluginUiRouter>);
static_assert(!std::is_move_assignable_v<vimbra_plugin::PluginUiRouter>);

TEST(UiRouterConstruction, BothPrefixesAreNormalisedAlike) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"web", "/web"}, {"/web", "/web"}, {"/ui/", "/ui"},  {"ui//", "/ui/"},   {"", ""},
        {"/", ""},       {"//", "/"},      {"a/b/", "/a/b"}, {"/a//b", "/a//b"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE("'" + in + "'");
        auto router = vimbra_plugin::NewPluginEmbedUIRouter("id-1", testFS, in, in);
        EXPECT_EQ(router->TargetFsPrefix, out);
        EXPECT_EQ(router->HandlerPrefix, out);
        EXPECT_EQ(router->PluginID, "id-1");
        // A view of the same tree: the very bytes, not a copy.
        EXPECT_EQ(router->TargetFs.ReadFile("web/style.css")->data(),
                  testFS.ReadFile("web/style.css")->data());
        EXPECT_FALSE(router->EnableDebug);
    }
}

TEST(UiRouterAttach, PatternIsThePrefixSubtree) {
    // "ui//" is "/ui/" after construction; attaching drops that last "/".
    auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "web", "ui//");
    ServeMux mux;
    ASSERT_TRUE(router->AttachHandlerToMux(&mux).Ok());
    EXPECT_EQ(router->HandlerPrefix, "/ui");
    ResponseRecorder w;
    Request r = makeRequest("GET", "/ui/style.css");
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Body, fixtureFile("web/style.css"));
    // A second registration of the same pattern is the mux's error, passed on.
    EXPECT_FALSE(router->AttachHandlerToMux(&mux).Ok());
}

TEST(UiRouterAttach, EmptyPrefixServesTheWholeSite) {
    auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "/web/", "/");
    ServeMux mux;
    ASSERT_TRUE(router->AttachHandlerToMux(&mux).Ok());
    for (std::string target : {"/style.css", "/"}) {
        SCOPED_TRACE(target);
        ResponseRecorder w;
        Request r = makeRequest("GET", target);
        mux.ServeHTTP(w, r);
        EXPECT_EQ(w.Code, 200);
        EXPECT_FALSE(w.Body.empty());
    }
}

TEST(UiRouterAttach, NoMuxMeansTheDefaultOne) {
    auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "web", "/default-ui");
    ASSERT_TRUE(router->AttachHandlerToMux(nullptr).Ok());
    ASSERT_TRUE(router->RegisterTerminateHandler([] {}, nullptr).Ok());
    ResponseRecorder w;
    Request r = makeRequest("GET", "/default-ui/style.css");
    vimbra_plugin::platform::http::DefaultServeMux().ServeHTTP(w, r);
    EXPECT_EQ(w.Code, 200);
    ResponseRecorder refused;
    Request term = makeRequest("GET", "/default-ui/term", {{"Sec-Fetch-Site", "cross-site"}});
    vimbra_plugin::platform::http::DefaultServeMux().ServeHTTP(refused, term);
    EXPECT_EQ(refused.Code, 403);
}

// Records which bytes were handed over without a copy.
class SpanRecorder : public ResponseRecorder {
  public:
    bool WriteStatic(std::string_view data) override {
        Static.push_back(data);
        return Write(data);
    }
    std::vector<std::string_view> Static;
};

TEST_F(UiRouterTest, PageBytesAreNotCopied) {
    const std::string_view file = *testFS.ReadFile("web/index.html");
    SpanRecorder w;
    Request r = makeRequest("GET", "/ui/", {{"X-Vimbra-Csrf", "T0K"}});
    router_->Handler()(w, r);
    ASSERT_EQ(w.Code, 200);
    std::size_t staticBytes = 0;
    for (std::string_view span : w.Static) {
        EXPECT_GE(span.data(), file.data());
        EXPECT_LE(span.data() + span.size(), file.data() + file.size());
        staticBytes += span.size();
    }
    EXPECT_EQ(staticBytes, file.size() - count(file, placeholder) * placeholder.size());
    EXPECT_EQ(untokenise(w.Body, "T0K"), file);
}

TEST_F(UiRouterTest, ConcurrentRequestsEachGetTheirOwnToken) {
    constexpr int threads = 8;
    constexpr int perThread = 100;
    std::atomic<int> wrong = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string token = "token-" + std::to_string(t) + "-" + std::to_string(i);
                const std::string target = i % 2 ? "/ui/" : "/ui/index.html";
                ResponseRecorder w = viaMux(makeRequest("GET", target, {{"X-Vimbra-Csrf", token}}));
                if (w.Code != 200 || count(w.Body, token) != 2) ++wrong;
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong, 0);
}

TEST(TerminateRegistration, CallbackIsRequired) {
    auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "web", "/ui");
    ServeMux mux;
    EXPECT_FALSE(router->RegisterTerminateHandler(std::function<void()>(), &mux).Ok());
    ASSERT_TRUE(router->AttachHandlerToMux(&mux).Ok());
    // Nothing was registered: /ui/term is just a missing file of the UI.
    ResponseRecorder w;
    Request r = makeRequest("GET", "/ui/term");
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code, 404);
    EXPECT_EQ(w.Body, "404 page not found\n");
}

struct SiteCase {
    bool TermFirst;  // registration order
    std::string Method;
    std::vector<Header> Headers;
};

// Refused requests prove the routing too: the UI handler would answer 404.
TEST(TerminateEndpoint, CrossSiteBrowserRequestsAreRefusedInEitherOrder) {
    const std::vector<SiteCase> cases = {
        {true, "GET", {{"Sec-Fetch-Site", "cross-site"}}},
        {false, "GET", {{"Sec-Fetch-Site", "cross-site"}}},
        {true, "POST", {{"Sec-Fetch-Site", "same-site"}}},
        {false, "POST", {{"sec-fetch-site", "same-site"}}},
        {true, "GET", {{"Sec-Fetch-Site", ""}}},
        {false, "GET", {{"Sec-Fetch-Site", "Same-Origin"}}},
        {true, "GET", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.TermFirst ? "term first " : "ui first ") + c.Method + " " +
                     c.Headers.back().Value);
        auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "web", "/ui");
        ServeMux mux;
        int ran = 0;
        auto term = [&] { return router->RegisterTerminateHandler([&] { ++ran; }, &mux); };
        if (c.TermFirst) {
            ASSERT_TRUE(term().Ok());
        }
        ASSERT_TRUE(router->AttachHandlerToMux(&mux).Ok());
        if (!c.TermFirst) {
            ASSERT_TRUE(term().Ok());
        }

        ResponseRecorder w;
        Request r = makeRequest(c.Method, "/ui/term", c.Headers);
        mux.ServeHTTP(w, r);
        EXPECT_EQ(w.Code, 403);
        EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(w.Body, "403 Forbidden\n");
        EXPECT_EQ(ran, 0);
    }
}

// The accepted requests end the process, so each runs in a child. The child
// reports the callback and the finished reply on stderr, then waits; only the
// endpoint's own exit task can end it with status 0.
TEST(TerminateEndpointDeathTest, AcceptedRequestRunsCallbackRepliesThenExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<SiteCase> cases = {
        {true, "GET", {}},
        {false, "POST", {{"Sec-Fetch-Site", "same-origin"}}},
        {false, "DELETE", {{"Sec-Fetch-Site", "none"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.TermFirst ? "term first " : "ui first ") + c.Method);
        auto serve = [&] {
            auto router = vimbra_plugin::NewPluginEmbedUIRouter("p", testFS, "web", "/ui");
            ServeMux mux;
            ResponseRecorder w;
            auto term = [&] {
                return router->RegisterTerminateHandler(
                    [&w] {
                        std::fprintf(stderr, "callback ran, status sent: %d\n", w.WroteHeader());
                    },
                    &mux);
            };
            if (c.TermFirst && !term().Ok()) std::_Exit(2);
            if (!router->AttachHandlerToMux(&mux).Ok()) std::_Exit(2);
            if (!c.TermFirst && !term().Ok()) std::_Exit(2);
            Request r = makeRequest(c.Method, "/ui/term", c.Headers);
            mux.ServeHTTP(w, r);
            std::fprintf(stderr, "replied %d with %zu bytes\n", w.Code, w.Body.size());
            // The exit waits for the reply to go out; a prompt exit would cut this line.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::fputs("still running\n", stderr);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::_Exit(3);
        };
        EXPECT_EXIT(serve(), testing::ExitedWithCode(0),
                    "callback ran, status sent: 0\nreplied 200 with 0 bytes\nstill running\n");
    }
}

}  // namespace
