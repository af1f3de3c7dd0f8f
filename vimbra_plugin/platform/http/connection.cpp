#include "vimbra_plugin/platform/http/internal/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimbra_plugin/platform/http/internal/deadlines.hpp"
#include "vimbra_plugin/platform/http/internal/handler_steps.hpp"
#include "vimbra_plugin/platform/http/internal/request_checks.hpp"
#include "vimbra_plugin/platform/http/internal/request_reader.hpp"
#include "vimbra_plugin/platform/http/internal/response_framing.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

constexpr auto LingerTime = 500ms;

// Shared with the worker of a blocking handler, which may outlive the
// coroutine that serves the connection; so it holds nothing of the
// io_context: the socket and the deadline timer belong to that coroutine.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(EdgeSocket& socket, const Handler& handler, const ConnectionLimits& limits)
        : socket_(socket), handler_(handler), reader_(socket_, request_, limits.HeaderBytes) {
        boost::system::error_code ec;
        auto remote = socket_.RemoteEndpoint(ec);
        if (!ec) {
            const auto ip = remote.address();
            remoteAddr_ = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
            remoteAddr_ += ":" + std::to_string(remote.port());
        }
    }

    RequestReader& Reader() { return reader_; }
    void UseDeadlines(Deadlines* deadlines) { deadlines_ = deadlines; }

    // Read, check, handle, drain, send, then what the framing decided.
    net::awaitable<void> Run();

  private:
    net::awaitable<void> refuse(Refusal refusal);
    void buildRequest();
    bool sendReplyNow(boost::system::error_code& ec);
    net::awaitable<boost::system::error_code> sendReplyRest();
    net::awaitable<void> lingerAndClose();
    void close();

    EdgeSocket& socket_;
    const Handler& handler_;
    std::string remoteAddr_;
    Request request_;
    RequestReader reader_;
    Deadlines* deadlines_ = nullptr;  // only with time limits
    bool lastWasPost_ = false;
    ResponseFramer response_;
    std::vector<net::const_buffer> rest_;  // what the first send left of a reply
};

net::awaitable<void> Connection::Run() {
    for (;;) {
        if (lastWasPost_) {
            const bool peerOpen = co_await reader_.SkipStrayLineEnds();
            if (!peerOpen) {
                // A few bytes, then the end: a request cut short.
                if (reader_.HasBuffered()) co_await refuse(Refusal_BadRequest);
                co_return;
            }
        }

        // The wait between requests is awaited here rather than in a nested
        // coroutine, whose frame would be allocated for every request.
        reader_.StartHeader();
        RequestReader::Outcome outcome;
        for (;;) {
            const RequestReader::Step step = reader_.ReadHeaderNow();
            if (step == RequestReader::Step::Done) {
                outcome = reader_.HeaderOutcome();
                break;
            }
            if (deadlines_) deadlines_->Waiting(reader_.HeaderBegun());
            if (step == RequestReader::Step::Wait) {
                auto [waitError, none] = co_await socket_.AsyncWaitReadable(noThrow);
                (void)none;
                if (!waitError) continue;
            }
            outcome = co_await reader_.ReadHeaderComposed();
            break;
        }
        if (outcome == RequestReader::Outcome::Closed) co_return;
        const std::optional<Refusal> refusal = outcome == RequestReader::Outcome::Refused
                                                   ? reader_.HeaderRefusal()
                                                   : CheckRequest(reader_.Parsed(), request_.URL);
        if (deadlines_) deadlines_->HeaderRead(!refusal && reader_.BodyPending());
        if (refusal) {
            co_await refuse(*refusal);
            co_return;
        }
        buildRequest();
        lastWasPost_ = request_.Method == "POST";

        response_.Reset(ReplyRequestFor(reader_.Parsed(), reader_.BodyPending()));
        if (reader_.Parsed().UnmetExpectation()) {
            response_.Headers().Set("Connection", "close");
            response_.WriteHeader(417);
        } else {
            // "*" targets go to the handler too: the router answers them.
            try {
                handler_(response_, request_);
            } catch (const std::exception& e) {
                log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
                co_return;
            } catch (...) {
                log::Print("http: panic serving " + remoteAddr_);
                co_return;
            }
        }

        // Requests without a body, whose handler left nothing for later,
        // take no further turn through the event loop.
        RequestBody body = RequestBody::Read;
        if (response_.HasStep() || reader_.BodyPending()) {
            const SettleParts parts{socket_.get_executor(), &reader_,    &response_, &request_,
                                    weak_from_this(),       &remoteAddr_};
            const std::optional<RequestBody> settled = co_await SettleBody(parts);
            if (!settled) co_return;
            body = *settled;
        } else {
            response_.Finish();
        }
        const AfterReply after = response_.Build(body);

        if (deadlines_ && !deadlines_->Sending()) co_return;
        boost::system::error_code writeError;
        if (!sendReplyNow(writeError)) writeError = co_await sendReplyRest();
        if (writeError) co_return;

        if (after == AfterReply::KeepAlive) {
            if (deadlines_) deadlines_->Idle();
            continue;
        }
        if (after == AfterReply::Linger) {
            co_await lingerAndClose();
        } else {
            close();
        }
        co_return;
    }
}

