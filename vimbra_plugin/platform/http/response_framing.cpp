#include "vimbra_plugin/platform/http/internal/response_framing.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/http/file_server.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"
#include "vimbra_plugin/platform/http/internal/tokens.hpp"
#include "vimbra_plugin/platform/http/status.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

constexpr size_t SniffLength = 512;

bool validFieldName(std::string_view name) {
    // Names are nearly always valid: no early exit to predict per byte.
    bool valid = !name.empty();
    for (unsigned char c : name) valid &= tokenBytes[c];
    return valid;
}

// a > b bytewise; names mostly differ in their first byte.
bool nameAfter(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0])
        return static_cast<unsigned char>(a[0]) > static_cast<unsigned char>(b[0]);
    return a > b;
}

// Found in one pass.
FramingFields framingFields(std::span<const http::Header::Field> fields) {
    FramingFields found;
    auto note = [](const http::Header::Field*& slot, const http::Header::Field& f,
                   std::string_view name) {
        if (slot == nullptr && equalFold(f.Name, name)) slot = &f;
    };
    for (const auto& f : fields) {
        switch (f.Name.size()) {
            case 4:
                note(found.Date, f, "Date");
                break;
            case 10:
                note(found.Connection, f, "Connection");
                break;
            case 12:
                note(found.ContentType, f, "Content-Type");
                break;
            case 14:
                note(found.ContentLength, f, "Content-Length");
                break;
            case 16:
                note(found.ContentEncoding, f, "Content-Encoding");
                break;
            case 17:
                note(found.TransferEncoding, f, "Transfer-Encoding");
                break;
            default:
                break;
        }
    }
    return found;
}

// Accepts "+5" and "007" but no sign of minus, and at most 19 digits, each
// up to INT64_MAX.
bool parseLength(std::string_view s, int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return false;
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

void appendNumber(std::string& out, uint64_t v, int base = 10) {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v, base);
    (void)ec;
    out.append(digits, end);
}

bool bodyAllowedForStatus(int code) {
    return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

struct DateLine {
    int64_t second = -1;
    std::string line;  // line end included
};

// The Date field of the current second; formatted once per second and thread.
const DateLine& currentDate() {
    thread_local DateLine date;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    if (now != date.second) {
        date.line = "Date: " + FormatHttpDate(now) + "\r\n";
        date.second = now;
    }
    return date;
}

// "Content-Length: N\r\n" in one append.
void appendLengthLine(std::string& out, uint64_t length) {
    static constexpr std::string_view name = "Content-Length: ";
    char line[name.size() + 20 + 2];
    name.copy(line, name.size());
    char* end = std::to_chars(line + name.size(), line + name.size() + 20, length).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(line, end);
}

}  // namespace

std::string FormatHttpDate(int64_t unixSeconds) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    auto two = [](std::string& s, int v) {
        s.push_back(static_cast<char>('0' + v / 10 % 10));
        s.push_back(static_cast<char>('0' + v % 10));
    };
    std::string s;
    s.reserve(29);
    s += days[utc.tm_wday];
    s += ", ";
    two(s, utc.tm_mday);
    s.push_back(' ');
    s += months[utc.tm_mon];
    s.push_back(' ');
    s += std::to_string(utc.tm_year + 1900);
    s.push_back(' ');
    two(s, utc.tm_hour);
    s.push_back(':');
    two(s, utc.tm_min);
    s.push_back(':');
    two(s, utc.tm_sec);
    s += " GMT";
    return s;
}

void ResponseFramer::Reset(const ReplyRequest& request) {
    request_ = request;
    header_.Clear();
    // sent_ keeps its fields for their storage and for the names that the
    // next reply mostly sends again, but not those of an unusually long reply.
    constexpr size_t kept = 32;
    if (sent_.size() > kept) {
        sent_.resize(kept);
        sentCount_ = 0;
        studyFields(true);
    }
    wroteHeader_ = false;
    status_ = 0;
    bodyAllowed_ = true;
    declaredLength_ = -1;
    contentLength_ = -1;
    written_ = 0;
    informational_.clear();
    body_.clear();
    bodyPieces_.clear();
    pieces_.clear();
}

