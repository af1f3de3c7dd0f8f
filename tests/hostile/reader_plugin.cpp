// reader-plugin: a plugin for the hostile-client tests with the routes that
// vimbra-waf has none of: handlers that read request bodies and handlers that
// block. Its UI (the test fixture tree) and terminate endpoint sit under /ui,
// as vimbra-waf's do, so that the same probes run against both.
//   /body           WithBody(64 KiB): "<size> <BodyError>"
//   /settings       GET: the saved value; POST: WithBody(4 KiB) saves the body
//   /block?ms=N     Blocking on a pool of 4 threads: sleeps N ms, then "slept"
//   /stall?ms=N     sleeps N ms on the connection's thread, as a handler that
//                   blocks without Blocking does
//   /fast           "fast"
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "readerFS.hpp"
#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/server.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"
#include "vimbra_plugin/platform/log/log.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"

namespace platform = vimbra_plugin::platform;
namespace http = platform::http;

namespace {

constexpr size_t BodyLimit = size_t{64} * 1024;
constexpr size_t SettingLimit = size_t{4} * 1024;
constexpr size_t PoolThreads = 4;

std::chrono::milliseconds queryMs(const http::Request& r) {
    const std::string_view q = r.URL.RawQuery;
    int ms = 0;
    if (q.starts_with("ms=")) std::from_chars(q.data() + 3, q.data() + q.size(), ms);
    return std::chrono::milliseconds(ms);
}

void must(const platform::Result<void>& done) {
    if (!done) platform::log::Fatal(done.Err().Message);
}

}  // namespace

int main(int argc, char** argv) {
    vimbra_plugin::IntroSpect spec;
    spec.ID = "reader-plugin";
    spec.Name = "Reader Plugin";
    spec.UIPath = "/ui";
    auto config = vimbra_plugin::ServeAndRecvSpec(spec, argc, argv);
    if (!config) platform::log::Fatal("failed to receive config: " + config.Err().Message);

    static http::ServeMux mux;
    auto ui = vimbra_plugin::NewPluginEmbedUIRouter(spec.ID, readerFS, "web", spec.UIPath);
    must(
        ui->RegisterTerminateHandler([] { platform::log::Print("reader-plugin stopping"); }, &mux));
    must(ui->AttachHandlerToMux(&mux));

    must(mux.Handle("/body",
                    http::WithBody(BodyLimit, [](http::ResponseWriter& w, http::Request& r) {
                        w.Write(std::to_string(r.Body.size()) + " " + r.BodyError);
                    })));

    struct Setting {
        std::mutex mutex;
        std::string value = "default";
    };
    auto setting = std::make_shared<Setting>();
    auto save = http::WithBody(SettingLimit, [setting](http::ResponseWriter& w, http::Request& r) {
        if (!r.BodyError.empty()) return;  // the server answers 400
        std::lock_guard lock(setting->mutex);
        setting->value = r.Body;
        w.WriteHeader(204);
    });
    must(mux.Handle("/settings", [setting, save](http::ResponseWriter& w, http::Request& r) {
        if (r.Method == "POST") {
            save(w, r);
            return;
        }
        std::lock_guard lock(setting->mutex);
        w.Write(setting->value);
    }));

    auto pool = std::make_shared<http::WorkerPool>(PoolThreads);
    must(mux.Handle("/block", http::Blocking(pool, [](http::ResponseWriter& w, http::Request& r) {
                        std::this_thread::sleep_for(queryMs(r));
                        w.Write("slept");
                    })));
    must(mux.Handle("/stall", [](http::ResponseWriter& w, http::Request& r) {
        std::this_thread::sleep_for(queryMs(r));
        w.Write("stalled");
    }));
    must(mux.Handle("/fast", [](http::ResponseWriter& w, http::Request&) { w.Write("fast"); }));

    http::Server server("127.0.0.1:" + std::to_string(config->Port), mux.AsHandler());
    must(server.Listen());
    platform::log::Print("reader-plugin listening on 127.0.0.1:" + std::to_string(server.Port()));
    const auto served = server.Serve();
    platform::log::Fatal("server error: " +
                         (served ? std::string("closed") : served.Err().Message));
}
