#include "vimbra_plugin/embed_webserver.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/core/process.hpp"
#include "vimbra_plugin/platform/http/file_server.hpp"
#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/url.hpp"
#include "vimbra_plugin/platform/log/log.hpp"

namespace vimbra_plugin {

namespace http = platform::http;

namespace {

constexpr std::string_view csrfHeader = "X-Vimbra-Csrf";
constexpr std::string_view csrfPlaceholder = "{{.csrfToken}}";
constexpr std::string_view missingCsrfToken = "missing-csrf-token";

// A leading "/" added when missing, then one trailing "/" dropped.
std::string normalisePrefix(std::string prefix) {
    if (prefix.empty() || prefix.front() != '/') prefix.insert(prefix.begin(), '/');
    if (prefix.back() == '/') prefix.pop_back();
    return prefix;
}

// Whether `s` holds "//"; nearly no target does. From eight bytes on, eight at
// a time, each '/' flagged exactly: a byte's low seven bits plus 0x7f carry
// into its high bit unless all are zero, and never into the next byte.
bool holdsDoubleSlash(std::string_view s) {
    if (s.size() < 8) {
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '/' && s[i - 1] == '/') return true;
        }
        return false;
    }
    return platform::bytes::anyFlaggedPair(s, [](std::uint64_t word) {
        constexpr std::uint64_t highs = platform::bytes::EveryHighBit;
        const std::uint64_t v = word ^ ('/' * platform::bytes::EveryByte);
        return ~(((v & ~highs) + ~highs) | v) & highs;
    });
}

// Every "//" becomes "/" in one left-to-right pass, so "///" gives "//".
void collapseDoubleSlashes(std::string& s) {
    if (!holdsDoubleSlash(s)) return;
    std::size_t read = s.find("//");
    std::size_t write = read;
    for (; read < s.size(); ++read) {
        s[write++] = s[read];
        if (s[read] == '/' && read + 1 < s.size() && s[read + 1] == '/') ++read;
    }
    s.resize(write);
}

// The tree path of the UI directory `fsPrefix` ("/web" gives "web").
std::string_view uiDirectory(std::string_view fsPrefix) {
    if (fsPrefix.starts_with('/')) fsPrefix.remove_prefix(1);
    return fsPrefix;
}

// The tree path of `path` (a URL path) plus `suffix` below the directory
// `fsPrefix` ("/web", "/index.html" gives "web/index.html"). Not validated:
// the tree refuses what is not a clean relative path.
std::string treePath(std::string_view fsPrefix, std::string_view path, std::string_view suffix) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string out;
    out.reserve(fsPrefix.size() + 1 + path.size() + suffix.size());
    out.append(fsPrefix).append("/").append(path).append(suffix);
    if (out.starts_with('/')) out.erase(0, 1);
    return out;
}

// `page` cut at its placeholders, one piece per call: the bytes before the
// first, between each two and after the last. Nothing is copied.
class PlaceholderCut {
  public:
    explicit PlaceholderCut(std::string_view page) : rest_(page) {}

    // The next piece, or false after the last.
    bool operator()(std::string_view& piece) {
        if (done_) return false;
        const std::size_t at = rest_.find(csrfPlaceholder);
        done_ = at == std::string_view::npos;
        piece = rest_.substr(0, at);
        if (!done_) rest_.remove_prefix(at + csrfPlaceholder.size());
        return true;
    }

  private:
    std::string_view rest_;
    bool done_ = false;
};

// A page given by its pieces between placeholders (`next` as PlaceholderCut),
// with `token` verbatim in place of each placeholder: the host's token is
// opaque to us and the page decides where it may appear. Only the token is
// copied; the pieces are embedded data.
template <class NextPiece>
void servePage(http::ResponseWriter& w, std::string_view token, NextPiece next) {
    w.Headers().Set("Content-Type", "text/html");
    w.WriteHeader(200);
    std::string_view piece;
    for (bool first = true; next(piece); first = false) {
        if (!first && !w.Write(token)) return;
        if (!piece.empty() && !w.WriteStatic(piece)) return;
    }
}

