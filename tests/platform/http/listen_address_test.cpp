// The server's listen address and system error texts, without a socket.

#include "vimbra_plugin/platform/http/internal/listen_address.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace detail = vimbra_plugin::platform::http::detail;

// A row without a port must fail with exactly the given message. A row with one must match in
// text, port and whether an address was resolved.
TEST(ListenAddress, ParsesLikeTheResolver) {
    struct Case {
        std::string addr;
        std::string result;  // the address as errors show it, or the error
        // Parsed ports lie between 0 and 65535, so -1 can't clash with one, and a row that gives
        // just two fields counts as an error row.
        int port = -1;       // when it parses
    };
    // Several digit rows sit on edges. 4294967376 is 2^32 + 80, so a 32-bit value that wrapped
    // would pass as port 80. In 1073741824x the value reaches 2^30 with its last digit, so the x
    // is still read and makes it a service name. In 10737418240x the next digit finds the value
    // already at the cutoff, reading stops, and the x is never seen. Leading zeros don't bring the
    // cutoff closer.
    const std::vector<Case> cases = {
        {"127.0.0.1:80", "127.0.0.1:80", 80},
        {"localhost:80", "127.0.0.1:80", 80},
        {":8080", ":8080", 8080},
        {"127.0.0.1:", "127.0.0.1:0", 0},
        {"[::1]:80", "[::1]:80", 80},
        {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", 1},
        // A sign is read, and digits saturate instead of wrapping.
        {"127.0.0.1:+80", "127.0.0.1:80", 80},
        {"127.0.0.1:-0", "127.0.0.1:0", 0},
        {"127.0.0.1:+", "127.0.0.1:0", 0},
        {"127.0.0.1:0065535", "127.0.0.1:65535", 65535},
        {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
        {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
        {"127.0.0.1:4294967376", "listen tcp: address 4294967376: invalid port"},
        {"127.0.0.1:99999999999999999999999",
         "listen tcp: address 99999999999999999999999: "
         "invalid port"},
        {"127.0.0.1:-99999999999999999999999",
         "listen tcp: address "
         "-99999999999999999999999: invalid port"},
        // A byte that is no digit names a service, unless it comes after the
        // digit that reached the cutoff (2^30): the resolver stops there.
        {"127.0.0.1:http", "listen tcp: lookup tcp/http: unknown port"},
        {"127.0.0.1:80x", "listen tcp: lookup tcp/80x: unknown port"},
        {"127.0.0.1:+-80", "listen tcp: lookup tcp/+-80: unknown port"},
        {"127.0.0.1: 80", "listen tcp: lookup tcp/ 80: unknown port"},
        {"127.0.0.1:1073741824x", "listen tcp: lookup tcp/1073741824x: unknown port"},
        {"127.0.0.1:10737418240x", "listen tcp: address 10737418240x: invalid port"},
        {"127.0.0.1:00000000001073741824x",
         "listen tcp: lookup tcp/00000000001073741824x: unknown port"},
        // The host.
        {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
        {"nohost:80", "listen tcp: lookup nohost: no such host"},
        {"1.2.3.256:80", "listen tcp: lookup 1.2.3.256: no such host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto parsed = detail::ParseListenAddress(c.addr);
        if (c.port < 0) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.Err().Message, c.result);
            continue;
        }
        // A failed parse has no address to read, so the test stops here, before the dereferences
        // below.
        ASSERT_TRUE(parsed) << parsed.Err().Message;
        EXPECT_EQ(parsed->Text, c.result);
        EXPECT_EQ(parsed->Port, c.port);
        // A row that begins with a colon names no host, and Ip must then be empty. For localhost
        // and the bracketed rows it must be set.
        EXPECT_EQ(parsed->Ip.has_value(), c.addr.front() != ':');
    }
}

TEST(ListenAddress, WordsSystemErrorsInLowerCase) {
    struct Case {
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {EADDRINUSE, "address already in use"},
        {EACCES, "permission denied"},
        {EADDRNOTAVAIL, "cannot assign requested address"},
        {EMFILE, "too many open files"},
        {ENFILE, "too many open files in system"},
        {EINTR, "interrupted system call"},
        {EAGAIN, "resource temporarily unavailable"},
        {ETIMEDOUT, "connection timed out"},
        {ECONNRESET, "connection reset by peer"},
        {ECONNABORTED, "software caused connection abort"},
        {EINVAL, "invalid argument"},
        {ENOBUFS, "no buffer space available"},
        {ENOMEM, "cannot allocate memory"},
        {EPERM, "operation not permitted"},
        {EBADF, "bad file descriptor"},
        {EAFNOSUPPORT, "address family not supported by protocol"},
        {ENOSPC, "no space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // An error_code carries its category with its number. A lookup that accepted just one of
        // these two categories would pass one line and fail the other.
        EXPECT_EQ(detail::SystemErrorText({c.code, boost::system::system_category()}), c.text);
        EXPECT_EQ(detail::SystemErrorText({c.code, boost::system::generic_category()}), c.text);
    }
    // Other categories keep their own words.
    const boost::system::error_code eof = boost::asio::error::eof;
    // The number of this code belongs to another category and may equal some errno, so choosing
    // the text by number alone could give it the wrong words.
    EXPECT_EQ(detail::SystemErrorText(eof), eof.message());
}

}  // namespace
