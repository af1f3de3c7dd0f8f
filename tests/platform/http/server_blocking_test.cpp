// Handlers that block, over real sockets: Blocking runs them on a worker
// pool while the connection's thread serves the others, and sends their
// reply when they are done; shutting the server down waits for none of them.
// Handlers block on events the test sets, never on a clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/one_cpu.hpp"
#include "support/serving.hpp"
#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/server.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"

namespace {

using test_support::RawConnection;
using vimbra_plugin::platform::http::Blocking;
using vimbra_plugin::platform::http::Handler;
using vimbra_plugin::platform::http::Request;
using vimbra_plugin::platform::http::ResponseWriter;
using vimbra_plugin::platform::http::ServeMux;
using vimbra_plugin::platform::http::Server;
using vimbra_plugin::platform::http::WithBody;
using vimbra_plugin::platform::http::WorkerPool;
using namespace std::chrono_literals;

// A gate that blocked handlers wait at until the test opens it; it counts
// the handlers that reached it.
class Gate {
  public:
    void Wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool WaitForArrivals(int count, std::chrono::seconds bound = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return arrived_ >= count; });
    }
    int Arrived() {
        std::lock_guard lock(mutex_);
        return arrived_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// Runs the server with one serving thread: the process's affinity, which
// sizes the server's threads, is one CPU while it starts listening.
std::unique_ptr<Server> oneThreadServer(Handler handler) {
    auto server = std::make_unique<Server>("127.0.0.1:0", std::move(handler));
    auto listened = [&] {
        const test_support::OneCpu pinned;
        return server->Listen();
    }();
    EXPECT_TRUE(listened) << listened.Err().Message;
    return server;
}

class ServerBlockingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pool_ = std::make_shared<WorkerPool>(2);
        auto gated = [this](ResponseWriter& w, Request& r) {
            gate_.Wait();
            w.Write(std::string(pool_->OnPoolThread() ? "pool: " : "io: ") + r.URL.Path);
        };
        auto echo = [this](ResponseWriter& w, Request& r) {
            w.Write(std::string(pool_->OnPoolThread() ? "pool: " : "io: ") + r.Body);
        };
        ASSERT_TRUE(mux_.Handle("/gated", Blocking(pool_, gated)));
        ASSERT_TRUE(mux_.Handle("/unblocked", Blocking(pool_, [](ResponseWriter& w, Request& r) {
                                    w.Write("quick " + r.URL.Path);
                                })));
        ASSERT_TRUE(mux_.Handle("/big", Blocking(pool_, [](ResponseWriter& w, Request&) {
                                    w.Write(std::string(8 << 20, 'b'));
                                })));
        ASSERT_TRUE(mux_.Handle("/throws", Blocking(pool_, [](ResponseWriter&, Request&) {
                                    throw std::runtime_error("handler failed");
                                })));
        ASSERT_TRUE(mux_.Handle("/body-inside", Blocking(pool_, WithBody(100, echo))));
        ASSERT_TRUE(mux_.Handle("/body-outside", WithBody(100, Blocking(pool_, echo))));
        ASSERT_TRUE(mux_.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); }));
        auto server = oneThreadServer(mux_.AsHandler());
        ASSERT_NE(server, nullptr);
        serving_.Start(std::move(server));
    }
    void TearDown() override {
        gate_.Open();
        stop();
        EXPECT_TRUE(drainPool());
    }
    void stop() { serving_.Stop(); }

    // True once every job given to the pool so far has ended: a job on each
    // of its threads at once can start only after all before them.
    bool drainPool() {
        auto barrier = std::make_shared<Gate>();
        const int threads = static_cast<int>(pool_->Threads());
        for (int i = 0; i < threads; ++i) pool_->Submit([barrier] { barrier->Wait(); });
        const bool all = barrier->WaitForArrivals(threads);
        barrier->Open();
        return all;
    }

    RawConnection connect() {
        auto c = RawConnection::Connect(serving_.Port());
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    Gate gate_;
    std::shared_ptr<WorkerPool> pool_;
    ServeMux mux_;
    test_support::ServingServer serving_;
};

