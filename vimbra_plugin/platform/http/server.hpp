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
    // Serves until Shutdown (Ok) or a fatal accept error, which it returns
    // ("accept tcp 127.0.0.1:80: accept4: ..."). Calls Listen first when not
    // listening yet, and returns its error. A server serves once: later calls
    // tell again how it ended.
    Result<void> Serve();
    // Stops accepting and serving; Serve returns. Safe from any thread.
    void Shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Listens on `addr` and serves `handler`; nothing can shut this server down,
// so it returns only on failure, with the error.
Result<void> ListenAndServe(const std::string& addr, Handler handler);

}  // namespace vimbra_plugin::platform::http
