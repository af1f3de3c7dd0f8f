#pragma once

// One client connection of the server.

#include <boost/asio/io_context.hpp>
#include <exception>

#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http::detail {

struct ConnectionLimits;

// Reads requests one after another off `socket` (connected, non-blocking),
// runs `handler` on each and writes the replies in order, until the
// connection ends or a limit ends it. Posted to `context`, whose thread runs
// `loop`; `handler` and `limits` outlive it. When the context is destroyed
// first, the socket is closed.
void StartConnection(boost::asio::io_context& context, OwnedFd socket, EdgeLoop* loop,
                     const Handler* handler, const ConnectionLimits* limits);

// Logs why a connection's coroutine, or the accept loop's, ended by an
// exception; nothing when it did not.
void LogEndedByException(const std::exception_ptr& e);

}  // namespace vimbra_plugin::platform::http::detail
