#include "vimbra_plugin/platform/http/internal/handler_steps.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;

constexpr auto noThrow = net::as_tuple(net::use_awaitable);

// Hands a worker's finished job back to the thread of its connection. One
// per io_context, closed as the context shuts down: from then on what a
// worker hands back is dropped, since its connection is gone.
class PoolReplies final : public net::execution_context::service {
  public:
    struct Inbox {
        explicit Inbox(net::io_context::executor_type executor) : Executor(std::move(executor)) {}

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
    std::shared_ptr<void> Owner;  // keeps Writer and Incoming alive
    ResponseWriter* Writer = nullptr;
    Request* Incoming = nullptr;
    Handler Next;
    std::shared_ptr<PoolReplies::Inbox> Inbox;
    std::atomic<bool> Abandoned{false};  // the connection is gone: skip the handler
    // Written by the worker, read by the connection once the job is back.
    std::optional<std::string> Panic;
    // The connection's thread only.
    bool Done = false;
    net::steady_timer* Wake = nullptr;

    void Run() {
        if (Abandoned.load(std::memory_order_acquire)) return;
        try {
            Next(*Writer, *Incoming);
        } catch (const std::exception& e) {
            Panic = std::string(": ") + e.what();
        } catch (...) {
            Panic = std::string();
        }
    }
};

bool callHandler(const Handler& handler, const SettleParts& parts) {
    try {
        handler(*parts.Reply, *parts.Incoming);
        return true;
    } catch (const std::exception& e) {
        log::Print("http: panic serving " + *parts.RemoteAddr + ": " + e.what());
    } catch (...) {
        log::Print("http: panic serving " + *parts.RemoteAddr);
    }
    return false;
}

// Runs `next` on one of `pool`'s threads, while the connection's thread
// serves the others, and waits for it. False when it threw.
net::awaitable<bool> runOnPool(SettleParts parts, std::shared_ptr<WorkerPool> pool, Handler next) {
    auto job = std::make_shared<PoolJob>();
    job->Owner = parts.Owner.lock();
    job->Writer = parts.Reply;
    job->Incoming = parts.Incoming;
    job->Next = std::move(next);
    job->Inbox = PoolReplies::Of(parts.Executor);
    // Never expires: the job's hand-back cancels the wait.
    net::steady_timer wake(parts.Executor, net::steady_timer::time_point::max());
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
        log::Print("http: panic serving " + *parts.RemoteAddr + job->Panic.value_or(""));
        co_return false;
    }
    co_return true;
}

}  // namespace

net::awaitable<std::optional<RequestBody>> SettleBody(SettleParts parts) {
    RequestReader& reader = *parts.Reader;
    ResponseFramer& response = *parts.Reply;
    RequestBody body = RequestBody::Read;
    // The pool that ran the code that left the current step: a body asked
    // for there is handed on there too.
    std::shared_ptr<WorkerPool> askedOn;
    while (response.HasStep()) {
        DeferredStep step = response.TakeStep();
        if (step.What == DeferredStep::Kind::Body) {
            if (reader.BodyPending()) {
                RequestBody read = RequestBody::TooLarge;
                if (!reader.DeclaredOver(step.Limit)) {
                    const bool invite = response.AwaitsContinue();
                    if (invite) response.ContinueSent();
                    read = co_await reader.ReadBody(step.Limit, invite);
                }
                if (read == RequestBody::TooLarge) {
                    ErrorReply(response, BodyTooLargeMessage, 413);
                    response.Finish();
                    co_return read;
                }
                if (read == RequestBody::Broken) body = read;
            }
            if (!askedOn) {
                if (!callHandler(step.Next, parts)) co_return std::nullopt;
                continue;
            }
            step.Pool = askedOn;
        }
        askedOn = step.Pool;
        const bool ran = co_await runOnPool(parts, std::move(step.Pool), std::move(step.Next));
        if (!ran) co_return std::nullopt;
    }
    if (body == RequestBody::Broken && !response.WroteHeader()) {
        ErrorReply(response, parts.Incoming->BodyError, 400);
    }
    const bool drainable = response.Finish();
    if (body == RequestBody::Read && reader.BodyPending()) {
        body = RequestBody::Unread;
        if (drainable) body = co_await reader.DrainBody();
    }
    co_return body;
}

}  // namespace vimbra_plugin::platform::http::detail
