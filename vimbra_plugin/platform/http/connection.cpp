#include "vimbra_plugin/platform/http/internal/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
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

// What keeps a connection's socket, and so the connection, alive while it
// waits: the socket holds it between requests, a coroutine while a step
// waits for more than the socket's next edge.
using Owner = std::unique_ptr<Parked>;

// What one request needs from its header to its reply: its parse, the
// request and the reply's framing, with the storage of their fields,
// strings and head.
struct Exchange {
    explicit Exchange(size_t headerLimit) : Parse(headerLimit) {}

    RequestParse Parse;
    Request Incoming;
    ResponseFramer Reply;
    Exchange* NextSpare = nullptr;  // while a thread keeps it
};

// A thread's exchanges for its connections. A connection takes one once
// bytes of a request may have come and gives it back once the reply is out:
// between requests it holds none, and the one in use, with the head of the
// last reply, stays in the thread's caches however many connections there
// are. A connection that waits in the middle of a request (a header in
// pieces, a body, a blocking handler, the rest of a reply) keeps its own
// meanwhile.
class SpareExchanges {
  public:
    // The calling thread's: a connection is made on the thread that runs
    // it, and takes and gives back only there.
    static SpareExchanges& OfThread() {
        thread_local SpareExchanges spares;
        return spares;
    }

    SpareExchanges() = default;
    SpareExchanges(const SpareExchanges&) = delete;
    SpareExchanges& operator=(const SpareExchanges&) = delete;
    ~SpareExchanges() { clear(); }

    // The last one given back, the warmest, into `to` (empty); for a header
    // of at most `headerLimit` bytes.
    void Take(std::unique_ptr<Exchange>& to, size_t headerLimit) {
        // Those of another server that ran on this thread before are of no use.
        if (first_ != nullptr && first_->Parse.HeaderLimit != headerLimit) clear();
        if (first_ == nullptr) {
            to = std::make_unique<Exchange>(headerLimit);
            return;
        }
        to.reset(first_);
        first_ = first_->NextSpare;
        --count_;
    }
    // Takes `from`'s, or frees it when enough are kept.
    void Give(std::unique_ptr<Exchange>& from) {
        if (count_ == Kept) {
            from.reset();
            return;
        }
        from->NextSpare = first_;
        first_ = from.release();
        ++count_;
    }

  private:
    void clear() {
        while (Exchange* spare = first_) {
            first_ = spare->NextSpare;
            delete spare;  // NOLINT(cppcoreguidelines-owning-memory)
        }
        count_ = 0;
    }

    // As many as a thread's connections mostly wait with at once in the
    // middle of a request.
    static constexpr size_t Kept = 8;
    Exchange* first_ = nullptr;
    size_t count_ = 0;
};

