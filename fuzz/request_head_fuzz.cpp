// The server's request header parser against Beast's, which the server read
// requests with before (beast_request_head.hpp): the same bytes, in the same
// pieces, must come to the same outcome after every piece and at the end of
// the stream (need more, the same refusal, or the same request: method,
// target, version, fields in order, Host and everything noted of the
// fields), leave the same bytes unparsed, and read the same body.
//
// Input: one byte for the header limit (below 0xc0: 1 to 192 bytes, so that
// the size rules come into play; else the server's default), two for where
// to cut the rest, then the bytes of the stream. Short streams are also fed
// whole, a byte at a time, and cut in two at every position.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "beast_request_head.hpp"
#include "vimbra_plugin/platform/http/internal/deadlines.hpp"
#include "vimbra_plugin/platform/http/internal/request_head.hpp"
#include "vimbra_plugin/platform/http/internal/request_reader.hpp"

namespace {

namespace http = vimbra_plugin::platform::http;
namespace detail = http::detail;
using fuzz_reference::BeastRequestHead;
using Outcome = BeastRequestHead::Outcome;

// The server's reading, as RequestReader drives its parsers, with pieces for
// the socket.
class OurRequestHead {
  public:
    OurRequestHead(http::Request& into, size_t limit) : head_(limit) {
        parsed_.Into = &into;
        head_.Start(parsed_);
    }

    Outcome Feed(std::string_view piece) {
        buffered_.append(piece);
        if (outcome_ == Outcome::More && !buffered_.empty()) parse();
        return outcome_;
    }

    Outcome End() {
        if (outcome_ != Outcome::More) return outcome_;
        if (!buffered_.empty() && parse()) return outcome_;
        if (head_.Taken() != 0 || !buffered_.empty()) {
            refusal_ = detail::Refusal_BadRequest;
            outcome_ = Outcome::Refused;
        } else {
            outcome_ = Outcome::Closed;
        }
        return outcome_;
    }

    boost::beast::error_code FeedBody(std::string_view piece) {
        buffered_.append(piece);
        boost::beast::error_code ec;
        if (!body_) return ec;
        while (!body_->is_done() && !buffered_.empty()) {
            const size_t n = body_->put(boost::asio::buffer(buffered_), ec);
            buffered_.erase(0, n);
            if (ec || n == 0) break;
        }
        if (!ec && !body_->is_done()) ec = boost::beast::http::error::need_more;
        return ec;
    }

    const detail::ParsedRequest& Parsed() const { return parsed_; }
    const detail::Refusal& Refusal() const { return refusal_; }
    size_t HeaderBytes() const { return head_.Taken(); }
    int ProtoMinor() const { return head_.ProtoMinor(); }
    bool Chunked() const { return head_.Chunked(); }
    std::optional<uint64_t> ContentLength() const { return head_.ContentLength(); }
    bool BodyPending() const { return body_ && !body_->is_done(); }
    std::string_view Buffered() const { return buffered_; }

  private:
    bool parse() {
        const auto step = head_.Parse(buffered_.data(), buffered_.size());
        buffered_.erase(0, step.Taken);
        if (step.What == detail::RequestHeadParser::Status::More) return false;
        if (step.What == detail::RequestHeadParser::Status::Refused) {
            refusal_ = head_.Refused();
            outcome_ = Outcome::Refused;
            return true;
        }
        if (head_.HasBody()) {
            body_.emplace(parsed_);
            body_->Start(head_.Chunked(), head_.ContentLength().value_or(0));
        }
        outcome_ = Outcome::Request;
        return true;
    }

