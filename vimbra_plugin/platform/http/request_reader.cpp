#include "vimbra_plugin/platform/http/internal/request_reader.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <cstring>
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

// A header's first read goes into a buffer of the thread's: under load a
// request comes whole, and a thousand idle connections then hold no buffer
// of their own. What a parse leaves of it (the rest of a header, a body, the
// next requests) is copied into the connection's own buffer.
constexpr size_t ThreadReceiveSize = 4096;
alignas(64) thread_local char threadReceive[ThreadReceiveSize];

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

void BodyParser::Start(bool chunked, uint64_t length) {
    body_limit(boost::none);
    char head[64];
    constexpr std::string_view Line = "POST / HTTP/1.1\r\n";
    constexpr std::string_view Chunked = "Transfer-Encoding: chunked";
    constexpr std::string_view Length = "Content-Length: ";
    char* end = std::copy(Line.begin(), Line.end(), head);
    if (chunked) {
        end = std::copy(Chunked.begin(), Chunked.end(), end);
    } else {
        end = std::copy(Length.begin(), Length.end(), end);
        end = std::to_chars(end, head + sizeof head, length).ptr;
    }
    end = std::copy_n("\r\n\r\n", 4, end);
    error_code ec;
    put(boost::asio::buffer(head, static_cast<size_t>(end - head)), ec);
}