void ResponseFramer::WriteHeader(int statusCode) {
    if (statusCode < 100 || statusCode > 999 || wroteHeader_) return;
    if (statusCode < 200 && statusCode != 101) {
        writeInformational(statusCode);
        return;
    }
    wroteHeader_ = true;
    status_ = statusCode;
    bodyAllowed_ = bodyAllowedForStatus(statusCode);
    takeFields();
    if (badLength_ != nullptr) {
        log::Print("http: invalid Content-Length of \"" + badLength_->Value + "\"");
    }
    declaredLength_ = sentLength_;
    contentLength_ = sentLength_;
}

// A handler's changes after WriteHeader do not count: the reply goes out
// with a copy of the fields as they were. A handler mostly sets the fields
// of the last reply again, which the header tells without a compare; else
// only what differs from the last reply's is copied.
void ResponseFramer::takeFields() {
    const auto fields = header_.Fields();
    if (!header_.mark_.Changed && fields.size() == sentCount_) return;
    header_.mark_.Changed = false;
    bool namesChanged = fields.size() != sentCount_;
    bool valuesChanged = false;
    if (sent_.size() < fields.size()) sent_.resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        http::Header::Field& to = sent_[i];
        if (!bytes::equal(to.Name, fields[i].Name)) {
            to.Name.assign(fields[i].Name);
            namesChanged = true;
        }
        if (!bytes::equal(to.Value, fields[i].Value)) {
            to.Value.assign(fields[i].Value);
            valuesChanged = true;
        }
    }
    sentCount_ = fields.size();
    if (namesChanged || valuesChanged) studyFields(namesChanged);
}

// What the framing takes from the sent fields, worked out once per change.
void ResponseFramer::studyFields(bool namesChanged) {
    if (namesChanged) {
        // Stable by name, so the values of one name keep their order; headers
        // are few, so insertion sort beats anything that allocates.
        order_.resize(sentCount_);
        leftOut_.resize(sentCount_);
        for (uint32_t i = 0; i < sentCount_; ++i) {
            uint32_t j = i;
            while (j > 0 && nameAfter(sent_[order_[j - 1]].Name, sent_[i].Name)) {
                order_[j] = order_[j - 1];
                --j;
            }
            order_[j] = i;
            const std::string_view name = sent_[i].Name;
            uint8_t drops = validFieldName(name) ? 0 : DropInvalid;
            if (equalFold(name, "Content-Type")) drops |= DropType;
            if (equalFold(name, "Content-Length")) drops |= DropLength;
            if (equalFold(name, "Transfer-Encoding")) drops |= DropEncoding;
            if (equalFold(name, "Connection")) drops |= DropConnection;
            leftOut_[i] = drops;
        }
    }
    framing_ = framingFields(sentFields());
    sentLength_ = -1;
    badLength_ = nullptr;
    if (framing_.ContentLength != nullptr &&
        !parseLength(framing_.ContentLength->Value, sentLength_)) {
        // Not to be trusted: sent as if the handler had set none.
        sentLength_ = -1;
        badLength_ = framing_.ContentLength;
        framing_.ContentLength = nullptr;
    }
    headStale_ = true;
}

void ResponseFramer::writeInformational(int code) {
    // The informational head shows the fields set so far; they stay set for
    // the final reply.
    takeFields();
    appendStatusLine(informational_, code);
    appendFields(informational_, DropLength | DropEncoding);
    informational_ += "\r\n";
}

bool ResponseFramer::Write(std::string_view data) {
    return append(data, false);
}

bool ResponseFramer::WriteStatic(std::string_view data) {
    return append(data, true);
}