void Connection::buildRequest() {
    // The parser filled in the method, the target, the fields and Host.
    request_.ProtoMajor = 1;
    request_.ProtoMinor = reader_.ProtoMinor();
    // A handler may have rewritten it; as a rule it is the same, kept from the
    // request before.
    if (request_.RemoteAddr != remoteAddr_) request_.RemoteAddr = remoteAddr_;
    if (request_.RequestURI == "*") {
        request_.URL = Url{};
        request_.URL.Path = "*";
    } else if (!request_.URL.Host.empty()) {
        // CheckRequest parsed the target into URL and refused what does not parse.
        request_.Host = request_.URL.Host;
    }
    request_.ContentLength = reader_.ContentLength();
}

// A reply nearly always fits the socket's send buffer: one non-blocking send
// finishes it without a trip through the reactor. False when the kernel took
// only part; sendReplyRest then waits for the socket to take the rest.
bool Connection::sendReplyNow(boost::system::error_code& ec) {
    const std::vector<std::string_view>& pieces = response_.Pieces();
    size_t sent = socket_.SendPieces(pieces, ec);
    if (ec == net::error::would_block) {
        ec = {};
        sent = 0;
    } else if (ec) {
        return true;
    }
    rest_.clear();
    for (std::string_view piece : pieces) {
        const size_t skip = std::min(sent, piece.size());
        sent -= skip;
        if (skip < piece.size()) rest_.emplace_back(piece.data() + skip, piece.size() - skip);
    }
    return rest_.empty();
}

net::awaitable<boost::system::error_code> Connection::sendReplyRest() {
    auto [writeError, written] = co_await net::async_write(socket_, rest_, noThrow);
    (void)written;
    co_return writeError;
}

net::awaitable<void> Connection::refuse(Refusal refusal) {
    const std::string reply = RefusalReply(refusal);
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(reply), noThrow);
    (void)ec;
    (void)n;
    co_await lingerAndClose();
}

void Connection::close() {
    socket_.ShutdownSend();
    socket_.Close();
}

net::awaitable<void> Connection::lingerAndClose() {
    // Half-close, then keep reading for a while: closing with unread input
    // makes the kernel send a reset, which can destroy the reply in flight.
    socket_.ShutdownSend();
    net::steady_timer timer(socket_.get_executor(), LingerTime);
    EdgeSocket* socket = &socket_;
    // The peer's end and the timer can be ready in the same turn of the
    // loop: the timer's handler then runs after the connection is gone, so
    // it acts only while this frame lives (both run on the one thread).
    auto lingering = std::make_shared<bool>(true);
    timer.async_wait(
        [socket, alive = std::weak_ptr<bool>(lingering)](const boost::system::error_code& ec) {
            if (!ec && !alive.expired()) socket->Cancel();
        });
    char sink[4096];
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(sink), noThrow);
        (void)n;
        if (ec) break;
    }
    timer.cancel();
    socket_.Close();
}

}  // namespace

net::awaitable<void> ServeConnection(OwnedFd fd, EdgeLoop* loop, const Handler* handler,
                                     const ConnectionLimits* limits) {
    EdgeSocket socket(*loop, std::move(fd));
    socket.SetNoDelay();
    auto connection = std::make_shared<Connection>(socket, *handler, *limits);
    std::optional<Deadlines> deadlines;
    if (limits->Timed()) {
        deadlines.emplace(socket, connection->Reader(), *limits);
        connection->UseDeadlines(&*deadlines);
    }
    co_await connection->Run();
}

}  // namespace vimbra_plugin::platform::http::detail
