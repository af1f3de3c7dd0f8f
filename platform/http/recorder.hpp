#pragma once

#include <string>

#include "platform/http/response_writer.hpp"

namespace platform::http {

// An in-memory ResponseWriter, for calling handlers without a socket.
class ResponseRecorder : public ResponseWriter {
public:
    http::Header& Headers() override { return wroteHeader_ ? snapshot_ : header_; }
    void WriteHeader(int statusCode) override;
    bool Write(std::string_view data) override;

    int Code = 200;            // the status sent, 200 if none was
    bool WroteHeader() const { return wroteHeader_; }
    http::Header Result;       // the header fields as they were when the status was sent
    std::string Body;

private:
    bool wroteHeader_ = false;
    http::Header header_;
    http::Header snapshot_;    // later changes go here and are not sent
};

// A request as the server would build it from "METHOD target HTTP/1.1".
// `target` must parse; headers can be added afterwards.
Request NewRequest(std::string_view method, std::string_view target);

}  // namespace platform::http