// Set-up mistakes that the protocol answers only with 404s, 500s or
// redirects, said once in words the author can act on.
void warn(std::string_view problem) {
    platform::log::Print("vimbra_plugin: warning: " + std::string(problem));
}

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// What the tree holds nearest to `dir`: the entries of its deepest existing
// ancestor directory ("web" holds: app.js, docs/, ...), so that a misspelt
// name is seen beside the right one.
std::string describeNear(const platform::embed::FS& fs, std::string_view dir) {
    constexpr std::size_t shown = 8;
    std::string_view at = dir;
    for (;;) {
        auto slash = at.rfind('/');
        at = slash == std::string_view::npos ? std::string_view(".") : at.substr(0, slash);
        if (!platform::embed::ValidPath(at)) continue;
        auto node = fs.Open(at);
        if (node && node->IsDir) {
            std::string out = at == "." ? "the tree holds" : quoted(at) + " holds";
            if (node->Children.empty()) return out + " nothing";
            out += ":";
            for (std::size_t i = 0; i < node->Children.size() && i < shown; ++i) {
                const auto* child = node->Children[i];
                std::string_view name = child->Path.substr(child->Path.rfind('/') + 1);
                out.append(i == 0 ? " " : ", ").append(name);
                if (child->IsDir) out.push_back('/');
            }
            if (node->Children.size() > shown)
                out += " and " + std::to_string(node->Children.size() - shown) + " more";
            return out;
        }
        if (at == ".") return "the tree is empty";
    }
}

// Browsers tell with Sec-Fetch-Site who made a request; "none" is a person
// typing the address. Any page a person visits could otherwise end the plugin
// with a cross-site request to loopback, while the host's own calls carry no
// such header.
bool crossSiteBrowserRequest(const http::Request& r) {
    for (std::string_view site : r.Headers.Values("Sec-Fetch-Site")) {
        if (site != "same-origin" && site != "none") return true;
    }
    return false;
}

// Long enough for the terminate reply to go out; requests still in progress
// are not waited for.
[[noreturn]] void exitSoon() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::process::Exit(0);
}

// The page `path` names in the UI directory's view `uiFs`: the file itself
// for a ".html" path, else `index` below it ("index.html" for a path ending in
// "/"); null when there is no such file. As the URL path is decoded, the name
// may still be invalid ("%2F%2F"), and the view finds nothing then.
const platform::embed::Entry* findPage(const platform::embed::FS& uiFs, std::string_view path,
                                       std::string_view index) {
    if (path.starts_with('/')) path.remove_prefix(1);
    const platform::embed::Entry* page;
    if (index.empty()) {
        page = uiFs.Lookup(path);
    } else if (path.empty()) {
        page = uiFs.Lookup(index);
    } else {
        std::string name;
        name.reserve(path.size() + index.size());
        name.append(path).append(index);
        page = uiFs.Lookup(name);
    }
    return page != nullptr && !page->IsDir ? page : nullptr;
}

}  // namespace

struct PluginUiRouter::UiView {
    UiView(platform::embed::FS fs, std::string_view dir)
        : Fs(std::move(fs)),
          Files(Fs),
          // Pages are named by joining the UI directory and the page, and
          // "./name" is no tree path: under "." no page is ever found.
          HasPages(dir != "."),
          RootPage(HasPages ? findPage(Fs, "/", "index.html") : nullptr) {
        if (RootPage == nullptr) return;
        PlaceholderCut cut(RootPage->Data);
        for (std::string_view piece; cut(piece);) RootPieces.push_back(piece);
    }

    platform::embed::FS Fs;
    http::FileServer Files;
    bool HasPages;
    const platform::embed::Entry* RootPage;    // index.html, or null
    std::vector<std::string_view> RootPieces;  // RootPage cut at its placeholders
};

class PluginUiRouter::TokenInjectingHandler {
  public:
    TokenInjectingHandler(const http::Header& headers, const UiView& view)
        : headers_(headers), view_(view) {}

    void ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
        const std::string& path = r.URL.Path;
        if (path.size() >= 5 && path.ends_with(".html")) {
            // Not through the file server, which would redirect index.html to
            // "./" and label the page with a character set.
            const auto* page = view_.HasPages ? findPage(view_.Fs, path, "") : nullptr;
            if (page == nullptr) {
                http::ErrorReply(w, "File not found", 404);
                return;
            }
            servePage(w, token(), PlaceholderCut(page->Data));
            return;
        }
        if (path.ends_with('/') && view_.HasPages) {
            if (path.size() == 1) {
                // The UI root, its page found and cut ahead.
                if (view_.RootPage != nullptr) {
                    servePage(w, token(),
                              [piece = view_.RootPieces.begin(),
                               end = view_.RootPieces.end()](std::string_view& next) mutable {
                                  if (piece == end) return false;
                                  next = *piece++;
                                  return true;
                              });
                    return;
                }
            } else if (const auto* page = findPage(view_.Fs, path, "index.html"); page != nullptr) {
                servePage(w, token(), PlaceholderCut(page->Data));
                return;
            }
        }
        view_.Files.ServeHTTP(w, r);
    }

  private:
    // Looked up only for a page: most requests are for the files around it.
    std::string_view token() const {
        const std::string_view given = headers_.Get(csrfHeader);
        return given.empty() ? missingCsrfToken : given;
    }

    const http::Header& headers_;
    const UiView& view_;
};

