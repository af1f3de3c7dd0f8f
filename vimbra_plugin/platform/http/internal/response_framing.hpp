#pragma once

// The server's ResponseWriter: collects what a handler writes, frames it as
// the bytes of one HTTP/1.x reply and decides what becomes of the connection
// after it. Free of Asio: the framing rules and the connection's fate are
// tested without sockets; the connection sends the pieces.

#include <cstdint>
#include <memory>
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
    bool WantsClose = false;        // a close token in Connection, or HTTP/1.0 without keep-alive
    // The client holds its body back for a "100 Continue" that no handler
    // asks for: the body never comes.
    bool AwaitsContinue = false;
};

// What became of the part of the request body that the handler left unread.
enum class RequestBody : uint8_t {
    Read,      // none was left, or it was drained
    Unread,    // left in the socket: the reply closes the connection anyway
    TooLarge,  // more than the drain budget: left in the socket
    Broken,    // reading it failed (a bad chunk, the peer went away)
};

// What becomes of the connection once the reply is out.
enum class AfterReply : uint8_t {
    KeepAlive,  // read the next request
    Close,
    Linger,  // half-close, read and drop what still comes for a while, close
};

// The first field of each name the framing looks at, among those a reply sends.
struct FramingFields {
    const http::Header::Field* TransferEncoding = nullptr;
    const http::Header::Field* ContentLength = nullptr;
    const http::Header::Field* ContentType = nullptr;
    const http::Header::Field* ContentEncoding = nullptr;
    const http::Header::Field* Connection = nullptr;
    const http::Header::Field* Date = nullptr;
};

// What a handler left for the connection to do once it has returned
// (ResponseWriter::ReadBodyThen and RunOnPool).
struct DeferredStep {
    enum class Kind : uint8_t { None, Body, Pool };
    Kind What = Kind::None;
    size_t Limit = 0;                  // Body: the most bytes to keep
    std::shared_ptr<WorkerPool> Pool;  // Pool: where Next runs
    Handler Next;
};

class ResponseFramer final : public ResponseWriter {
  public:
    // Replies longer than this without a declared length go chunked.
    static constexpr size_t BufferBeforeChunking = 2048;
    // Replies up to this size are laid out in one buffer, so that they go to
    // the kernel as one (sendto, which costs it about a quarter less than
    // sendmsg). The copy costs less than that up to about 8 KiB; larger
    // bodies go as the pieces they were written in.
    static constexpr size_t JoinedLimit = 8192;

    // Starts a new reply; buffers keep their capacity.
    void Reset(const ReplyRequest& request);

    http::Header& Headers() override { return header_; }
    void WriteHeader(int statusCode) override;
    bool Write(std::string_view data) override;
    bool WriteStatic(std::string_view data) override;
    void ReadBodyThen(Request& r, size_t limit, const Handler& next) override;
    void RunOnPool(const std::shared_ptr<WorkerPool>& pool, Request& r,
                   const Handler& next) override;

    bool WroteHeader() const { return wroteHeader_; }
    // A step the handler left; TakeStep hands it over and clears it.
    bool HasStep() const { return step_.What != DeferredStep::Kind::None; }
    DeferredStep TakeStep();
    // The client was sent "100 Continue" and sends its body after all.
    void ContinueSent() { request_.AwaitsContinue = false; }
    bool AwaitsContinue() const { return request_.AwaitsContinue; }

    // Ends the handler's part: sends 200 when nothing was sent yet and fixes
    // the length of a short reply. Returns whether draining an unread request
    // body may keep the connection: false when the request or the handler
    // closes it anyway.
    bool Finish();
    // Renders the reply after Finish, knowing what became of the request
    // body. Afterwards Pieces() holds the bytes in order, as one piece unless
    // the reply is larger than JoinedLimit or follows an informational head;
    // they stay valid until the next Reset.
    AfterReply Build(RequestBody body);
    const std::vector<std::string_view>& Pieces() const { return pieces_; }

  private:
    struct BodyPiece {
        const char* Static;  // null: bytes at Offset in body_
        size_t Offset;
        size_t Size;
    };

