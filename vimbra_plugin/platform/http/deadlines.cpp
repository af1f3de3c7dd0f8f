#include "vimbra_plugin/platform/http/internal/deadlines.hpp"

#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"
#include "vimbra_plugin/platform/http/internal/request_reader.hpp"

namespace vimbra_plugin::platform::http::detail {
namespace {

namespace net = boost::asio;
using std::chrono::nanoseconds;

constexpr auto Never = std::chrono::steady_clock::time_point::max();

nanoseconds positive(nanoseconds d) {
    return d.count() > 0 ? d : nanoseconds{0};
}

}  // namespace

ConnectionLimits ConnectionLimits::From(const ServerOptions& options) {
    ConnectionLimits limits;
    limits.Read = positive(options.ReadTimeout);
    // As Go's server: an unset header or idle limit is the read limit.
    limits.Header = positive(options.ReadHeaderTimeout.count() == 0 ? options.ReadTimeout
                                                                    : options.ReadHeaderTimeout);
    limits.Idle =
        positive(options.IdleTimeout.count() == 0 ? options.ReadTimeout : options.IdleTimeout);
    limits.Write = positive(options.WriteTimeout);
    if (options.MaxHeaderBytes != 0) limits.HeaderBytes = options.MaxHeaderBytes;
    return limits;
}

struct Deadlines::Watch {
    // Null once the connection has ended.
    EdgeSocket* Socket = nullptr;
    RequestReader* Reader = nullptr;
    net::steady_timer* Timer = nullptr;
    Phase Now = Phase::Header;
    // Counts the deadlines set: a wait that completes for an earlier one,
    // its handler already queued when the next was set, does nothing.
    unsigned Generation = 0;
    // Set once the header is read; in the body it follows the read deadline.
    Clock::time_point WriteDeadline = Never;
};

Deadlines::Deadlines(EdgeSocket& socket, RequestReader& reader, const ConnectionLimits& limits)
    : limits_(limits), timer_(socket.get_executor()), watch_(std::make_shared<Watch>()) {
    watch_->Socket = &socket;
    watch_->Reader = &reader;
    watch_->Timer = &timer_;
    headerStart_ = Clock::now();
    if (limits_.Header.count() != 0) arm(watch_, headerStart_ + limits_.Header);
}

Deadlines::~Deadlines() {
    watch_->Socket = nullptr;
    watch_->Reader = nullptr;
    watch_->Timer = nullptr;
}

void Deadlines::arm(const std::shared_ptr<Watch>& watch, Clock::time_point at) {
    const unsigned generation = ++watch->Generation;
    watch->Timer->expires_at(at);
    watch->Timer->async_wait([watch, generation](const boost::system::error_code& ec) {
        if (ec || !watch->Socket || watch->Generation != generation) return;
        expired(watch);
    });
}

void Deadlines::disarm() {
    ++watch_->Generation;
    timer_.cancel();
}

void Deadlines::expired(const std::shared_ptr<Watch>& watch) {
    if (watch->Now == Phase::Body && Clock::now() < watch->WriteDeadline) {
        // Only reading ends: the reply still goes, and the connection
        // closes after it.
        watch->Reader->StopReading();
        watch->Now = Phase::Write;
        if (watch->WriteDeadline != Never) arm(watch, watch->WriteDeadline);
        return;
    }
    watch->Socket->Close();
}

void Deadlines::Idle() {
    watch_->Now = Phase::Idle;
    if (limits_.Idle.count() != 0) {
        arm(watch_, Clock::now() + limits_.Idle);
    } else {
        disarm();
    }
}

void Deadlines::Waiting(bool begun) {
    if (watch_->Now != Phase::Idle || !begun) return;
    watch_->Now = Phase::Header;
    headerStart_ = Clock::now();
    if (limits_.Header.count() != 0) {
        arm(watch_, headerStart_ + limits_.Header);
    } else {
        disarm();
    }
}

void Deadlines::HeaderRead(bool bodyPending) {
    const auto now = Clock::now();
    // A later request that came whole in one read starts now.
    const auto start = watch_->Now == Phase::Header ? headerStart_ : now;
    watch_->WriteDeadline = limits_.Write.count() != 0 ? now + limits_.Write : Never;
    if (bodyPending && limits_.Read.count() != 0) {
        watch_->Now = Phase::Body;
        arm(watch_, std::min(start + limits_.Read, watch_->WriteDeadline));
        return;
    }
    watch_->Now = Phase::Write;
    if (watch_->WriteDeadline != Never) {
        arm(watch_, watch_->WriteDeadline);
    } else {
        disarm();
    }
}

bool Deadlines::Sending() {
    const bool wasBody = watch_->Now == Phase::Body;
    watch_->Now = Phase::Write;
    if (watch_->WriteDeadline == Never) {
        if (wasBody) disarm();
        return true;
    }
    if (Clock::now() >= watch_->WriteDeadline) {
        // The timer may not have run yet; the reply must not go out late.
        watch_->Socket->Close();
        return false;
    }
    if (wasBody) arm(watch_, watch_->WriteDeadline);
    return true;
}

}  // namespace vimbra_plugin::platform::http::detail
