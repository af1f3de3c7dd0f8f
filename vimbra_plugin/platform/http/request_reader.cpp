#include "vimbra_plugin/platform/http/internal/request_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <string_view>

#include "vimbra_plugin/platform/http/internal/listen_address.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

// An unread request body is drained up to this many bytes to keep the
// connection; a longer one closes it.
constexpr uint64_t DrainBudget = uint64_t{256} * 1024;
// While a body is read, what waits in the buffer unparsed is the start of a
// chunk's size line or of the trailer fields; past this it is refused, as
// Beast would otherwise grow the buffer for as long as the line goes on.
constexpr size_t BodyLineLimit = size_t{64} * 1024;

FieldId fieldId(bhttp::field id) {
    switch (id) {
        case bhttp::field::host:
            return FieldId::Host;
        case bhttp::field::content_length:
            return FieldId::ContentLength;
        case bhttp::field::transfer_encoding:
            return FieldId::TransferEncoding;
        case bhttp::field::connection:
            return FieldId::Connection;
        case bhttp::field::expect:
            return FieldId::Expect;
        default:
            return FieldId::Other;
    }
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code&) {
    out_.Into->Method.assign(method.data(), method.size());
    out_.Into->RequestURI.assign(target.data(), target.size());
    out_.Version = version;
}

void RequestParser::on_field_impl(bhttp::field id, string_view name, string_view value,
                                  error_code&) {
    // Beast hands the value over trimmed of blanks, a folded line joined by
    // one space, and refuses any other control byte than HTAB: nothing to
    // mend here.
    out_.AddField(fieldId(id), std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
}

size_t RequestParser::body(string_view body, error_code& ec) {
    if (keepLimit_ != KeepNothing) {
        std::string& kept = out_.Into->Body;
        if (kept.size() > keepLimit_ || body.size() > keepLimit_ - kept.size()) {
            ec = bhttp::error::body_limit;
            return 0;
        }
        // Doubling, but never past the room: a body near its limit would
        // otherwise hold nearly twice the limit.
        const size_t needed = kept.size() + body.size();
        if (needed > kept.capacity()) {
            kept.reserve(std::max(needed, std::min(keepRoom_, 2 * kept.capacity())));
        }
        kept.append(body.data(), body.size());
    }
    out_.BodyBytes += body.size();
    return body.size();
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
    return this->body(body, ec);
}

size_t RequestParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
    return this->body(body, ec);
}

RequestReader::RequestReader(EdgeSocket& socket, Request& into, size_t headerLimit)
    : socket_(socket), headerLimit_(headerLimit) {
    parsed_.Into = &into;
}

void RequestReader::newParser() {
    parser_.emplace(parsed_);
    // Beast applies the limit to the request line and to the fields
    // separately; headerResult checks their sum.
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(headerLimit_, std::numeric_limits<uint32_t>::max())));
    parser_->body_limit(boost::none);
}

void RequestReader::StartHeader() {
    newParser();
    stopped_ = false;
    realMinor_ = -1;
    headerBytes_ = 0;
}

net::awaitable<bool> RequestReader::SkipStrayLineEnds() {
    bool peerOpen = true;
    while (buffer_.size() < 4) {
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), noThrow);
        buffer_.commit(n);
        if (ec) {
            // Nothing comes after the end.
            peerOpen = false;
            break;
        }
    }
    auto data = static_cast<const char*>(buffer_.data().data());
    size_t skip = 0;
    while (skip < 4 && skip < buffer_.size() && (data[skip] == '\r' || data[skip] == '\n')) ++skip;
    buffer_.consume(skip);
    co_return peerOpen;
}

RequestReader::Step RequestReader::ReadHeaderNow() {
    for (;;) {
        beast::error_code ec;
        size_t n = 0;
        bool needBytes = buffer_.size() == 0;
        if (!needBytes) {
            n = parser().put(buffer_.data(), ec);
            buffer_.consume(n);
            if (ec == bhttp::error::need_more) {
                ec = {};
                needBytes = true;
            }
        }
        if (needBytes) {
            headerBytes_ += n;
            // Empty since the last read: a read now would most likely find
            // nothing, and the socket's next edge says when it has more.
            if (!socket_.Readable()) return Step::Wait;
            const size_t size = beast::read_size(buffer_, 65536);
            if (size == 0) return Step::Composed;  // it reports the full buffer
            boost::system::error_code readError;
            const size_t got = socket_.read_some(buffer_.prepare(size), readError);
            if (readError == net::error::would_block) return Step::Wait;
            if (readError == net::error::eof) return Step::Composed;
            if (!readError) {
                buffer_.commit(got);
                continue;
            }
            ec = readError;
            n = 0;
        }
        if (headerResult(ec, n)) return Step::Done;
    }
}

net::awaitable<RequestReader::Outcome> RequestReader::ReadHeaderComposed() {
    for (;;) {
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser(), noThrow);
        if (headerResult(ec, n)) co_return outcome_;
    }
}

bool RequestReader::refuse(const Refusal& refusal) {
    refusal_ = refusal;
    outcome_ = Outcome::Refused;
    return true;
}

