#include "vimbra_plugin/platform/http/server.hpp"

#include <sched.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "vimbra_plugin/platform/http/internal/ascii.hpp"
#include "vimbra_plugin/platform/http/internal/server_response.hpp"
#include "vimbra_plugin/platform/http/url.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin::platform::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

// Request line and fields together may take this many bytes.
constexpr size_t HeaderLimit = (size_t{1} << 20) + 4096;
// An unread request body is drained up to this many bytes to keep the
// connection; a longer one closes it.
constexpr uint64_t DrainBudget = 256 * 1024;
constexpr auto LingerTime = 500ms;

thread_local bool onServerThread = false;

// The message of an errno value, lower-case like the rest of our errors.
std::string errnoText(int code) {
    switch (code) {
        case EADDRINUSE:
            return "address already in use";
        case EACCES:
            return "permission denied";
        case EADDRNOTAVAIL:
            return "cannot assign requested address";
        case EMFILE:
            return "too many open files";
        case ENFILE:
            return "too many open files in system";
        case EINTR:
            return "interrupted system call";
        case EAGAIN:
            return "resource temporarily unavailable";
        case ETIMEDOUT:
            return "connection timed out";
        case ECONNRESET:
            return "connection reset by peer";
        case ECONNABORTED:
            return "software caused connection abort";
        case EINVAL:
            return "invalid argument";
        case ENOBUFS:
            return "no buffer space available";
        case ENOMEM:
            return "cannot allocate memory";
        case EPERM:
            return "operation not permitted";
        case EBADF:
            return "bad file descriptor";
        case EAFNOSUPPORT:
            return "address family not supported by protocol";
        default:
            break;
    }
    std::string text = std::strerror(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

std::string errorText(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category()) {
        return errnoText(ec.value());
    }
    return ec.message();
}

// A port the way the resolver reads it: optional sign, decimal digits,
// saturating instead of wrapping. Returns false for a service name.
bool parsePort(std::string_view service, int64_t& port) {
    port = 0;
    if (service.empty()) return true;
    constexpr uint64_t cutoff = uint64_t{1} << 30;
    bool negative = false;
    if (service.front() == '+') {
        service.remove_prefix(1);
    } else if (service.front() == '-') {
        negative = true;
        service.remove_prefix(1);
    }
    uint64_t n = 0;
    for (char c : service) {
        if (c < '0' || c > '9') return false;
        if (n >= cutoff) {
            n = cutoff;
            break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!negative && n >= cutoff) n = cutoff - 1;
    if (negative && n > cutoff) n = cutoff;
    port = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    return true;
}

struct ListenAddress {
    std::optional<net::ip::address> Ip;  // none: every local address
    uint16_t Port = 0;
    std::string Text;  // as errors show it
};

Result<ListenAddress> parseListenAddress(const std::string& addr) {
    const std::string prefix = "listen tcp: ";
    std::string host;
    std::string service;
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return MakeError(prefix + "address " + addr + ": missing port in address");
    }
    host = addr.substr(0, colon);
    service = addr.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']')
            return MakeError(prefix + "address " + addr + ": missing ']' in address");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return MakeError(prefix + "address " + addr + ": too many colons in address");
    }
    int64_t port = 0;
    if (!parsePort(service, port))
        return MakeError(prefix + "lookup tcp/" + service + ": unknown port");
    if (port < 0 || port > 0xffff)
        return MakeError(prefix + "address " + service + ": invalid port");

    ListenAddress result;
    result.Port = static_cast<uint16_t>(port);
    if (host == "localhost") host = "127.0.0.1";
    if (!host.empty()) {
        boost::system::error_code ec;
        auto ip = net::ip::make_address(host, ec);
        if (ec) return MakeError(prefix + "lookup " + host + ": no such host");
        result.Ip = ip;
    }
    std::string shown = result.Ip ? result.Ip->to_string() : "";
    if (result.Ip && result.Ip->is_v6()) shown = "[" + shown + "]";
    result.Text = shown + ":" + std::to_string(result.Port);
    return result;
}

int threadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case EINTR:
        case EAGAIN:
        case ETIMEDOUT:
        case ECONNRESET:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

