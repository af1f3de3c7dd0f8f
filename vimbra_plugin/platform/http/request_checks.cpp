#include "vimbra_plugin/platform/http/internal/request_checks.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"
#include "vimbra_plugin/platform/http/internal/tokens.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

// The bytes a Host field may hold. Stricter than the URL parser's host rule:
// no '<', '>', '"' and nothing from 0x80 up, but a bare '%' passes.
constexpr auto hostFieldBytes = byteTable("!$%&'()*+,-.:;=[]_~");

// Every request has a Host: its bytes are looked up without a branch each,
// four to a turn of the loop, as hosts run to a dozen bytes or more.
bool validHostField(std::string_view host) {
    const auto allowed = [&host](size_t i) {
        return int{hostFieldBytes[static_cast<unsigned char>(host[i])]};
    };
    int valid = 1;
    size_t i = 0;
    for (; i + 4 <= host.size(); i += 4) {
        valid &= allowed(i) & allowed(i + 1) & allowed(i + 2) & allowed(i + 3);
    }
    for (; i < host.size(); ++i) valid &= allowed(i);
    return valid != 0;
}

// The Host this thread last found valid, which is mostly every request's:
// one compare then stands for the look-ups. Longer ones are not kept.
struct ValidHost {
    uint8_t Size = 0;
    char Bytes[63];
};
thread_local ValidHost lastValidHost;

bool validHost(std::string_view host) {
    ValidHost& last = lastValidHost;
    if (bytes::equal(host, {last.Bytes, last.Size})) return true;
    if (!validHostField(host)) return false;
    if (host.size() <= sizeof last.Bytes) {
        std::memcpy(last.Bytes, host.data(), host.size());
        last.Size = static_cast<uint8_t>(host.size());
    }
    return true;
}

// What the checks and the framing note of a field they act on, but Host.
void noteField(ParsedRequest& parsed, FieldId id, std::string_view value) {
    switch (id) {
        case FieldId::ContentLength:
            parsed.ContentLength = true;
            parsed.ContentLengthList |= value.find(',') != std::string_view::npos;
            break;
        case FieldId::TransferEncoding:
            ++parsed.TransferEncodings;
            parsed.LastTransferEncoding = parsed.Into->Headers.Fields().size();
            break;
        case FieldId::Connection:
            parsed.ConnectionClose |= HasToken(value, "close");
            parsed.ConnectionKeepAlive |= HasToken(value, "keep-alive");
            break;
        case FieldId::Expect:
            if (!parsed.ExpectSeen) {
                parsed.ExpectSeen = true;
                parsed.Expect = !value.empty();
                parsed.ExpectContinue = parsed.Expect && HasToken(value, "100-continue");
            }
            break;
        case FieldId::Host:
        case FieldId::ProxyConnection:
        case FieldId::Other:
            break;
    }
}

}  // namespace

std::string RefusalReply(const Refusal& refusal) {
    char code[8];
    const auto [end, ec] = std::to_chars(code, code + sizeof code, refusal.Status);
    (void)ec;
    const std::string_view status(code, static_cast<size_t>(end - code));
    std::string reply;
    reply.reserve(96 + 2 * (status.size() + refusal.Text.size()) + refusal.Body.size());
    reply += "HTTP/1.1 ";
    reply += status;
    reply += ' ';
    reply += refusal.Text;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    if (refusal.Body.empty()) {
        reply += status;
        reply += ' ';
        reply += refusal.Text;
    } else {
        reply += refusal.Body;
    }
    return reply;
}

// The last request's body: a connection between requests keeps none.
void ParsedRequest::releaseBody() {
    std::string().swap(Into->Body);
    Into->BodyError.clear();
}

void ParsedRequest::addHost(std::string_view value) {
    ++Hosts;
    bytes::assignIfOther(Into->Host, value);
}

void ParsedRequest::addNoted(FieldId id, std::string_view name, std::string_view value) {
    noteField(*this, id, value);
    Into->Headers.Add(name, value);
}

std::optional<Refusal> CheckRequest(const ParsedRequest& parsed, Url& target) {
    const Request& request = *parsed.Into;
    const bool http10 = parsed.Version == 10;
    // As views, which compare their sizes first.
    const bool connect = std::string_view(request.Method) == "CONNECT";
    if (parsed.ContentLengthList) return Refusal_BadRequest;
    if (std::string_view(request.RequestURI) != "*" &&
        !ParseRequestTargetInto(request.RequestURI, target, connect)) {
        return Refusal_BadRequest;
    }
    if (parsed.Hosts > 1) return Refusal_BadRequest;
    if (parsed.TransferEncodings > 0) {
        // Only a single plain "chunked" frames a body; anything else must not
        // be guessed at (a proxy in front may read it differently).
        if (http10 || parsed.ContentLength) return Refusal_BadRequest;
        const std::string_view encoding =
            request.Headers.Fields()[parsed.LastTransferEncoding].Value;
        if (parsed.TransferEncodings > 1 || !equalFold(trimBlanks(encoding), "chunked")) {
            return Refusal_TransferEncoding;
        }
    }
    if (!http10 && parsed.Hosts == 0 && !connect) return Refusal_MissingHost;
    // No value holds a control byte: the header's parser refuses those.
    if (!validHost(request.Host)) return Refusal_MalformedHost;
    return std::nullopt;
}

}  // namespace vimbra_plugin::platform::http::detail