    detail::RequestHeadParser head_;
    detail::ParsedRequest parsed_;
    std::optional<detail::BodyParser> body_;
    std::string buffered_;
    Outcome outcome_ = Outcome::More;
    detail::Refusal refusal_;
};

[[noreturn]] void fail(const char* what, std::string_view stream, const std::vector<size_t>& cuts,
                       size_t limit) {
    std::fprintf(stderr, "request_head_fuzz: %s\nlimit %zu, cut at", what, limit);
    for (size_t cut : cuts) std::fprintf(stderr, " %zu", cut);
    std::fprintf(stderr, "\n--- stream (%zu bytes)\n", stream.size());
    for (unsigned char c : stream) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

// Everything of a parsed request the checks, the framing and the handler
// see, as one string; equal strings, equal requests.
std::string describe(const detail::ParsedRequest& p) {
    const http::Request& r = *p.Into;
    std::string out = r.Method + ' ' + r.RequestURI + ' ' + std::to_string(p.Version) + '\n';
    for (const auto& f : r.Headers.Fields()) out += f.Name + ": " + f.Value + '\n';
    out += "Host: " + r.Host + '\n';
    const int flags[] = {p.ContentLengthList,   p.ContentLength, p.ConnectionClose,
                         p.ConnectionKeepAlive, p.ExpectSeen,    p.Expect,
                         p.ExpectContinue};
    for (int flag : flags) out += static_cast<char>('0' + flag);
    out += ' ' + std::to_string(p.Hosts) + ' ' + std::to_string(p.TransferEncodings) + ' ' +
           std::to_string(p.LastTransferEncoding) + ' ' + std::to_string(p.BodyBytes) + '\n';
    return out;
}

bool sameOutcome(Outcome outcome, const BeastRequestHead& theirs, const OurRequestHead& ours) {
    if (outcome == Outcome::Refused) return theirs.Refusal() == ours.Refusal();
    if (outcome != Outcome::Request) return true;
    return describe(theirs.Parsed()) == describe(ours.Parsed()) &&
           theirs.HeaderBytes() == ours.HeaderBytes() && theirs.ProtoMinor() == ours.ProtoMinor() &&
           theirs.Chunked() == ours.Chunked() && theirs.ContentLength() == ours.ContentLength() &&
           theirs.BodyPending() == ours.BodyPending() && theirs.Buffered() == ours.Buffered();
}

// The checks leave value bytes to the parser: none may hold a control byte.
bool cleanValues(const detail::ParsedRequest& p) {
    auto clean = [](std::string_view v) {
        for (unsigned char c : v) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        }
        return true;
    };
    for (const auto& f : p.Into->Headers.Fields()) {
        if (!clean(f.Value)) return false;
    }
    return clean(p.Into->Host);
}

// `ourRequest` is the one the last run read into, as a server thread's is
// from one request to the next; Beast's reading gets a new one each time.
void run(std::string_view stream, const std::vector<size_t>& cuts, size_t limit,
         http::Request& ourRequest) {
    http::Request theirRequest;
    BeastRequestHead theirs(theirRequest, limit);
    OurRequestHead ours(ourRequest, limit);
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (size_t cut : cuts) {
        pieces.push_back(stream.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(stream.substr(from));

    Outcome outcome = Outcome::More;
    size_t piece = 0;
    for (; piece < pieces.size() && outcome == Outcome::More; ++piece) {
        outcome = theirs.Feed(pieces[piece]);
        if (ours.Feed(pieces[piece]) != outcome) fail("the outcomes differ", stream, cuts, limit);
        if (!sameOutcome(outcome, theirs, ours)) fail("the requests differ", stream, cuts, limit);
    }
    if (outcome == Outcome::More) {
        outcome = theirs.End();
        if (ours.End() != outcome) fail("the outcomes at the end differ", stream, cuts, limit);
        if (!sameOutcome(outcome, theirs, ours)) fail("the requests differ", stream, cuts, limit);
    }
    if (outcome != Outcome::Request) return;
    if (!cleanValues(ours.Parsed())) fail("a value holds a control byte", stream, cuts, limit);
    if (!ours.BodyPending()) return;
    // The rest of the stream at once: both bodies are Beast's to parse from
    // the same state, and its parser asserts (in a build with assertions)
    // when a chunked body's last chunk comes a byte at a time.
    std::string rest;
    for (; piece < pieces.size(); ++piece) rest += pieces[piece];
    const auto theirError = theirs.FeedBody(rest);
    if (ours.FeedBody(rest) != theirError) fail("the bodies differ", stream, cuts, limit);
    if (describe(theirs.Parsed()) != describe(ours.Parsed())) {
        fail("the bodies or trailers differ", stream, cuts, limit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t limit = data[0] < 0xc0 ? size_t{1} + data[0] : detail::HeaderLimit_Default;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 3, size - 3);
    size_t first = data[1] * stream.size() / 256;
    size_t second = data[2] * stream.size() / 256;
    if (first > second) std::swap(first, second);
    // The first run reads into a request another one filled in.
    http::Request ourRequest;
    OurRequestHead(ourRequest, detail::HeaderLimit_Default)
        .Feed("POST /before HTTP/1.1\r\nHost: before\r\nX-Before: 1\r\nContent-Length: 0\r\n\r\n");
    run(stream, {first, second}, limit, ourRequest);
    if (stream.size() > 256) return 0;
    run(stream, {}, limit, ourRequest);
    std::vector<size_t> bytes;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        bytes.push_back(cut);
        run(stream, {cut}, limit, ourRequest);
    }
    run(stream, bytes, limit, ourRequest);
    return 0;
}
