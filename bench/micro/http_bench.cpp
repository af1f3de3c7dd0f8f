// The request path of the plugin's server, in memory: routing, the token
// page, and the static file server with and without ranges.

#include <benchmark/benchmark.h>

#include <string>

#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/file_server.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"
#include "webFS.hpp"

namespace {

namespace http = vimbra_plugin::platform::http;

constexpr const char* Bench_Token = "bench-csrf-token-6f1c2a9e";

// Runs the handler once and refuses to time a path other than the one named:
// a benchmark of the wrong status measures nothing useful.
template <class Serve>
bool answersWith(benchmark::State& state, const http::Request& request, int want, Serve serve) {
    http::Request r = request;
    http::ResponseRecorder w;
    serve(w, r);
    if (w.Code == want) return true;
    state.SkipWithError(
        ("status " + std::to_string(w.Code) + ", not " + std::to_string(want)).c_str());
    return false;
}

// The plugin's own routes: the exact terminate endpoint beside the UI subtree.
struct Routes {
    http::ServeMux mux;
    Routes() {
        auto noop = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
        (void)mux.Handle("/ui/term", noop);
        (void)mux.Handle("/ui/", noop);
    }
};

void BM_Route(benchmark::State& state, const char* target, int want) {
    static Routes routes;
    const http::Request request = http::NewRequest("GET", target);
    auto serve = [](http::ResponseWriter& w, http::Request& r) { routes.mux.ServeHTTP(w, r); };
    if (!answersWith(state, request, want, serve)) return;
    for (auto _ : state) {
        http::Request r = request;
        http::ResponseRecorder w;
        serve(w, r);
        benchmark::DoNotOptimize(w.Code);
    }
}
BENCHMARK_CAPTURE(BM_Route, subtree, "/ui/style.css", 204);
BENCHMARK_CAPTURE(BM_Route, exact, "/ui/term", 204);
BENCHMARK_CAPTURE(BM_Route, subtree_root_redirect, "/ui", 301);
BENCHMARK_CAPTURE(BM_Route, unclean_redirect, "/ui/a/../style.css", 301);
BENCHMARK_CAPTURE(BM_Route, not_found, "/nothing", 404);

vimbra_plugin::PluginUiRouter& uiRouter() {
    static const auto router =
        vimbra_plugin::NewPluginEmbedUIRouter("vimbra-waf", webFS, "web", "/ui");
    return *router;
}

// The whole UI handler: prefix strip, re-parse, view, file server and the
// token put into the page, as for every page request the host forwards.
void BM_UiHandler(benchmark::State& state, const char* target, bool withToken, int want) {
    auto handler = uiRouter().Handler();
    http::Request request = http::NewRequest("GET", target);
    if (withToken) request.Headers.Set("X-Vimbra-Csrf", Bench_Token);
    if (!answersWith(state, request, want, handler)) return;
    for (auto _ : state) {
        http::Request r = request;
        http::ResponseRecorder w;
        handler(w, r);
        benchmark::DoNotOptimize(w.Body.data());
    }
}
BENCHMARK_CAPTURE(BM_UiHandler, token_page, "/ui/", true, 200);
BENCHMARK_CAPTURE(BM_UiHandler, page_without_token, "/ui/index.html", false, 200);
BENCHMARK_CAPTURE(BM_UiHandler, style_css, "/ui/style.css", true, 200);
BENCHMARK_CAPTURE(BM_UiHandler, missing_css, "/ui/missing.css", true, 404);

void BM_FileServerRange(benchmark::State& state, std::string range, int want) {
    static const http::FileServer files{*webFS.Sub("web")};
    http::Request request = http::NewRequest("GET", "/style.css");
    if (!range.empty()) request.Headers.Set("Range", range);
    auto serve = [](http::ResponseWriter& w, http::Request& r) { files.ServeHTTP(w, r); };
    if (!answersWith(state, request, want, serve)) return;
    for (auto _ : state) {
        http::Request r = request;
        http::ResponseRecorder w;
        serve(w, r);
        benchmark::DoNotOptimize(w.Body.data());
    }
}

BENCHMARK_CAPTURE(BM_FileServerRange, none, std::string(), 200);
BENCHMARK_CAPTURE(BM_FileServerRange, one, std::string("bytes=0-63"), 206);
BENCHMARK_CAPTURE(BM_FileServerRange, multipart, std::string("bytes=0-9,100-149,-32"), 206);

}  // namespace
