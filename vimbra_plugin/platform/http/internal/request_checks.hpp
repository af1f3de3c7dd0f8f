#pragma once

// What the server refuses before any handler sees a request. Pure: a parsed
// request goes in, an optional refusal comes out; no socket is involved, so
// every rule is tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimbra_plugin/platform/http/internal/response_framing.hpp"
#include "vimbra_plugin/platform/http/request.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

namespace vimbra_plugin::platform::http::detail {

// A request answered by the server itself, without the handler; the
// connection closes after it.
struct Refusal {
    int Status = 400;
    std::string_view Text;    // what follows the code on the status line
    std::string_view Body{};  // empty: the code and Text again

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

inline constexpr Refusal Refusal_BadRequest{400, "Bad Request"};
inline constexpr Refusal Refusal_MissingHost{400, "Bad Request: missing required Host header"};
inline constexpr Refusal Refusal_MalformedHost{400, "Bad Request: malformed Host header"};
inline constexpr Refusal Refusal_InvalidFieldValue{400, "Bad Request: invalid header value"};
inline constexpr Refusal Refusal_HeaderTooLarge{431, "Request Header Fields Too Large"};
inline constexpr Refusal Refusal_TransferEncoding{501, "Not Implemented",
                                                  "Unsupported transfer encoding"};
inline constexpr Refusal Refusal_Version{
    505, "HTTP Version Not Supported: unsupported protocol version"};

// The bytes of a refusal: status line, a plain-text type, "Connection:
// close", no length (the close ends the body).
std::string RefusalReply(const Refusal& refusal);

// The fields whose meaning the server itself acts on; the parser names each
// field it reads by one of these. Proxy-Connection's value must be a list of
// tokens, as Connection's, but means nothing to the server.
enum class FieldId : uint8_t {
    Other,
    Host,
    ContentLength,
    TransferEncoding,
    Connection,
    ProxyConnection,
    Expect
};

// What the parser saw of one request header. The method, the target and the
// fields go straight into the request handed to the handler (Host into its
// own member); what the checks and the framing need of the fields is noted
// here as they arrive, so nothing looks through them again by name. Reused
// from request to request.
struct ParsedRequest {
    Request* Into = nullptr;
    int Version = 11;  // 10 or 11: the only versions the parser reads
    size_t Hosts = 0;  // Host fields seen; the last one's value is Into->Host
    size_t TransferEncodings = 0;
    size_t LastTransferEncoding = 0;  // its index in Into->Headers
    bool ContentLengthList = false;   // a Content-Length value holds a comma
    bool ContentLength = false;
    bool ConnectionClose = false;      // a Connection field has the token "close"
    bool ConnectionKeepAlive = false;  // ... or "keep-alive"
    bool ExpectSeen = false;
    bool Expect = false;          // the first Expect field is not empty
    bool ExpectContinue = false;  // ... and has the token "100-continue"
    uint64_t BodyBytes = 0;

    // Clears what was noted and the fields. The method, the target and Host
    // keep the last request's until this one's replace them: each is compared
    // before it is copied, as a client mostly sends the same again. Inline:
    // every request begins here.
    void Clear() {
        Into->Headers.Clear();
        if ((Into->Body.size() | Into->BodyError.size()) != 0) releaseBody();
        *this = ParsedRequest{Into};
    }
    // One field, its value trimmed and unfolded. Most are of no interest to
    // the server, and go straight into the request's fields.
    void AddField(FieldId id, std::string_view name, std::string_view value) {
        if (id == FieldId::Other) {
            Into->Headers.Add(name, value);
        } else if (id == FieldId::Host) {
            addHost(value);
        } else {
            addNoted(id, name, value);
        }
    }
    // At the blank line after the fields: without a Host field, Host is empty.
    void EndFields() {
        if (Hosts == 0) Into->Host.clear();
    }
    // An Expect field that asks for anything but "100-continue": answered
    // with 417 instead of the handler.
    bool UnmetExpectation() const { return Expect && !ExpectContinue; }

  private:
    [[gnu::cold, gnu::noinline]] void releaseBody();
    void addHost(std::string_view value);
    void addNoted(FieldId id, std::string_view name, std::string_view value);
};

// Checks a request whose header parsed (RequestHeadParser, which refuses
// control bytes in field values). Parses the target into `target` unless it
// is "*"; `target` holds the parse only when nothing is refused.
std::optional<Refusal> CheckRequest(const ParsedRequest& parsed, Url& target);

// What the reply framing needs to know of a request that passed the checks,
// once its version and length are set in it. Inline, so that its flags go
// straight into the framer's call.
inline ReplyRequest ReplyRequestFor(const ParsedRequest& parsed, bool bodyPending) {
    const Request& request = *parsed.Into;
    ReplyRequest reply;
    reply.Head = std::string_view(request.Method) == "HEAD";
    reply.Http11 = request.ProtoMinor >= 1;
    reply.Wants10KeepAlive = !reply.Http11 && parsed.ConnectionKeepAlive;
    reply.WantsClose = parsed.ConnectionClose || (!reply.Http11 && !reply.Wants10KeepAlive);
    reply.AwaitsContinue =
        parsed.ExpectContinue && reply.Http11 && request.ContentLength != 0 && bodyPending;
    return reply;
}

}  // namespace vimbra_plugin::platform::http::detail
