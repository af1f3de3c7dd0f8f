#pragma once

// One client connection of the server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http::detail {

struct ConnectionLimits;

// Reads requests one after another, runs `handler` on each and writes the
// replies in order, until the connection ends or a limit ends it. `handler`
// and `limits` outlive it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler* handler,
                                             const ConnectionLimits* limits);

}  // namespace vimbra_plugin::platform::http::detail
