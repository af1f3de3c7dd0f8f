/*
 * Runs queued jobs on detached threads that share one mutex-guarded state with the pool object.
 * Submit appends a job and wakes one thread, which pops it from the front and runs it outside the
 * lock. Destroying the pool sets the stop flag and wakes the threads, which leave their loop once
 * the queue is empty. Blocking passes a handler to the writer's RunOnPool, or runs it in place
 * when there is no pool or the caller is already on one of its threads.
 */
#include "vimbra_plugin/platform/http/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vimbra_plugin::platform::http {
namespace {

// The pool whose thread this is, if any.
thread_local const void* currentPool = nullptr;

}  // namespace

// Shared by the pool and its threads: a thread still running a job when the
// pool goes keeps it alive.
struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    size_t threads = 0;

    static void work(std::shared_ptr<State> state) {
        currentPool = state.get();
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->ready.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty()) return;  // stopping, and nothing left to run
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            // Other threads can take jobs while this one runs, and the job itself may call Submit,
            // which locks the same mutex.
            lock.unlock();
            job();
            job = nullptr;  // what it captured goes before the lock is taken again
            lock.lock();
        }
    }
};

WorkerPool::WorkerPool(size_t threads) : state_(std::make_shared<State>()) {
    if (threads == 0) threads = 1;
    for (size_t i = 0; i < threads; ++i) {
        try {
            std::thread(State::work, state_).detach();
            // Counted only once the thread has started: if 4 are asked for and the third is
            // refused, the count stays 2.
            ++state_->threads;
        } catch (const std::system_error&) {
            break;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->ready.notify_all();
}

size_t WorkerPool::Threads() const {
    return state_->threads;
}

void WorkerPool::Submit(std::function<void()> job) {
    if (!job) return;
    // With no thread to pop it, a queued job would never run.
    if (state_->threads == 0) {
        job();
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->ready.notify_one();
}

bool WorkerPool::OnPoolThread() const {
    return currentPool == state_.get();
}

void ResponseWriter::RunOnPool(const std::shared_ptr<WorkerPool>&, Request& r,
                               const Handler& next) {
    if (next) next(*this, r);
}

Handler Blocking(std::shared_ptr<WorkerPool> pool, Handler next) {
    return [pool = std::move(pool), next = std::move(next)](ResponseWriter& w, Request& r) {
        if (!pool || pool->OnPoolThread()) {
            if (next) next(w, r);
            return;
        }
        w.RunOnPool(pool, r, next);
    };
}

}  // namespace vimbra_plugin::platform::http