    // The handler's fields that a reply leaves out, as bits: a field is left
    // out when its bits in leftOut_ meet those asked for.
    enum Drop : uint8_t {
        DropType = 1,        // Content-Type
        DropLength = 2,      // Content-Length
        DropEncoding = 4,    // Transfer-Encoding
        DropConnection = 8,  // Connection
        DropInvalid = 16,    // a name that is no token: always left out
    };

    // What a reply's head is made of besides the sent fields.
    struct HeadShape {
        enum class Connection : uint8_t { None, Close, KeepAlive };
        int Status = 0;
        bool Http11 = false;
        uint8_t Drops = 0;
        int64_t DateSecond = -1;  // of the Date line; -1: the handler sent its own
        int64_t Length = -1;      // of the Content-Length line added; -1 for none
        std::string_view Type;    // of the Content-Type line added; empty for none
        Connection ConnectionLine = Connection::None;
        bool Chunked = false;
        bool operator==(const HeadShape&) const = default;
    };

    bool append(std::string_view data, bool isStatic);
    void writeInformational(int code);
    void appendStatusLine(std::string& out, int code) const;
    void appendFields(std::string& out, uint8_t drops) const;
    void writeHead(const HeadShape& shape, std::string_view dateLine);
    void joinReply(std::string_view chunkEnd);
    std::string_view bodyPiece(const BodyPiece& piece) const {
        return {piece.Static ? piece.Static : body_.data() + piece.Offset, piece.Size};
    }
    void takeFields();
    void studyFields(bool namesChanged);
    std::span<const http::Header::Field> sentFields() const { return {sent_.data(), sentCount_}; }
    std::string_view sniffPrefix();
    bool announcesClose(RequestBody body) const;
    AfterReply fate(RequestBody body) const;

    ReplyRequest request_;
    DeferredStep step_;
    http::Header header_;
    // The fields as they were at the last WriteHeader: the first sentCount_;
    // the rest are kept for their storage and names. A reply mostly sends
    // the fields of the last one again, so they are compared before copied,
    // and what follows from them is worked out again only when they changed.
    std::vector<http::Header::Field> sent_;
    size_t sentCount_ = 0;
    // Made again when the names changed: the sent fields' indexes sorted by
    // name, and the drops that leave each out.
    std::vector<uint32_t> order_;
    std::vector<uint8_t> leftOut_;
    // Made again when a name or a value changed.
    FramingFields framing_;                           // into sent_
    int64_t sentLength_ = -1;                         // a valid first Content-Length
    const http::Header::Field* badLength_ = nullptr;  // an invalid first one: all are left out
    bool wroteHeader_ = false;
    int status_ = 0;
    bool bodyAllowed_ = true;  // by the status
    int64_t declaredLength_ = -1;
    int64_t contentLength_ = -1;  // declared or computed, -1 when unknown
    uint64_t written_ = 0;

    // Found by Finish.
    bool closeAsked_ = false;       // by the request or the handler
    bool offersKeepAlive_ = false;  // an HTTP/1.0 keep-alive that the reply can honour
    bool framingCloses_ = false;    // only the close shows where the body ends
    bool bodyShort_ = false;        // fewer bytes written than declared

    std::string informational_;  // 1xx heads sent before the final one
    // The reply's head: the last reply's as long as the sent fields and the
    // shape stay the same, as they mostly do from one reply to the next.
    std::string head_;
    HeadShape headShape_;
    bool headStale_ = true;  // the sent fields changed
    // A reply up to JoinedLimit: head_ copied in front, once per new head,
    // then the body; grown to the largest such reply and never shrunk.
    std::vector<char> joined_;
    bool headJoined_ = false;
    std::string body_;  // copied bytes; HEAD keeps only a sniffing prefix
    std::string sniffScratch_;
    std::string chunkHeader_;
    std::vector<BodyPiece> bodyPieces_;
    std::vector<std::string_view> pieces_;
};

// The value of a Date field for `unixSeconds`: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(int64_t unixSeconds);

}  // namespace vimbra_plugin::platform::http::detail
