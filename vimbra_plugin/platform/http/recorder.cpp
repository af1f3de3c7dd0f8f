/*
 * Keeps a handler's reply in memory and builds requests to feed to handlers. The first accepted
 * status freezes a copy of the header map, and the lookups switch from the live map to that copy.
 */
#include "vimbra_plugin/platform/http/recorder.hpp"

#include "vimbra_plugin/platform/http/reply.hpp"

namespace vimbra_plugin::platform::http {

void ResponseRecorder::WriteHeader(int statusCode) {
    if (wroteHeader_ || statusCode < 100 || statusCode > 999) return;
    wroteHeader_ = true;
    Code = statusCode;
    Result = header_;
}

bool ResponseRecorder::Write(std::string_view data) {
    // Even an empty write fixes the status and the header snapshot.
    if (!wroteHeader_) WriteHeader(200);
    Body.append(data);
    return true;
}

void ResponseRecorder::ReadBodyThen(Request& r, size_t limit, const Handler& next) {
    ResponseWriter::ReadBodyThen(r, limit, next);
    // Checked after the base call, so a reply already begun there is kept.
    if (!r.BodyError.empty() && !wroteHeader_) ErrorReply(*this, r.BodyError, 400);
}

std::string_view ResponseRecorder::Get(std::string_view name) const {
    return (wroteHeader_ ? Result : header_).Get(name);
}

bool ResponseRecorder::Has(std::string_view name) const {
    return (wroteHeader_ ? Result : header_).Has(name);
}

Request NewRequest(std::string_view method, std::string_view target) {
    Request r;
    r.Method.assign(method);
    r.RequestURI.assign(target);
    if (auto url = ParseRequestTarget(target, method == "CONNECT")) {
        r.URL = std::move(url).Value();
        // Read from r.URL because url has just been moved from.
        r.Host = r.URL.Host;
    }
    return r;
}

}  // namespace vimbra_plugin::platform::http
