#pragma once

// A connection's optional time limits: one timer, set at each phase of a
// request to the deadline of that phase.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "vimbra_plugin/platform/http/server.hpp"

namespace vimbra_plugin::platform::http::detail {

class EdgeSocket;
class RequestReader;

// Request line and fields together may take this many bytes by default.
inline constexpr size_t HeaderLimit_Default = (size_t{1} << 20) + 4096;

// A server's options as its connections apply them: a zero duration is none.
struct ConnectionLimits {
    std::chrono::nanoseconds Header{0};
    std::chrono::nanoseconds Read{0};
    std::chrono::nanoseconds Write{0};
    std::chrono::nanoseconds Idle{0};
    size_t HeaderBytes = HeaderLimit_Default;

    static ConnectionLimits From(const ServerOptions& options);
    bool Timed() const {
        return Header.count() != 0 || Read.count() != 0 || Write.count() != 0 || Idle.count() != 0;
    }
};

// Made only for a server with a time limit. The connection reports each
// phase; on expiry the timer closes the socket, or in the body only stops
// reading it (the reader then reports the body broken).
class Deadlines {
  public:
    // The first request's header phase starts now.
    Deadlines(EdgeSocket& socket, RequestReader& reader, const ConnectionLimits& limits);
    ~Deadlines();
    Deadlines(const Deadlines&) = delete;
    Deadlines& operator=(const Deadlines&) = delete;

    // A kept connection waits for its next request.
    void Idle();
    // The header read waits for more bytes; `begun`: some have come.
    void Waiting(bool begun);
    // The header is read (or refused): the write deadline starts, and the
    // read deadline goes on while a body is pending.
    void HeaderRead(bool bodyPending);
    // The reply goes out. False when its deadline has passed: the socket is
    // closed then.
    bool Sending();

  private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Idle, Header, Body, Write };
    struct Watch;

    static void arm(const std::shared_ptr<Watch>& watch, Clock::time_point at);
    static void expired(const std::shared_ptr<Watch>& watch);
    void disarm();

    const ConnectionLimits& limits_;
    boost::asio::steady_timer timer_;
    // What the timer's pending wait reaches; that wait may complete after
    // the connection is gone, so it shares this block.
    std::shared_ptr<Watch> watch_;
    Clock::time_point headerStart_;
};

}  // namespace vimbra_plugin::platform::http::detail
