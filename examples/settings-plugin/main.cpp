// settings-plugin: a page that saves a setting and asks the host something.
// The POST is read with WithBody; the handler that calls the host and waits
// for it runs on a worker pool with Blocking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "settingsFS.hpp"
#include "vimbra_plugin/embed_webserver.hpp"
#include "vimbra_plugin/platform/http/body.hpp"
#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/server.hpp"
#include "vimbra_plugin/platform/http/worker_pool.hpp"
#include "vimbra_plugin/platform/log/log.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"

namespace platform = vimbra_plugin::platform;
namespace http = platform::http;

namespace {

// The plugin's one setting, in memory. Handlers run on many threads at once.
class Setting {
  public:
    std::string Get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void Set(std::string value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    std::string value_ = "mode=monitor";
};

// The status line of the host's answer to GET / on 127.0.0.1:port. Blocks
// the calling thread for up to 2 s.
platform::Result<std::string> askHost(int64_t port) {
    if (port <= 0 || port > 65535) return platform::MakeError("no host port configured");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return platform::MakeError("no socket");
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(static_cast<uint16_t>(port));
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) == 0) {
        const std::string request =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
            char buf[512];
            ssize_t n = 0;
            while (answer.find("\r\n") == std::string::npos &&
                   (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    const size_t end = answer.find("\r\n");
    if (end == std::string::npos)
        return platform::MakeError("no answer from port " + std::to_string(port));
    return answer.substr(0, end);
}

// The host sends its token with every request it forwards; a browser sends
// no such header across sites without asking first.
bool fromTheHost(const http::Request& r) {
    return !r.Headers.Get("X-Vimbra-Csrf").empty();
}

}  // namespace

int main(int argc, char** argv) {
    vimbra_plugin::IntroSpect spec;
    spec.ID = "settings-plugin";
    spec.Name = "Settings Plugin";
    spec.Description = "Saves a setting from its page and asks the host for its status.";
    spec.Type = vimbra_plugin::PluginType_Utilities;
    spec.VersionMinor = 1;
    spec.UIPath = "/settings";

    auto config = vimbra_plugin::ServeAndRecvSpec(spec, argc, argv);
    if (!config) platform::log::Fatal("failed to receive config: " + config.Err().Message);

    platform::http::ServeMux mux;
    auto ui = vimbra_plugin::NewPluginEmbedUIRouter(spec.ID, settingsFS, "web", spec.UIPath);
    auto term = ui->RegisterTerminateHandler(
        [] { platform::log::Print("settings-plugin stopping"); }, &mux);
    if (!term) platform::log::Fatal(term.Err().Message);
    auto attached = ui->AttachHandlerToMux(&mux);
    if (!attached) platform::log::Fatal(attached.Err().Message);

    // GET: the setting. POST: a new one of at most 1 KiB, read before the
    // handler runs; a longer one gets 413 from the server.
    auto setting = std::make_shared<Setting>();
    auto save = http::WithBody(1024, [setting](http::ResponseWriter& w, http::Request& r) {
        if (!r.BodyError.empty()) return;  // it broke off: the server answers 400
        setting->Set(r.Body);
        w.WriteHeader(204);
    });
    auto settingApi = [setting, save](http::ResponseWriter& w, http::Request& r) {
        if (r.Method == "POST") {
            if (fromTheHost(r)) {
                save(w, r);
            } else {
                http::ErrorReply(w, "403 Forbidden", 403);
            }
            return;
        }
        w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
        w.Write(setting->Get());
    };

    // The host's answer, which may take a while: on one of a pool of four
    // threads, so that no other request waits for it.
    auto hostApi = [port = config->VimbraPort](http::ResponseWriter& w, http::Request&) {
        auto answer = askHost(port);
        if (!answer) {
            http::ErrorReply(w, "host unreachable: " + answer.Err().Message, 502);
            return;
        }
        w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
        w.Write("the host answered " + *answer);
    };
    auto pool = std::make_shared<http::WorkerPool>(4);

    for (auto registered : {mux.Handle("/settings/api/setting", settingApi),
                            mux.Handle("/settings/api/host", http::Blocking(pool, hostApi))}) {
        if (!registered) platform::log::Fatal(registered.Err().Message);
    }

    platform::http::Server server("127.0.0.1:" + std::to_string(config->Port), mux.AsHandler());
    auto listening = server.Listen();
    if (!listening) platform::log::Fatal("server error: " + listening.Err().Message);
    platform::log::Print("settings-plugin listening on 127.0.0.1:" + std::to_string(server.Port()));
    auto served = server.Serve();
    if (!served) platform::log::Fatal("server error: " + served.Err().Message);
}