bool ResponseFramer::append(std::string_view data, bool isStatic) {
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed_) return false;
    if (declaredLength_ >= 0 && written_ + data.size() > static_cast<uint64_t>(declaredLength_)) {
        return false;
    }
    written_ += data.size();
    if (request_.Head) {
        // No body goes out; keep what sniffing the type needs.
        if (body_.size() < SniffLength) {
            body_.append(data.substr(0, SniffLength - body_.size()));
        }
        return true;
    }
    if (data.empty()) return true;
    if (isStatic) {
        bodyPieces_.push_back({data.data(), 0, data.size()});
        return true;
    }
    if (!bodyPieces_.empty() && bodyPieces_.back().Static == nullptr) {
        bodyPieces_.back().Size += data.size();
    } else {
        bodyPieces_.push_back({nullptr, body_.size(), data.size()});
    }
    body_.append(data);
    return true;
}

void ResponseFramer::ReadBodyThen(Request&, size_t limit, const Handler& next) {
    if (HasStep() || !next) return;
    step_.What = DeferredStep::Kind::Body;
    step_.Limit = limit;
    step_.Next = next;
}

void ResponseFramer::RunOnPool(const std::shared_ptr<WorkerPool>& pool, Request& r,
                               const Handler& next) {
    if (HasStep() || !next) return;
    if (!pool) {
        next(*this, r);
        return;
    }
    step_.What = DeferredStep::Kind::Pool;
    step_.Pool = pool;
    step_.Next = next;
}

DeferredStep ResponseFramer::TakeStep() {
    DeferredStep step = std::move(step_);
    step_ = DeferredStep{};
    return step;
}

bool ResponseFramer::Finish() {
    if (!wroteHeader_) WriteHeader(200);
    const bool allowed = bodyAllowed_;
    const auto* encoding = framing_.TransferEncoding;
    if (allowed && encoding == nullptr && declaredLength_ < 0 && (!request_.Head || written_ > 0) &&
        written_ <= BufferBeforeChunking) {
        contentLength_ = static_cast<int64_t>(written_);
    }

    const bool hasLength = contentLength_ >= 0;
    closeAsked_ = request_.AwaitsContinue;
    offersKeepAlive_ = false;
    if (request_.Wants10KeepAlive && (request_.Head || hasLength || !allowed)) {
        offersKeepAlive_ = framing_.Connection == nullptr;
    } else if (!request_.Http11 || request_.WantsClose) {
        closeAsked_ = true;
    }
    if (framing_.Connection != nullptr && framing_.Connection->Value == "close") closeAsked_ = true;

    const bool sendsBody = !request_.Head && allowed;
    // An HTTP/1.0 peer, or one sent "identity", learns where the body ends
    // from the close.
    framingCloses_ = sendsBody && !hasLength &&
                     (!request_.Http11 || (encoding != nullptr && encoding->Value == "identity"));
    bodyShort_ =
        sendsBody && declaredLength_ >= 0 && written_ != static_cast<uint64_t>(declaredLength_);
    return !closeAsked_;
}

// Whether the reply's fields say that the connection ends.
bool ResponseFramer::announcesClose(RequestBody body) const {
    return closeAsked_ || framingCloses_ || body == RequestBody::TooLarge ||
           body == RequestBody::Broken;
}

// The one place that decides what becomes of the connection.
AfterReply ResponseFramer::fate(RequestBody body) const {
    // A body shorter than declared shows only once the fields are out; the
    // peer waits for bytes that never come, and only the close ends that.
    if (!announcesClose(body) && !bodyShort_) return AfterReply::KeepAlive;
    // Closing with unread input makes the kernel send a reset, which can
    // destroy the reply in flight; a body held back for "100 Continue" is
    // not coming.
    const bool inputLeft = body == RequestBody::TooLarge || body == RequestBody::Broken ||
                           (body == RequestBody::Unread && !request_.AwaitsContinue);
    return inputLeft ? AfterReply::Linger : AfterReply::Close;
}

