// The whole request path: raw bytes -> the server's parser and connection
// logic -> router -> embedded-UI handler -> file server -> the bytes sent back.
//
// The input goes through the real Server, started once on a loopback port in
// this process, so every check runs against the exact session code the plugin
// ships (its threads share libFuzzer's coverage counters). Each input is one
// connection: sent in full, then the write side is shut, and the reply is read
// until the server closes.
//
// The served tree (fuzz/tree) has files beside and above the UI's directory
// holding a marker; no reply may ever contain it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "treeFS.hpp"
#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/server.hpp"

namespace {

constexpr std::string_view outsideMarker = "OUTSIDE-THE-VIEW-7f3a91";
constexpr int replyTimeoutMs = 5000;

uint16_t serverPort = 0;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view reply) {
    std::fprintf(
        stderr, "request_path_fuzz: %s\n--- input (%zu bytes)\n%.*s\n--- reply (%zu bytes)\n%.*s\n",
        what, input.size(), static_cast<int>(input.size()), input.data(), reply.size(),
        static_cast<int>(std::min<size_t>(reply.size(), 4096)), reply.data());
    std::abort();
}

void startServer() {
    static vimbra_plugin::platform::http::ServeMux mux;
    auto router = vimbra_plugin::NewPluginEmbedUIRouter("fuzz", treeFS, "tree/web", "/ui");
    // The real terminate endpoint would end the fuzzer; a stand-in keeps the route.
    if (!mux.Handle("/ui/term",
                    [](vimbra_plugin::platform::http::ResponseWriter& w,
                       vimbra_plugin::platform::http::Request&) { w.WriteHeader(200); })) {
        std::abort();
    }
    if (!router->AttachHandlerToMux(&mux)) std::abort();

    // Never destroyed: the serving thread outlives the fuzzer's exit.
    static vimbra_plugin::platform::http::Server& server =
        *new vimbra_plugin::platform::http::Server("127.0.0.1:0", mux.AsHandler());
    if (auto listened = server.Listen(); !listened) {
        std::fprintf(stderr, "request_path_fuzz: listen: %s\n", listened.Err().Message.c_str());
        std::abort();
    }
    serverPort = server.Port();
    std::thread([] {
        auto served = server.Serve();
        std::fprintf(stderr, "request_path_fuzz: serve ended: %s\n",
                     served ? "shut down" : served.Err().Message.c_str());
        std::abort();
    }).detach();
}

// Thousands of connections a second leave their ends in TIME_WAIT for a
// minute, more than one source address has ports for. Each connection comes
// from the next address of 127.1.0.0/16 (all loopback), its port chosen at
// connect time.
void bindNextSource(int fd) {
    static uint32_t next = 0;
    const uint32_t host = (127u << 24) | (1u << 16) | (next++ & 0xffffu);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(host);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);  // else the kernel picks
}

int connectToServer() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    bindNextSource(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(serverPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int error = errno;
    if (error == EINTR) {
        // A signal (libFuzzer's own timers) cut the wait short; the connection
        // goes on without us: wait for it to finish.
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, replyTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        socklen_t length = sizeof error;
        if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0) {
            return fd;
        }
        if (ready == 0) error = ETIMEDOUT;
    }
    ::close(fd);
    errno = error;
    return -1;
}

// Sends `input` and reads at the same time (a server answering pipelined
// requests must never wait on a client that is still sending), then shuts the
// write side and reads to the end. Returns false on a stall.
bool exchange(int fd, std::string_view input, std::string& reply) {
    size_t sent = 0;
    bool writeShut = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(replyTimeoutMs);
    for (;;) {
        if (sent == input.size() && !writeShut) {
            ::shutdown(fd, SHUT_WR);
            writeShut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (writeShut ? 0 : POLLOUT)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return true;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;  // reset
        }
        if (!writeShut && (p.revents & POLLOUT)) {
            ssize_t n =
                ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The server closed while we were still sending: what it said is all there is.
                sent = input.size();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    int fd = connectToServer();
    if (fd < 0) {
        const std::string why =
            std::string("cannot connect to the server: ") + std::strerror(errno);
        fail(why.c_str(), input, {});
    }
    std::string reply;
    const bool finished = exchange(fd, input, reply);
    // An RST rather than a FIN leaves no TIME_WAIT behind, so ports never run out.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);

    if (!finished) fail("no end of reply within the time limit", input, reply);
    if (!reply.empty() && !reply.starts_with("HTTP/1."))
        fail("reply is not an HTTP/1.x response", input, reply);
    // A reply may echo the request (a redirect's Location), so only a marker
    // the input did not bring counts.
    if (reply.find(outsideMarker) != std::string::npos &&
        input.find(outsideMarker) == std::string_view::npos) {
        fail("reply carries a file outside the UI tree", input, reply);
    }
    return 0;
}
