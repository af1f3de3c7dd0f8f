// Which kernel interface a server thread's connections go through.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>
#include <string>

#include "vimbra_plugin/platform/http/internal/edge_socket.hpp"

namespace {

using vimbra_plugin::platform::http::detail::EdgeLoop;

// Sets the variable for one scope, and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name)) before_ = was;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (before_) {
            ::setenv(name_, before_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> before_;
};

// What a user sets where io_uring is there but unwanted, and what the test
// command sets to run every server test on the epoll as well.
TEST(EdgeLoop, TheEnvironmentChoosesTheEpoll) {
    for (const char* value : {"1", "yes"}) {
        const ScopedEnv off("VIMBRA_PLUGIN_NO_IO_URING", value);
        boost::asio::io_context context;
        EdgeLoop loop(context);
        EXPECT_FALSE(loop.UsesRing()) << value;
    }
}

}  // namespace