TEST_F(ServerBlockingTest, OthersAreServedWhileAHandlerBlocks) {
    RawConnection blocked = connect();
    ASSERT_TRUE(blocked.Send("GET /gated HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(gate_.WaitForArrivals(1));
    // The server's only thread is free: fast routes, and blocking routes on
    // the pool's other thread, are answered while the first one waits.
    for (const char* target : {"/fast", "/unblocked", "/fast"}) {
        RawConnection other = connect();
        ASSERT_TRUE(other.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto r = other.ReadResponse(false, 5s);
        ASSERT_TRUE(r.has_value()) << target;
        EXPECT_EQ(r->Status, 200);
    }
    EXPECT_FALSE(blocked.PeerClosed(0ms));
    gate_.Open();
    auto r = blocked.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Body, "pool: /gated");
    EXPECT_EQ(r->Header("Content-Length"), "12");
    // The connection goes on as after any reply.
    ASSERT_TRUE(blocked.Send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto next = blocked.ReadResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Body, "fast");
}

TEST_F(ServerBlockingTest, PipelinedRepliesKeepTheirOrder) {
    gate_.Open();
    RawConnection conn = connect();
    std::string batch;
    for (const char* target : {"/fast", "/gated", "/fast", "/unblocked", "/big", "/fast"}) {
        batch += std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    }
    batch += "POST /body-inside HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nin";
    ASSERT_TRUE(conn.Send(batch));
    for (const char* body : {"fast", "pool: /gated", "fast", "quick /unblocked"}) {
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value()) << body;
        EXPECT_EQ(r->Body, body);
    }
    auto big = conn.ReadResponse(false, 10s);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->Body.size(), size_t{8} << 20);
    auto fast = conn.ReadResponse();
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->Body, "fast");
    auto posted = conn.ReadResponse();
    ASSERT_TRUE(posted.has_value());
    EXPECT_EQ(posted->Body, "pool: in");
}

// Either way round, the body is read by the connection and the handler runs
// on the pool.
TEST_F(ServerBlockingTest, ReadsTheBodyForABlockingHandler) {
    for (const char* target : {"/body-inside", "/body-outside"}) {
        SCOPED_TRACE(target);
        RawConnection conn = connect();
        ASSERT_TRUE(conn.Send(std::string("POST ") + target +
                              " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "4\r\nrule\r\n2\r\n=1\r\n0\r\n\r\n"));
        auto r = conn.ReadResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->Body, "pool: rule=1");
        RawConnection over = connect();
        ASSERT_TRUE(over.Send(std::string("POST ") + target +
                              " HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n"));
        const std::string raw = over.ReadUntilClose();
        EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
    }
}

TEST_F(ServerBlockingTest, AHandlerThatThrowsEndsOnlyItsConnection) {
    RawConnection conn = connect();
    ASSERT_TRUE(conn.Send("GET /throws HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_EQ(conn.ReadUntilClose(), "");
    EXPECT_FALSE(conn.TimedOut());
    auto after = test_support::Exchange(serving_.Port(), "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->Body, "fast");
}

// Shutdown returns, and the server can go, while handlers still block on
// the pool: one running, one waiting for a thread, which then never runs.
TEST_F(ServerBlockingTest, ShutdownWaitsForNoBlockedHandler) {
    std::vector<RawConnection> blocked;
    for (int i = 0; i < 3; ++i) {  // two threads in the pool: the third waits
        blocked.push_back(connect());
        ASSERT_TRUE(blocked.back().Send("GET /gated HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    ASSERT_TRUE(gate_.WaitForArrivals(2));
    stop();
    EXPECT_TRUE(serving_.Served()) << serving_.Served().Err().Message;
    EXPECT_EQ(gate_.Arrived(), 2);
    for (RawConnection& c : blocked) EXPECT_TRUE(c.PeerClosed());
    // The handlers finish after their connections are gone; the queued one
    // is skipped. Their late replies go nowhere.
    gate_.Open();
    ASSERT_TRUE(drainPool());
    EXPECT_EQ(gate_.Arrived(), 2);
}

}  // namespace
