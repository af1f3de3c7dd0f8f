#pragma once

// The header of one HTTP/1 request, parsed from bytes without a socket: the
// request line and the fields go into a ParsedRequest, or a refusal comes
// out, or "more" when the bytes end before the header does.
//
// Bytes come in whatever pieces the socket hands over, and a header is
// refused at the same point and for the same reason whatever the pieces:
// the request line, and then each whole field, is taken off the buffer as
// soon as it is parsed; after a parse that ran out of bytes, the next one
// waits for the blank line that ends the header; and the size limit applies
// to what is left unparsed at each try. Lines end in CRLF only; a field
// folded over several lines is joined with one space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimbra_plugin/platform/http/internal/request_checks.hpp"

namespace vimbra_plugin::platform::http::detail {

class RequestHeadParser {
  public:
    enum class Status : uint8_t { More, Done, Refused };
    struct Step {
        Status What = Status::More;
        size_t Taken = 0;  // bytes parsed off the front of the buffer
    };

    // `limit`: the header's size in bytes; also the most the request line, or
    // the fields not yet parsed, may fill of the buffer while incomplete.
    explicit RequestHeadParser(size_t limit);

    // Begins a header, into `out` (cleared as ParsedRequest::Clear says).
    void Start(ParsedRequest& out) {
        out_ = &out;
        out.Clear();
        inFields_ = false;
        awaitFrom_ = 0;
        taken_ = 0;
        realMinor_ = -1;
        chunked_ = false;
        hasLength_ = false;
        length_ = 0;
    }

    // Parses on from `data`, the bytes not yet taken (the caller drops the
    // Step's Taken from its buffer; the rest comes again, with more). A
    // request line whose version is 1.2 to 1.9 has its minor digit
    // rewritten in place to 1 and is read as 1.1.
    Step Parse(char* data, size_t size);

    // Once refused.
    const Refusal& Refused() const { return refusal_; }
    // Bytes of this header taken so far.
    size_t Taken() const { return taken_; }

    // Once done.
    int ProtoMinor() const;
    bool Chunked() const { return chunked_; }
    // The Content-Length's value, if any.
    std::optional<uint64_t> ContentLength() const {
        if (!hasLength_) return std::nullopt;
        return length_;
    }
    // Whether a body follows the header: chunked, or a length above 0.
    bool HasBody() const { return chunked_ || (hasLength_ && length_ != 0); }

  private:
    enum class Error : uint8_t { None, More, Malformed, Version, Value, Size };
    enum class OtherVersion : uint8_t { Malformed, Refused, Again };

    Step refuse(const Refusal& refusal);
    Step failed(Error error, size_t taken);
    bool waitForEnd(const char* p, size_t size, Error& error);
    Error line(const char*& p, const char* last);
    Error fields(const char*& p, const char* last);
    Error field(const char*& p, const char* last);
    Error unusualField(const char*& p, const char* last, std::string_view name);
    Error take(std::string_view name, std::string_view value);
    Error value(const char*& p, const char* last, std::string_view& out);
    Error framing(FieldId id, std::string_view value);
    OtherVersion otherVersion(char* data, size_t size);

    const size_t limit_;
    const size_t tryLimit_;  // what one parse may look at: the limit, at most 4 GiB
    ParsedRequest* out_ = nullptr;
    bool inFields_ = false;
    // Set after a parse that ran out of bytes: the next parses wait until
    // the blank line appears past this offset of the unparsed bytes.
    size_t awaitFrom_ = 0;
    size_t taken_ = 0;
    int realMinor_ = -1;  // the minor digit of a 1.2 to 1.9 request line
    bool chunked_ = false;
    bool hasLength_ = false;
    uint64_t length_ = 0;
    std::string folded_;  // a folded value, joined
    Refusal refusal_;
};

}  // namespace vimbra_plugin::platform::http::detail