std::string formatDelay(std::chrono::milliseconds delay) {
    if (delay >= 1s && delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
    return std::to_string(delay.count()) + "ms";
}

void onCoroutineDone(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::Print(std::string("http: connection ended by an exception: ") + ex.what());
    } catch (...) {
        log::Print("http: connection ended by an exception");
    }
}

struct ServerState {
    std::string addr;
    Handler handler;

    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;  // Shutdown was called
    bool serving = false;
    bool finished = false;  // a Serve call ran to its end
    std::optional<Error> failure;

    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::optional<tcp::acceptor> acceptor;
    std::string listenText;
    std::atomic<uint16_t> port{0};
    size_t nextContext = 0;

    void stopAll() {
        for (auto& ctx : contexts) ctx->stop();
    }

    void fail(Error error) {
        {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::move(error);
        }
        stopAll();
    }
};

// What the parser saw of one request, reused from request to request. The
// method, the target and the fields go straight into the request handed to
// the handler (Host into its own member); the rest stays here.
struct ParsedRequest {
    Request* Into = nullptr;
    int Version = 11;
    size_t Hosts = 0;  // Host fields seen; the last one's value is Into->Host
    uint64_t BodyBytes = 0;

    void Clear() {
        Into->Method.clear();
        Into->RequestURI.clear();
        Into->Headers.Clear();
        Into->Host.clear();
        Version = 11;
        Hosts = 0;
        BodyBytes = 0;
    }
};

// Beast's own message container refuses field values over 64 KiB by
// throwing; this parser keeps fields in our storage and counts body bytes
// without keeping them (no handler reads bodies).
class RequestParser final : public bhttp::basic_parser<true> {
  public:
    explicit RequestParser(ParsedRequest& out) : out_(out) { out_.Clear(); }

  private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
        out_.Into->Method.assign(method.data(), method.size());
        out_.Into->RequestURI.assign(target.data(), target.size());
        out_.Version = version;
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        // An obsolete line fold arrives as CR LF blank; it reads as blanks.
        size_t begin = 0;
        size_t end = value.size();
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (begin < end && blank(value[begin])) ++begin;
        while (end > begin && blank(value[end - 1])) --end;
        std::string_view kept(value.data() + begin, end - begin);
        if (kept.find('\r') != std::string_view::npos ||
            kept.find('\n') != std::string_view::npos) {
            unfolded_.assign(kept);
            for (char& c : unfolded_) {
                if (c == '\r' || c == '\n') c = ' ';
            }
            kept = unfolded_;
        }
        const std::string_view fieldName(name.data(), name.size());
        if (detail::equalFold(fieldName, "Host")) {
            ++out_.Hosts;
            out_.Into->Host.assign(kept);
        } else {
            out_.Into->Headers.Add(fieldName, kept);
        }
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        out_.BodyBytes += body.size();
        return body.size();
    }
    void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, beast::string_view body, beast::error_code&) override {
        out_.BodyBytes += body.size();
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    ParsedRequest& out_;
    std::string unfolded_;
};

// One client connection: reads requests one after another, runs the handler
// on each and writes the replies in order.
class Connection {
  public:
    Connection(tcp::socket socket, ServerState* server)
        : socket_(std::move(socket)), server_(server) {
        parsed_.Into = &request_;
        boost::system::error_code ec;
        // Synchronous reads and sends return instead of blocking.
        socket_.non_blocking(true, ec);
        auto remote = socket_.remote_endpoint(ec);
        if (!ec) {
            const auto ip = remote.address();
            remoteAddr_ = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
            remoteAddr_ += ":" + std::to_string(remote.port());
        }
    }

    net::awaitable<void> Run();

  private:
    enum class ReadOutcome { Request, Closed, Raw };
    // Where reading a request header stands: done (the outcome is in
    // headerOutcome_), waiting for the socket to become readable, or handed to
    // the composed read (the end of the stream, which it reads again and
    // reports as it always does).
    enum class HeaderStep { Done, Wait, Composed };

    // False when the peer ended its side while we waited.
    net::awaitable<bool> skipStrayLineEnds();
    void startHeader();
    HeaderStep readHeaderNow();
    net::awaitable<ReadOutcome> readHeaderComposed();
    bool headerResult(beast::error_code ec, size_t n);
    net::awaitable<void> writeRaw(std::string_view status, std::string_view body);
    net::awaitable<void> lingerAndClose();
    net::awaitable<bool> drainBody(uint64_t budget);

