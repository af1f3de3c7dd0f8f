#pragma once

// Threads for handlers that block: on the host's API, a file, a lock.

#include <cstddef>
#include <functional>
#include <memory>

#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// A fixed number of threads that run jobs in the order they were given.
class WorkerPool {
  public:
    // Starts `threads` threads (at least one). Should the system refuse them
    // all, jobs run on the thread that submits them.
    explicit WorkerPool(size_t threads);
    // The threads run the jobs already given and then end; the destructor
    // does not wait for them, so a job that blocks holds up no one.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    size_t Threads() const;
    // Queues `job` for the next free thread. Safe from any thread. A job
    // must not throw.
    void Submit(std::function<void()> job);
    // Whether the calling thread is one of this pool's.
    bool OnPoolThread() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A handler that runs `next` on one of `pool`'s threads. The connection waits
// for it without holding up the others on its thread, then sends the reply;
// `next` may block as long as it likes. At most Threads() such handlers run
// at once; requests beyond that wait in order, one per connection at most.
// Already on one of `pool`'s threads, `next` runs at once. When the server
// shuts down, or the process ends, while `next` runs, nobody waits for it and
// its reply is dropped; it must keep alive (own or share) what it uses.
Handler Blocking(std::shared_ptr<WorkerPool> pool, Handler next);

}  // namespace vimbra_plugin::platform::http
