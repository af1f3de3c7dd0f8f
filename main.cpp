// vimbra-waf: the web application firewall plugin of the Vimbra host.

#include <string>

#include "plugin_identity.hpp"
#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/server.hpp"
#include "vimbra_plugin/platform/log/log.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"
#include "webFS.hpp"

namespace platform = vimbra_plugin::platform;

namespace {

// Hangs the plugin's page, its files and the terminate endpoint on `mux`.
void attachWebUi(const vimbra_plugin::IntroSpect& spec, platform::http::ServeMux& mux) {
    // The page is served under spec.UIPath, which PluginSpec sets to "/ui".
    auto uiRouter = vimbra_plugin::NewPluginEmbedUIRouter(spec.ID, webFS, "web", spec.UIPath);
    auto registered = uiRouter->RegisterTerminateHandler(
        [] { platform::log::Print("vimbra-waf shutting down"); }, &mux);
    // Fatal never returns, so a failed registration ends the process with status 1 before the page
    // is attached.
    if (!registered)
        platform::log::Fatal("failed to register terminate handler: " + registered.Err().Message);
    auto attached = uiRouter->AttachHandlerToMux(&mux);
    if (!attached) platform::log::Fatal("failed to attach UI handler: " + attached.Err().Message);
}

}  // namespace

int main(int argc, char** argv) {
    const vimbra_plugin::IntroSpect spec = vimbra_waf::PluginSpec();

    // This has to succeed before anything listens, because the port comes from the config received
    // here.
    auto config = vimbra_plugin::ServeAndRecvSpec(spec, argc, argv);
    if (!config) platform::log::Fatal("failed to receive config: " + config.Err().Message);

    // Static storage keeps the mux alive until the process exits, not just until main returns.
    static platform::http::ServeMux mux;
    // Routes are in place before ListenAndServe starts taking requests.
    attachWebUi(spec, mux);

    const std::string addr = "127.0.0.1:" + std::to_string(config->Port);
    // Printed before the listen call, so if that call fails its error follows this line in the
    // log.
    platform::log::Print("vimbra-waf v" + std::to_string(spec.VersionMajor) + "." +
                         std::to_string(spec.VersionMinor) + "." +
                         std::to_string(spec.VersionPatch) + " listening on " + addr);

    auto served = platform::http::ListenAndServe(addr, mux.AsHandler());
    if (!served) platform::log::Fatal("server error: " + served.Err().Message);
}
