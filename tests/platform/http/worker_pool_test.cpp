// The worker pool on its own: jobs run on its threads, as many at once as it
// has threads, in the order given; destroying it waits for none of them.
// Every wait here is on an event, bounded only to fail instead of hanging.

#include "vimbra_plugin/platform/http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using vimbra_plugin::platform::http::WorkerPool;
using namespace std::chrono_literals;

// A count that jobs raise and tests wait on.
class Counter {
  public:
    void Add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool WaitFor(int count, std::chrono::seconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
    }
    int Value() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(WorkerPool, RunsAsManyJobsAtOnceAsItHasThreads) {
    constexpr int Threads = 4;
    WorkerPool pool(Threads);
    EXPECT_EQ(pool.Threads(), size_t{Threads});
    Counter started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex idsMutex;
    std::set<std::thread::id> ids;
    bool allOnPool = true;
    // One job more than threads: it can start only once one of the others ends.
    for (int i = 0; i < Threads + 1; ++i) {
        pool.Submit([&, released] {
            {
                std::lock_guard lock(idsMutex);
                ids.insert(std::this_thread::get_id());
                allOnPool = allOnPool && pool.OnPoolThread();
            }
            started.Add();
            released.wait();
        });
    }
    ASSERT_TRUE(started.WaitFor(Threads));
    std::this_thread::sleep_for(50ms);  // room for a fifth thread, if there were one
    EXPECT_EQ(started.Value(), Threads);
    release.set_value();
    ASSERT_TRUE(started.WaitFor(Threads + 1));
    std::lock_guard lock(idsMutex);
    EXPECT_EQ(ids.size(), size_t{Threads});
    EXPECT_TRUE(allOnPool);
    EXPECT_FALSE(ids.count(std::this_thread::get_id()));
    EXPECT_FALSE(pool.OnPoolThread());
}

TEST(WorkerPool, StartsJobsInTheOrderGiven) {
    WorkerPool pool(1);
    std::mutex mutex;
    std::vector<int> order;
    Counter done;
    for (int i = 0; i < 50; ++i) {
        pool.Submit([&, i] {
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            done.Add();
        });
    }
    ASSERT_TRUE(done.WaitFor(50));
    std::lock_guard lock(mutex);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, GoesWithoutWaitingForABlockedJobAndRunsThoseGiven) {
    auto blocked = std::make_shared<std::promise<void>>();
    std::shared_future<void> unblock = blocked->get_future().share();
    auto started = std::make_shared<Counter>();
    auto finished = std::make_shared<Counter>();
    {
        WorkerPool pool(1);
        pool.Submit([=] {
            started->Add();
            unblock.wait();
            finished->Add();
        });
        pool.Submit([=] { finished->Add(); });  // queued behind the blocked one
        ASSERT_TRUE(started->WaitFor(1));
    }  // the destructor returns while the job still blocks
    EXPECT_EQ(finished->Value(), 0);
    blocked->set_value();
    EXPECT_TRUE(finished->WaitFor(2));
}

}  // namespace