    void newParser() {
        parser_.emplace(parsed_);
        // Beast applies the limit to the request line and to the fields
        // separately; readHeader checks their sum.
        parser_->header_limit(static_cast<uint32_t>(HeaderLimit));
        parser_->body_limit(boost::none);
    }
    std::optional<std::string> checkRequest();
    void buildRequest();
    bool sendReplyNow(boost::system::error_code& ec);
    net::awaitable<boost::system::error_code> sendReplyRest();

    tcp::socket socket_;
    ServerState* server_;
    std::string remoteAddr_;
    beast::flat_buffer buffer_;
    ParsedRequest parsed_;
    std::optional<RequestParser> parser_;
    int realMinor_ = 1;
    size_t headerBytes_ = 0;  // parsed so far of the header being read
    ReadOutcome headerOutcome_ = ReadOutcome::Closed;
    size_t replySent_ = 0;   // what the first send of a reply took
    std::string rawStatus_;  // a reply written without a handler
    std::string rawBody_;
    std::string lastMethod_;
    Url targetUrl_;  // checkRequest's parse of the target, for buildRequest
    Request request_;
    detail::ServerResponse response_;
    std::vector<net::const_buffer> out_;
    // True when the last read of our own found the socket empty (it said
    // "would block" or returned less than asked for): the next read then
    // waits for readiness first instead of trying a read that would most
    // likely find nothing. Only a hint: the wait re-arms the socket's
    // readiness, so input that came meanwhile is not missed. Cleared when
    // the connection waited on anything else.
    bool socketDrained_ = false;
};

namespace {

using detail::equalFold;
using detail::lowerAscii;
using detail::trimBlanks;

// The bytes a Host field may hold.
constexpr auto hostBytes = detail::byteTable("!$%&'()*+,-.:;=[]_~");

constexpr std::array<bool, 256> controlBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = (c < 0x20 && c != '\t') || c == 0x7f;
    return table;
}();

bool validHostByte(unsigned char c) {
    return hostBytes[c];
}

bool validFieldValue(std::string_view value) {
    for (unsigned char c : value) {
        if (controlBytes[c]) return false;
    }
    return true;
}

constexpr std::string_view BadRequest = "400 Bad Request";

}  // namespace

