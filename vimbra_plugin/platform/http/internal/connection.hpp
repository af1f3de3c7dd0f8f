#pragma once

// One client connection of the server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http::detail {

// Reads requests one after another, runs `handler` on each and writes the
// replies in order, until the connection ends. `handler` outlives it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             const Handler* handler);

}  // namespace vimbra_plugin::platform::http::detail
