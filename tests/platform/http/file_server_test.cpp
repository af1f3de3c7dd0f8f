/*
 * Runs requests through FileServer over an embedded file tree and checks the recorded status,
 * headers and body. Most tests go through the serve helpers, which build a request, hand it to a
 * new FileServer with a fresh recorder and return that recorder, so no response state carries over
 * from one call to the next. Expected bodies are either literals or read straight from testFS,
 * apart from the server under test. Tests that need a raw path, a preset response header or an
 * unusual tree build that piece by hand.
 */
#include "vimbra_plugin/platform/http/file_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testFS.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"

namespace vimbra_plugin::platform::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The view is rooted at "web", so a request for "/style.css" reads "web/style.css" of testFS, and
// names beside "web" are out of its reach.
embed::FS webFS() {
    auto sub = testFS.Sub("web");
    EXPECT_TRUE(sub.Ok());
    return *sub;
}

ResponseRecorder serve(const embed::FS& fs, std::string_view method, std::string_view target,
                       const Fields& headers = {}) {
    Request r = NewRequest(method, target);
    // Add rather than Set, so a test can send several values under one name.
    for (const auto& [k, v] : headers) r.Headers.Add(k, v);
    ResponseRecorder w;
    FileServer(fs).ServeHTTP(w, r);
    return w;
}

ResponseRecorder serve(std::string_view method, std::string_view target,
                       const Fields& headers = {}) {
    return serve(webFS(), method, target, headers);
}

// Names count from the root of testFS, not from the web view, hence the "web/" prefix at the
// callers. A failed read is reported and yields an empty string, so the calling test goes on.
std::string file(std::string_view name) {
    auto data = testFS.ReadFile(name);
    EXPECT_TRUE(data.Ok()) << name;
    return data.Ok() ? std::string(*data) : std::string();
}

constexpr std::string_view textPlain = "text/plain; charset=utf-8";
constexpr std::string_view textHtml = "text/html; charset=utf-8";

// Error bodies are the message plus one newline. The two absent headers describe file content, so
// finding them here would mean that they leaked from the file path into an error.
void expectPlainError(const ResponseRecorder& w, int code, std::string_view message) {
    EXPECT_EQ(w.Code, code);
    EXPECT_EQ(w.Result.Get("Content-Type"), textPlain);
    EXPECT_EQ(w.Result.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.Result.Has("Content-Length"));
    EXPECT_FALSE(w.Result.Has("Accept-Ranges"));
    EXPECT_EQ(w.Body, std::string(message) + "\n");
}

// --- Paths, redirects and directories.

