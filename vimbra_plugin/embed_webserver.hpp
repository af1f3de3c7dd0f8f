#pragma once

// Serving a plugin's embedded web UI under a URL prefix, with the host's CSRF
// token put into its pages, and the endpoint by which the host ends the plugin.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vimbra_plugin/platform/core/result.hpp"
#include "vimbra_plugin/platform/embed/fs.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin {

// One router per plugin UI, always owned by a std::shared_ptr (only
// NewPluginEmbedUIRouter makes one). Every handler it registers shares that
// ownership, so the router lives as long as a mux can call it, whatever
// becomes of the pointer the plugin holds: setting the UI up in a helper
// function and dropping the router there is fine. The fields are read at
// request time: set them up before serving starts; afterwards they are only
// read, from every task.
class PluginUiRouter : public std::enable_shared_from_this<PluginUiRouter> {
    struct Key {
        explicit Key() = default;
    };

  public:
    // For NewPluginEmbedUIRouter only, which alone can name Key.
    PluginUiRouter(Key, std::string pluginID, platform::embed::FS targetFs,
                   std::string targetFsPrefix, std::string handlerPrefix);
    ~PluginUiRouter();
    PluginUiRouter(const PluginUiRouter&) = delete;
    PluginUiRouter& operator=(const PluginUiRouter&) = delete;

    // Kept for the plugin's own use; the SDK does not read it.
    std::string PluginID;
    // The tree holding the UI; a view of a compiled-in tree is a cheap copy.
    platform::embed::FS TargetFs;
    std::string TargetFsPrefix;  // "/web"
    std::string HandlerPrefix;   // "/ui"
    // Reserved: nothing reads it yet.
    bool EnableDebug = false;

    // The UI request handler: strips HandlerPrefix from the raw target, serves
    // HTML pages with the "X-Vimbra-Csrf" token in place of "{{.csrfToken}}",
    // and everything else through a file server over TargetFsPrefix. The
    // handler shares ownership of this router. Failures are replies: 400 for a
    // target that no longer parses once the prefix is gone, 500 when
    // TargetFsPrefix names no valid tree path (its cause logged once), 404 for
    // a missing page.
    platform::http::Handler Handler();
    // Registers Handler() under HandlerPrefix + "/" on `mux` (the default
    // router when null), after removing one trailing "/" from HandlerPrefix.
    // Fails, registering nothing, when the mux refuses the pattern (already
    // taken, or not a rooted path). Set-up mistakes that would pass in
    // silence are logged, one warning line each: a UI directory the tree
    // lacks, one without index.html, a UI path that is not a clean rooted
    // path, a null mux.
    platform::Result<void> AttachHandlerToMux(platform::http::ServeMux* mux);
    // Registers the terminate endpoint HandlerPrefix + "/term" on `mux` (the
    // default router when null); `termFunc` (required) runs on the request's
    // task before the 200 reply, and the process exits with status 0 about
    // 100 ms later. A browser request made by another site (Sec-Fetch-Site
    // other than "same-origin" or "none") gets 403 and ends nothing. Fails when
    // `termFunc` is empty or the mux refuses the pattern. Warns as
    // AttachHandlerToMux does about the UI path and the mux.
    platform::Result<void> RegisterTerminateHandler(std::function<void()> termFunc,
                                                    platform::http::ServeMux* mux);

  private:
    friend std::shared_ptr<PluginUiRouter> NewPluginEmbedUIRouter(std::string pluginID,
                                                                  platform::embed::FS targetFs,
                                                                  std::string targetFsPrefix,
                                                                  std::string handlerPrefix);

    // The token-injecting handler made for one request; it refers to that
    // request's header and to the request's view of the UI directory, so it
    // never outlives the call that made it.
    class TokenInjectingHandler;
    // A view of the UI directory, with the file server over it and what is
    // known ahead of what it holds.
    struct UiView;

    void serveUi(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    // serveUi's rest once TargetFs or TargetFsPrefix changed: a view made per
    // request.
    void serveFromFields(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    void serveTerminate(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    TokenInjectingHandler csrfMiddleware(const platform::http::Request& r,
                                         const UiView& view) const;
    // Set-up checks, each warning at most once per router.
    platform::http::ServeMux& chooseMux(platform::http::ServeMux* mux);
    void checkUiPath(std::string_view pattern, std::string_view what, std::string_view consequence);
    void checkTree() const;

    std::function<void()> terminateHandler;

    std::string givenHandlerPrefix_;  // as the plugin wrote it, for warnings
    const platform::http::ServeMux* firstMux_ = nullptr;
    bool warnedRootless_ = false;
    bool warnedUnclean_ = false;
    bool warnedMux_ = false;
    mutable std::atomic<bool> reportedTreeFailure_ = false;
    // The view of the UI directory made from the constructor's arguments,
    // and what it was made from: a request takes it while TargetFs and
    // TargetFsPrefix still hold that, and makes its own otherwise. Null for a
    // directory that is no tree path. Never changed, so tasks share it.
    const platform::embed::FS madeFrom_;
    const std::string madeFromPrefix_;
    const std::unique_ptr<const UiView> madeView_;
};

// A router for `targetFs`, with both prefixes normalised: a leading "/" added
// when missing (or when empty), then one trailing "/" removed ("web" gives
// "/web", "ui//" gives "/ui/", "/" and "" give "").
std::shared_ptr<PluginUiRouter> NewPluginEmbedUIRouter(std::string pluginID,
                                                       platform::embed::FS targetFs,
                                                       std::string targetFsPrefix,
                                                       std::string handlerPrefix);

}  // namespace vimbra_plugin
