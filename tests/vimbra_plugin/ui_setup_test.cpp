// Setting a plugin UI up: the router outlives the code that made it, and each
// mistake that the wire answers only with 404s, 500s or redirects is said
// once, in one warning line on standard error, while the answers stay as they
// were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "testFS.hpp"
#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"
#include "vimbra_plugin/platform/http/server.hpp"

namespace {

using testing::HasSubstr;
using vimbra_plugin::NewPluginEmbedUIRouter;
using vimbra_plugin::PluginUiRouter;
using vimbra_plugin::platform::http::DefaultServeMux;
using vimbra_plugin::platform::http::NewRequest;
using vimbra_plugin::platform::http::ResponseRecorder;
using vimbra_plugin::platform::http::ServeMux;
using vimbra_plugin::platform::http::Server;

// A plugin's own helper: the router is a local, gone when this returns.
std::weak_ptr<PluginUiRouter> attachInHelper(ServeMux& mux, std::function<void()> onTerm) {
    // This shared_ptr is the helper's own hold on the router and ends with the return, so from
    // then on just the registered handlers can keep it alive.
    auto router = NewPluginEmbedUIRouter("p", testFS, "web", "/ui");
    EXPECT_TRUE(router->RegisterTerminateHandler(std::move(onTerm), &mux).Ok());
    EXPECT_TRUE(router->AttachHandlerToMux(&mux).Ok());
    // Converts to a weak_ptr, which lets the caller observe the router's lifetime without
    // extending it.
    return router;
}

TEST(UiRouterLifetime, RouterMadeInAFunctionThatReturnedServes) {
    // Declared outside the block so that it can still be asked after the mux is destroyed.
    std::weak_ptr<PluginUiRouter> watch;
    {
        // The mux lives in this inner block because its destruction is the event under test: it
        // must release the handlers and, through them, the router.
        ServeMux mux;
        watch = attachInHelper(mux, [] {});
        // Held by the handlers alone now.
        EXPECT_FALSE(watch.expired());

        // Port 0 lets the system choose a free port, so the requests below ask the server for the
        // real number after Listen.
        Server server("127.0.0.1:0", mux.AsHandler());
        ASSERT_TRUE(server.Listen().Ok());
        // The thread uses the server by reference. No assertion may stand between here and the
        // join, because returning with a joinable thread ends the process through std::terminate.
        std::thread serving([&] { (void)server.Serve(); });
        const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
        // The header's token is expected back inside the page body, so the page is checked for
        // that text and the stylesheet for equality with the file in the tree.
        auto page = test_support::Exchange(
            server.Port(), "GET /ui/ HTTP/1.1\r\n" + host + "X-Vimbra-Csrf: L1FET1ME\r\n\r\n");
        auto css =
            test_support::Exchange(server.Port(), "GET /ui/style.css HTTP/1.1\r\n" + host + "\r\n");
        // The terminate endpoint's handler runs too; a cross-site request ends nothing.
        auto term = test_support::Exchange(server.Port(), "GET /ui/term HTTP/1.1\r\n" + host +
                                                              "Sec-Fetch-Site: cross-site\r\n\r\n");
        // Shutdown has to come before the join, which waits for Serve to return.
        server.Shutdown();
        serving.join();

        // Checked after the join, so that a failed exchange can leave the test without abandoning
        // the thread.
        ASSERT_TRUE(page && css && term);
        EXPECT_EQ(page->Status, 200);
        EXPECT_THAT(page->Body, HasSubstr("L1FET1ME"));
        EXPECT_EQ(css->Status, 200);
        EXPECT_EQ(css->Body, *testFS.ReadFile("web/style.css"));
        EXPECT_EQ(term->Status, 403);
    }
    // The handlers went with the mux, and the router with them.
    EXPECT_TRUE(watch.expired());
}

TEST(UiRouterLifetimeDeathTest, TerminateWorksAfterTheSetUpFunctionReturned) {
    // The threadsafe style starts the test binary anew for the child instead of continuing in a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto serve = [] {
        ServeMux mux;
        // The callback writes to standard error, the stream whose text EXPECT_EXIT matches.
        attachInHelper(mux, [] { std::fputs("callback ran\n", stderr); });
        ResponseRecorder w;
        auto r = NewRequest("POST", "/ui/term");
        mux.ServeHTTP(w, r);
        // Printed after ServeHTTP returns, so the expected text proves that the reply was finished
        // before the process ended.
        std::fprintf(stderr, "replied %d\n", w.Code);
        // Keeps the process alive long enough for the termination to happen elsewhere. If it has
        // not come after five seconds, status 3 fails the test instead of 0.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::_Exit(3);
    };
    EXPECT_EXIT(serve(), testing::ExitedWithCode(0), "callback ran\nreplied 200\n");
}

