#pragma once

// Serving a plugin's embedded web UI under a URL prefix, with the host's CSRF
// token put into its pages, and the endpoint by which the host ends the plugin.

#include <functional>
#include <string>

#include "platform/embed/fs.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/response_writer.hpp"

namespace vimbra_plugin {

class PluginUiRouter {
public:
    std::string PluginID;
    const platform::embed::FS* TargetFs = nullptr;  // shared, outlives the router
    std::string TargetFsPrefix;                     // "/web"
    std::string HandlerPrefix;                      // "/ui"
    bool EnableDebug = false;

    // The UI request handler; it reads the router's fields at request time.
    platform::http::Handler Handler();
    // Registers Handler() under HandlerPrefix + "/" on `mux` (the default
    // router when null), after removing one trailing "/" from HandlerPrefix.
    platform::Result<void> AttachHandlerToMux(platform::http::ServeMux* mux);
    // Registers the terminate endpoint HandlerPrefix + "/term" on `mux` (the
    // default router when null); `termFunc` runs before the 200 reply, and the
    // process exits with status 0 about 100 ms later.
    platform::Result<void> RegisterTerminateHandler(std::function<void()> termFunc,
                                                    platform::http::ServeMux* mux);

private:
    platform::http::Handler csrfMiddleware(const platform::http::Request& r,
                                           platform::http::Handler fsHandler);

    std::function<void()> terminateHandler;
};

// A router for `targetFs` (not owned; it must outlive the router), with both
// prefixes normalised: a leading "/" added when missing, one trailing "/"
// removed.
PluginUiRouter NewPluginEmbedUIRouter(std::string pluginID, const platform::embed::FS& targetFs,
                                      std::string targetFsPrefix, std::string handlerPrefix);

}  // namespace vimbra_plugin