net::awaitable<void> Connection::Run() {
    for (;;) {
        if (lastMethod_ == "POST") {
            const bool peerOpen = co_await skipStrayLineEnds();
            if (!peerOpen) {
                if (buffer_.size() == 0) co_return;
                // A few bytes, then the end: a request cut short.
                co_await writeRaw(BadRequest, BadRequest);
                co_await lingerAndClose();
                co_return;
            }
        }

        // The wait between requests is awaited here rather than in a nested
        // coroutine, whose frame would be allocated for every request.
        startHeader();
        ReadOutcome outcome;
        for (;;) {
            const HeaderStep step = readHeaderNow();
            if (step == HeaderStep::Done) {
                outcome = headerOutcome_;
                break;
            }
            if (step == HeaderStep::Wait) {
                auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, noThrow);
                socketDrained_ = false;
                if (!waitError) continue;
            }
            outcome = co_await readHeaderComposed();
            break;
        }
        if (outcome == ReadOutcome::Closed) co_return;
        if (outcome == ReadOutcome::Raw) {
            if (rawBody_.empty()) rawBody_ = rawStatus_;
            co_await writeRaw(rawStatus_, rawBody_);
            co_await lingerAndClose();
            co_return;
        }
        if (auto problem = checkRequest()) {
            rawStatus_ = std::move(*problem);
            if (rawBody_.empty()) rawBody_ = rawStatus_;
            co_await writeRaw(rawStatus_, rawBody_);
            co_await lingerAndClose();
            co_return;
        }
        buildRequest();
        lastMethod_ = request_.Method;

        const auto& fields = request_.Headers;
        detail::ReplyRequest reply;
        reply.Head = request_.Method == "HEAD";
        reply.Http11 = request_.ProtoMinor >= 1;
        reply.WantsClose = detail::FieldsHaveToken(fields.Fields(), "Connection", "close");
        reply.Wants10KeepAlive =
            !reply.Http11 && detail::FieldsHaveToken(fields.Fields(), "Connection", "keep-alive");
        if (!reply.Http11 && !reply.Wants10KeepAlive) reply.WantsClose = true;
        response_.Reset(reply);

        const std::string_view expect = fields.Get("Expect");
        const bool expectsContinue = !expect.empty() && detail::HasToken(expect, "100-continue");
        const bool bodyPending = !parser_->is_done();
        bool expectationFailed = false;
        bool continueNeverSent = false;

        if (!expectsContinue && !expect.empty()) {
            expectationFailed = true;
            response_.Headers().Set("Connection", "close");
            response_.WriteHeader(417);
        } else {
            if (expectsContinue && reply.Http11 && request_.ContentLength != 0 && bodyPending) {
                // No handler reads bodies, so no "100 Continue" goes out and the
                // body never comes: this connection ends after the reply.
                response_.CloseAfter();
                continueNeverSent = true;
            }
            // "*" targets go to the handler too: the router answers them.
            try {
                server_->handler(response_, request_);
            } catch (const std::exception& e) {
                log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
                co_return;
            } catch (...) {
                log::Print("http: panic serving " + remoteAddr_);
                co_return;
            }
        }

        const bool closesAnyway = response_.Finish();
        bool linger = false;
        if (bodyPending && !closesAnyway) {
            const auto rest = parser_->content_length_remaining();
            if (rest && *rest >= DrainBudget) {
                response_.RequestTooLarge();
                linger = true;
            } else {
                const bool drained = co_await drainBody(DrainBudget);
                if (!drained) linger = true;
            }
        } else if (bodyPending) {
            linger = !continueNeverSent;
        }
        response_.Build();

        boost::system::error_code writeError;
        if (!sendReplyNow(writeError)) writeError = co_await sendReplyRest();
        if (writeError) co_return;

        if (response_.CloseAfterReply() || expectationFailed) {
            if (linger) {
                co_await lingerAndClose();
            } else {
                boost::system::error_code ec;
                socket_.shutdown(tcp::socket::shutdown_send, ec);
                socket_.close(ec);
            }
            co_return;
        }
    }
}

net::awaitable<bool> Connection::skipStrayLineEnds() {
    // Some clients end a POST body with an extra CRLF; up to 4 such bytes are
    // not a request line.
    bool peerOpen = true;
    while (buffer_.size() < 4) {
        socketDrained_ = false;
        auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), noThrow);
        buffer_.commit(n);
        if (ec) {
            // Never read again after the end: Asio would wait for a readiness
            // event that does not come, and the connection would hang forever.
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

void Connection::startHeader() {
    newParser();
    realMinor_ = -1;
    rawBody_.clear();
    headerBytes_ = 0;
}

// Reads and parses the header as far as the socket allows without waiting.
Connection::HeaderStep Connection::readHeaderNow() {
    for (;;) {
        beast::error_code ec;
        size_t n = 0;
        bool needBytes = buffer_.size() == 0;
        if (!needBytes) {
            n = parser_->put(buffer_.data(), ec);
            buffer_.consume(n);
            if (ec == bhttp::error::need_more) {
                ec = {};
                needBytes = true;
            }
        }
        if (needBytes) {
            headerBytes_ += n;
            if (socketDrained_) return HeaderStep::Wait;
            const size_t size = beast::read_size(buffer_, 65536);
            if (size == 0) return HeaderStep::Composed;  // it reports the full buffer
            boost::system::error_code readError;
            const size_t got = socket_.read_some(buffer_.prepare(size), readError);
            if (readError == net::error::would_block || readError == net::error::try_again) {
                socketDrained_ = true;
                return HeaderStep::Wait;
            }
            if (readError == net::error::eof) return HeaderStep::Composed;
            if (!readError) {
                buffer_.commit(got);
                socketDrained_ = got < size;
                continue;
            }
            ec = readError;
            n = 0;
        }
        if (headerResult(ec, n)) return HeaderStep::Done;
    }
}

net::awaitable<Connection::ReadOutcome> Connection::readHeaderComposed() {
    for (;;) {
        socketDrained_ = false;
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, noThrow);
        if (headerResult(ec, n)) co_return headerOutcome_;
    }
}