// Standard error, fd 2 itself, into a file while this lives; the logger
// writes there directly.
class StderrCapture {
  public:
    StderrCapture() {
        // Text buffered before the capture must reach the real standard error and not the file.
        std::fflush(stderr);
        file_ = std::tmpfile();
        // A second descriptor for the original standard error, needed to put it back in Take.
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr && saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
    }
    // Restores standard error even if a failed assertion leaves the test early. After an explicit
    // Take this does nothing.
    ~StderrCapture() { Take(); }

    // The lines written so far, and the end of the capture.
    std::vector<std::string> Take() {
        std::vector<std::string> lines;
        if (file_ == nullptr) return lines;
        // Has to come before the restoration, or text still buffered would go to the real standard
        // error and be missing from the lines.
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        // The duplicated descriptor shares its file offset with file_, so after the writes the
        // position is at the end.
        std::rewind(file_);
        std::string line;
        // c is an int so that EOF stays distinct from the byte 0xFF.
        for (int c; (c = std::fgetc(file_)) != EOF;) {
            if (c != '\n') {
                line.push_back(static_cast<char>(c));
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        // Keeps a last line that has no newline; an empty rest is not counted as a line.
        if (!line.empty()) lines.push_back(line);
        std::fclose(file_);
        // Marks the capture as ended, so that a second call returns an empty list and neither
        // closes nor restores anything twice.
        file_ = nullptr;
        return lines;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

// Where a registration goes; the test serves Own, as a plugin serves its mux.
enum class Mux { Own, Null, Other };

// The rows fill this by position, so the order of the fields matters. The defaults at the end let
// a row stop after Code when it expects no particular body and no log line.
struct SetUpCase {
    std::string Mistake;
    std::string FsDir;
    std::string UiPath;  // also the prefix of the checked target
    Mux UiMux = Mux::Own;
    Mux TermMux = Mux::Own;
    std::vector<std::string> Warning;  // substrings of the one warning line; empty: none
    std::string Target;                // then served twice through Own
    int Code;                          // its answer, the same as without the warning
    std::string BodyHas = {};
    // A cause logged at the first request (once, however many follow).
    std::string RequestLog = {};
};

TEST(UiRouterSetUp, EachMistakeIsOneWarningLineAndTheAnswersStay) {
    // Warnings quote the paths as given and list what the tree does hold. For "web/dosc" that is
    // eight names and "3 more", so "web" has eleven entries. A UI path of "/notes//" puts the
    // terminate endpoint at "/notes//term", and a request for the clean "/notes/term" gets 404.
    // The rows with a null mux use paths of their own, because the default mux they fall back to
    // is shared by the whole process and outlasts a row.
    const std::vector<SetUpCase> cases = {
        {"none", "web", "/ui", Mux::Own, Mux::Own, {}, "/ui/", 200, "<meta"},
        {"none, trailing slashes normalised", "/web/", "/ui/", Mux::Own, Mux::Own, {}, "/ui/", 200},
        {"a web directory the tree lacks",
         "webx",
         "/ui",
         Mux::Own,
         Mux::Own,
         {"the UI directory \"webx\" is not in the tree (the tree holds: web/)",
          "UI requests get 404"},
         "/ui/style.css",
         404},
        {"a misspelt subdirectory",
         "web/dosc",
         "/ui",
         Mux::Own,
         Mux::Own,
         {"\"web/dosc\" is not in the tree (\"web\" holds: app.js, blob.bin, digits.txt, docs/, "
          "empty, index.html, large.txt, odd/ and 3 more)"},
         "/ui/",
         404},
        {"a web directory that is no tree path",
         "",
         "/ui",
         Mux::Own,
         Mux::Own,
         {"the UI directory \"\" is not a path in the tree (the tree holds: web/)",
          "every UI request gets 500"},
         "/ui/style.css",
         500,
         "Internal Server Error",
         "vimbra_plugin: UI requests get 500: the UI directory \"\" is not a path in the tree"},
        {"a file named as the web directory",
         "web/style.css",
         "/ui",
         Mux::Own,
         Mux::Own,
         {"\"web/style.css\" is a file of the tree, not a directory", "the UI has no pages"},
         "/ui/",
         500,
         "http: attempting to traverse a non-directory"},
        {"a tree without index.html",
         "web/sub",
         "/ui",
         Mux::Own,
         Mux::Own,
         {"the UI directory \"web/sub\" has no index.html",
          "the UI root \"/ui/\" answers with a listing"},
         "/ui/",
         200,
         "b%20b.txt"},
        {"the whole tree as the web directory: pages are never found in it",
         ".",
         "/ui",
         Mux::Own,
         Mux::Own,
         {"the UI directory \".\" has no index.html"},
         "/ui/web/index.html",
         404,
         "File not found"},
        {"a UI path without its leading slash",
         "web",
         "notes",
         Mux::Own,
         Mux::Own,
         {"the UI path \"notes\" does not start with \"/\"", "served under \"/notes/\"",
          "an IntroSpect.UIPath of \"notes\""},
         "/notes/",
         200},
        {"a UI path ending in two slashes",
         "web",
         "/notes//",
         Mux::Own,
         Mux::Own,
         {"the terminate endpoint at \"/notes//term\" (UI path \"/notes//\") is not a clean path",
          "a redirect to \"/notes/term\"", "the host cannot end the plugin"},
         "/notes/term",
         404},
        {"a null mux for both",
         "web",
         "/null-both",
         Mux::Null,
         Mux::Null,
         {"no mux given for the UI at \"/null-both/\"", "the process-wide default mux",
          "the host cannot end the plugin"},
         "/null-both/term",
         404},
        {"a null mux for the UI only",
         "web",
         "/null-ui",
         Mux::Null,
         Mux::Own,
         {"no mux given for the UI at \"/null-ui/\""},
         "/null-ui/",
         404},
        {"the UI and its terminate endpoint on two muxes",
         "web",
         "/split",
         Mux::Other,
         Mux::Own,
         {"the UI at \"/split/\" and its terminate endpoint are on two different muxes"},
         "/split/",
         404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Mistake);
        // New muxes for each row, so no registration on them carries over to the next one.
        // Requests go to own, which is why a UI attached elsewhere answers 404.
        ServeMux own, other;
        auto pick = [&](Mux m) -> ServeMux* {
            return m == Mux::Own ? &own : m == Mux::Other ? &other : nullptr;
        };
        // Starts before the router is made, so a warning is counted whether construction or one of
        // the two registrations writes it.
        StderrCapture capture;
        auto router = NewPluginEmbedUIRouter("p", testFS, c.FsDir, c.UiPath);
        // The order of the guide and of vimbra-waf: terminate first.
        ASSERT_TRUE(router->RegisterTerminateHandler([] {}, pick(c.TermMux)).Ok());
        ASSERT_TRUE(router->AttachHandlerToMux(pick(c.UiMux)).Ok());
        // Must end before the next capture starts; otherwise that one would save this one's file
        // as the original standard error.
        std::vector<std::string> setUpLines = capture.Take();
        StderrCapture serving;
        // Two requests, so that a cause logged per request would give two lines and fail the check
        // for one.
        for (int i = 0; i < 2; ++i) {
            ResponseRecorder w;
            auto r = NewRequest("GET", c.Target);
            r.Headers.Set("Sec-Fetch-Site", "cross-site");  // never ends the test
            own.ServeHTTP(w, r);
            EXPECT_EQ(w.Code, c.Code) << c.Target;
            if (!c.BodyHas.empty()) {
                EXPECT_THAT(w.Body, HasSubstr(c.BodyHas));
            }
        }
        std::vector<std::string> requestLines = serving.Take();

        if (c.Warning.empty()) {
            EXPECT_THAT(setUpLines, testing::IsEmpty());
        } else {
            // Asserted because the next lines index the first element. A failure here ends the
            // whole test, so later rows are not run.
            ASSERT_EQ(setUpLines.size(), 1u) << testing::PrintToString(setUpLines);
            EXPECT_THAT(setUpLines[0], HasSubstr("vimbra_plugin: warning: "));
            // The parts may stand anywhere in the line; their order is not checked.
            for (const auto& part : c.Warning) EXPECT_THAT(setUpLines[0], HasSubstr(part));
        }
        if (c.RequestLog.empty()) {
            // Rows without a request log must stay silent while serving, including those that
            // answer 404.
            EXPECT_THAT(requestLines, testing::IsEmpty());
        } else {
            ASSERT_EQ(requestLines.size(), 1u) << testing::PrintToString(requestLines);
            EXPECT_THAT(requestLines[0], HasSubstr(c.RequestLog));
        }
    }
}

}  // namespace
