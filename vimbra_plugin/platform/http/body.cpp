/*
 * Checks the body already in r.Body against a limit before a handler runs.
 */
#include "vimbra_plugin/platform/http/body.hpp"

#include <string>
#include <utility>

#include "vimbra_plugin/platform/http/reply.hpp"

namespace vimbra_plugin::platform::http {

void ResponseWriter::ReadBodyThen(Request& r, size_t limit, const Handler& next) {
    if (!next) return;
    // Exactly `limit` bytes still pass; one more gets the 413.
    if (r.Body.size() > limit) {
        ErrorReply(*this, BodyTooLargeMessage, 413);
        return;
    }
    next(*this, r);
}

Handler WithBody(size_t limit, Handler next) {
    // The closure owns `next`; ReadBodyThen gets only a reference.
    return [limit, next = std::move(next)](ResponseWriter& w, Request& r) {
        w.ReadBodyThen(r, limit, next);
    };
}

}  // namespace vimbra_plugin::platform::http