// Takes what one read and parse gave: true when the header is read or the
// request refused (outcome_ says which), false to read on.
bool RequestReader::headerResult(beast::error_code ec, size_t n) {
    headerBytes_ += n;
    if (!ec) {
        if (!parser().is_header_done()) return false;
        if (headerBytes_ > headerLimit_) return refuse(Refusal_HeaderTooLarge);
        outcome_ = Outcome::Request;
        return true;
    }
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof) {
        if (headerBytes_ == 0 && buffer_.size() == 0) {
            outcome_ = Outcome::Closed;
            return true;
        }
        return refuse(Refusal_BadRequest);
    }
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        // The peer went away or the socket failed: nobody to answer.
        outcome_ = Outcome::Closed;
        return true;
    }
    if (ec == bhttp::error::header_limit) return refuse(Refusal_HeaderTooLarge);
    if (ec == bhttp::error::bad_value) return refuse(Refusal_InvalidFieldValue);
    if (ec == bhttp::error::bad_version && realMinor_ < 0) {
        // Only 1.0 and 1.1 parse; a version that is well formed but other is
        // answered by its number: 1.x is served as 1.1, the rest refused.
        auto data = static_cast<char*>(buffer_.data().data());
        std::string_view pending(data, buffer_.size());
        const size_t lineEnd = pending.find("\r\n");
        if (lineEnd != std::string_view::npos && lineEnd >= 9) {
            std::string_view version = pending.substr(lineEnd - 9, 9);
            auto digit = [](char c) { return c >= '0' && c <= '9'; };
            if (version.substr(0, 6) == " HTTP/" && digit(version[6]) && version[7] == '.' &&
                digit(version[8])) {
                if (version[6] != '1') return refuse(Refusal_Version);
                realMinor_ = version[8] - '0';
                data[lineEnd - 1] = '1';
                newParser();
                return false;
            }
        }
    }
    return refuse(Refusal_BadRequest);
}

int RequestReader::ProtoMinor() const {
    if (realMinor_ >= 0) return realMinor_;
    return parsed_.Version == 10 ? 0 : 1;
}

int64_t RequestReader::ContentLength() const {
    if (parser().chunked()) return -1;
    if (auto length = parser().content_length()) return static_cast<int64_t>(*length);
    return 0;
}

void RequestReader::limitBodyBuffer() {
    buffer_.max_size(buffer_.size() + BodyLineLimit);
}

void RequestReader::unlimitBodyBuffer() {
    buffer_.max_size(std::numeric_limits<size_t>::max());
}

net::awaitable<RequestBody> RequestReader::DrainBody() {
    const auto rest = parser().content_length_remaining();
    if (rest && *rest >= DrainBudget) co_return RequestBody::TooLarge;
    // The reply waits until the body is read: a client that sends all of it
    // before reading would otherwise block on a full socket.
    RequestBody result = RequestBody::Read;
    limitBodyBuffer();
    while (!parser().is_done()) {
        if (parsed_.BodyBytes > DrainBudget) {
            result = RequestBody::TooLarge;
            break;
        }
        if (stopped_) {
            result = RequestBody::Broken;
            break;
        }
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser(), noThrow);
        (void)n;
        if (ec || stopped_) {
            result = RequestBody::Broken;
            break;
        }
    }
    unlimitBodyBuffer();
    co_return result;
}

namespace {

// The server's read deadline passed while the body came.
constexpr std::string_view TimeoutText = "i/o timeout";

// Worded as a handler's reader would word it.
std::string bodyErrorText(const beast::error_code& ec) {
    if (ec == bhttp::error::partial_message || ec == net::error::eof) return "unexpected EOF";
    if (ec == bhttp::error::buffer_overflow) return "chunked encoding line too long";
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category())
        return "malformed chunked encoding";
    return SystemErrorText(ec);
}

}  // namespace

net::awaitable<RequestBody> RequestReader::ReadBody(size_t limit, bool invite) {
    if (DeclaredOver(limit)) co_return RequestBody::TooLarge;
    if (invite) {
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await net::async_write(socket_, net::buffer(Continue), noThrow);
        (void)n;
        if (ec) {
            parsed_.Into->BodyError = SystemErrorText(ec);
            co_return RequestBody::Broken;
        }
    }
    RequestBody result = RequestBody::Read;
    const auto declared = parser().content_length();
    parser().KeepBody(limit, declared ? static_cast<size_t>(*declared) : limit);
    limitBodyBuffer();
    while (!parser().is_done()) {
        if (stopped_) {
            parsed_.Into->BodyError = TimeoutText;
            result = RequestBody::Broken;
            break;
        }
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser(), noThrow);
        (void)n;
        if (ec == bhttp::error::body_limit) {
            result = RequestBody::TooLarge;
            break;
        }
        if (ec || stopped_) {
            parsed_.Into->BodyError = stopped_ ? std::string(TimeoutText) : bodyErrorText(ec);
            result = RequestBody::Broken;
            break;
        }
    }
    unlimitBodyBuffer();
    co_return result;
}

void RequestReader::StopReading() {
    stopped_ = true;
    socket_.Cancel();
}

}  // namespace vimbra_plugin::platform::http::detail
