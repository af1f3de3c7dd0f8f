#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vimbra_plugin/platform/core/result.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// An HTTP/1.1 server: plain TCP, no time limits, keep-alive and pipelining,
// one thread per CPU the process may run on.
class Server {
  public:
    // Opens nothing yet. `handler` is called concurrently from every serving
    // thread; whatever it refers to must outlive the server.
    Server(std::string addr, Handler handler);
    // Shuts down (see Shutdown).
    ~Server();

    // Binds and listens on Addr ("host:port"; port 0 picks a free one). A bad
    // address, a port in use or not permitted is an error naming the address
    // and the cause ("listen tcp 127.0.0.1:80: bind: ...").
    Result<void> Listen();
    // The bound port, once listening; 0 before.
    uint16_t Port() const;
    // Serves until a fatal accept error or Shutdown; returns the error (an
    // error with the message "server closed" after Shutdown). Calls Listen
    // first when not listening yet.
    Error Serve();
    // Stops accepting and serving; Serve returns. Safe from any thread.
    void Shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Listens on `addr` and serves `handler`; returns only on failure.
Error ListenAndServe(const std::string& addr, Handler handler);

}  // namespace vimbra_plugin::platform::http
