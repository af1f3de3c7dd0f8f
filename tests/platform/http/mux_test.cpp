/*
 * Drives the router in memory: a request is built from a target, ServeHTTP writes its answer into
 * a recorder, and the tests compare status, header fields and body. The registered handlers mostly
 * echo their pattern and the path they got, so a body shows which route ran. Single requests come
 * first, then registration order and refused patterns, then registration while other threads or a
 * running handler use the same router. The last test works on the process-wide router, which it
 * shares with any other user, so it keeps to a path prefix of its own.
 */
#include "vimbra_plugin/platform/http/mux.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vimbra_plugin/platform/http/recorder.hpp"

namespace vimbra_plugin::platform::http {
namespace {

// Each handler answers with its pattern and the path it saw, so a test can
// tell which one ran and whether the path reached it unchanged.
Handler answer(const std::string& pattern) {
    // The pattern is captured by value because the handler outlives the argument, often a
    // temporary. The path is the decoded one: /ui/a%20b under /ui/ gives the body "/ui/ /ui/a b".
    return [pattern](ResponseWriter& w, Request& r) { w.Write(pattern + " " + r.URL.Path); };
}

// The request and the recorder are local to the call, so several threads can call this on one
// router and share nothing but the router itself.
ResponseRecorder serve(const ServeMux& mux, std::string_view method, std::string_view target,
                       int protoMinor = 1) {
    Request r = NewRequest(method, target);
    // NewRequest makes an HTTP/1.1 request, so the minor version has to be overwritten afterwards
    // to get a 1.0 one.
    r.ProtoMinor = protoMinor;
    ResponseRecorder rec;
    mux.ServeHTTP(rec, r);
    return rec;
}

// The href goes in as given, so a caller must pass it already escaped for HTML. The rows spell out
// &amp; and &lt; themselves, which keeps the expected text independent of the escaping under test.
// The wording fits status 301 only.
std::string redirectBody(std::string_view href) {
    return "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
}

struct RouteCase {
    std::string method;
    std::string target;
    int code;
    std::string location;     // "" when none is expected
    std::string contentType;  // "" when none is expected
    std::string body;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.method << " " << c.target;
}

// Each case gets a new fixture and so a new router. No pattern is registered for "/", which is why
// a path outside /ui/ ends in 404 instead of falling through to a catch-all.
class MuxRouteTest : public testing::TestWithParam<RouteCase> {
  protected:
    // ASSERT macros return from the function and can't be used in a constructor, hence EXPECT.
    MuxRouteTest() {
        EXPECT_TRUE(mux.Handle("/ui/", answer("/ui/")).Ok());
        EXPECT_TRUE(mux.Handle("/ui/term", answer("/ui/term")).Ok());
    }
    ServeMux mux;
};

TEST_P(MuxRouteTest, AnswersAsTheRouterShould) {
    const RouteCase& c = GetParam();
    ResponseRecorder rec = serve(mux, c.method, c.target);
    EXPECT_EQ(rec.Code, c.code);
    // Presence is checked apart from the value, since an empty Location field would compare equal
    // to a missing one in the next check.
    EXPECT_EQ(rec.Has("Location"), !c.location.empty());
    EXPECT_EQ(rec.Get("Location"), c.location);
    EXPECT_EQ(rec.Get("Content-Type"), c.contentType);
    EXPECT_EQ(rec.Body, c.body);
}

const std::string html = "text/html; charset=utf-8";
const std::string plain = "text/plain; charset=utf-8";

// Cleaning works on the decoded path and doesn't need a match: /ui/%2e%2e/ becomes /ui/../, then
// /, and is redirected although / has no pattern. Cleaning and the missing slash are settled in
// one redirect, so /x/../ui goes straight to /ui/. An escaped slash alone is no reason to
// redirect: /ui%2Fstyle.css decodes to a clean path and is served. The HEAD row with 404 still
// expects a body because the recorder keeps whatever is written to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MuxRouteTest,
    testing::Values(
        // subtree root without its slash; an empty query is dropped
        RouteCase{"GET", "/ui", 301, "/ui/", html, redirectBody("/ui/")},
        RouteCase{"GET", "/ui?", 301, "/ui/", html, redirectBody("/ui/")},
        RouteCase{"GET", "/ui?x=1&y=<2>", 301, "/ui/?x=1&y=<2>", html,
                  redirectBody("/ui/?x=1&amp;y=&lt;2&gt;")},
        RouteCase{"GET", "/x/../ui", 301, "/ui/", html, redirectBody("/ui/")},
        // unclean paths, cleaned after decoding
        RouteCase{"GET", "/ui//x", 301, "/ui/x", html, redirectBody("/ui/x")},
        RouteCase{"GET", "/ui/./x?q=1", 301, "/ui/x?q=1", html, redirectBody("/ui/x?q=1")},
        RouteCase{"GET", "/ui/a%20b/../c", 301, "/ui/c", html, redirectBody("/ui/c")},
        RouteCase{"GET", "/ui/%2e%2e/", 301, "/", html, redirectBody("/")},
        RouteCase{"GET", "/ui/.%2e", 301, "/", html, redirectBody("/")},
        RouteCase{"GET", "/ui/a%2F%2Fb", 301, "/ui/a/b", html, redirectBody("/ui/a/b")},
        RouteCase{"GET", "/nothing//x", 301, "/nothing/x", html, redirectBody("/nothing/x")},
        // Location never protocol-relative, always in the path escape set
        RouteCase{"GET", "//evil.com/x", 301, "/evil.com/x", html, redirectBody("/evil.com/x")},
        RouteCase{"GET", "/ui//(x)", 301, "/ui/%28x%29", html, redirectBody("/ui/%28x%29")},
        RouteCase{"GET", "/ui//a%0d%0ab", 301, "/ui/a%0D%0Ab", html, redirectBody("/ui/a%0D%0Ab")},
        RouteCase{"GET", "/ui//a%22b?'", 301, "/ui/a%22b?'", html, redirectBody("/ui/a%22b?&#39;")},
        // raw UTF-8 in the query: escaped in Location, raw in the link
        RouteCase{"GET", "/ui?\xc3\xa9=1", 301, "/ui/?%c3%a9=1", html,
                  redirectBody("/ui/?\xc3\xa9=1")},
        RouteCase{"GET", "http://h/ui//x?y", 301, "/ui/x?y", html, redirectBody("/ui/x?y")},
        RouteCase{"GET", "http://h", 301, "/", html, redirectBody("/")},
        // the body only on GET, the type on GET and HEAD
        RouteCase{"HEAD", "/ui", 301, "/ui/", html, ""},
        RouteCase{"POST", "/ui", 301, "/ui/", "", ""},
        RouteCase{"POST", "/ui/./x", 301, "/ui/x", "", ""},
        // served as they are
        RouteCase{"GET", "/ui%2Fstyle.css", 200, "", "", "/ui/ /ui/style.css"},
        RouteCase{"GET", "/ui/%74erm", 200, "", "", "/ui/term /ui/term"},
        RouteCase{"GET", "/ui/term/", 200, "", "", "/ui/ /ui/term/"},
        RouteCase{"GET", "/ui/", 200, "", "", "/ui/ /ui/"},
        RouteCase{"get", "/ui/term", 200, "", "", "/ui/term /ui/term"},
        RouteCase{"GET", "/ui/a%20b?x", 200, "", "", "/ui/ /ui/a b"},
        // CONNECT: no cleaning, only the subtree-root redirect
        RouteCase{"CONNECT", "/ui//style.css", 200, "", "", "/ui/ /ui//style.css"},
        RouteCase{"CONNECT", "/ui", 301, "/ui/", "", ""},
        RouteCase{"CONNECT", "h:1", 404, "", plain, "404 page not found\n"},
        // nothing matches
        RouteCase{"GET", "/nothing", 404, "", plain, "404 page not found\n"},
        RouteCase{"GET", "/uifoo", 404, "", plain, "404 page not found\n"},
        RouteCase{"HEAD", "/", 404, "", plain, "404 page not found\n"},
        // "*" targets
        RouteCase{"GET", "*", 400, "", "", ""}, RouteCase{"OPTIONS", "*", 200, "", "", ""}));

// The "/" pattern would match any path, so the empty bodies show that a "*" target is answered by
// the router and reaches no handler.
TEST(MuxStar, OptionsGetsAnEmptyBodyAndOtherMethodsCloseOnHttp11) {
    ServeMux mux;
    ASSERT_TRUE(mux.Handle("/", answer("/")).Ok());

    ResponseRecorder options = serve(mux, "OPTIONS", "*");
    EXPECT_EQ(options.Code, 200);
    EXPECT_EQ(options.Get("Content-Length"), "0");
    EXPECT_TRUE(options.Body.empty());

    ResponseRecorder get11 = serve(mux, "GET", "*");
    EXPECT_EQ(get11.Code, 400);
    EXPECT_EQ(get11.Get("Connection"), "close");
    EXPECT_TRUE(get11.Body.empty());

    // An HTTP/1.0 connection closes by default, so the field that tells a 1.1 client about it is
    // not expected here.
    ResponseRecorder get10 = serve(mux, "GET", "*", 0);
    EXPECT_EQ(get10.Code, 400);
    EXPECT_FALSE(get10.Has("Connection"));
}

// Which pattern serves each path must not depend on the order the patterns
// were registered in.
TEST(MuxPrecedence, ExactBeatsSubtreeAndTheLongestSubtreeWinsInAnyOrder) {
    // The set mixes near misses: /uifoo shares the letters of /ui/ but not its slash, and /a/b/c/
    // has no registered parents, so /a/b/ must fall back to "/".
    std::vector<std::string> patterns = {"/", "/ui/", "/ui/term", "/ui/sub/", "/uifoo", "/a/b/c/"};
    struct Case {
        const char* path;
        int code;
        const char* served;  // the pattern, or the redirect's Location
    };
    const Case cases[] = {
        {"/ui/term", 200, "/ui/term"},
        {"/ui/term/x", 200, "/ui/"},
        {"/ui/sub/a", 200, "/ui/sub/"},
        {"/ui/sub/", 200, "/ui/sub/"},
        {"/ui/subx", 200, "/ui/"},
        {"/ui/", 200, "/ui/"},
        {"/uifoo", 200, "/uifoo"},
        {"/uifoo/x", 200, "/"},
        {"/uix", 200, "/"},
        {"/", 200, "/"},
        {"/a/b/c/d", 200, "/a/b/c/"},
        {"/a/b/", 200, "/"},
        {"/ui/sub", 301, "/ui/sub/"},
        {"/ui", 301, "/ui/"},
        {"/a/b/c", 301, "/a/b/c/"},
    };
    // next_permutation only moves forward from the current order, so it must start from the sorted
    // one to visit all of them. Six distinct patterns give 6! = 720, the count checked at the end.
    std::sort(patterns.begin(), patterns.end());
    int orders = 0;
    do {
        // Each order needs an empty router, because a pattern that is already registered is
        // refused.
        ServeMux mux;
        for (const std::string& p : patterns) ASSERT_TRUE(mux.Handle(p, answer(p)).Ok()) << p;
        for (const Case& c : cases) {
            ResponseRecorder rec = serve(mux, "GET", c.path);
            // ASSERT ends the test at the first bad order; EXPECT could repeat the same failure
            // for hundreds of orders.
            ASSERT_EQ(rec.Code, c.code) << c.path << " order " << orders;
            if (c.code == 301) {
                ASSERT_EQ(rec.Get("Location"), c.served) << c.path << " order " << orders;
            } else {
                ASSERT_EQ(rec.Body, std::string(c.served) + " " + c.path) << " order " << orders;
            }
        }
        ++orders;
    } while (std::next_permutation(patterns.begin(), patterns.end()));
    EXPECT_EQ(orders, 720);
}

TEST(MuxPrecedence, AnExactPatternForTheRootDisablesTheSlashRedirect) {
    ServeMux mux;
    ASSERT_TRUE(mux.Handle("/ui/", answer("/ui/")).Ok());
    ASSERT_TRUE(mux.Handle("/ui", answer("/ui")).Ok());
    // With both forms registered, /ui belongs to the exact pattern, and the query must neither
    // affect the match nor show up in the path.
    ResponseRecorder rec = serve(mux, "GET", "/ui?x");
    EXPECT_EQ(rec.Code, 200);
    EXPECT_EQ(rec.Body, "/ui /ui");
}

// Patterns and subtree roots of 62 to 70 bytes: lookups are skipped by
// length, and long lengths share one mark.
TEST(MuxPrecedence, LongPatternsAndRootsAreFoundWhateverTheirLength) {
    ServeMux mux;
    // Here n is the length of the exact pattern and of the root without its slash, so the subtree
    // pattern has n + 1 bytes. At 63 the two patterns fall on 63 and 64. Earlier lengths stay
    // registered, so later lookups also run with those marks set.
    for (size_t n : {62, 63, 64, 70}) {
        const std::string exact = "/" + std::string(n - 1, 'e');
        const std::string root = "/" + std::string(n - 1, 'r');
        ASSERT_TRUE(mux.Handle(exact, answer("exact")).Ok());
        ASSERT_TRUE(mux.Handle(root + "/", answer("tree")).Ok());
        SCOPED_TRACE(n);
        EXPECT_EQ(serve(mux, "GET", exact).Body, "exact " + exact);
        EXPECT_EQ(serve(mux, "GET", root + "/x").Body, "tree " + root + "/x");
        ResponseRecorder slash = serve(mux, "GET", root);
        EXPECT_EQ(slash.Code, 301);
        EXPECT_EQ(slash.Result.Get("Location"), root + "/");
        // This path has the length of a registered pattern but other letters, so it passes a check
        // by length and must still fail when the bytes are compared.
        EXPECT_EQ(serve(mux, "GET", "/" + std::string(n - 1, 'x')).Code, 404);
    }
}

TEST(MuxHandle, RefusesEmptyDuplicateAndUnrootedPatternsAndEmptyHandlers) {
    ServeMux mux;
    ASSERT_TRUE(mux.Handle("/ui/", answer("first")).Ok());

    struct Case {
        const char* pattern;
        bool withHandler;
        const char* message;
    };
    // Each row breaks one rule only: the bad patterns come with a usable handler, and the empty
    // handler comes with a usable pattern, so the message shows which check refused it.
    const Case cases[] = {
        {"", true, "http: invalid pattern"},
        {"ui/", true, "http: invalid pattern \"ui/\": a pattern is a path starting with \"/\""},
        {"/ui/", true, "http: multiple registrations for /ui/"},
        {"/x", false, "http: nil handler"},
    };
    for (const Case& c : cases) {
        auto result = mux.Handle(c.pattern, c.withHandler ? answer("second") : Handler{});
        ASSERT_FALSE(result.Ok()) << c.pattern;
        EXPECT_EQ(result.Err().Message, c.message);
    }
    // The refused registrations changed nothing.
    EXPECT_EQ(serve(mux, "GET", "/ui/a").Body, "first /ui/a");
    // The pattern refused for its empty handler must not be left behind as an entry, which would
    // match here and have nothing to call.
    EXPECT_EQ(serve(mux, "GET", "/x").Code, 404);
    EXPECT_EQ(serve(mux, "GET", "/ui").Code, 301);
}

// A handler may register more patterns: the router must not hold its lock
// while a handler runs (this deadlocks if it does).
TEST(MuxConcurrency, AHandlerCanRegisterPatterns) {
    ServeMux mux;
    ASSERT_TRUE(mux.Handle("/add",
                           [&mux](ResponseWriter& w, Request&) {
                               // This runs inside ServeHTTP on the same thread, so the new pattern
                               // is added while the lookup that found this handler is still on the
                               // stack.
                               w.Write(mux.Handle("/added", answer("/added")).Ok() ? "ok" : "fail");
                           })
                    .Ok());
    EXPECT_EQ(serve(mux, "POST", "/add").Body, "ok");
    EXPECT_EQ(serve(mux, "GET", "/added").Body, "/added /added");
}

TEST(MuxConcurrency, RegisteringWhileServingNeverRoutesWrongly) {
    ServeMux mux;
    constexpr int patternCount = 200;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> servers;
    for (int t = 0; t < 4; ++t) {
        servers.emplace_back([&, t] {
            // The second condition gives each thread at least 200 rounds, even when all patterns
            // are registered before it gets going.
            for (int i = 0; !done.load() || i < patternCount; ++i) {
                // The threads start at 0, 37, 74 and 111, so they ask for different patterns at
                // the same moment.
                std::string path = "/p" + std::to_string((i + t * 37) % patternCount) + "/x";
                ResponseRecorder rec = serve(mux, "GET", path);
                std::string expected = path.substr(0, path.size() - 1) + " " + path;
                // 404 is allowed because the pattern may not be registered yet. Dropping the last
                // letter of the path gives its pattern: /p1/x must be answered by /p1/ and by no
                // other.
                if (!(rec.Code == 404 || (rec.Code == 200 && rec.Body == expected))) ++wrong;
            }
        });
    }
    for (int i = 0; i < patternCount; ++i) {
        std::string pattern = "/p" + std::to_string(i) + "/";
        ASSERT_TRUE(mux.Handle(pattern, answer(pattern)).Ok());
    }
    done = true;
    for (std::thread& t : servers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Registration is over, so a 404, which the threads had to tolerate, is now an error.
    for (int i = 0; i < patternCount; ++i) {
        std::string path = "/p" + std::to_string(i) + "/x";
        EXPECT_EQ(serve(mux, "GET", path).Code, 200) << path;
    }
}

// Registrations that each change what some path gets, and what each path
// gets after each step: every lookup must answer as one table did, and a
// thread that saw a registration never sees a table before it again.
TEST(MuxConcurrency, EveryLookupAnswersAsOneTableDidAndNeverGoesBack) {
    const std::vector<std::string> registrations = {"/", "/a/", "/a/b/", "/a/b/c", "/a", "/a/b"};
    struct Probe {
        std::string path;
        std::vector<std::string> answers;  // after 0, 1, ... registrations
    };
    // A row is read from left to right as the patterns arrive. /a/b is served by "/", then /a/, is
    // redirected once /a/b/ exists, and is served directly after the last step adds the exact
    // /a/b.
    const std::vector<Probe> probes = {
        {"/a/b/c", {"404", "/", "/a/", "/a/b/", "/a/b/c", "/a/b/c", "/a/b/c"}},
        {"/a/b/x", {"404", "/", "/a/", "/a/b/", "/a/b/", "/a/b/", "/a/b/"}},
        {"/a/b", {"404", "/", "/a/", "301 /a/b/", "301 /a/b/", "301 /a/b/", "/a/b"}},
        {"/a", {"404", "/", "301 /a/", "301 /a/", "301 /a/", "/a", "/a"}},
        {"/ab", {"404", "/", "/", "/", "/", "/", "/"}},
    };
    // The pattern that answered, the redirect's target, or "404".
    auto answerOf = [](const ResponseRecorder& rec) -> std::string {
        if (rec.Code == 301) return "301 " + std::string(rec.Get("Location"));
        if (rec.Code != 200) return std::to_string(rec.Code);
        // The body is the pattern, a space and the path, so the part before the first space is the
        // pattern.
        return rec.Body.substr(0, rec.Body.find(' '));
    };
    const size_t steps = registrations.size();
    // The readers index answers with steps up to and including the last, so a short row would be
    // read past its end. This is checked before any thread starts.
    for (const Probe& p : probes) ASSERT_EQ(p.answers.size(), steps + 1) << p.path;

    ServeMux mux;
    constexpr int readerCount = 3;
    std::atomic<bool> done{false};
    std::vector<std::atomic<int>> passes(readerCount);
    // Each reader writes only its own slot, and the slots are read after the join, so they need no
    // lock.
    std::vector<std::string> faults(readerCount);
    std::vector<std::thread> readers;
    for (int t = 0; t < readerCount; ++t) {
        readers.emplace_back([&, t] {
            size_t step = 0;  // the latest table this thread has seen
            // Passes go on after a fault: the registering thread waits for them.
            while (!done.load()) {
                for (const Probe& p : probes) {
                    const std::string got = answerOf(serve(mux, "GET", p.path));
                    // The search starts at the latest step already proven and takes the first one
                    // that fits, so an answer shared by several tables doesn't move the reader too
                    // far. From step 1, "/a/b/" for /a/b/x moves it to 3. If "/a/" came for that
                    // path afterwards, no step from 3 on would match, and that is a fault.
                    size_t k = step;
                    while (k <= steps && p.answers[k] != got) ++k;
                    if (k <= steps) {
                        step = k;
                    } else if (faults[t].empty()) {
                        faults[t] =
                            p.path + " got \"" + got + "\" after step " + std::to_string(step);
                    }
                }
                ++passes[t];
            }
        });
    }
    for (const std::string& pattern : registrations) {
        // EXPECT is used because returning here would destroy running threads, which ends the
        // process.
        EXPECT_TRUE(mux.Handle(pattern, answer(pattern)).Ok()) << pattern;
        // Every reader makes a whole pass on this table before the next step.
        for (std::atomic<int>& count : passes) {
            // The first pass to finish may have begun before this registration, so one more is not
            // enough. If seen is 4, the fifth pass may have started on the old table, but the
            // sixth began after it.
            const int seen = count.load();
            while (count.load() < seen + 2) std::this_thread::yield();
        }
    }
    done = true;
    for (std::thread& t : readers) t.join();
    for (int t = 0; t < readerCount; ++t) EXPECT_EQ(faults[t], "") << "reader " << t;
    for (const Probe& p : probes) {
        EXPECT_EQ(answerOf(serve(mux, "GET", p.path)), p.answers.back()) << p.path;
    }
}

TEST(DefaultServeMux, IsOneRouterForTheWholeProcess) {
    ServeMux& mux = DefaultServeMux();
    EXPECT_EQ(&mux, &DefaultServeMux());
    ASSERT_TRUE(mux.Handle("/default-test/", answer("/default-test/")).Ok());
    // The handler comes from a second call, so it finds the pattern only if that call returned the
    // same router.
    Handler h = DefaultServeMux().AsHandler();
    Request r = NewRequest("GET", "/default-test/a");
    ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.Body, "/default-test/ /default-test/a");
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
