// The server's optional limits over real sockets. Each time limit, set alone,
// ends a connection that stalls in its phase within the limit and frees the
// server's descriptor; with every limit set, what does not stall is served
// as without limits; MaxHeaderBytes moves the 431 to its size.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/serving.hpp"
#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/server.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"

namespace {

using test_support::RawConnection;
using vimbra_plugin::platform::http::Blocking;
using vimbra_plugin::platform::http::Handler;
using vimbra_plugin::platform::http::Request;
using vimbra_plugin::platform::http::ResponseWriter;
using vimbra_plugin::platform::http::Server;
using vimbra_plugin::platform::http::ServerOptions;
using vimbra_plugin::platform::http::WithBody;
using vimbra_plugin::platform::http::WorkerPool;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Timers never fire early, so a close before the limit is a fault; after it,
// a connection gets this long (sanitizers, a loaded machine) to end.
constexpr auto Limit = 400ms;
constexpr auto Margin = 2s;
constexpr size_t BigReply = 16 << 20;  // far beyond what the socket buffers hold

// "/" answers "ok"; "/big" sends BigReply bytes; "/sleep" takes twice the
// limit before it answers; "/form" reads the body and answers with its error
// in brackets; "/pool" answers "ok" from a worker, "/pool-slow" only once the
// connection's wait is long over.
void handler(ResponseWriter& w, Request& r) {
    static const std::string big(BigReply, 'b');
    static const auto pool = std::make_shared<WorkerPool>(2);
    static const Handler form =
        WithBody(1024, [](ResponseWriter& w, Request& r) { w.Write("[" + r.BodyError + "]"); });
    static const Handler pooled =
        Blocking(pool, [](ResponseWriter& w, Request&) { w.Write("ok"); });
    static const Handler pooledSlow = Blocking(pool, [](ResponseWriter& w, Request&) {
        std::this_thread::sleep_for(Limit + Margin + 500ms);
        w.Write("late");
    });
    if (r.URL.Path == "/big") {
        w.WriteStatic(big);
    } else if (r.URL.Path == "/sleep") {
        std::this_thread::sleep_for(2 * Limit);
        w.Write("late");
    } else if (r.URL.Path == "/form") {
        form(w, r);
    } else if (r.URL.Path == "/pool") {
        pooled(w, r);
    } else if (r.URL.Path == "/pool-slow") {
        pooledSlow(w, r);
    } else {
        w.Write("ok");
    }
}

// Open descriptors of this process, the server's among them.
size_t openFds() {
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the directory being read
}

class LimitedServer {
  public:
    explicit LimitedServer(ServerOptions options) {
        auto server = std::make_unique<Server>("127.0.0.1:0", handler, options);
        auto listened = server->Listen();
        EXPECT_TRUE(listened) << listened.Err().Message;
        serving_.Start(std::move(server));
    }
    uint16_t Port() const { return serving_.Port(); }

