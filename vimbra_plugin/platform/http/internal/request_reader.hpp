#pragma once

// Reads requests off a connection: the header read with its fast path and
// its parser, then the body through Beast's parser, or the unread rest of
// it dropped.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"
#include "vimbra_plugin/platform/http/internal/request_checks.hpp"
#include "vimbra_plugin/platform/http/internal/request_head.hpp"
#include "vimbra_plugin/platform/http/internal/response_framing.hpp"
#include "vimbra_plugin/platform/http/request.hpp"

namespace vimbra_plugin::platform::http::detail {

// A request body, read by Beast's parser once our own has read the header:
// Start hands it a header of the one field that frames the body. It counts
// body bytes, keeping them in the request only once a handler asks for the
// body, and adds a chunked body's trailer fields to the request's fields.
class BodyParser final : public boost::beast::http::basic_parser<true> {
  public:
    explicit BodyParser(ParsedRequest& out) : out_(out) {}

    // A chunked body, or one of `length` bytes (more than none).
    void Start(bool chunked, uint64_t length);

    // From now on body bytes go into the request's Body, up to `limit`:
    // past it the parse fails with body_limit. The Body grows as bytes come,
    // to at most `room` bytes of storage (the declared length, or the limit).
    void KeepBody(size_t limit, size_t room) {
        keepLimit_ = std::min(limit, KeepNothing - 1);
        keepRoom_ = room;
    }

  private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                         error_code&) override {}
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field id, string_view name, string_view value,
                       error_code&) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
    size_t on_body_impl(string_view body, error_code&) override;
    void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, string_view body, error_code&) override;
    void on_finish_impl(error_code&) override {}

    size_t body(string_view body, error_code& ec);

    ParsedRequest& out_;
    static constexpr size_t KeepNothing = SIZE_MAX;
    size_t keepLimit_ = KeepNothing;
    size_t keepRoom_ = 0;
};

// What is kept of the request under way while it is read: the parse of its
// header and the parser of its body. Apart from the reader, whose buffer
// holds its connection's bytes, so that it can go with the request.
struct RequestParse {
    explicit RequestParse(size_t headerLimit) : HeaderLimit(headerLimit), Head(headerLimit) {}
    RequestParse(const RequestParse&) = delete;
    RequestParse& operator=(const RequestParse&) = delete;

    const size_t HeaderLimit;  // the request line and fields together, in bytes
    ParsedRequest Parsed;
    RequestHeadParser Head;
    std::optional<BodyParser> Body;  // parses into Parsed
};

// One connection's requests, one after another.
class RequestReader {
  public:
    enum class Outcome { Request, Closed, Refused };
    // Where reading a request header stands: done (see Outcome), waiting for
    // the socket to become readable, or to be handed to ReadHeaderComposed
    // (the end of the stream, which it reads again and reports as it always
    // does, or a full buffer).
    enum class Step { Done, Wait, Composed };

    explicit RequestReader(EdgeSocket& socket) : socket_(socket) {}

    // Some clients end a POST body with an extra CRLF: up to 4 such bytes
    // are dropped. False when the peer ended its side meanwhile.
    boost::asio::awaitable<bool> SkipStrayLineEnds();
    bool HasBuffered() const { return buffer_.size() != 0; }
    // Some bytes of the next request have come.
    bool HeaderBegun() const { return parse_->Head.Taken() != 0 || buffer_.size() != 0; }

    // Begins the next header, into `into` (cleared), parsed in `parse`: both
    // stay in use until the request is answered.
    void StartHeader(Request& into, RequestParse& parse);
    // Reads and parses the header as far as the socket allows without
    // waiting. The caller awaits readability itself on Wait: a nested
    // coroutine's frame would be allocated for every request.
    Step ReadHeaderNow();
    boost::asio::awaitable<Outcome> ReadHeaderComposed();
    Outcome HeaderOutcome() const { return outcome_; }
    // When the outcome is Refused.
    const Refusal& HeaderRefusal() const { return refusal_; }

    const ParsedRequest& Parsed() const { return parse_->Parsed; }
    // 0 or 1; a request line's 1.2 to 1.9 keep their minor digit.
    int ProtoMinor() const { return parse_->Head.ProtoMinor(); }
    // -1 for a chunked body.
    int64_t ContentLength() const;
    bool BodyPending() const { return parse_->Body && !parse_->Body->is_done(); }
    // Reads and drops the rest of the body, up to a budget.
    boost::asio::awaitable<RequestBody> DrainBody();
    // The body's read deadline passed: the read in progress ends, and every
    // read of this request's body reports it broken.
    void StopReading();
    // Whether the body's declared length is over `limit`.
    bool DeclaredOver(size_t limit) const {
        const auto declared = parse_->Head.ContentLength();
        return declared && *declared > limit;
    }
    // Reads the rest of the body into the request's Body, for a handler that
    // asked for it: Read, TooLarge past `limit` (declared or sent; nothing is
    // read when the declared length is over it), or Broken with the reason in
    // the request's BodyError. Sends "100 Continue" first when `invite`.
    boost::asio::awaitable<RequestBody> ReadBody(size_t limit, bool invite);

  private:
    // Only while BodyPending.
    BodyParser& body() { return *parse_->Body; }  // NOLINT(bugprone-unchecked-optional-access)
    bool parseHeader();
    bool parseReceived(char* data, size_t size);
    bool parsed(const RequestHeadParser::Step& step);
    [[gnu::noinline]] void startBody();
    bool closed();
    bool refuse(const Refusal& refusal);
    void limitBodyBuffer();
    void unlimitBodyBuffer();

    // What every request touches first, its connection's own bytes last.
    EdgeSocket& socket_;
    RequestParse* parse_ = nullptr;  // the request under way's
    Outcome outcome_ = Outcome::Closed;
    bool stopped_ = false;  // see StopReading
    boost::beast::flat_buffer buffer_;
    Refusal refusal_;
};

}  // namespace vimbra_plugin::platform::http::detail
