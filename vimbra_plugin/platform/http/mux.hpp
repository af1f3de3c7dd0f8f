#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vimbra_plugin/platform/core/result.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// Request router. A pattern is a plain URL path: one ending in "/" matches
// its whole subtree, any other only itself. The exact pattern wins, then the
// longest subtree. A subtree root asked for without its "/" is redirected
// (301) to it, a path not in clean form is redirected (301) to the clean path
// (except for CONNECT), and a request that matches nothing gets 404.
// Registering while serving is safe.
class ServeMux {
  public:
    ServeMux();
    ~ServeMux();
    ServeMux(const ServeMux&) = delete;
    ServeMux& operator=(const ServeMux&) = delete;

    // Registers `handler` for `pattern`. An empty, already registered or
    // unrooted pattern (patterns name paths, never hosts), or an empty
    // handler, is an error.
    Result<void> Handle(std::string_view pattern, Handler handler);

    // Routes on r.URL.Path and r.URL.RawQuery. The "*" target is answered
    // here, as the server passes every request on: OPTIONS * gets 200 with
    // "Content-Length: 0", any other method 400 (with "Connection: close"
    // from HTTP/1.1 on). Handlers run without the router's lock held.
    void ServeHTTP(ResponseWriter& w, Request& r) const;

    // A Handler that routes through this mux; the mux must outlive it.
    Handler AsHandler() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide default router, used by callers that pass no router.
ServeMux& DefaultServeMux();

}  // namespace vimbra_plugin::platform::http
