#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "vimbra_plugin/platform/http/header.hpp"
#include "vimbra_plugin/platform/http/request.hpp"

namespace vimbra_plugin::platform::http {

class ResponseWriter;
class WorkerPool;

using Handler = std::function<void(ResponseWriter&, Request&)>;

// What a handler writes its reply through. The header fields may be changed
// until the status is sent; the first Write sends status 200 if none was set.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;

    virtual http::Header& Headers() = 0;
    // Sends the status line and the header fields. Only the first call counts.
    // Codes outside 100-999 are refused (the call is ignored).
    virtual void WriteHeader(int statusCode) = 0;
    // Appends bytes to the body (copied). Returns false when they cannot be
    // part of it: the status allows no body (101, 204, 304), or they would
    // pass a declared Content-Length. A reply to HEAD accepts the bytes and
    // sends none, so its length matches the reply to GET.
    virtual bool Write(std::string_view data) = 0;
    // Like Write, but the bytes are not copied: `data` must stay valid until
    // the response is complete (embedded files live for the whole process).
    virtual bool WriteStatic(std::string_view data) { return Write(data); }

    // The two ways a handler goes on later, through WithBody (body.hpp) and
    // Blocking (worker_pool.hpp). The server's writer only notes the step:
    // once the handler has returned, it reads the body into r.Body (at most
    // `limit` bytes) or hands the request to one of `pool`'s threads, without
    // holding up its other connections, and then calls `next` with this
    // writer and `r`. Only the first call of one handler run counts.
    // These defaults, and so in-memory writers, call `next` before returning,
    // with r.Body as the caller filled it in: over `limit` it gets the 413 of
    // WithBody instead.
    virtual void ReadBodyThen(Request& r, size_t limit, const Handler& next);
    virtual void RunOnPool(const std::shared_ptr<WorkerPool>& pool, Request& r,
                           const Handler& next);
};

}  // namespace vimbra_plugin::platform::http