// Takes what one read and parse gave: true when the header is read or the
// request refused (headerOutcome_ says which), false to read on.
bool Connection::headerResult(beast::error_code ec, size_t n) {
    auto raw = [this](std::string_view status) {
        rawStatus_ = status;
        headerOutcome_ = ReadOutcome::Raw;
        return true;
    };
    auto closed = [this] {
        headerOutcome_ = ReadOutcome::Closed;
        return true;
    };
    headerBytes_ += n;
    if (!ec) {
        if (!parser_->is_header_done()) return false;
        if (headerBytes_ > HeaderLimit) return raw("431 Request Header Fields Too Large");
        headerOutcome_ = ReadOutcome::Request;
        return true;
    }
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof) {
        if (headerBytes_ == 0 && buffer_.size() == 0) return closed();
        return raw(BadRequest);
    }
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
        // The peer went away or the socket failed: nobody to answer.
        return closed();
    }
    if (ec == bhttp::error::header_limit) {
        return raw("431 Request Header Fields Too Large");
    }
    if (ec == bhttp::error::bad_value) {
        return raw("400 Bad Request: invalid header value");
    }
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
                if (version[6] != '1') {
                    return raw("505 HTTP Version Not Supported: unsupported protocol version");
                }
                realMinor_ = version[8] - '0';
                data[lineEnd - 1] = '1';
                newParser();
                return false;
            }
        }
    }
    return raw(BadRequest);
}

std::optional<std::string> Connection::checkRequest() {
    const bool http10 = parsed_.Version == 10;
    const bool connect = request_.Method == "CONNECT";
    const size_t hosts = parsed_.Hosts;
    const std::string_view host = request_.Host;
    size_t encodings = 0;
    std::string_view encoding;
    bool hasLength = false;
    for (const auto& [name, value] : request_.Headers.Fields()) {
        if (equalFold(name, "Transfer-Encoding")) {
            ++encodings;
            encoding = value;
        } else if (equalFold(name, "Content-Length")) {
            hasLength = true;
            if (value.find(',') != std::string_view::npos) return std::string(BadRequest);
        }
    }

    if (request_.RequestURI != "*") {
        if (!ParseRequestTargetInto(request_.RequestURI, targetUrl_, connect)) {
            return std::string(BadRequest);
        }
    }
    if (hosts > 1) return std::string(BadRequest);
    if (encodings > 0) {
        // Only a single plain "chunked" frames a body; anything else must not
        // be guessed at (a proxy in front may read it differently).
        if (http10 || hasLength) return std::string(BadRequest);
        if (encodings > 1 || !equalFold(trimBlanks(encoding), "chunked")) {
            rawBody_ = "Unsupported transfer encoding";
            return std::string("501 Not Implemented");
        }
    }
    if (!http10 && hosts == 0 && !connect) {
        return std::string("400 Bad Request: missing required Host header");
    }
    for (unsigned char c : host) {
        if (!validHostByte(c)) return std::string("400 Bad Request: malformed Host header");
    }
    for (const auto& field : request_.Headers.Fields()) {
        if (!validFieldValue(field.Value)) {
            return std::string("400 Bad Request: invalid header value");
        }
    }
    return std::nullopt;
}

void Connection::buildRequest() {
    // The parser filled in the method, the target, the fields and Host.
    request_.ProtoMajor = 1;
    request_.ProtoMinor = realMinor_ >= 0 ? realMinor_ : (parsed_.Version == 10 ? 0 : 1);
    request_.RemoteAddr = remoteAddr_;
    if (request_.RequestURI == "*") {
        request_.URL = Url{};
        request_.URL.Path = "*";
    } else {
        // checkRequest parsed it already and refused what does not parse.
        request_.URL = std::move(targetUrl_);
        if (!request_.URL.Host.empty()) request_.Host = request_.URL.Host;
    }
    if (parser_->chunked()) {
        request_.ContentLength = -1;
    } else if (auto length = parser_->content_length()) {
        request_.ContentLength = static_cast<int64_t>(*length);
    } else {
        request_.ContentLength = 0;
    }
}

