/*
 * Reads one HTTP request with Beast's parser from bytes handed over in pieces. Header bytes go in
 * through Feed until it returns something other than More, or until End reports that the stream
 * stopped; both hand the parser's errors to result, which settles the outcome and any refusal. The
 * parser's callbacks fill one shared ParsedRequest, whose Into points at the caller's Request, so
 * that Request must outlive the reader. After Outcome::Request the same parser takes the body
 * through FeedBody, beginning with bytes still in the buffer.
 */
#pragma once

// The server's request reading as it was before it had a header parser of
// its own: Beast's basic_parser for the header and the body, the fields put
// into the request by its callbacks, and the reader's handling of what the
// parser reported (the size limit, the version rule, the end of the
// stream). Kept here only as the reference request_head_fuzz compares the
// server's reading with; without a socket, bytes come in pieces.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "vimbra_plugin/platform/http/internal/request_checks.hpp"

namespace fuzz_reference {

namespace detail = vimbra_plugin::platform::http::detail;
namespace bhttp = boost::beast::http;

// Writes what Beast reports into out_, held by reference; body bytes are counted, not kept. The
// callbacks leave their error_code alone, so an error that stops a parse comes from Beast itself.
class BeastRequestParser final : public bhttp::basic_parser<true> {
  public:
    explicit BeastRequestParser(detail::ParsedRequest& out) : out_(out) { out_.Clear(); }

  private:
    using string_view = boost::beast::string_view;
    using error_code = boost::beast::error_code;

    static detail::FieldId fieldId(bhttp::field id) {
        switch (id) {
            case bhttp::field::host:
                return detail::FieldId::Host;
            case bhttp::field::content_length:
                return detail::FieldId::ContentLength;
            case bhttp::field::transfer_encoding:
                return detail::FieldId::TransferEncoding;
            case bhttp::field::connection:
                return detail::FieldId::Connection;
            case bhttp::field::expect:
                return detail::FieldId::Expect;
            default:
                return detail::FieldId::Other;
        }
    }