PluginUiRouter::PluginUiRouter(Key, std::string pluginID, platform::embed::FS targetFs,
                               std::string targetFsPrefix, std::string handlerPrefix)
    : PluginID(std::move(pluginID)),
      TargetFs(std::move(targetFs)),
      TargetFsPrefix(normalisePrefix(std::move(targetFsPrefix))),
      HandlerPrefix(normalisePrefix(handlerPrefix)),
      givenHandlerPrefix_(std::move(handlerPrefix)),
      madeFrom_(TargetFs),
      madeFromPrefix_(TargetFsPrefix),
      madeView_([this]() -> std::unique_ptr<const UiView> {
          const std::string_view dir = uiDirectory(TargetFsPrefix);
          auto sub = TargetFs.Sub(dir);
          if (!sub) return nullptr;
          return std::make_unique<const UiView>(std::move(*sub), dir);
      }()) {}

PluginUiRouter::~PluginUiRouter() = default;

std::shared_ptr<PluginUiRouter> NewPluginEmbedUIRouter(std::string pluginID,
                                                       platform::embed::FS targetFs,
                                                       std::string targetFsPrefix,
                                                       std::string handlerPrefix) {
    return std::make_shared<PluginUiRouter>(PluginUiRouter::Key{}, std::move(pluginID),
                                            std::move(targetFs), std::move(targetFsPrefix),
                                            std::move(handlerPrefix));
}

http::Handler PluginUiRouter::Handler() {
    return [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
        self->serveUi(w, r);
    };
}

platform::Result<void> PluginUiRouter::AttachHandlerToMux(http::ServeMux* mux) {
    if (HandlerPrefix.ends_with('/')) HandlerPrefix.pop_back();
    const std::string pattern = HandlerPrefix + "/";
    http::ServeMux& target = chooseMux(mux);
    auto registered = target.Handle(pattern, Handler());
    if (!registered) return registered;
    checkUiPath(pattern, "the UI", "where nothing is served");
    checkTree();
    return {};
}

platform::Result<void> PluginUiRouter::RegisterTerminateHandler(std::function<void()> termFunc,
                                                                http::ServeMux* mux) {
    if (!termFunc) return platform::MakeError("terminate callback is required");
    terminateHandler = std::move(termFunc);
    const std::string pattern = HandlerPrefix + "/term";
    http::ServeMux& target = chooseMux(mux);
    auto registered = target.Handle(
        pattern, [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
            self->serveTerminate(w, r);
        });
    if (!registered) return registered;
    checkUiPath(pattern, "the terminate endpoint", "so the host cannot end the plugin");
    return {};
}

http::ServeMux& PluginUiRouter::chooseMux(http::ServeMux* mux) {
    http::ServeMux& chosen = mux ? *mux : http::DefaultServeMux();
    if (!warnedMux_ && !mux) {
        warnedMux_ = true;
        warn("no mux given for the UI at " + quoted(HandlerPrefix + "/") +
             ": it went to the process-wide default mux, so a server of your own mux answers "
             "404 for it and the host cannot end the plugin (pass your mux, or "
             "&DefaultServeMux() if you serve that one)");
    } else if (!warnedMux_ && firstMux_ != nullptr && firstMux_ != &chosen) {
        warnedMux_ = true;
        warn("the UI at " + quoted(HandlerPrefix + "/") +
             " and its terminate endpoint are on two different muxes: a server reaches "
             "only one of them");
    }
    if (firstMux_ == nullptr) firstMux_ = &chosen;
    return chosen;
}

