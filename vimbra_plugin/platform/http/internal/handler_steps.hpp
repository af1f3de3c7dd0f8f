#pragma once

// What a handler leaves for later (WithBody, Blocking), run by its
// connection once the handler has returned: the body read into the request,
// a handler run on a worker pool while the connection's thread serves the
// others. Apart from the connection's own code, so that the path of a request
// without either stays as it is.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "vimbra_plugin/platform/http/internal/request_reader.hpp"
#include "vimbra_plugin/platform/http/internal/response_framing.hpp"
#include "vimbra_plugin/platform/http/request.hpp"

namespace vimbra_plugin::platform::http::detail {

// One connection's parts, as SettleBody uses them; all outlive the call. A
// worker may still run a handler on the request and the writer after the
// connection is gone (the server was shut down meanwhile): Owner keeps them
// alive for it.
struct SettleParts {
    boost::asio::any_io_executor Executor;  // the connection's
    RequestReader* Reader = nullptr;
    ResponseFramer* Reply = nullptr;
    Request* Incoming = nullptr;
    std::weak_ptr<void> Owner;
    const std::string* RemoteAddr = nullptr;  // for the log line of a handler that threw
};

// Runs the steps the handler left until none is left, ends the handler's part
// of the reply (ResponseFramer::Finish) and drains what it left unread of the
// body. Returns what became of the body, or nothing when the connection must
// end at once (a handler threw; it is logged).
boost::asio::awaitable<std::optional<RequestBody>> SettleBody(SettleParts parts);

}  // namespace vimbra_plugin::platform::http::detail
