#include "vimbra_plugin/platform/http/internal/connection.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/internal/deadlines.hpp"
#include "vimbra_plugin/platform/http/internal/request_checks.hpp"
#include "vimbra_plugin/platform/http/internal/request_reader.hpp"
#include "vimbra_plugin/platform/http/internal/response_framing.hpp"
#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

constexpr auto LingerTime = 500ms;

// The request and the server's writer of a connection. A worker may still run
// a handler on them after the connection is gone (the server was shut down
// meanwhile), so they live apart from it, shared with the worker's job.
struct Exchange {
    Request Incoming;
    ResponseFramer Reply;
};

// Hands a worker's finished job back to the thread of its connection. One
// per io_context, closed as the context shuts down: from then on what a
// worker hands back is dropped, since its connection is gone.
class PoolReplies final : public net::execution_context::service {
  public:
    struct Inbox {
        explicit Inbox(net::io_context::executor_type executor) : Executor(executor) {}

        std::mutex Mutex;
        bool Open = true;
        net::io_context::executor_type Executor;

        template <class F>
        void Post(F f) {
            std::lock_guard lock(Mutex);
            if (Open) net::post(Executor, std::move(f));
        }
    };

    static inline net::execution_context::id id;

    explicit PoolReplies(net::execution_context& context)
        : service(context),
          inbox_(std::make_shared<Inbox>(static_cast<net::io_context&>(context).get_executor())) {}

    static std::shared_ptr<Inbox> Of(const net::any_io_executor& executor) {
        return net::use_service<PoolReplies>(net::query(executor, net::execution::context)).inbox_;
    }

  private:
    void shutdown() override {
        std::lock_guard lock(inbox_->Mutex);
        inbox_->Open = false;
    }

    std::shared_ptr<Inbox> inbox_;
};

// A handler run on a worker for a connection that waits for it.
struct PoolJob {
    std::shared_ptr<Exchange> Shared;
    Handler Next;
    std::shared_ptr<PoolReplies::Inbox> Inbox;
    std::atomic<bool> Abandoned{false};  // the connection is gone: skip the handler
    // Written by the worker, read by the connection once the job is back.
    std::optional<std::string> Panic;
    // The connection's thread only.
    bool Done = false;
    net::steady_timer* Wake = nullptr;

    void Run() {
        if (!Abandoned.load(std::memory_order_acquire)) {
            try {
                Next(Shared->Reply, Shared->Incoming);
            } catch (const std::exception& e) {
                Panic = std::string(": ") + e.what();
            } catch (...) {
                Panic = std::string();
            }
        }
    }
};

class Connection {
  public:
    Connection(tcp::socket socket, const Handler& handler, const ConnectionLimits& limits)
        : socket_(std::move(socket)),
          handler_(handler),
          exchange_(std::make_shared<Exchange>()),
          request_(exchange_->Incoming),
          response_(exchange_->Reply),
          reader_(socket_, request_, limits.HeaderBytes) {
        if (limits.Timed()) deadlines_.emplace(socket_, reader_, limits);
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

    // Read, check, handle, drain, send, then what the framing decided.
    net::awaitable<void> Run();

  private:
    net::awaitable<void> refuse(Refusal refusal);
    void buildRequest();
    bool callHandler(const Handler& handler);
    net::awaitable<std::optional<RequestBody>> settleBody();
    net::awaitable<bool> runOnPool(std::shared_ptr<WorkerPool> pool, Handler next);
    bool sendReplyNow(boost::system::error_code& ec);
    net::awaitable<boost::system::error_code> sendReplyRest();
    net::awaitable<void> lingerAndClose();
    void close();

    tcp::socket socket_;
    const Handler& handler_;
    std::string remoteAddr_;
    std::shared_ptr<Exchange> exchange_;
    Request& request_;
    ResponseFramer& response_;
    RequestReader reader_;
    std::optional<Deadlines> deadlines_;  // only with time limits
    Url targetUrl_;                       // CheckRequest's parse of the target, for buildRequest
    std::string lastMethod_;
    std::vector<net::const_buffer> out_;
    size_t replySent_ = 0;  // what the first send of a reply took
};

net::awaitable<void> Connection::Run() {
    for (;;) {
        if (lastMethod_ == "POST") {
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
                auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, noThrow);
                reader_.SocketWaited();
                if (!waitError) continue;
            }
            outcome = co_await reader_.ReadHeaderComposed();
            break;
        }
        if (outcome == RequestReader::Outcome::Closed) co_return;
        const std::optional<Refusal> refusal = outcome == RequestReader::Outcome::Refused
                                                   ? reader_.HeaderRefusal()
                                                   : CheckRequest(reader_.Parsed(), targetUrl_);
        if (deadlines_) deadlines_->HeaderRead(!refusal && reader_.BodyPending());
        if (refusal) {
            co_await refuse(*refusal);
            co_return;
        }
        buildRequest();
        lastMethod_ = request_.Method;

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
            const std::optional<RequestBody> settled = co_await settleBody();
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
    request_.RemoteAddr = remoteAddr_;
    if (request_.RequestURI == "*") {
        request_.URL = Url{};
        request_.URL.Path = "*";
    } else {
        // CheckRequest parsed it already and refused what does not parse.
        request_.URL = std::move(targetUrl_);
        if (!request_.URL.Host.empty()) request_.Host = request_.URL.Host;
    }
    request_.ContentLength = reader_.ContentLength();
}