net::awaitable<bool> Connection::drainBody(uint64_t budget) {
    // The reply waits until the body is read: a client that sends all of it
    // before reading would otherwise block on a full socket.
    while (!parser_->is_done()) {
        if (parsed_.BodyBytes > budget) {
            response_.RequestTooLarge();
            co_return false;
        }
        socketDrained_ = false;
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, noThrow);
        (void)n;
        if (ec) {
            response_.CloseAfter();
            co_return false;
        }
    }
    co_return true;
}

// A reply nearly always fits the socket's send buffer: one non-blocking send
// finishes it without a trip through the reactor. False when the kernel took
// only part; sendReplyRest then waits for the socket to take the rest.
bool Connection::sendReplyNow(boost::system::error_code& ec) {
    out_.clear();
    size_t total = 0;
    for (std::string_view piece : response_.Pieces()) {
        out_.emplace_back(piece.data(), piece.size());
        total += piece.size();
    }
    replySent_ = socket_.write_some(out_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        replySent_ = 0;
        return false;
    }
    return ec || replySent_ == total;
}

net::awaitable<boost::system::error_code> Connection::sendReplyRest() {
    socketDrained_ = false;
    beast::buffers_suffix<std::vector<net::const_buffer>> rest(out_);
    rest.consume(replySent_);
    auto [writeError, written] = co_await net::async_write(socket_, rest, noThrow);
    (void)written;
    co_return writeError;
}

net::awaitable<void> Connection::writeRaw(std::string_view status, std::string_view body) {
    std::string reply;
    reply.reserve(96 + status.size() + body.size());
    reply += "HTTP/1.1 ";
    reply += status;
    reply += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    reply += body;
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(reply), noThrow);
    (void)ec;
    (void)n;
}

net::awaitable<void> Connection::lingerAndClose() {
    // Half-close, then keep reading for a while: closing with unread input
    // makes the kernel send a reset, which can destroy the reply in flight.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    net::steady_timer timer(socket_.get_executor(), LingerTime);
    tcp::socket* socket = &socket_;
    // The peer's end and the timer can be ready in the same turn of the
    // loop: the timer's handler then runs after the connection is gone, so
    // it acts only while this frame lives (both run on the one thread).
    auto lingering = std::make_shared<bool>(true);
    timer.async_wait(
        [socket, alive = std::weak_ptr<bool>(lingering)](const boost::system::error_code& ec) {
            if (!ec && !alive.expired()) {
                boost::system::error_code e;
                socket->cancel(e);
            }
        });
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), noThrow);
        (void)n;
        if (ec) break;
    }
    timer.cancel();
    socket_.close(ignored);
}

}  // namespace

struct Server::Impl : ServerState {};

namespace {

net::awaitable<void> serveConnection(tcp::socket socket, ServerState* server) {
    Connection connection(std::move(socket), server);
    co_await connection.Run();
}

net::awaitable<void> acceptLoop(tcp::acceptor acceptor, ServerState* server) {
    auto& contexts = server->contexts;
    auto& nextContext = server->nextContext;
    std::chrono::milliseconds delay{0};
    for (;;) {
        auto& target = *contexts[nextContext];
        nextContext = (nextContext + 1) % contexts.size();
        auto [ec, socket] = co_await acceptor.async_accept(target.get_executor(), noThrow);
        if (!ec) {
            delay = 0ms;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            net::co_spawn(target, serveConnection(std::move(socket), server), onCoroutineDone);
            continue;
        }
        const std::string message =
            "accept tcp " + server->listenText + ": accept4: " + errorText(ec);
        if (!isTemporaryAcceptError(ec)) {
            server->fail(MakeError(message));
            co_return;
        }
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        log::Print("http: Accept error: " + message + "; retrying in " + formatDelay(delay));
        net::steady_timer timer(acceptor.get_executor(), delay);
        auto [timerError] = co_await timer.async_wait(noThrow);
        (void)timerError;
    }
}

}  // namespace

Server::Server(std::string addr, Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->addr = std::move(addr);
    impl_->handler = std::move(handler);
}

Server::~Server() {
    Shutdown();
}

