#pragma once

// A server on a loopback port, serving on a thread of its own, for tests
// that talk to it over real sockets.

#include <cstdint>
#include <memory>
#include <thread>

#include "vimbra_plugin/platform/core/result.hpp"
#include "vimbra_plugin/platform/http/server.hpp"

namespace test_support {

// Serves a server that has listened, from Start until Stop or the end of the
// holder.
class ServingServer {
  public:
    ServingServer() = default;
    ServingServer(const ServingServer&) = delete;
    ServingServer& operator=(const ServingServer&) = delete;
    ~ServingServer() { Stop(); }

    void Start(std::unique_ptr<vimbra_plugin::platform::http::Server> server);
    // Shuts the server down, waits for Serve to return and lets the server
    // go; nothing when none is served.
    void Stop();

    uint16_t Port() const { return server_->Port(); }
    // What Serve returned, once stopped.
    const vimbra_plugin::platform::Result<void>& Served() const { return served_; }

  private:
    std::unique_ptr<vimbra_plugin::platform::http::Server> server_;
    std::thread serving_;
    vimbra_plugin::platform::Result<void> served_;
};

}  // namespace test_support