// Shared with the worker of a blocking handler, which may outlive the
// connection's socket; so it holds nothing of the io_context: the socket and
// the deadline timer belong to its Session.
//
// A request goes through the stages below. advance() runs them one after
// another for as long as none has to wait: a keep-alive request that comes
// whole, needs no body and is sent in one go costs no coroutine. Between
// requests the connection parks on its socket until the next edge. A step
// that waits for more (the rest of a header Beast reads itself, a body, a
// blocking handler, the rest of a reply, a refusal, the linger) runs on a
// coroutine (runSteps) that owns the connection meanwhile, and the stages
// after it run there until the connection parks again.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(EdgeSocket& socket, const Handler& handler, const ConnectionLimits& limits)
        : socket_(socket),
          handler_(handler),
          spares_(SpareExchanges::OfThread()),
          headerLimit_(limits.HeaderBytes),
          reader_(socket_) {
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

    // The socket may be readable (`ec` as Parked::Readable has it): go on
    // with the header. An exception ends the connection, as it would end a
    // coroutine of it.
    static void Resume(Connection& connection, Owner owner, boost::system::error_code ec);

  private:
    enum class Stage : uint8_t {
        Next,    // a new request; after a POST, its stray line ends first
        Begin,   // the header is about to be read, once bytes may have come
        Header,  // the header, read as far as the socket has it
        Handle,  // the header is read or refused: check it, run the handler
        Send,    // the reply is settled (body_): build it and send it
        Sent,    // the reply is out (after_): keep the connection or end it
    };

    // A step that waits: true to go on at stage_, false when the connection
    // ends.
    using WaitingStep = net::awaitable<bool> (Connection::*)();

    // The step that waits where the stages stopped; none when the connection
    // is parked (the socket took `owner`) or ended.
    WaitingStep advance(Owner& owner);
    void begin();
    void giveBack();
    Request& request() { return exchange_->Incoming; }
    ResponseFramer& response() { return exchange_->Reply; }
    bool handle();
    void buildRequest();
    bool sendReplyNow(boost::system::error_code& ec);
    void close();

    net::awaitable<bool> skipStrayLineEnds();
    net::awaitable<bool> readHeaderComposed();
    net::awaitable<bool> refuseHeader();
    net::awaitable<bool> settle();
    net::awaitable<bool> sendReplyRest();
    net::awaitable<bool> lingerAndClose();
    net::awaitable<void> refuse(Refusal refusal);

    // Runs `step` and the stages after it on a coroutine that owns the
    // connection until it parks or ends: one coroutine for a run of steps
    // that wait, so that steps that complete at once never nest.
    [[gnu::noinline]] static void spawn(Connection& connection, Owner owner, WaitingStep step);
    net::awaitable<void> runSteps(Owner owner, WaitingStep step);

    // What every request touches comes first, the reader's included, in
    // about 200 bytes: with a thousand connections, each of their cache
    // lines is fetched anew by each request.
    EdgeSocket& socket_;
    std::unique_ptr<Exchange> exchange_;  // from the header's first bytes to the reply's end
    std::string remoteAddr_;
    Stage stage_ = Stage::Next;
    bool lastWasPost_ = false;
    RequestBody body_ = RequestBody::Read;
    AfterReply after_ = AfterReply::Close;
    Deadlines* deadlines_ = nullptr;  // only with time limits
    const Handler& handler_;
    SpareExchanges& spares_;
    size_t headerLimit_;
    std::vector<net::const_buffer> rest_;  // what the first send left of a reply
    RequestReader reader_;
    Refusal refusal_;  // for refuseHeader
};

// One connection's socket, its state and its time limits, in one block that
// whatever it waits for owns (see Owner).
class Session final : public Parked {
  public:
    Session(OwnedFd fd, EdgeLoop& loop, const Handler& handler, const ConnectionLimits& limits)
        : socket_(loop, std::move(fd)) {
        socket_.SetNoDelay();
        connection_ = std::make_shared<Connection>(socket_, handler, limits);
        if (limits.Timed()) {
            deadlines_ = std::make_unique<Deadlines>(socket_, connection_->Reader(), limits);
            connection_->UseDeadlines(deadlines_.get());
        }
    }

    void Readable(std::unique_ptr<Parked> self, boost::system::error_code ec) override {
        Connection::Resume(*connection_, std::move(self), ec);
    }

  private:
    // First, beside what the loop's call of Readable reads.
    std::shared_ptr<Connection> connection_;
    EdgeSocket socket_;
    // Apart: most servers set no time limit, and a connection waits mostly
    // idle.
    std::unique_ptr<Deadlines> deadlines_;
};

void Connection::Resume(Connection& connection, Owner owner, boost::system::error_code ec) {
    // `connection` may be gone once a call returns or throws.
    try {
        const WaitingStep step = ec ? &Connection::readHeaderComposed : connection.advance(owner);
        if (step) spawn(connection, std::move(owner), step);
    } catch (...) {
        LogEndedByException(std::current_exception());
    }
}

// Apart from Resume, which a request that waits for nothing takes inline.
void Connection::spawn(Connection& connection, Owner owner, WaitingStep step) {
    net::co_spawn(connection.socket_.get_executor(), connection.runSteps(std::move(owner), step),
                  LogEndedByException);
}