TEST(FileServerPaths, FilesRedirectsAndErrors) {
    struct Case {
        std::string_view target;
        int code;
        std::string_view location;  // for 301
        std::string_view type;      // for 200
        std::string body;
    };
    const std::string css = file("web/style.css");
    const std::string index = file("web/index.html");
    // Targets are decoded once: "/sub/%2541" names the file "%41", and a second decoding would
    // look for "A". Redirects are relative to the requested URL: "sub/" resolved against "/sub"
    // gives "/sub/", and "../style.css" against "/style.css/" gives "/style.css". The query string
    // is carried over unchanged.
    const Case cases[] = {
        {"/style.css", 200, "", "text/css; charset=utf-8", css},
        {"/app.js", 200, "", "text/javascript; charset=utf-8", file("web/app.js")},
        {"/digits.txt?x=1", 200, "", textPlain, "0123456789\n"},
        {"/", 200, "", textHtml, index},
        {"/?x=1", 200, "", textHtml, index},
        {"/docs/", 200, "", textHtml, file("web/docs/index.html")},
        {"/sub/%2541", 200, "", textPlain, "the file named %41\n"},
        {"/sub/b%20b.txt", 200, "", textPlain, "a name with a space\n"},
        {"/sub/../style.css", 200, "", "text/css; charset=utf-8", css},
        {"/./style.css", 200, "", "text/css; charset=utf-8", css},
        {"/sub//b%20b.txt", 200, "", textPlain, "a name with a space\n"},
        // Index pages live at their directory's URL, missing or not.
        {"/index.html", 301, "./", "", ""},
        {"/index.html?a=1&b", 301, "./?a=1&b", "", ""},
        {"/docs/index.html", 301, "./", "", ""},
        {"/nothere/index.html", 301, "./", "", ""},
        {"/sub", 301, "sub/", "", ""},
        {"/sub?q=1&r", 301, "sub/?q=1&r", "", ""},
        {"/docs", 301, "docs/", "", ""},
        {"/sub/.", 301, "./", "", ""},
        {"/.", 301, "./", "", ""},
        {"/style.css/", 301, "../style.css", "", ""},
        {"/style.css/?q=1", 301, "../style.css?q=1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.Code, c.code);
        EXPECT_EQ(w.Body, c.body);
        if (c.code == 301) {
            EXPECT_EQ(w.Result.Get("Location"), c.location);
            EXPECT_FALSE(w.Result.Has("Content-Type"));
        } else {
            EXPECT_EQ(w.Result.Get("Content-Type"), c.type);
            EXPECT_EQ(w.Result.Get("Content-Length"), std::to_string(c.body.size()));
            EXPECT_EQ(w.Result.Get("Accept-Ranges"), "bytes");
            EXPECT_FALSE(w.Result.Has("Last-Modified"));
        }
    }
}

// Dot segments cannot climb above the view's root: "/../web/digits.txt" becomes "/web/digits.txt",
// which inside the view would be "web/web/digits.txt" and does not exist. "/sub/%41" asks for "A",
// not for the file named "%41", and "/DIGITS.TXT" shows that names match by case.
TEST(FileServerPaths, NothingOutsideTheViewIsReachable) {
    for (std::string_view target :
         {"/missing.css", "/style.css/x", "/%2e%2e/web/digits.txt", "/../web/digits.txt",
          "/%2e%2e%5cx", "/..%5c..%5cetc/passwd", "/%00", "//etc/passwd", "/web/digits.txt",
          "/sub/%41", "/DIGITS.TXT"}) {
        SCOPED_TRACE(target);
        expectPlainError(serve("GET", target), 404, "404 page not found");
    }

    // A front handler may hand over a path that is not rooted, or dotted.
    for (std::string_view path : {"../web/digits.txt", "../../digits.txt", "digits.txt"}) {
        SCOPED_TRACE(path);
        Request r = NewRequest("GET", "/");
        // Overwriting the parsed path skips the handling of the request target, so the server
        // itself has to root and clean what it gets.
        r.URL.Path = path;
        ResponseRecorder w;
        FileServer(webFS()).ServeHTTP(w, r);
        // Once rooted and cleaned, this path is "/web/digits.txt" and is missing from the view,
        // while the other two both come down to "/digits.txt".
        if (path == "../web/digits.txt") {
            expectPlainError(w, 404, "404 page not found");
        } else {
            EXPECT_EQ(w.Code, 200);
            EXPECT_EQ(w.Body, "0123456789\n");
        }
    }
}

// Sub succeeds for a file and even for a name that does not exist, so the failure shows up only
// when a request is served: 500 for the file, 404 for the missing name.
TEST(FileServerPaths, ViewsRootedAtAFileOrNothing) {
    auto onFile = testFS.Sub("web/digits.txt");
    ASSERT_TRUE(onFile.Ok());
    for (std::string_view target : {"/", "/./"}) {
        SCOPED_TRACE(target);
        expectPlainError(serve(*onFile, "GET", target), 500,
                         "http: attempting to traverse a non-directory");
    }
    auto missing = testFS.Sub("nowhere");
    ASSERT_TRUE(missing.Ok());
    expectPlainError(serve(*missing, "GET", "/"), 404, "404 page not found");
}

TEST(FileServerListing, SortedEscapedAndPlain) {
    // Both headers would change the answer for a file, to a part of it or to 304. A listing is
    // generated, so it must ignore them and come back whole with 200.
    auto w = serve("GET", "/odd/", {{"Range", "bytes=0-3"}, {"If-None-Match", "*"}});
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Result.Get("Content-Type"), textHtml);
    EXPECT_FALSE(w.Result.Has("Accept-Ranges"));
    EXPECT_FALSE(w.Result.Has("Content-Range"));
    EXPECT_FALSE(w.Result.Has("Content-Length"));
    // Each name is escaped twice in different ways: percent-escaped in the link and HTML-escaped
    // in the text. "?" and "#" must be escaped in the link or they would start a query or
    // fragment, and "c:d" gets "./" in front so that "c:" is not read as a URL scheme. The order
    // is by bytes, which puts "\xc3\xa9.txt" after "z/".
    EXPECT_EQ(w.Body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"%2541\">%41</a>\n"
              "<a href=\"%27%3C%3E&\">&#39;&lt;&gt;&amp;</a>\n"
              "<a href=\"%3Fx=1%23y\">?x=1#y</a>\n"
              "<a href=\"b%20b\">b b</a>\n"
              "<a href=\"./c:d\">c:d</a>\n"
              "<a href=\"tab%09here\">tab\there</a>\n"
              "<a href=\"z/\">z/</a>\n"
              "<a href=\"%C3%A9.txt\">\xc3\xa9.txt</a>\n"
              "</pre>\n");
}