std::string_view ResponseFramer::sniffPrefix() {
    if (request_.Head) return body_;
    if (!bodyPieces_.empty()) {
        const BodyPiece& first = bodyPieces_.front();
        if (first.Size >= SniffLength || bodyPieces_.size() == 1) {
            return bodyPiece(first).substr(0, SniffLength);
        }
    }
    sniffScratch_.clear();
    for (const BodyPiece& piece : bodyPieces_) {
        if (sniffScratch_.size() >= SniffLength) break;
        sniffScratch_.append(bodyPiece(piece).substr(0, SniffLength - sniffScratch_.size()));
    }
    return sniffScratch_;
}

void ResponseFramer::appendStatusLine(std::string& out, int code) const {
    std::string_view text = StatusText(code);
    if (!text.empty() && text.size() <= 48 && code >= 100 && code <= 999) {
        // The usual line in one append: "HTTP/1.1 200 OK\r\n".
        char line[64] = {'H', 'T', 'T', 'P', '/', '1', '.', request_.Http11 ? '1' : '0', ' '};
        line[9] = static_cast<char>('0' + code / 100);
        line[10] = static_cast<char>('0' + code / 10 % 10);
        line[11] = static_cast<char>('0' + code % 10);
        line[12] = ' ';
        std::memcpy(line + 13, text.data(), text.size());
        line[13 + text.size()] = '\r';
        line[14 + text.size()] = '\n';
        out.append(line, 15 + text.size());
        return;
    }
    out += request_.Http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendNumber(out, static_cast<uint64_t>(code));
    out.push_back(' ');
    if (text.empty()) {
        out += "status code ";
        appendNumber(out, static_cast<uint64_t>(code));
    } else {
        out += text;
    }
    out += "\r\n";
}

void ResponseFramer::appendFields(std::string& out, uint8_t drops) const {
    drops |= DropInvalid;
    for (uint32_t index : order_) {
        if ((leftOut_[index] & drops) != 0) continue;
        const auto& f = sent_[index];
        // Line breaks in a value would start a new field: they become spaces,
        // and the blanks at both ends go.
        const std::string_view value = trimBlanksAndLineEnds(f.Value);
        // One growth of `out` per field, the bytes copied in after.
        const size_t start = out.size();
        out.resize(start + f.Name.size() + value.size() + 4);
        char* p = out.data() + start;
        f.Name.copy(p, f.Name.size());
        p += f.Name.size();
        *p++ = ':';
        *p++ = ' ';
        if (!value.empty()) std::memcpy(p, value.data(), value.size());
        // Looked for in the value first: stores into `p` would make a plain
        // loop reread everything it compares.
        if (value.find('\r') != std::string_view::npos ||
            value.find('\n') != std::string_view::npos) {
            for (size_t i = 0; i < value.size(); ++i) {
                if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
            }
        }
        p += value.size();
        *p++ = '\r';
        *p = '\n';
    }
}

void ResponseFramer::writeHead(const HeadShape& shape, std::string_view dateLine) {
    if (!headStale_ && shape == headShape_) return;
    head_.clear();
    appendStatusLine(head_, shape.Status);
    appendFields(head_, shape.Drops);
    if (shape.DateSecond >= 0) head_ += dateLine;
    if (shape.Length >= 0) appendLengthLine(head_, static_cast<uint64_t>(shape.Length));
    if (!shape.Type.empty()) {
        head_ += "Content-Type: ";
        head_ += shape.Type;
        head_ += "\r\n";
    }
    if (shape.ConnectionLine == HeadShape::Connection::Close) {
        head_ += "Connection: close\r\n";
    } else if (shape.ConnectionLine == HeadShape::Connection::KeepAlive) {
        head_ += "Connection: keep-alive\r\n";
    }
    if (shape.Chunked) head_ += "Transfer-Encoding: chunked\r\n";
    head_ += "\r\n";
    headShape_ = shape;
    headStale_ = false;
    headJoined_ = false;
}