net::awaitable<void> Connection::runSteps(Owner owner, WaitingStep step) {
    while (step) {
        const bool goOn = co_await (this->*step)();
        step = goOn ? advance(owner) : nullptr;
    }
    owner.reset();  // unless parked, the connection ends now, not when the frame goes
}

// Runs the stages that need nothing but what the socket has now. Each falls
// into the next, in the order a request takes them: a request that waits for
// nothing costs one dispatch on the stage.
Connection::WaitingStep Connection::advance(Owner& owner) {
    for (;;) {
        switch (stage_) {
            case Stage::Next:
                if (lastWasPost_) return &Connection::skipStrayLineEnds;
                stage_ = Stage::Begin;
                [[fallthrough]];
            case Stage::Begin:
                if (!reader_.HasBuffered() && !socket_.Readable()) {
                    if (deadlines_) deadlines_->Waiting(false);
                    socket_.ParkUntilReadable(std::move(owner));
                    return nullptr;
                }
                begin();
                [[fallthrough]];
            case Stage::Header: {
                const RequestReader::Step step = reader_.ReadHeaderNow();
                if (step != RequestReader::Step::Done) {
                    if (deadlines_) deadlines_->Waiting(reader_.HeaderBegun());
                    if (step == RequestReader::Step::Composed) {
                        return &Connection::readHeaderComposed;
                    }
                    if (!reader_.HeaderBegun()) {
                        // Nothing came after all.
                        giveBack();
                        stage_ = Stage::Begin;
                    }
                    socket_.ParkUntilReadable(std::move(owner));
                    return nullptr;
                }
                stage_ = Stage::Handle;
                [[fallthrough]];
            }
            case Stage::Handle: {
                const RequestReader::Outcome outcome = reader_.HeaderOutcome();
                if (outcome == RequestReader::Outcome::Closed) {
                    giveBack();
                    return nullptr;
                }
                const std::optional<Refusal> refusal =
                    outcome == RequestReader::Outcome::Refused
                        ? reader_.HeaderRefusal()
                        : CheckRequest(reader_.Parsed(), request().URL);
                if (deadlines_) deadlines_->HeaderRead(!refusal && reader_.BodyPending());
                if (refusal) {
                    refusal_ = *refusal;
                    return &Connection::refuseHeader;
                }
                if (!handle()) return nullptr;
                // Requests without a body, whose handler left nothing for
                // later, take no further turn through the event loop.
                if (response().HasStep() || reader_.BodyPending()) return &Connection::settle;
                response().Finish();
                body_ = RequestBody::Read;
                stage_ = Stage::Send;
                [[fallthrough]];
            }
            case Stage::Send: {
                after_ = response().Build(body_);
                if (deadlines_ && !deadlines_->Sending()) return nullptr;
                boost::system::error_code ec;
                if (!sendReplyNow(ec)) return &Connection::sendReplyRest;
                if (ec) return nullptr;
                stage_ = Stage::Sent;
                [[fallthrough]];
            }
            case Stage::Sent:
                giveBack();
                if (after_ == AfterReply::Linger) return &Connection::lingerAndClose;
                if (after_ == AfterReply::Close) {
                    close();
                    return nullptr;
                }
                if (deadlines_) deadlines_->Idle();
                stage_ = Stage::Next;
                break;
        }
    }
}

// Takes an exchange, unless the connection kept its own, and starts the
// header into it.
void Connection::begin() {
    if (!exchange_) spares_.Take(exchange_, headerLimit_);
    reader_.StartHeader(exchange_->Incoming, exchange_->Parse);
    stage_ = Stage::Header;
}

// Once nothing refers to the exchange any more: no request is under way, or
// its reply is out. One a handler threw in goes with the connection.
void Connection::giveBack() {
    if (exchange_) spares_.Give(exchange_);
}

