#pragma once

// The server's ResponseWriter: collects what a handler writes and turns it
// into the bytes of one HTTP/1.x reply. Kept free of Asio so that the framing
// rules can be tested on their own; the connection writes the pieces.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimbra_plugin/platform/http/header.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http::detail {

// What the reply framing needs to know about the request.
struct ReplyRequest {
    bool Head = false;
    bool Http11 = true;             // HTTP/1.1 or a later 1.x
    bool Wants10KeepAlive = false;  // HTTP/1.0 with a keep-alive token
    bool WantsClose = false;        // a close token in Connection
};

class ServerResponse final : public ResponseWriter {
  public:
    // Replies longer than this without a declared length go chunked.
    static constexpr size_t BufferBeforeChunking = 2048;

    // Starts a new reply; buffers keep their capacity.
    void Reset(const ReplyRequest& request);

    http::Header& Headers() override { return header_; }
    void WriteHeader(int statusCode) override;
    bool Write(std::string_view data) override;
    bool WriteStatic(std::string_view data) override;

    // Ends the handler's part: sends 200 when nothing was sent yet and fixes
    // the length of a short reply. Returns whether the reply closes the
    // connection anyway, so an unread request body need not be drained.
    bool Finish();
    // The request body is too large to drain: the reply says
    // "Connection: close", whatever the version.
    void RequestTooLarge();
    // The connection cannot be reused (the request body is in an unknown
    // state); call before Finish for it to count there.
    void CloseAfter() { closeAfterReply_ = true; }
    // Renders the reply. Afterwards Pieces() holds the bytes in order; they
    // stay valid until the next Reset.
    void Build();
    const std::vector<std::string_view>& Pieces() const { return pieces_; }
    // After Build: whether the connection must be closed after this reply.
    bool CloseAfterReply() const { return closeAfterReply_; }
    int Status() const { return status_; }

  private:
    struct BodyPiece {
        const char* Static;  // null: bytes at Offset in body_
        size_t Offset;
        size_t Size;
    };

    bool bodyAllowed() const;
    bool append(std::string_view data, bool isStatic);
    void writeInformational(int code);
    void appendStatusLine(std::string& out, int code) const;
    void appendFields(std::string& out, bool dropType, bool dropLength, bool dropEncoding,
                      bool dropConnection);
    std::string_view sniffPrefix();

    ReplyRequest request_;
    http::Header header_;
    std::vector<http::Header::Field> sent_;  // the fields as they were at WriteHeader
    std::vector<uint32_t> order_;
    bool wroteHeader_ = false;
    int status_ = 0;
    int64_t declaredLength_ = -1;
    int64_t contentLength_ = -1;  // declared or computed, -1 when unknown
    uint64_t written_ = 0;
    bool closeAfterReply_ = false;
    bool tooLarge_ = false;
    bool keepAliveField_ = false;

    std::string informational_;  // 1xx heads sent before the final one
    std::string head_;
    std::string body_;  // copied bytes; HEAD keeps only a sniffing prefix
    std::string sniffScratch_;
    std::string chunkHeader_;
    std::vector<BodyPiece> bodyPieces_;
    std::vector<std::string_view> pieces_;
};

// The value of a Date field for `unixSeconds`: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(int64_t unixSeconds);

// Whether any comma-separated element of `value` equals `token`, ignoring
// case and surrounding blanks.
bool HasToken(std::string_view value, std::string_view token);
// The same over every field called `name` (letter case ignored).
bool FieldsHaveToken(std::span<const Header::Field> fields, std::string_view name,
                     std::string_view token);

}  // namespace vimbra_plugin::platform::http::detail
