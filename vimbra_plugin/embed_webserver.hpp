#pragma once

// Serving a plugin's embedded web UI under a URL prefix, with the host's CSRF
// token put into its pages, and the endpoint by which the host ends the plugin.

#include <functional>
#include <string>

#include "vimbra_plugin/platform/core/result.hpp"
#include "vimbra_plugin/platform/embed/fs.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {
class FileServer;
}

namespace vimbra_plugin {

// One router per plugin UI. The handlers it hands out point back at it and
// read its fields at request time, so a router never moves: copying and moving
// are deleted, and NewPluginEmbedUIRouter returns it by guaranteed elision
// straight into its final place (keep that place alive for as long as the
// handlers are registered; a static is the usual choice). Set the fields up
// before serving starts; afterwards they are only read, from every task.
class PluginUiRouter {
  public:
    PluginUiRouter(const PluginUiRouter&) = delete;
    PluginUiRouter& operator=(const PluginUiRouter&) = delete;
    PluginUiRouter(PluginUiRouter&&) = delete;
    PluginUiRouter& operator=(PluginUiRouter&&) = delete;

    // Kept for the plugin's own use; the SDK does not read it.
    std::string PluginID;
    const platform::embed::FS* TargetFs = nullptr;  // shared, outlives the router
    std::string TargetFsPrefix;                     // "/web"
    std::string HandlerPrefix;                      // "/ui"
    // Reserved: nothing reads it yet.
    bool EnableDebug = false;

    // The UI request handler: strips HandlerPrefix from the raw target, serves
    // HTML pages with the "X-Vimbra-Csrf" token in place of "{{.csrfToken}}",
    // and everything else through a file server over TargetFsPrefix. The
    // handler refers to this router. Failures are replies: 400 for a target
    // that no longer parses once the prefix is gone, 500 when TargetFsPrefix
    // names no valid tree path, 404 for a missing page.
    platform::http::Handler Handler();
    // Registers Handler() under HandlerPrefix + "/" on `mux` (the default
    // router when null), after removing one trailing "/" from HandlerPrefix.
    // Fails, registering nothing, when the mux refuses the pattern (already
    // taken, or not a rooted path).
    platform::Result<void> AttachHandlerToMux(platform::http::ServeMux* mux);
    // Registers the terminate endpoint HandlerPrefix + "/term" on `mux` (the
    // default router when null); `termFunc` (required) runs on the request's
    // task before the 200 reply, and the process exits with status 0 about
    // 100 ms later. A browser request made by another site (Sec-Fetch-Site
    // other than "same-origin" or "none") gets 403 and ends nothing. Fails when
    // `termFunc` is empty or the mux refuses the pattern.
    platform::Result<void> RegisterTerminateHandler(std::function<void()> termFunc,
                                                    platform::http::ServeMux* mux);

  private:
    friend PluginUiRouter NewPluginEmbedUIRouter(std::string pluginID,
                                                 const platform::embed::FS& targetFs,
                                                 std::string targetFsPrefix,
                                                 std::string handlerPrefix);
    PluginUiRouter(std::string pluginID, const platform::embed::FS& targetFs,
                   std::string targetFsPrefix, std::string handlerPrefix);

    // The token-injecting handler made for one request; it refers to that
    // request's header and to the per-request file server, so it never
    // outlives the call that made it.
    class TokenInjectingHandler;

    void serveUi(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    void serveTerminate(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    TokenInjectingHandler csrfMiddleware(const platform::http::Request& r,
                                         const platform::http::FileServer& fsHandler) const;

    std::function<void()> terminateHandler;
};

// A router for `targetFs` (not owned; it must outlive the router), with both
// prefixes normalised: a leading "/" added when missing (or when empty), then
// one trailing "/" removed ("web" gives "/web", "ui//" gives "/ui/", "/" and ""
// give "").
PluginUiRouter NewPluginEmbedUIRouter(std::string pluginID, const platform::embed::FS& targetFs,
                                      std::string targetFsPrefix, std::string handlerPrefix);

}  // namespace vimbra_plugin
