/*
 * Turns listen address text such as "localhost:8080" into an optional IP, a port and a normalised
 * text, and renders error codes as text. The last colon splits host from port, and the port is
 * checked before the host is parsed as an IP. No name is looked up: apart from "localhost", a
 * non-empty host must be an IP literal.
 */
#include "vimbra_plugin/platform/http/internal/listen_address.hpp"

#include <charconv>
#include <string_view>
#include <system_error>

namespace vimbra_plugin::platform::http::detail {
namespace {

// A port the way the resolver reads it: an optional sign, decimal digits,
// saturating at 2^30 instead of wrapping. False for a service name.
bool parsePort(std::string_view service, int64_t& port) {
    port = 0;
    if (service.empty()) return true;
    const bool negative = service.front() == '-';
    if (negative || service.front() == '+') service.remove_prefix(1);
    constexpr uint64_t cutoff = uint64_t{1} << 30;
    const char* first = service.data();
    const char* last = first + service.size();
    uint64_t n = 0;
    const auto [stop, ec] = std::from_chars(first, last, n);
    // On overflow from_chars leaves n at 0, so without this a huge number would pass as port 0.
    if (ec == std::errc::result_out_of_range || n > cutoff) n = cutoff;
    if (stop != last) {
        // The resolver stops reading at the digit that takes the value to
        // the cutoff: a later byte that is no digit goes unseen. So it names
        // a service unless the digits before the last one saturate already.
        uint64_t head = 0;
        if (stop == first) return false;
        const auto [headStop, headError] = std::from_chars(first, stop - 1, head);
        (void)headStop;
        // "1073741824x" leaves head at 107374182, below the cutoff, so it is a service name;
        // "10737418240x" has head at 2^30 and counts as a number.
        if (headError != std::errc::result_out_of_range && head < cutoff) return false;
        n = cutoff;
    }
    // Saturated values, 2^30 - 1 or -2^30, stay outside 0 to 65535, so the caller reports an
    // invalid port, not an unknown one.
    if (!negative && n == cutoff) n = cutoff - 1;
    port = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    return true;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& addr) {
    const std::string prefix = "listen tcp: ";
    const size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
        return MakeError(prefix + "address " + addr + ": missing port in address");
    }
    std::string host = addr.substr(0, colon);
    const std::string service = addr.substr(colon + 1);
    if (!host.empty() && host.front() == '[') {
        if (host.back() != ']')
            return MakeError(prefix + "address " + addr + ": missing ']' in address");
        // A lone "[" fails the check above, so the size is at least 2 here and the subtraction
        // cannot wrap.
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // An IPv6 host needs brackets: "::1:80" splits into "::1" and "80" and is refused here.
        return MakeError(prefix + "address " + addr + ": too many colons in address");
    }
    int64_t port = 0;
    if (!parsePort(service, port))
        return MakeError(prefix + "lookup tcp/" + service + ": unknown port");
    if (port < 0 || port > 0xffff)
        return MakeError(prefix + "address " + service + ": invalid port");

    ListenAddress result;
    result.Port = static_cast<uint16_t>(port);
    if (host == "localhost") host = "127.0.0.1";
    // An empty host, from ":80" or "[]:80", leaves Ip unset and the text ":80".
    if (!host.empty()) {
        boost::system::error_code ec;
        auto ip = boost::asio::ip::make_address(host, ec);
        if (ec) return MakeError(prefix + "lookup " + host + ": no such host");
        result.Ip = ip;
    }
    std::string shown = result.Ip ? result.Ip->to_string() : "";
    if (result.Ip && result.Ip->is_v6()) shown = "[" + shown + "]";
    result.Text = shown + ":" + std::to_string(result.Port);
    return result;
}

std::string SystemErrorText(const boost::system::error_code& ec) {
    // Only these two categories have their values read as errno numbers; others keep their own
    // message.
    if (ec.category() != boost::system::system_category() &&
        ec.category() != boost::system::generic_category()) {
        return ec.message();
    }
    std::string text = std::generic_category().message(ec.value());
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

}  // namespace vimbra_plugin::platform::http::detail
