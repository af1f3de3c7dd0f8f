#pragma once

// The server's listen address ("host:port") and the texts of the system
// errors it reports, both worded as the resolver and the socket calls of the
// usual Go server word them.

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "vimbra_plugin/platform/core/result.hpp"

namespace vimbra_plugin::platform::http::detail {

struct ListenAddress {
    std::optional<boost::asio::ip::address> Ip;  // none: every local address
    uint16_t Port = 0;
    std::string Text;  // as errors show it: "127.0.0.1:80", "[::1]:80", ":80"
};

// Errors read "listen tcp: address 70000: invalid port" and the like.
Result<ListenAddress> ParseListenAddress(const std::string& addr);

// The message of a system error in lower case ("address already in use");
// other errors as their category words them.
std::string SystemErrorText(const boost::system::error_code& ec);

}  // namespace vimbra_plugin::platform::http::detail