bool Connection::callHandler(const Handler& handler) {
    try {
        handler(response_, request_);
        return true;
    } catch (const std::exception& e) {
        log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
    } catch (...) {
        log::Print("http: panic serving " + remoteAddr_);
    }
    return false;
}

// Runs what the handler left for later (WithBody, Blocking) until nothing is
// left, ends the handler's part of the reply and drains what it left unread
// of the body. Returns what became of the body, or nothing when the
// connection must end at once (a handler threw).
net::awaitable<std::optional<RequestBody>> Connection::settleBody() {
    RequestBody body = RequestBody::Read;
    // The pool that ran the code that left the current step: a body asked
    // for there is handed on there too.
    std::shared_ptr<WorkerPool> askedOn;
    while (response_.HasStep()) {
        DeferredStep step = response_.TakeStep();
        if (step.What == DeferredStep::Kind::Body) {
            if (reader_.BodyPending()) {
                RequestBody read = RequestBody::TooLarge;
                if (!reader_.DeclaredOver(step.Limit)) {
                    const bool invite = response_.AwaitsContinue();
                    if (invite) response_.ContinueSent();
                    read = co_await reader_.ReadBody(step.Limit, invite);
                }
                if (read == RequestBody::TooLarge) {
                    ErrorReply(response_, BodyTooLargeMessage, 413);
                    response_.Finish();
                    co_return read;
                }
                if (read == RequestBody::Broken) body = read;
            }
            if (!askedOn) {
                if (!callHandler(step.Next)) co_return std::nullopt;
                continue;
            }
            step.Pool = askedOn;
        }
        askedOn = step.Pool;
        const bool ran = co_await runOnPool(std::move(step.Pool), std::move(step.Next));
        if (!ran) co_return std::nullopt;
    }
    if (body == RequestBody::Broken && !response_.WroteHeader()) {
        ErrorReply(response_, request_.BodyError, 400);
    }
    const bool drainable = response_.Finish();
    if (body == RequestBody::Read && reader_.BodyPending()) {
        body = RequestBody::Unread;
        if (drainable) body = co_await reader_.DrainBody();
    }
    co_return body;
}

// Runs `next` on one of `pool`'s threads while this connection's thread
// serves the others, and waits for it. False when it threw.
net::awaitable<bool> Connection::runOnPool(std::shared_ptr<WorkerPool> pool, Handler next) {
    auto job = std::make_shared<PoolJob>();
    job->Shared = exchange_;
    job->Next = std::move(next);
    job->Inbox = PoolReplies::Of(socket_.get_executor());
    // Never expires: the job's hand-back cancels the wait.
    net::steady_timer wake(socket_.get_executor(), net::steady_timer::time_point::max());
    job->Wake = &wake;
    // Destroyed with this frame, also when the server is shut down while the
    // job runs.
    struct Abandon {
        PoolJob& job;
        ~Abandon() {
            job.Wake = nullptr;
            job.Abandoned.store(true, std::memory_order_release);
        }
    } abandon{*job};
    pool->Submit([job] {
        job->Run();
        job->Inbox->Post([job] {
            job->Done = true;
            if (job->Wake != nullptr) job->Wake->cancel();
        });
    });
    while (!job->Done) {
        auto [ec] = co_await wake.async_wait(noThrow);
        (void)ec;
    }
    if (job->Panic) {
        log::Print("http: panic serving " + remoteAddr_ + *job->Panic);
        co_return false;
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
    reader_.SocketWaited();
    boost::beast::buffers_suffix<std::vector<net::const_buffer>> rest(out_);
    rest.consume(replySent_);
    auto [writeError, written] = co_await net::async_write(socket_, rest, noThrow);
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
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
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

net::awaitable<void> ServeConnection(tcp::socket socket, const Handler* handler,
                                     const ConnectionLimits* limits) {
    Connection connection(std::move(socket), *handler, *limits);
    co_await connection.Run();
}

}  // namespace vimbra_plugin::platform::http::detail
