/*
 * Runs Serve on its own thread; Stop joins that thread before it frees the server and before
 * served_ may be read.
 */
#include "support/serving.hpp"

#include <utility>

namespace test_support {

using vimbra_plugin::platform::http::Server;

void ServingServer::Start(std::unique_ptr<Server> server) {
    server_ = std::move(server);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
}

void ServingServer::Stop() {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
    server_.reset();
}

}  // namespace test_support
