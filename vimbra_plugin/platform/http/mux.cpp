#include "vimbra_plugin/platform/http/mux.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

namespace vimbra_plugin::platform::http {

namespace {

// Compared as views, the lengths first: a string's == with a literal measures
// the literal and compares bytes whatever the lengths.
using namespace std::string_view_literals;

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// 301 to `path` (decoded) with the request's query.
void redirectTo(ResponseWriter& w, Request& r, std::string_view path) {
    std::string url = PathEscape(path);
    if (!r.URL.RawQuery.empty()) {
        url += '?';
        url += r.URL.RawQuery;
    }
    Redirect(w, r, url, 301);
}

bool atLeastHttp11(const Request& r) {
    return r.ProtoMajor > 1 || (r.ProtoMajor == 1 && r.ProtoMinor >= 1);
}

}  // namespace

struct ServeMux::Impl {
    mutable std::shared_mutex mutex;
    // Handlers are never removed, so a pointer taken under the lock stays
    // valid after it is released and the handler runs unlocked (it may
    // register more patterns).
    std::vector<std::unique_ptr<const Handler>> handlers;
    StringMap<const Handler*> patterns;                            // every pattern, exact lookup
    StringSet subtreeRoots;                                        // "/ui" for the subtree "/ui/"
    std::vector<std::pair<std::string, const Handler*>> subtrees;  // longest first
    // Bit n is set when some pattern (root) is n bytes long, bit 63 for 63 and
    // more: most paths have a length no pattern has, and skip the hashing.
    uint64_t patternLengths = 0;
    uint64_t rootLengths = 0;

    static uint64_t lengthBit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }

    const Handler* match(std::string_view path) const {
        if (patternLengths & lengthBit(path.size())) {
            if (auto it = patterns.find(path); it != patterns.end()) return it->second;
        }
        for (const auto& [pattern, handler] : subtrees) {
            if (path.starts_with(pattern)) return handler;
        }
        return nullptr;
    }

    // `path` names a subtree root without its "/" and has no pattern of its own.
    bool wantsSlash(std::string_view path) const {
        if (path.empty() || path.back() == '/') return false;
        if (!(rootLengths & lengthBit(path.size()))) return false;
        return subtreeRoots.contains(path) && !patterns.contains(path);
    }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

Result<void> ServeMux::Handle(std::string_view pattern, Handler handler) {
    if (pattern.empty()) return MakeError("http: invalid pattern");
    if (pattern[0] != '/') {
        return MakeError("http: invalid pattern \"" + std::string(pattern) +
                         "\": a pattern is a path starting with \"/\"");
    }
    if (!handler) return MakeError("http: nil handler");
    std::unique_lock lock(impl_->mutex);
    if (impl_->patterns.contains(pattern)) {
        return MakeError("http: multiple registrations for " + std::string(pattern));
    }
    auto& stored =
        impl_->handlers.emplace_back(std::make_unique<const Handler>(std::move(handler)));
    impl_->patterns.emplace(std::string(pattern), stored.get());
    impl_->patternLengths |= Impl::lengthBit(pattern.size());
    if (pattern.back() == '/') {
        auto& subtrees = impl_->subtrees;
        auto at = std::find_if(subtrees.begin(), subtrees.end(), [&](const auto& entry) {
            return entry.first.size() < pattern.size();
        });
        subtrees.emplace(at, std::string(pattern), stored.get());
        if (pattern.size() > 1) {
            impl_->subtreeRoots.emplace(pattern.substr(0, pattern.size() - 1));
            impl_->rootLengths |= Impl::lengthBit(pattern.size() - 1);
        }
    }
    return {};
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
    // The server hands every request over, "*" targets included: OPTIONS *
    // asks about the server as a whole, any other method with it is bad.
    if (r.RequestURI == "*"sv) {
        if (r.Method == "OPTIONS"sv) {
            w.Headers().Set("Content-Length", "0");
            w.WriteHeader(200);
            return;
        }
        if (atLeastHttp11(r)) w.Headers().Set("Connection", "close");
        w.WriteHeader(400);
        return;
    }

    // CONNECT paths are not cleaned: only the subtree-root redirect applies.
    std::string cleaned;
    std::string_view path = r.URL.Path;
    const bool dirty = r.Method != "CONNECT"sv && !IsCleanPath(path);
    if (dirty) {
        cleaned = CleanPath(path);
        path = cleaned;
    }

    enum class Action { Serve, AddSlash, Clean } action = Action::Serve;
    const Handler* handler = nullptr;
    {
        std::shared_lock lock(impl_->mutex);
        if (impl_->wantsSlash(path)) {
            action = Action::AddSlash;
        } else if (dirty) {
            action = Action::Clean;
        } else {
            handler = impl_->match(path);
        }
    }

    switch (action) {
        case Action::AddSlash: {
            std::string slashed(path);
            slashed += '/';
            redirectTo(w, r, slashed);
            return;
        }
        case Action::Clean:
            redirectTo(w, r, path);
            return;
        case Action::Serve:
            if (handler) {
                (*handler)(w, r);
            } else {
                NotFound(w, r);
            }
            return;
    }
}

Handler ServeMux::AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

ServeMux& DefaultServeMux() {
    // Leaked on purpose: handlers may still run while static destructors do.
    static auto* const mux = new ServeMux;
    return *mux;
}

}  // namespace vimbra_plugin::platform::http