// A double quote cannot come through the build's embedding, so a hand-made tree.
TEST(FileServerListing, DoubleQuoteInAName) {
    // An entry gives the name, the content and whether it is a directory. Static storage lets the
    // constexpr tree refer to this array by address.
    static constexpr embed::Entry entries[] = {
        {".", {}, true},
        {"d", {}, true},
        {"d/\"'<>&", "x", false},
        {"d/e:f", {}, true},
    };
    static constexpr embed::Tree tree{entries, std::size(entries)};
    auto w = serve(embed::FS(&tree), "GET", "/d/");
    EXPECT_EQ(w.Code, 200);
    // The quote becomes %22 in the link, where a bare one would end the href attribute. The
    // directory "e:f" needs both the leading "./" and the trailing slash.
    EXPECT_EQ(w.Body,
              "<!doctype html>\n"
              "<meta name=\"viewport\" content=\"width=device-width\">\n"
              "<pre>\n"
              "<a href=\"%22%27%3C%3E&\">&#34;&#39;&lt;&gt;&amp;</a>\n"
              "<a href=\"./e:f/\">e:f/</a>\n"
              "</pre>\n");
}

// A directory's index.html that is itself a directory is no page: it is
// listed at its parent's URL, and a parent without one lists itself.
TEST(FileServerListing, IndexNamedDirectory) {
    static constexpr embed::Entry entries[] = {
        {".", {}, true},
        {"d", {}, true},
        {"d/index.html", {}, true},
        {"d/index.html/x", "1", false},
        {"d/y", "2", false},
    };
    static constexpr embed::Tree tree{entries, std::size(entries)};
    const std::string head =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    // The listing shows "x" from inside "d/index.html" and not "y", its sibling in "d".
    auto parent = serve(embed::FS(&tree), "GET", "/d/");
    EXPECT_EQ(parent.Code, 200);
    EXPECT_EQ(parent.Body, head + "<a href=\"x\">x</a>\n</pre>\n");
    auto root = serve(embed::FS(&tree), "GET", "/");
    EXPECT_EQ(root.Code, 200);
    EXPECT_EQ(root.Body, head + "<a href=\"d/\">d/</a>\n</pre>\n");
}

TEST(FileServerPaths, AnyMethodGetsTheFileHeadWithoutBody) {
    for (std::string_view method : {"POST", "PUT", "DELETE", "PURGE"}) {
        SCOPED_TRACE(method);
        auto w = serve(method, "/digits.txt");
        EXPECT_EQ(w.Code, 200);
        EXPECT_EQ(w.Body, "0123456789\n");
    }
    // The targets cover a file, an index page, a redirect and an error, since HEAD has to mirror
    // the headers of each.
    for (std::string_view target : {"/digits.txt", "/", "/sub", "/missing", "/large.txt"}) {
        SCOPED_TRACE(target);
        auto get = serve("GET", target);
        auto head = serve("HEAD", target);
        EXPECT_EQ(head.Code, get.Code);
        // Equal counts together with the lookups below catch a header that HEAD adds as well as
        // one that it drops.
        EXPECT_EQ(head.Result.Fields().size(), get.Result.Fields().size());
        for (const auto& f : get.Result.Fields())
            EXPECT_EQ(head.Result.Get(f.Name), f.Value) << f.Name;
        if (get.Code == 200) {
            EXPECT_FALSE(get.Body.empty());
            EXPECT_TRUE(head.Body.empty());
        }
    }
}

// --- Content types.

TEST(FileServerContentType, ExtensionThenSniffing) {
    struct Case {
        std::string_view target;
        std::string_view type;
    };
    // "/empty" has no extension either, and content without a single byte counts as plain text.
    const Case cases[] = {
        {"/page", textHtml},  // no extension: sniffed
        {"/blob.bin", "application/octet-stream"},
        {"/empty", textPlain},
        {"/large.txt", textPlain},
        {"/docs/", textHtml},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.Code, 200);
        EXPECT_EQ(w.Result.Get("Content-Type"), c.type);
    }
    auto empty = serve("GET", "/empty");
    EXPECT_EQ(empty.Result.Get("Content-Length"), "0");
    EXPECT_TRUE(empty.Body.empty());

    // A type set by a wrapping handler is kept, sniffing or not.
    Request r = NewRequest("GET", "/page");
    ResponseRecorder w;
    // The type has to be in place before ServeHTTP runs. "/page" would otherwise be sniffed as
    // HTML, so an overwritten value would show.
    w.Headers().Set("Content-Type", "application/x-mine");
    FileServer(webFS()).ServeHTTP(w, r);
    EXPECT_EQ(w.Result.Get("Content-Type"), "application/x-mine");
}

}  // namespace
}  // namespace vimbra_plugin::platform::http