  private:
    test_support::ServingServer serving_;
};

const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// What the client gets before the end.
enum class Arrives {
    Nothing,
    ReplyThenClose,  // a whole 200 reply with `body` and "Connection: close"
    PartOfReply,     // of "/big", with the client's receive buffer kept small
};

struct StallCase {
    const char* name;
    ServerOptions options;
    std::string before;               // a request answered first, the connection kept
    std::chrono::milliseconds quiet;  // then this long without a byte, the connection open
    std::string stall;                // then these bytes, and nothing more
    Arrives arrives;
    std::string body = "ok";
};

// The connection ends within its limit, counted from the start of the phase
// that stalls: the connection's start for a first request, the request sent
// for the idle wait after it, the first byte of a later request. The
// server's descriptor goes with it.
TEST(ServerLimits, EachLimitEndsAStalledConnectionAndFreesItsDescriptor) {
    const std::string partial = "GET / HTTP/1.1\r\nHost: a\r\n";
    const std::string postHead = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
    const ServerOptions header{.ReadHeaderTimeout = Limit};
    const ServerOptions read{.ReadTimeout = Limit};
    const ServerOptions write{.WriteTimeout = Limit};
    const ServerOptions idle{.IdleTimeout = Limit};
    const ServerOptions writeBeforeRead{.ReadTimeout = 10s, .WriteTimeout = Limit};
    using enum Arrives;
    const std::vector<StallCase> cases = {
        {"header: silent new connection", header, "", 0ms, "", Nothing},
        {"header: first request", header, "", 0ms, partial, Nothing},
        {"header: later request, counted from its first byte", header, get, 2 * Limit, partial,
         Nothing},
        {"header: ReadTimeout stands in", read, "", 0ms, partial, Nothing},
        {"body by length", read, "", 0ms, postHead + "0123456789", ReplyThenClose},
        {"body chunked", read, "", 0ms,
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n0123",
         ReplyThenClose},
        {"body read by the handler: it sees the timeout", read, "", 0ms,
         "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789", ReplyThenClose,
         "[i/o timeout]"},
        {"body: an earlier write deadline closes without reply", writeBeforeRead, "", 0ms,
         postHead + "0123456789", Nothing},
        {"write: a reader that never reads", write, "", 0ms, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n",
         PartOfReply},
        {"write: the handler took longer than the limit", write, "", 0ms,
         "GET /sleep HTTP/1.1\r\nHost: a\r\n\r\n", Nothing},
        {"write: a blocking handler still runs on its worker", write, "", 0ms,
         "GET /pool-slow HTTP/1.1\r\nHost: a\r\n\r\n", Nothing},
        {"idle after a reply", idle, get, 0ms, "", Nothing},
        {"idle after a POST", idle, postHead + std::string(100, 'p'), 0ms, "", Nothing},
        {"idle: ReadTimeout stands in", read, get, 0ms, "", Nothing},
        {"idle: negative is none, and ReadTimeout still bounds the header",
         {.ReadTimeout = Limit, .IdleTimeout = -1ns},
         get,
         2 * Limit,
         partial,
         Nothing},
    };
    for (const StallCase& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedServer server(c.options);
        const size_t idleFds = openFds();
        auto start = Clock::now();
        auto conn = RawConnection::Connect(server.Port());
        ASSERT_TRUE(conn.has_value());
        const size_t connectedFds = idleFds + 2;  // both ends of the connection
        // The server's accept may come late on a loaded machine; its timers
        // start only then, so waiting here shortens no limit.
        ASSERT_TRUE(test_support::Eventually([&] { return openFds() == connectedFds; }, Margin));
        if (c.arrives == PartOfReply) {
            const int size = 16384;
            ASSERT_EQ(setsockopt(conn->Fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
        }
        if (!c.before.empty()) {
            start = Clock::now();
            ASSERT_TRUE(conn->Send(c.before));
            auto reply = conn->ReadResponse();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->Body, "ok");
        }
        if (c.quiet.count() != 0) {
            EXPECT_FALSE(conn->PeerClosed(c.quiet)) << "closed while no limit ran";
        }
        if (!c.stall.empty()) {
            if (!c.before.empty()) start = Clock::now();
            ASSERT_TRUE(conn->Send(c.stall));
        }
        EXPECT_TRUE(
            test_support::Eventually([&] { return openFds() < connectedFds; }, Limit + Margin))
            << "the server still holds the connection";
        const auto ended = Clock::now() - start;
        EXPECT_GE(ended, Limit);
        EXPECT_LT(ended, Limit + Margin);
        EXPECT_EQ(openFds(), idleFds + 1);  // only the client's end is left

        const std::string got = conn->ReadUntilClose(Margin);
        EXPECT_FALSE(conn->TimedOut());
        switch (c.arrives) {
            case Nothing:
                EXPECT_EQ(got, "");
                break;
            case ReplyThenClose:
                EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
                EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
                EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
                break;
            case PartOfReply:
                EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
                EXPECT_LT(got.size(), BigReply);
                break;
        }
    }
}

// Generous limits that nothing reaches change nothing: keep-alive, bodies
// drained or read by the handler, a handler on a worker, pipelining and a
// large reply read at once are served as without them.
TEST(ServerLimits, RequestsWithinTheLimitsAreServedAsWithout) {
    LimitedServer server({.ReadHeaderTimeout = 5s,
                          .ReadTimeout = 5s,
                          .WriteTimeout = 5s,
                          .IdleTimeout = 5s,
                          .MaxHeaderBytes = 0});
    auto conn = RawConnection::Connect(server.Port());
    ASSERT_TRUE(conn.has_value());
    const std::vector<std::string> requests = {
        get,
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        get + get,
        "POST /form HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "GET /pool HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /big HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(conn->Send(request));
        const size_t replies = request == get + get ? 2 : 1;
        for (size_t i = 0; i < replies; ++i) {
            auto reply = conn->ReadResponse();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->Status, 200);
            EXPECT_FALSE(reply->Has("Connection"));
            if (request.find("/big") != std::string::npos) {
                EXPECT_EQ(reply->Body.size(), BigReply);
            } else {
                EXPECT_EQ(reply->Body, request.find("/form") != std::string::npos ? "[]" : "ok");
            }
        }
        std::this_thread::sleep_for(Limit);  // idle a while between requests, within the limit
    }
}

// MaxHeaderBytes counts the request line and fields together, as the default.
TEST(ServerLimits, MaxHeaderBytesMovesThe431) {
    constexpr size_t limit = 4096;
    LimitedServer server({.MaxHeaderBytes = limit});
    auto requestOfSize = [](size_t total) {
        const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
        return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    };
    const std::string tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    for (size_t size : {limit - 100, limit}) {
        SCOPED_TRACE(size);
        auto conn = RawConnection::Connect(server.Port());
        ASSERT_TRUE(conn.has_value());
        conn->Send(requestOfSize(size));
        auto reply = conn->ReadResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->Status, 200);
    }
    for (const std::string& request :
         {requestOfSize(limit + 1), requestOfSize(2 * limit),
          "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(limit, 'p')}) {
        SCOPED_TRACE(request.size());
        auto conn = RawConnection::Connect(server.Port());
        ASSERT_TRUE(conn.has_value());
        conn->Send(request);
        EXPECT_EQ(conn->ReadUntilClose(), tooLarge);
    }
}

}  // namespace
