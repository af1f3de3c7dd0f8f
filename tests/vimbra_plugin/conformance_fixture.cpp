// A plugin for the conformance checker's own test: it follows the guide, or
// breaks the protocol in the one way the environment variable
// VIMBRA_FIXTURE_FAULT names.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "testFS.hpp"
#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/server.hpp"
#include "vimbra_plugin/platform/log/log.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"

namespace platform = vimbra_plugin::platform;
namespace http = platform::http;

namespace {

// Plays a plugin's whole life in one process: it answers introspection, receives its config,
// mounts a UI page and a terminate endpoint on one mux, binds, logs the banner and serves. The
// fault name read at the start is compared at each stage, so a value that matches no stage leaves
// the normal path untouched. The order of stages matters, as the banner may name the port only
// after the bind.
void printAndExit(const std::string& text, int status) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // _Exit skips destructors and exit handlers and need not flush stdio, hence the explicit flush
    // above.
    std::_Exit(status);
}

// Changes the first match only; text without a match comes back unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const char* chosen = std::getenv("VIMBRA_FIXTURE_FAULT");
    const std::string fault = chosen ? chosen : "";

    vimbra_plugin::IntroSpect spec;
    spec.ID = "conformance-fixture";
    spec.UIPath = fault == "introspect-rootless-ui" ? "fixture" : "/fixture";
    if (argc >= 2 && std::string_view(argv[1]) == "-introspect") {
        const std::string text = vimbra_plugin::EncodeIntroSpect(spec) + "\n";
        if (fault == "introspect-stderr") std::fputs("a note\n", stderr);
        if (fault == "introspect-status") printAndExit(text, 3);
        // The text already ends in a newline, so the reader meets a complete object and then a
        // second one, {}.
        if (fault == "introspect-two-values") printAndExit(text + "{}\n", 0);
        if (fault == "introspect-missing-key")
            printAndExit(replaced(text, "\"ui_path\"", "\"ui_pat\""), 0);
        // The match includes the encoder's exact spacing. Were that to change, nothing would be
        // replaced and the fault would vanish silently.
        if (fault == "introspect-wrong-kind")
            printAndExit(replaced(text, "\"version_major\": 0", "\"version_major\": \"0\""), 0);
    }
    auto config = vimbra_plugin::ServeAndRecvSpec(spec, argc, argv);
    if (!config) platform::log::Fatal("failed to receive config: " + config.Err().Message);
    if (fault == "exit-early") platform::log::Fatal("cannot start");

    http::ServeMux mux;
    auto ui = vimbra_plugin::NewPluginEmbedUIRouter(spec.ID, testFS, "web", "/fixture");
    if (fault == "no-token") {
        // Takes the pattern the UI router would have claimed; the router stays unattached but
        // still registers the terminate endpoint below.
        auto plain = mux.Handle("/fixture/", [](http::ResponseWriter& w, http::Request&) {
            w.WriteHeader(200);
            w.Write("<p>a page without the token</p>\n");
        });
        if (!plain) platform::log::Fatal(plain.Err().Message);
    } else if (!ui->AttachHandlerToMux(&mux)) {
        platform::log::Fatal("attach failed");
    }
    if (fault == "term-never-exits") {
        auto stays = mux.Handle(
            "/fixture/term", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
        if (!stays) platform::log::Fatal(stays.Err().Message);
    } else if (fault != "term-missing") {
        auto term = ui->RegisterTerminateHandler(
            [fault] {
                // Ends the process with the wrong status once the reply is out.
                if (fault == "term-status-1")
                    std::thread([] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                        std::_Exit(1);
                    }).detach();
            },
            &mux);
        if (!term) platform::log::Fatal(term.Err().Message);
    }
    if (fault == "stdout-chatter") {
        std::fputs("hello\n", stdout);
        std::fflush(stdout);
    }

    const std::string addr = "127.0.0.1:" + std::to_string(config->Port);
    if (fault == "banner-before-bind") platform::log::Print("fixture listening on " + addr);
    http::Server server(addr, mux.AsHandler());
    auto listening = server.Listen();
    if (!listening) platform::log::Fatal("server error: " + listening.Err().Message);
    // With a configured port of 0 the system picks one during Listen, so the number comes from the
    // server and not from the config.
    if (fault != "no-banner" && fault != "banner-before-bind")
        platform::log::Print("fixture listening on 127.0.0.1:" + std::to_string(server.Port()));
    auto served = server.Serve();
    if (!served) platform::log::Fatal("server error: " + served.Err().Message);
}
