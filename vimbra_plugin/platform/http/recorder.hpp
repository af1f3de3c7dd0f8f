#pragma once

#include <string>

#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// An in-memory ResponseWriter, for calling handlers without a socket. It
// frames nothing: no Date, no Content-Length, and HEAD bodies are kept.
// WithBody and Blocking run their handler before returning, on the calling
// thread, with the body the test put into the request: over the limit the
// reply is 413, and with a BodyError set a handler that writes nothing
// leaves 400, as on a connection.
class ResponseRecorder : public ResponseWriter {
  public:
    // The live header map; changes after the status was sent are not in Result.
    http::Header& Headers() override { return header_; }
    // Records the first code in 100-999 and a snapshot of the header map.
    void WriteHeader(int statusCode) override;
    // Sends 200 first if no status was sent; always accepts the bytes.
    bool Write(std::string_view data) override;
    void ReadBodyThen(Request& r, size_t limit, const Handler& next) override;

    bool WroteHeader() const { return wroteHeader_; }
    // A field of the reply as sent (from Result), or of the live map while no
    // status was sent; "" when absent.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;

    int Code = 200;       // the status sent, 200 if none was
    http::Header Result;  // the header fields as they were when the status was sent
    std::string Body;

  private:
    bool wroteHeader_ = false;
    http::Header header_;
};

// A request as the server would build it from "METHOD target HTTP/1.1": the
// target parsed (CONNECT allows the authority form), Host from an absolute
// target. A target that does not parse leaves URL empty. Headers can be added
// afterwards.
Request NewRequest(std::string_view method, std::string_view target);

}  // namespace vimbra_plugin::platform::http
