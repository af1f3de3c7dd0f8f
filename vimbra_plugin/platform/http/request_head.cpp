#include "vimbra_plugin/platform/http/internal/request_head.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"

namespace vimbra_plugin::platform::http::detail {

namespace {

// The first byte from `p` on that is below `Floor` or is 0x7f, or `last`.
// Eight bytes at a time, as targets and values run to tens of bytes: the
// lowest byte flagged is the first such byte (a flag from a borrow only ever
// sits above a true one).
template <unsigned char Floor>
const char* firstBelow(const char* p, const char* last) {
    using bytes::EveryByte, bytes::EveryHighBit;
    for (auto words = static_cast<size_t>(last - p) / 8; words != 0; --words, p += 8) {
        const uint64_t x = bytes::loadFirstLow(p);
        const uint64_t del = x ^ (0x7f * EveryByte);
        const uint64_t hits = ((x - Floor * EveryByte) & ~x & EveryHighBit) |
                              ((del - EveryByte) & ~del & EveryHighBit);
        if (hits != 0) return p + std::countr_zero(hits) / 8;
    }
    while (p < last && static_cast<unsigned char>(*p) >= Floor && *p != 0x7f) ++p;
    return p;
}

// The first control byte from `p` on, or `last`: the CR of a field line's
// end, unless the line holds a byte it may not (HTAB is a blank).
const char* firstControl(const char* p, const char* last) {
    for (;;) {
        p = firstBelow<0x20>(p, last);
        if (p == last || *p != '\t') return p;
        ++p;
    }
}

// The end of a request target: its bytes are anything visible, obs-text
// included.
const char* targetEnd(const char* p, const char* last) {
    return firstBelow<0x21>(p, last);
}

// The most a value folded over several lines may hold once joined.
constexpr size_t FoldLimit = 4096;

constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view HeaderEnd = "\r\n\r\n";

bool token(char c) {
    return tokenBytes[static_cast<unsigned char>(c)];
}

// The end of the run of token bytes from `p` on, at most `last`. Four at a
// time while they last: field names run to a dozen bytes or so.
const char* tokenEnd(const char* p, const char* last) {
    auto in = [&p](int i) { return int{tokenBytes[static_cast<unsigned char>(p[i])]}; };
    for (auto fours = static_cast<size_t>(last - p) / 4; fours != 0; --fours, p += 4) {
        if ((in(0) & in(1) & in(2) & in(3)) == 0) break;
    }
    while (p < last && in(0)) ++p;
    return p;
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether the field name `name` is `lower` in any letter case: on the
// bytes a name may hold, setting bit 0x20 lowers a letter and makes nothing
// else a letter or '-'.
bool nameIs(const char* name, std::string_view lower) {
    for (size_t i = 0; i < lower.size(); ++i) {
        if ((name[i] | 0x20) != lower[i]) return false;
    }
    return true;
}

FieldId idOf(std::string_view name) {
    switch (name.size()) {
        case 4:
            if (nameIs(name.data(), "host")) return FieldId::Host;
            break;
        case 6:
            if (nameIs(name.data(), "expect")) return FieldId::Expect;
            break;
        case 10:
            if (nameIs(name.data(), "connection")) return FieldId::Connection;
            break;
        case 14:
            if (nameIs(name.data(), "content-length")) return FieldId::ContentLength;
            break;
        case 16:
            if (nameIs(name.data(), "proxy-connection")) return FieldId::ProxyConnection;
            break;
        case 17:
            if (nameIs(name.data(), "transfer-encoding")) return FieldId::TransferEncoding;
            break;
        default:
            break;
    }
    return FieldId::Other;
}

// The elements of a comma-separated list of tokens, blanks around them and
// empty elements allowed, handed to `each` in order. False when the list
// breaks off: a byte that is neither, or two tokens with no comma between.
template <class Each>
bool eachToken(std::string_view list, Each each) {
    bool needComma = false;
    size_t i = 0;
    while (i < list.size()) {
        const char c = list[i];
        if (token(c)) {
            if (needComma) return false;
            const size_t start = i;
            while (i < list.size() && token(list[i])) ++i;
            if (!each(list.substr(start, i - start))) return false;
            needComma = true;
            continue;
        }
        if (c == ',') {
            needComma = false;
        } else if (!isBlank(c)) {
            return false;
        }
        ++i;
    }
    return true;
}

// A decimal number with no sign, as Content-Length holds it.
bool decimal(std::string_view s, uint64_t& out) {
    uint64_t v = 0;
    for (char c : s) {
        if (!digit(c)) return false;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Whether the last of the encodings that make a list is "chunked". A list
// that breaks off ends where it breaks.
bool endsChunked(std::string_view list) {
    bool chunked = false;
    bool after = false;
    eachToken(list, [&](std::string_view encoding) {
        if (chunked) {
            after = true;
            return false;
        }
        chunked = equalFold(encoding, "chunked");
        return true;
    });
    return chunked && !after;
}

const char* trimBack(const char* first, const char* end) {
    while (end != first && isBlank(end[-1])) --end;
    return end;
}

}  // namespace

RequestHeadParser::RequestHeadParser(size_t limit)
    : limit_(limit), tryLimit_(std::min<size_t>(limit, UINT32_MAX)) {}

int RequestHeadParser::ProtoMinor() const {
    if (realMinor_ >= 0) return realMinor_;
    return out_->Version == 10 ? 0 : 1;
}

RequestHeadParser::Step RequestHeadParser::refuse(const Refusal& refusal) {
    refusal_ = refusal;
    return {Status::Refused, 0};
}

RequestHeadParser::Step RequestHeadParser::failed(Error error, size_t taken) {
    switch (error) {
        case Error::More:
            taken_ += taken;
            return {Status::More, taken};
        case Error::Value:
            return refuse(Refusal_InvalidFieldValue);
        case Error::Size:
            return refuse(Refusal_HeaderTooLarge);
        case Error::None:
        case Error::Malformed:
        case Error::Version:
            break;
    }
    return refuse(Refusal_BadRequest);
}

RequestHeadParser::Step RequestHeadParser::Parse(char* data, size_t size) {
    const char* p = data;
    const char* const end = data + size;
    Error error = Error::None;
    if (!inFields_) {
        if (!waitForEnd(p, size, error)) return failed(error, 0);
        const char* at = data;
        error = line(at, data + std::min(tryLimit_, size));
        if (error == Error::Version) {
            const OtherVersion verdict = otherVersion(data, size);
            if (verdict == OtherVersion::Refused) return refuse(Refusal_Version);
            if (verdict == OtherVersion::Again) error = line(at, data + std::min(tryLimit_, size));
        }
        if (error == Error::More) {
            if (size >= tryLimit_) return refuse(Refusal_HeaderTooLarge);
            if (size >= 3) awaitFrom_ = size - 3;
        }
        if (error != Error::None) return failed(error, 0);
        p = at;
        inFields_ = true;
        if (p == end) return failed(Error::More, static_cast<size_t>(p - data));
    }
    const auto rest = static_cast<size_t>(end - p);
    if (!waitForEnd(p, rest, error)) return failed(error, static_cast<size_t>(p - data));
    error = fields(p, p + std::min(tryLimit_, rest));
    if (error == Error::More) {
        if (rest >= tryLimit_) return refuse(Refusal_HeaderTooLarge);
        if (end - p >= 3) awaitFrom_ = static_cast<size_t>(end - p - 3);
    }
    if (error != Error::None) return failed(error, static_cast<size_t>(p - data));
    const auto taken = static_cast<size_t>(p - data);
    taken_ += taken;
    if (taken_ > limit_) return refuse(Refusal_HeaderTooLarge);
    return {Status::Done, taken};
}

// After a parse that ran out of bytes, the next ones wait for the end of
// the header rather than parse the same lines again for every few bytes.
bool RequestHeadParser::waitForEnd(const char* p, size_t size, Error& error) {
    if (awaitFrom_ == 0) return true;
    size = std::min(size, tryLimit_);
    if (size < awaitFrom_ + HeaderEnd.size()) {
        error = Error::More;
        return false;
    }
    if (memmem(p + awaitFrom_, size - awaitFrom_, HeaderEnd.data(), HeaderEnd.size()) == nullptr) {
        awaitFrom_ = size - 3;
        error = awaitFrom_ + HeaderEnd.size() > tryLimit_ ? Error::Size : Error::More;
        return false;
    }
    awaitFrom_ = 0;
    return true;
}

// Only 1.0 and 1.1 parse; a version that is well formed but other is
// answered by its number: 1.x is served as 1.1 (the line is parsed again
// with 1 for its minor digit), the rest refused. The version looked at is
// the one before the first line end of what is unparsed.
RequestHeadParser::OtherVersion RequestHeadParser::otherVersion(char* data, size_t size) {
    if (realMinor_ >= 0) return OtherVersion::Malformed;
    const std::string_view pending(data, size);
    const size_t lineEnd = pending.find(LineEnd);
    if (lineEnd == std::string_view::npos || lineEnd < 9) return OtherVersion::Malformed;
    const std::string_view version = pending.substr(lineEnd - 9, 9);
    if (version.substr(0, 6) != " HTTP/" || !digit(version[6]) || version[7] != '.' ||
        !digit(version[8])) {
        return OtherVersion::Malformed;
    }
    if (version[6] != '1') return OtherVersion::Refused;
    realMinor_ = version[8] - '0';
    data[lineEnd - 1] = '1';
    return OtherVersion::Again;
}

// The request line: method, target and version, each checked as it goes.
RequestHeadParser::Error RequestHeadParser::line(const char*& in, const char* last) {
    const char* p = in;
    const char* const method = p;
    while (p < last && token(*p)) ++p;
    if (p >= last) return Error::More;
    if (*p != ' ' || p == method) return Error::Malformed;
    const char* const methodEnd = p++;
    const char* const target = p;
    p = targetEnd(p, last);
    if (p >= last) return Error::More;
    if (*p != ' ' || p == target) return Error::Malformed;
    const char* const targetEnd = p++;
    if (last - p < 8) return Error::More;
    if (std::memcmp(p, "HTTP/", 5) != 0 || !digit(p[5]) || p[6] != '.' || !digit(p[7])) {
        return Error::Version;
    }
    const int version = 10 * (p[5] - '0') + (p[7] - '0');
    if (version != 10 && version != 11) return Error::Version;
    p += 8;
    if (last - p < 2) return Error::More;
    if (p[0] != '\r' || p[1] != '\n') return Error::Version;
    bytes::assignIfOther(out_->Into->Method, {method, methodEnd});
    bytes::assignIfOther(out_->Into->RequestURI, {target, targetEnd});
    out_->Version = version;
    in = p + 2;
    return Error::None;
}

// One field line. Its name is read by the token table first, and only the
// value is then scanned for the line's end, so each byte is looked at once.
// A name that runs into a control byte is refused as malformed, as the byte
// is no token either.
inline RequestHeadParser::Error RequestHeadParser::field(const char*& p, const char* last) {
    const char* const name = p;
    p = tokenEnd(p, last);
    if (p == last) return Error::More;
    if (*p != ':' || p == name) return Error::Malformed;
    const std::string_view nameView(name, static_cast<size_t>(p - name));
    ++p;
    const char* const stop = firstControl(p, last);
    if (last - stop > 2 && stop[0] == '\r' && stop[1] == '\n' && !isBlank(stop[2])) {
        // The usual line: whole, and not folded into the next.
        while (isBlank(*p)) ++p;
        const std::string_view valueView(p, static_cast<size_t>(trimBack(p, stop) - p));
        p = stop + 2;
        return take(nameView, valueView);
    }
    return unusualField(p, last, nameView);
}

// A field line cut short, folded or holding a byte it may not, from its
// value on. Out of line, so that the usual line keeps its value in registers.
RequestHeadParser::Error RequestHeadParser::unusualField(const char*& p, const char* last,
                                                         std::string_view name) {
    std::string_view valueView;
    const Error error = value(p, last, valueView);
    if (error != Error::None) return error;
    return take(name, valueView);
}

// A field read whole: noted by what it is, and filed in the request.
inline RequestHeadParser::Error RequestHeadParser::take(std::string_view name,
                                                        std::string_view value) {
    const FieldId id = idOf(name);
    if (id != FieldId::Other && id != FieldId::Host && id != FieldId::Expect) {
        const Error framingError = framing(id, value);
        if (framingError != Error::None) return framingError;
    }
    out_->AddField(id, name, value);
    return Error::None;
}

// Fields up to the blank line; `in` moves past each one parsed whole.
[[gnu::always_inline]] inline RequestHeadParser::Error RequestHeadParser::fields(const char*& in,
                                                                                 const char* last) {
    for (;;) {
        const char* p = in;
        if (last - p < 2) return Error::More;
        if (p[0] == '\r') {
            if (p[1] != '\n') return Error::Malformed;
            in = p + 2;
            out_->EndFields();
            return Error::None;
        }
        const Error error = field(p, last);
        if (error != Error::None) return error;
        in = p;
    }
}

// A value of any shape: cut short by the end of the bytes, folded over
// several lines, or holding a byte it may not.
RequestHeadParser::Error RequestHeadParser::value(const char*& p, const char* last,
                                                  std::string_view& out) {
    auto lineRest = [&](const char*& end) {
        p = firstControl(p, last);
        if (p >= last) return Error::More;
        if (*p != '\r') return Error::Value;
        if (p + 1 >= last) return Error::More;
        if (p[1] != '\n') return Error::Malformed;
        end = p;
        p += 2;
        // A fold shows only by the byte after the line end.
        return p >= last ? Error::More : Error::None;
    };
    const char* first = nullptr;
    const char* end = nullptr;
    // Blanks before the value, folded lines without a byte of it included.
    for (;;) {
        while (p < last && isBlank(*p)) ++p;
        first = p;
        const Error error = lineRest(end);
        if (error != Error::None) return error;
        end = trimBack(first, end);
        if (!isBlank(*p)) {
            out = std::string_view(first, static_cast<size_t>(end - first));
            return Error::None;
        }
        ++p;
        if (end != first) break;
    }
    if (static_cast<size_t>(end - first) > FoldLimit) return Error::Size;
    folded_.assign(first, end);
    for (;;) {
        while (p < last && isBlank(*p)) ++p;
        first = p;
        const Error error = lineRest(end);
        if (error != Error::None) return error;
        end = trimBack(first, end);
        if (end != first) {
            const auto more = static_cast<size_t>(end - first);
            if (folded_.size() + 1 + more > FoldLimit) return Error::Size;
            folded_ += ' ';
            folded_.append(first, more);
        }
        if (!isBlank(*p)) {
            out = folded_;
            return Error::None;
        }
        ++p;
    }
}

// The fields that frame the body, and Connection, whose value must parse
// as a list of tokens.
[[gnu::noinline]] RequestHeadParser::Error RequestHeadParser::framing(FieldId id,
                                                                      std::string_view value) {
    if (id == FieldId::Connection || id == FieldId::ProxyConnection) {
        return eachToken(value, [](std::string_view) { return true; }) ? Error::None : Error::Value;
    }
    if (id == FieldId::TransferEncoding) {
        if (chunked_ || hasLength_) return Error::Malformed;
        chunked_ = endsChunked(value);
        return Error::None;
    }
    // Content-Length: one number, or a list of the same number, which must
    // agree with any earlier Content-Length.
    if (chunked_) return Error::Malformed;
    size_t numbers = 0;
    uint64_t length = length_;
    bool known = hasLength_;
    const bool listed = eachToken(value, [&](std::string_view element) {
        uint64_t v = 0;
        if (!decimal(element, v) || (known && v != length)) return false;
        length = v;
        known = true;
        ++numbers;
        return true;
    });
    const auto commas = static_cast<size_t>(std::count(value.begin(), value.end(), ','));
    if (!listed || numbers == 0 || numbers != commas + 1) return Error::Malformed;
    length_ = length;
    hasLength_ = true;
    return Error::None;
}

}  // namespace vimbra_plugin::platform::http::detail