AfterReply ResponseFramer::Build(RequestBody body) {
    const int code = status_;
    const bool allowed = bodyAllowed_;
    const AfterReply after = fate(body);
    // An invalid Content-Length goes as if the handler had set none.
    uint8_t drops = badLength_ != nullptr ? DropLength : 0;
    bool chunking = false;

    const FramingFields& sent = framing_;
    const auto* encoding = sent.TransferEncoding;
    if (request_.Head || !allowed) {
        if (!allowed) drops |= DropLength | DropEncoding | (code == 304 ? DropType : 0);
    } else {
        drops |= DropEncoding;
        chunking = contentLength_ < 0 && !framingCloses_;
    }
    if (chunking) drops |= DropLength;

    const bool handlerLength = sent.ContentLength != nullptr && (drops & DropLength) == 0;
    bool connectionClose = false;
    if (body == RequestBody::TooLarge) {
        // Said whatever the version: the client may still be sending.
        drops |= DropConnection;
        connectionClose = true;
    } else if (announcesClose(body) && !FieldsHaveToken(sentFields(), "Connection", "close")) {
        drops |= DropConnection;
        connectionClose = request_.Http11;
    }

    HeadShape shape;
    shape.Status = code;
    shape.Http11 = request_.Http11;
    shape.Drops = drops;
    std::string_view dateLine;
    if (sent.Date == nullptr) {
        const DateLine& date = currentDate();
        shape.DateSecond = date.second;
        dateLine = date.line;
    }
    if (contentLength_ >= 0 && !handlerLength && allowed) shape.Length = contentLength_;
    if (allowed && written_ > 0 && encoding == nullptr && sent.ContentType == nullptr &&
        sent.ContentEncoding == nullptr) {
        shape.Type = DetectContentType(sniffPrefix());
    }
    if (connectionClose) {
        shape.ConnectionLine = HeadShape::Connection::Close;
    } else if (offersKeepAlive_ && after == AfterReply::KeepAlive) {
        shape.ConnectionLine = HeadShape::Connection::KeepAlive;
    }
    shape.Chunked = chunking;
    writeHead(shape, dateLine);

    pieces_.clear();
    if (!informational_.empty()) pieces_.push_back(informational_);
    if (request_.Head || !allowed) {
        pieces_.push_back(head_);
        return after;
    }

    const std::string_view chunkEnd = !chunking      ? std::string_view()
                                      : written_ > 0 ? "\r\n0\r\n\r\n"
                                                     : "0\r\n\r\n";
    chunkHeader_.clear();
    if (chunking && written_ > 0) {
        appendNumber(chunkHeader_, written_, 16);
        chunkHeader_ += "\r\n";
    }
    if (head_.size() + chunkHeader_.size() + written_ + chunkEnd.size() <= JoinedLimit) {
        joinReply(chunkEnd);
        return after;
    }
    pieces_.push_back(head_);
    if (!chunkHeader_.empty()) pieces_.push_back(chunkHeader_);
    for (const BodyPiece& piece : bodyPieces_) pieces_.push_back(bodyPiece(piece));
    if (chunking) pieces_.push_back(chunkEnd);
    return after;
}

// The head, the body and its chunk framing, one after another in joined_.
void ResponseFramer::joinReply(std::string_view chunkEnd) {
    const size_t size = head_.size() + chunkHeader_.size() + written_ + chunkEnd.size();
    if (joined_.size() < size) joined_.resize(size);
    char* at = joined_.data();
    if (!headJoined_) {
        head_.copy(at, head_.size());
        headJoined_ = true;
    }
    at += head_.size();
    auto put = [&at](std::string_view bytes) {
        std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
    };
    if (!chunkHeader_.empty()) put(chunkHeader_);
    for (const BodyPiece& piece : bodyPieces_) put(bodyPiece(piece));
    if (!chunkEnd.empty()) put(chunkEnd);
    pieces_.emplace_back(joined_.data(), size);
}

}  // namespace vimbra_plugin::platform::http::detail
