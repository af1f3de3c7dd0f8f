#pragma once

#include <cstdint>
#include <string>

#include "vimbra_plugin/platform/http/header.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

namespace vimbra_plugin::platform::http {

// One HTTP request as a handler sees it. Handlers may rewrite it in place
// (RequestURI and URL) before passing it on.
struct Request {
    std::string Method;      // as on the request line ("GET", "get", "PURGE")
    std::string RequestURI;  // the raw target exactly as on the request line
    Url URL;                 // the parse of RequestURI
    int ProtoMajor = 1;
    int ProtoMinor = 1;
    http::Header Headers;
    std::string Host;           // from the Host field or an absolute target
    std::string RemoteAddr;     // "ip:port" of the peer, empty in memory
    int64_t ContentLength = 0;  // -1 when unknown (chunked)
    // The body, as far as WithBody (body.hpp) read it; empty for handlers
    // that did not ask for it, whose bodies the server drains or leaves.
    std::string Body;
    // Why the body could not be read whole ("malformed chunked encoding",
    // "unexpected EOF", ...); empty when it was. Body then holds what came.
    std::string BodyError;
};

}  // namespace vimbra_plugin::platform::http