Result<void> Server::Listen() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return MakeError("server closed");
    if (impl_->acceptor) return {};

    auto parsed = parseListenAddress(impl_->addr);
    if (!parsed) return parsed.Err();
    impl_->listenText = parsed->Text;

    if (impl_->contexts.empty()) {
        const int n = threadCount();
        for (int i = 0; i < n; ++i) {
            auto ctx = std::make_unique<net::io_context>(1);
            // Asio makes a context's epoll and eventfd descriptors on first
            // use; make them now, as a first connection accepted while out
            // of descriptors would otherwise throw from deep inside Asio.
            net::steady_timer timer(*ctx);
            tcp::socket socket(*ctx);
            impl_->contexts.push_back(std::move(ctx));
        }
    }
    const std::string prefix = "listen tcp " + parsed->Text + ": ";
    tcp::acceptor acceptor(*impl_->contexts[0]);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (parsed->Ip) {
        endpoint = tcp::endpoint(*parsed->Ip, parsed->Port);
        acceptor.open(endpoint.protocol(), ec);
    } else {
        // Every local address: one dual-stack socket where IPv6 exists.
        endpoint = tcp::endpoint(tcp::v6(), parsed->Port);
        acceptor.open(tcp::v6(), ec);
        if (!ec) acceptor.set_option(net::ip::v6_only(false), ec);
        if (ec) {
            acceptor.close(ec);
            endpoint = tcp::endpoint(tcp::v4(), parsed->Port);
            acceptor.open(tcp::v4(), ec);
        }
    }
    if (ec) return MakeError(prefix + "socket: " + errorText(ec));
    // Lets a restarted server bind while old connections sit in TIME_WAIT;
    // no SO_REUSEPORT, so a second process can never share the port.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return MakeError(prefix + "bind: " + errorText(ec));
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return MakeError(prefix + "listen: " + errorText(ec));
    impl_->port = acceptor.local_endpoint(ec).port();
    impl_->listenText = (parsed->Ip ? parsed->Text.substr(0, parsed->Text.rfind(':')) : "") + ":" +
                        std::to_string(impl_->port.load());
    impl_->acceptor.emplace(std::move(acceptor));
    return {};
}

uint16_t Server::Port() const {
    return impl_->port;
}

Error Server::Serve() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return MakeError("server closed");
        if (impl_->serving) return MakeError("http: Server already serving");
    }
    if (auto listened = Listen(); !listened) return listened.Err();

    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return MakeError("server closed");
        impl_->serving = true;
        for (auto& ctx : impl_->contexts) guards.push_back(net::make_work_guard(*ctx));
        net::co_spawn(*impl_->contexts[0], acceptLoop(std::move(*impl_->acceptor), impl_.get()),
                      onCoroutineDone);
        impl_->acceptor.reset();
    }

    std::vector<std::thread> threads;
    for (size_t i = 1; i < impl_->contexts.size(); ++i) {
        net::io_context* ctx = impl_->contexts[i].get();
        threads.emplace_back([ctx] {
            onServerThread = true;
            ctx->run();
        });
    }
    onServerThread = true;
    impl_->contexts[0]->run();
    onServerThread = false;

    impl_->stopAll();
    for (auto& t : threads) t.join();
    guards.clear();
    std::lock_guard lock(impl_->mutex);
    // Destroying a context destroys its coroutines and so closes their
    // sockets; the acceptor's context goes first, as it may hold a socket
    // of another context in flight.
    for (auto& ctx : impl_->contexts) ctx.reset();
    impl_->contexts.clear();
    impl_->closed = true;
    impl_->finished = true;
    impl_->changed.notify_all();
    return impl_->failure ? *impl_->failure : MakeError("server closed");
}

void Server::Shutdown() {
    std::unique_lock lock(impl_->mutex);
    impl_->closed = true;
    if (!impl_->serving) {
        if (impl_->acceptor) {
            boost::system::error_code ec;
            impl_->acceptor->close(ec);
            impl_->acceptor.reset();
        }
        impl_->contexts.clear();
        return;
    }
    if (!impl_->failure) impl_->failure = MakeError("server closed");
    impl_->stopAll();
    if (onServerThread) return;
    impl_->changed.wait(lock, [this] { return impl_->finished; });
}

Error ListenAndServe(const std::string& addr, Handler handler) {
    Server server(addr, std::move(handler));
    return server.Serve();
}

}  // namespace vimbra_plugin::platform::http
