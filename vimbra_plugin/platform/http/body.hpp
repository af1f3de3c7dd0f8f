#pragma once

// Request bodies, for the handlers that ask for them.

#include <cstddef>
#include <string_view>

#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// The message of the 413 reply to a body over its limit.
inline constexpr std::string_view BodyTooLargeMessage = "http: request body too large";

// A handler that calls `next` once the request body, sent by Content-Length
// or chunked, is in r.Body; `next` runs where the wrapper was called (the
// connection's thread, or a pool's inside Blocking).
// - At most `limit` bytes are kept. A body declared or sent longer gets the
//   plain error reply 413 BodyTooLargeMessage instead of `next`, and the
//   connection closes after it.
// - A body that breaks off (a malformed chunk, the peer gone) still reaches
//   `next`, with r.BodyError saying why, and the connection closes after the
//   reply. A handler that wrote nothing leaves 400 with that reason.
// - A client that waits for "100 Continue" is sent it before the body is
//   read, unless the declared length is over the limit.
// Handlers that do not ask for the body never see it: the server drains a
// short one to keep the connection, and closes after a long one.
Handler WithBody(size_t limit, Handler next);

}  // namespace vimbra_plugin::platform::http