void PluginUiRouter::checkUiPath(std::string_view pattern, std::string_view what,
                                 std::string_view consequence) {
    if (!warnedRootless_ && !givenHandlerPrefix_.empty() && givenHandlerPrefix_.front() != '/') {
        warnedRootless_ = true;
        warn("the UI path " + quoted(givenHandlerPrefix_) +
             " does not start with \"/\": " + "the UI is served under " +
             quoted(HandlerPrefix + "/") + ", while an IntroSpect.UIPath of " +
             quoted(givenHandlerPrefix_) + " sends the host elsewhere");
    }
    if (!warnedUnclean_ && !http::IsCleanPath(pattern)) {
        warnedUnclean_ = true;
        warn(std::string(what) + " at " + quoted(pattern) + " (UI path " +
             quoted(givenHandlerPrefix_) + ") is not a clean path: the mux answers every " +
             "request for it with a redirect to " + quoted(http::CleanPath(pattern)) + ", " +
             std::string(consequence));
    }
}

void PluginUiRouter::checkTree() const {
    std::string_view dir = TargetFsPrefix;
    if (dir.starts_with('/')) dir.remove_prefix(1);
    const std::string name = quoted(dir);
    if (!platform::embed::ValidPath(dir)) {
        warn("the UI directory " + name + " is not a path in the tree (" +
             describeNear(TargetFs, ".") + "): every UI request gets 500");
        return;
    }
    auto node = TargetFs.Open(dir);
    if (!node) {
        warn("the UI directory " + name + " is not in the tree (" + describeNear(TargetFs, dir) +
             "): UI requests get 404");
    } else if (!node->IsDir) {
        warn("the UI directory " + name +
             " is a file of the tree, not a directory: " + "the UI has no pages");
    } else if (!TargetFs.ReadFile(treePath(TargetFsPrefix, "/", "index.html"))) {
        warn("the UI directory " + name + " has no index.html: the UI root " +
             quoted(HandlerPrefix + "/") + " answers with a listing of the directory");
    }
}

PluginUiRouter::TokenInjectingHandler PluginUiRouter::csrfMiddleware(const http::Request& r,
                                                                     const UiView& view) const {
    return {r.Headers, view};
}

void PluginUiRouter::serveUi(http::ResponseWriter& w, http::Request& r) const {
    // Rewritten in place, so the request keeps the storage of its target and
    // URL; a target refused here gets its 400 in the rewritten state.
    std::string& target = r.RequestURI;
    // URL is the parse of the target, so a rooted target that is its own path
    // holds no query and no escape, and is still its own path once cut and
    // collapsed if it starts with "/" then: the parse of nearly every
    // request's rewritten target is that path, without a second pass.
    const bool ownPath = target.starts_with('/') && platform::bytes::equal(r.URL.Path, target);
    const std::size_t prefix = HandlerPrefix.size();
    if (target.size() >= prefix && platform::bytes::equal({target.data(), prefix}, HandlerPrefix)) {
        target.erase(0, prefix);
    }
    collapseDoubleSlashes(target);

    if (ownPath && target.starts_with('/')) {
        r.URL.Path = target;
    } else if (!http::ParseRequestTargetInto(target, r.URL)) {
        // What is left need not be a target any more ("/ui%2Fx" leaves "%2Fx").
        http::ErrorReply(w, "Bad Request", 400);
        return;
    }

    // The view made by the constructor while the fields are as they were.
    if (madeView_ && platform::bytes::equal(TargetFsPrefix, madeFromPrefix_) &&
        TargetFs == madeFrom_) {
        csrfMiddleware(r, *madeView_).ServeHTTP(w, r);
        return;
    }
    serveFromFields(w, r);
}

// Apart from serveUi, so that the usual request saves no registers for it.
[[gnu::noinline]] void PluginUiRouter::serveFromFields(http::ResponseWriter& w,
                                                       http::Request& r) const {
    const std::string_view fsDir = uiDirectory(TargetFsPrefix);
    auto subFs = TargetFs.Sub(fsDir);
    if (!subFs) {
        if (!reportedTreeFailure_.exchange(true)) {
            platform::log::Print("vimbra_plugin: UI requests get 500: the UI directory " +
                                 quoted(fsDir) + " is not a path in the tree (" +
                                 subFs.Err().Message + ")");
        }
        http::ErrorReply(w, "Internal Server Error", 500);
        return;
    }
    const UiView view(std::move(*subFs), fsDir);
    csrfMiddleware(r, view).ServeHTTP(w, r);
}

void PluginUiRouter::serveTerminate(http::ResponseWriter& w, http::Request& r) const {
    if (crossSiteBrowserRequest(r)) {
        http::ErrorReply(w, "403 Forbidden", 403);
        return;
    }
    terminateHandler();
    w.WriteHeader(200);
    try {
        std::thread(exitSoon).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: leaving at once beats never leaving.
        platform::process::Exit(0);
    }
}

}  // namespace vimbra_plugin
