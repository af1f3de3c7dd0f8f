#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vimbra_plugin/platform/core/result.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// Limits a server may be given. Each is off by default: a connection may
// take as long as it likes. A connection past a time limit is closed; a
// request past ReadTimeout in its body gets the handler's reply with
// "Connection: close", its body read as broken.
struct ServerOptions {
    // Reading a request's header: from the connection's start for its first
    // request, from the first byte of each later one. 0: ReadTimeout's
    // value; negative: none.
    std::chrono::nanoseconds ReadHeaderTimeout{0};
    // Reading a whole request, header and body, counted as ReadHeaderTimeout
    // is. 0 or negative: none.
    std::chrono::nanoseconds ReadTimeout{0};
    // From the end of a request's header to the end of its reply: handler
    // and body included. 0 or negative: none.
    std::chrono::nanoseconds WriteTimeout{0};
    // How long a kept connection waits for its next request to begin.
    // 0: ReadTimeout's value; negative: none.
    std::chrono::nanoseconds IdleTimeout{0};
    // The request line and fields together; a longer header gets 431.
    // 0: 1 MiB + 4 KiB.
    size_t MaxHeaderBytes = 0;
};

// An HTTP/1.1 server: plain TCP, keep-alive and pipelining, one thread per
// CPU the process may run on; no time limits unless given some.
class Server {
  public:
    // Opens nothing yet. `handler` is called concurrently from every serving
    // thread; whatever it refers to must outlive the server.
    Server(std::string addr, Handler handler, ServerOptions options = {});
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