void BodyParser::on_field_impl(bhttp::field id, string_view name, string_view value, error_code&) {
    // Only the trailer's: the header Start hands over is not the request's.
    if (!is_header_done()) return;
    // Beast hands the value over trimmed of blanks, a folded line joined by
    // one space, and refuses any other control byte than HTAB.
    out_.AddField(fieldId(id), std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
}

size_t BodyParser::body(string_view body, error_code& ec) {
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

size_t BodyParser::on_body_impl(string_view body, error_code& ec) {
    return this->body(body, ec);
}

size_t BodyParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
    return this->body(body, ec);
}

void RequestReader::StartHeader(Request& into, RequestParse& parse) {
    parse_ = &parse;
    parse.Parsed.Into = &into;
    parse.Head.Start(parse.Parsed);
    parse.Body.reset();
    stopped_ = false;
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

// Parses what the buffer holds: true when the header is read or refused
// (outcome_ says which), false when more bytes are needed.
bool RequestReader::parseHeader() {
    const RequestHeadParser::Step step =
        parse_->Head.Parse(static_cast<char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(step.Taken);
    return parsed(step);
}

// The same for `size` bytes just read into the thread's buffer, the
// connection's own being empty.
bool RequestReader::parseReceived(char* data, size_t size) {
    const RequestHeadParser::Step step = parse_->Head.Parse(data, size);
    if (step.Taken < size) {
        const size_t left = size - step.Taken;
        std::memcpy(buffer_.prepare(left).data(), data + step.Taken, left);
        buffer_.commit(left);
    }
    return parsed(step);
}

bool RequestReader::parsed(const RequestHeadParser::Step& step) {
    if (step.What == RequestHeadParser::Status::More) return false;
    if (step.What == RequestHeadParser::Status::Refused) return refuse(parse_->Head.Refused());
    if (parse_->Head.HasBody()) startBody();
    outcome_ = Outcome::Request;
    return true;
}

// Out of line, as most requests have no body: parsed then saves no
// registers for it.
void RequestReader::startBody() {
    RequestParse& parse = *parse_;
    parse.Body.emplace(parse.Parsed);
    parse.Body->Start(parse.Head.Chunked(), parse.Head.ContentLength().value_or(0));
}

// The peer ended its side before the header did: a header begun is cut
// short, none at all closes quietly.
bool RequestReader::closed() {
    if (HeaderBegun()) return refuse(Refusal_BadRequest);
    outcome_ = Outcome::Closed;
    return true;
}

bool RequestReader::refuse(const Refusal& refusal) {
    refusal_ = refusal;
    outcome_ = Outcome::Refused;
    return true;
}

RequestReader::Step RequestReader::ReadHeaderNow() {
    if (buffer_.size() != 0 && parseHeader()) return Step::Done;
    for (;;) {
        // Empty since the last read: a read now would most likely find
        // nothing, and the socket's next edge says when it has more.
        if (!socket_.Readable()) return Step::Wait;
        const bool own = buffer_.size() != 0;
        const size_t size = own ? beast::read_size(buffer_, 65536) : ThreadReceiveSize;
        if (size == 0) return Step::Composed;  // it reports the full buffer
        boost::system::error_code readError;
        const size_t got = own ? socket_.read_some(buffer_.prepare(size), readError)
                               : socket_.read_some(net::buffer(threadReceive), readError);
        if (readError == net::error::would_block) return Step::Wait;
        if (readError == net::error::eof) return Step::Composed;
        if (readError) {
            // The peer went away or the socket failed: nobody to answer.
            outcome_ = Outcome::Closed;
            return Step::Done;
        }
        if (own) buffer_.commit(got);
        if (own ? parseHeader() : parseReceived(threadReceive, got)) return Step::Done;
    }
}

net::awaitable<RequestReader::Outcome> RequestReader::ReadHeaderComposed() {
    for (;;) {
        if (buffer_.size() != 0 && parseHeader()) co_return outcome_;
        const size_t size = beast::read_size(buffer_, 65536);
        if (size == 0) {
            refuse(Refusal_BadRequest);
            co_return outcome_;
        }
        auto [ec, got] = co_await socket_.async_read_some(buffer_.prepare(size), noThrow);
        buffer_.commit(got);
        if (ec == net::error::eof) {
            closed();
            co_return outcome_;
        }
        if (ec) {
            outcome_ = Outcome::Closed;
            co_return outcome_;
        }
    }
}

int64_t RequestReader::ContentLength() const {
    if (parse_->Head.Chunked()) return -1;
    return static_cast<int64_t>(parse_->Head.ContentLength().value_or(0));
}

void RequestReader::limitBodyBuffer() {
    buffer_.max_size(buffer_.size() + BodyLineLimit);
}

void RequestReader::unlimitBodyBuffer() {
    buffer_.max_size(std::numeric_limits<size_t>::max());
}

net::awaitable<RequestBody> RequestReader::DrainBody() {
    if (!BodyPending()) co_return RequestBody::Read;
    const auto rest = body().content_length_remaining();
    if (rest && *rest >= DrainBudget) co_return RequestBody::TooLarge;
    // The reply waits until the body is read: a client that sends all of it
    // before reading would otherwise block on a full socket.
    RequestBody result = RequestBody::Read;
    limitBodyBuffer();
    while (!body().is_done()) {
        if (parse_->Parsed.BodyBytes > DrainBudget) {
            result = RequestBody::TooLarge;
            break;
        }
        if (stopped_) {
            result = RequestBody::Broken;
            break;
        }
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, body(), noThrow);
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
            parse_->Parsed.Into->BodyError = SystemErrorText(ec);
            co_return RequestBody::Broken;
        }
    }
    RequestBody result = RequestBody::Read;
    if (!parse_->Body) co_return RequestBody::Read;
    const auto declared = parse_->Head.ContentLength();
    body().KeepBody(limit, declared ? static_cast<size_t>(*declared) : limit);
    limitBodyBuffer();
    while (!body().is_done()) {
        if (stopped_) {
            parse_->Parsed.Into->BodyError = TimeoutText;
            result = RequestBody::Broken;
            break;
        }
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, body(), noThrow);
        (void)n;
        if (ec == bhttp::error::body_limit) {
            result = RequestBody::TooLarge;
            break;
        }
        if (ec || stopped_) {
            parse_->Parsed.Into->BodyError =
                stopped_ ? std::string(TimeoutText) : bodyErrorText(ec);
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
