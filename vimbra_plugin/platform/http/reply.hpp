#pragma once

#include <string_view>

#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// The plain error reply: removes Content-Length, sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", sends `code`, and writes `message` followed by one line feed.
void ErrorReply(ResponseWriter& w, std::string_view message, int code);

// ErrorReply with "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirect reply to `url` with `code` (301, 302, 307, 308): Location, and on
// GET and HEAD a short HTML body with the escaped link.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace vimbra_plugin::platform::http