// Builds the request and runs the handler on it. False when the handler
// threw (logged): the connection ends.
bool Connection::handle() {
    buildRequest();
    Request& request = this->request();
    ResponseFramer& response = this->response();
    lastWasPost_ = bytes::equal(request.Method, "POST");
    response.Reset(ReplyRequestFor(reader_.Parsed(), reader_.BodyPending()));
    if (reader_.Parsed().UnmetExpectation()) {
        response.Headers().Set("Connection", "close");
        response.WriteHeader(417);
        return true;
    }
    // "*" targets go to the handler too: the router answers them.
    try {
        handler_(response, request);
    } catch (const std::exception& e) {
        log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
        return false;
    } catch (...) {
        log::Print("http: panic serving " + remoteAddr_);
        return false;
    }
    return true;
}

net::awaitable<bool> Connection::skipStrayLineEnds() {
    const bool peerOpen = co_await reader_.SkipStrayLineEnds();
    if (peerOpen) {
        stage_ = Stage::Begin;
        co_return true;
    }
    // A few bytes, then the end: a request cut short.
    if (reader_.HasBuffered()) co_await refuse(Refusal_BadRequest);
    co_return false;
}

net::awaitable<bool> Connection::readHeaderComposed() {
    // Woken with an error between requests: the header begins here.
    if (stage_ == Stage::Begin) begin();
    co_await reader_.ReadHeaderComposed();  // its outcome stays in reader_
    stage_ = Stage::Handle;
    co_return true;
}

net::awaitable<bool> Connection::settle() {
    const SettleParts parts{socket_.get_executor(), &reader_,    &response(), &request(),
                            weak_from_this(),       &remoteAddr_};
    const std::optional<RequestBody> settled = co_await SettleBody(parts);
    if (!settled) co_return false;
    body_ = *settled;
    stage_ = Stage::Send;
    co_return true;
}

void Connection::buildRequest() {
    Request& request = this->request();
    // The parser filled in the method, the target, the fields and Host.
    request.ProtoMajor = 1;
    request.ProtoMinor = reader_.ProtoMinor();
    // The exchange may have served another connection last, or a handler
    // rewritten it.
    if (!bytes::equal(request.RemoteAddr, remoteAddr_)) request.RemoteAddr = remoteAddr_;
    if (bytes::equal(request.RequestURI, "*")) {
        request.URL = Url{};
        request.URL.Path = "*";
    } else if (!request.URL.Host.empty()) {
        // CheckRequest parsed the target into URL and refused what does not parse.
        request.Host = request.URL.Host;
    }
    request.ContentLength = reader_.ContentLength();
}

// A reply nearly always fits the socket's send buffer: one non-blocking send
// finishes it without a trip through the reactor. False when the kernel took
// only part; sendReplyRest then waits for the socket to take the rest.
bool Connection::sendReplyNow(boost::system::error_code& ec) {
    const std::vector<std::string_view>& pieces = response().Pieces();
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

net::awaitable<bool> Connection::sendReplyRest() {
    auto [writeError, written] = co_await net::async_write(socket_, rest_, noThrow);
    (void)written;
    stage_ = Stage::Sent;
    co_return !writeError;
}

net::awaitable<bool> Connection::refuseHeader() {
    co_await refuse(refusal_);
    co_return false;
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

// Ends the connection: false.
net::awaitable<bool> Connection::lingerAndClose() {
    giveBack();  // nothing is sent from it any more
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
    co_return false;
}

}  // namespace

void LogEndedByException(const std::exception_ptr& e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::Print(std::string("http: connection ended by an exception: ") + ex.what());
    } catch (...) {
        log::Print("http: connection ended by an exception");
    }
}

void StartConnection(net::io_context& context, OwnedFd fd, EdgeLoop* loop, const Handler* handler,
                     const ConnectionLimits* limits) {
    net::post(context, [fd = std::move(fd), loop, handler, limits]() mutable {
        std::unique_ptr<Session> session;
        try {
            session = std::make_unique<Session>(std::move(fd), *loop, *handler, *limits);
        } catch (...) {
            LogEndedByException(std::current_exception());
            return;
        }
        Session& started = *session;
        started.Readable(std::move(session), {});
    });
}

}  // namespace vimbra_plugin::platform::http::detail