    void on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                         error_code&) override {
        out_.Into->Method.assign(method.data(), method.size());
        out_.Into->RequestURI.assign(target.data(), target.size());
        // Beast gives the version as major times ten plus minor: 10 for HTTP/1.0, 11 for HTTP/1.1.
        out_.Version = version;
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field id, string_view name, string_view value, error_code&) override {
        out_.AddField(fieldId(id), std::string_view(name.data(), name.size()),
                      std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override { out_.EndFields(); }
    void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
    // Returning the full size tells Beast that the whole piece was consumed.
    size_t on_body_impl(string_view body, error_code&) override {
        out_.BodyBytes += body.size();
        return body.size();
    }
    void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, string_view body, error_code&) override {
        out_.BodyBytes += body.size();
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    detail::ParsedRequest& out_;
};

// One request's header, then its body, read as the reader read them.
class BeastRequestHead {
  public:
    enum class Outcome { More, Request, Closed, Refused };

    // Into has to be set before any byte is parsed, because the callbacks write through it.
    BeastRequestHead(vimbra_plugin::platform::http::Request& into, size_t limit) : limit_(limit) {
        parsed_.Into = &into;
        newParser();
    }

    // More bytes from the peer; what the header came to so far.
    Outcome Feed(std::string_view piece) {
        // Appended even when the outcome is already settled, so that bytes arriving after the
        // header stay available to FeedBody and Buffered.
        append(piece);
        if (outcome_ != Outcome::More) return outcome_;
        while (buffer_.size() != 0) {
            boost::beast::error_code ec;
            const size_t n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            // Handled here and not in result, which would turn need_more into a bad request. The
            // unconsumed tail stays in the buffer and is parsed again with the next piece.
            if (ec == bhttp::error::need_more) {
                headerBytes_ += n;
                break;
            }
            if (result(ec, n)) break;
        }
        return outcome_;
    }

    // The peer ended its side.
    Outcome End() {
        if (outcome_ != Outcome::More) return outcome_;
        boost::beast::error_code ec;
        size_t n = 0;
        if (buffer_.size() != 0) {
            n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            if (ec != bhttp::error::need_more) {
                if (result(ec, n)) return outcome_;
                return End();  // parsed again under the version rule
            }
            headerBytes_ += n;
            // These bytes are counted already, and result below adds n once more.
            n = 0;
        }
        // A stream that ends inside a message is for put_eof to judge; one that ends before the
        // parser took anything is reported as end_of_stream, which result may turn into Closed.
        if (parser_->got_some()) {
            ec = {};
            parser_->put_eof(ec);
        } else {
            ec = bhttp::error::end_of_stream;
        }
        result(ec, n);
        return outcome_;
    }

    // Body bytes, once the header is read: they go to the same parser.
    // Returns Beast's error, need_more while the body goes on.
    boost::beast::error_code FeedBody(std::string_view piece) {
        append(piece);
        boost::beast::error_code ec;
        while (!parser_->is_done() && buffer_.size() != 0) {
            const size_t n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            // Stopping when nothing was consumed keeps the loop from spinning on an incomplete
            // element.
            if (ec || n == 0) break;
        }
        if (!ec && !parser_->is_done()) ec = bhttp::error::need_more;
        return ec;
    }

    const detail::ParsedRequest& Parsed() const { return parsed_; }
    const detail::Refusal& Refusal() const { return refusal_; }
    size_t HeaderBytes() const { return headerBytes_; }
    int ProtoMinor() const {
        // A rewritten request line makes Beast report 1.1, so the minor digit the peer sent takes
        // precedence.
        if (realMinor_ >= 0) return realMinor_;
        return parsed_.Version == 10 ? 0 : 1;
    }
    bool Chunked() const { return parser_->chunked(); }
    std::optional<uint64_t> ContentLength() const {
        if (auto length = parser_->content_length()) return *length;
        return std::nullopt;
    }
    bool BodyPending() const { return !parser_->is_done(); }
    // The view points into buffer_, so it holds only until the next append or consume.
    std::string_view Buffered() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

  private:
    void append(std::string_view piece) {
        auto room = buffer_.prepare(piece.size());
        boost::asio::buffer_copy(room, boost::asio::buffer(piece.data(), piece.size()));
        buffer_.commit(piece.size());
    }

    void newParser() {
        parser_.emplace(parsed_);
        // Beast's limit is 32 bits wide, so a larger size_t limit is capped, not truncated to a
        // small one.
        parser_->header_limit(
            static_cast<uint32_t>(std::min<size_t>(limit_, std::numeric_limits<uint32_t>::max())));
        parser_->body_limit(boost::none);
    }

    bool refuse(const detail::Refusal& refusal) {
        refusal_ = refusal;
        outcome_ = Outcome::Refused;
        return true;
    }

    // Returns true once the outcome is settled, and false when the caller should go on parsing
    // what is buffered.
    bool result(boost::beast::error_code ec, size_t n) {
        headerBytes_ += n;
        if (!ec) {
            if (!parser_->is_header_done()) return false;
            // Counts the bytes of all pieces; a header of exactly limit_ bytes passes.
            if (headerBytes_ > limit_) return refuse(detail::Refusal_HeaderTooLarge);
            outcome_ = Outcome::Request;
            return true;
        }
        if (ec == bhttp::error::end_of_stream) {
            // Only a stream that brought nothing at all is a plain close; any byte before the end
            // makes it a bad request.
            if (headerBytes_ == 0 && buffer_.size() == 0) {
                outcome_ = Outcome::Closed;
                return true;
            }
            return refuse(detail::Refusal_BadRequest);
        }
        if (ec == bhttp::error::header_limit) return refuse(detail::Refusal_HeaderTooLarge);
        if (ec == bhttp::error::bad_value) return refuse(detail::Refusal_InvalidFieldValue);
        // Lets any HTTP/1.x through by changing the minor digit in the buffer to 1 and starting
        // over with a new parser. For "GET / HTTP/1.5", lineEnd is 14, the nine characters from 5
        // are " HTTP/1.5", realMinor_ becomes 5 and data[13] becomes '1'. HTTP/2.0 gets the
        // version refusal instead, and a malformed version falls through to a bad request.
        if (ec == bhttp::error::bad_version && realMinor_ < 0) {
            auto data = static_cast<char*>(buffer_.data().data());
            std::string_view pending(data, buffer_.size());
            const size_t lineEnd = pending.find("\r\n");
            if (lineEnd != std::string_view::npos && lineEnd >= 9) {
                std::string_view version = pending.substr(lineEnd - 9, 9);
                auto digit = [](char c) { return c >= '0' && c <= '9'; };
                if (version.substr(0, 6) == " HTTP/" && digit(version[6]) && version[7] == '.' &&
                    digit(version[8])) {
                    if (version[6] != '1') return refuse(detail::Refusal_Version);
                    realMinor_ = version[8] - '0';
                    data[lineEnd - 1] = '1';
                    newParser();
                    return false;
                }
            }
        }
        return refuse(detail::Refusal_BadRequest);
    }

    const size_t limit_;
    boost::beast::flat_buffer buffer_;
    detail::ParsedRequest parsed_;
    // Refers to parsed_ in this same object, so the object must not be moved once constructed.
    std::optional<BeastRequestParser> parser_;
    // Negative until a version is rewritten, which also limits the rewrite to once per request.
    int realMinor_ = -1;
    size_t headerBytes_ = 0;
    Outcome outcome_ = Outcome::More;
    detail::Refusal refusal_;
};

}  // namespace fuzz_reference
