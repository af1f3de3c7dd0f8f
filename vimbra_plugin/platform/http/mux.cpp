#include "vimbra_plugin/platform/http/mux.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

namespace vimbra_plugin::platform::http {

namespace {

// Compared as views, the lengths first: a string's == with a literal measures
// the literal and compares bytes whatever the lengths.
using namespace std::string_view_literals;

// 301 to `path` (decoded) with the request's query.
void redirectTo(ResponseWriter& w, Request& r, std::string_view path) {
    std::string url = PathEscape(path);
    if (!r.URL.RawQuery.empty()) {
        url += '?';
        url += r.URL.RawQuery;
    }
    Redirect(w, r, url, 301);
}

void redirectWithSlash(ResponseWriter& w, Request& r, std::string_view path) {
    std::string slashed(path);
    slashed += '/';
    redirectTo(w, r, slashed);
}

bool atLeastHttp11(const Request& r) {
    return r.ProtoMajor > 1 || (r.ProtoMajor == 1 && r.ProtoMinor >= 1);
}

// One registration: the pattern and its handler, never moved once made, so
// that tables can refer to both.
struct Entry {
    std::string pattern;
    Handler handler;
};

// Pattern compares inline, a word at a time, not by a call of memcmp: a
// request's exact lookup compares its path with each pattern of a small table.
struct ViewsEqual {
    bool operator()(std::string_view a, std::string_view b) const { return bytes::equal(a, b); }
};

// The patterns as one registration left them. Never changed once published:
// lookups read it without a lock, and a registration publishes a new one.
struct Table {
    // Every pattern, exact lookup.
    std::unordered_map<std::string_view, const Entry*, std::hash<std::string_view>, ViewsEqual>
        patterns;
    std::unordered_set<std::string_view> subtreeRoots;  // "/ui" for the subtree "/ui/"
    std::vector<const Entry*> subtrees;                 // longest first
    // Bit n is set when some pattern (root) is n bytes long, bit 63 for 63 and
    // more: most paths have a length no pattern has, and skip the hashing.
    uint64_t patternLengths = 0;
    uint64_t rootLengths = 0;

    static uint64_t lengthBit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }

    void add(const Entry& entry) {
        const std::string_view pattern = entry.pattern;
        patterns.emplace(pattern, &entry);
        patternLengths |= lengthBit(pattern.size());
        if (pattern.back() != '/') return;
        auto at = std::find_if(subtrees.begin(), subtrees.end(),
                               [&](const Entry* e) { return e->pattern.size() < pattern.size(); });
        subtrees.insert(at, &entry);
        if (pattern.size() > 1) {
            subtreeRoots.emplace(pattern.substr(0, pattern.size() - 1));
            rootLengths |= lengthBit(pattern.size() - 1);
        }
    }

    const Handler* match(std::string_view path) const {
        if (patternLengths & lengthBit(path.size())) {
            if (auto it = patterns.find(path); it != patterns.end()) return &it->second->handler;
        }
        for (const Entry* entry : subtrees) {
            const std::string_view pattern = entry->pattern;
            if (path.size() >= pattern.size() &&
                bytes::equal(path.substr(0, pattern.size()), pattern))
                return &entry->handler;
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

// The clean form of a path that is not, with its slash if it names a subtree
// root.
void redirectClean(ResponseWriter& w, Request& r, const Table& table) {
    const std::string cleaned = CleanPath(r.URL.Path);
    if (table.wantsSlash(cleaned))
        redirectWithSlash(w, r, cleaned);
    else
        redirectTo(w, r, cleaned);
}

}  // namespace

// Every request reads the table, from every server thread, so a lookup
// takes no lock and writes nothing: a shared lock's count would move its
// cache line between the threads on each request. Registrations, few and
// serialised by `registering`, copy the table, add to the copy and publish
// it. A table once published stays until the mux goes, as a lookup may still
// be reading it; so do the entries, and with them the handlers, which run
// after the lookup and may register more patterns.
struct ServeMux::Impl {
    std::mutex registering;
    std::vector<std::unique_ptr<const Entry>> entries;
    std::vector<std::unique_ptr<const Table>> tables;
    std::atomic<const Table*> current;

    Impl() : current(tables.emplace_back(std::make_unique<const Table>()).get()) {}

    const Table& table() const { return *current.load(std::memory_order_acquire); }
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
    std::lock_guard lock(impl_->registering);
    // Only registrations store it, and they hold the lock.
    const Table& old = *impl_->current.load(std::memory_order_relaxed);
    if (old.patterns.contains(pattern)) {
        return MakeError("http: multiple registrations for " + std::string(pattern));
    }
    const Entry& entry = *impl_->entries.emplace_back(
        std::make_unique<const Entry>(Entry{std::string(pattern), std::move(handler)}));
    auto next = std::make_unique<Table>(old);
    next->add(entry);
    impl_->current.store(impl_->tables.emplace_back(std::move(next)).get(),
                         std::memory_order_release);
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

    // Both questions asked of one table: a registration in between could
    // otherwise answer them from two.
    const Table& table = impl_->table();
    // CONNECT paths are not cleaned: only the subtree-root redirect applies.
    if (r.Method != "CONNECT"sv && !IsCleanPath(r.URL.Path)) {
        redirectClean(w, r, table);
        return;
    }
    const std::string_view path = r.URL.Path;
    if (table.wantsSlash(path)) {
        redirectWithSlash(w, r, path);
        return;
    }
    if (const Handler* handler = table.match(path)) {
        (*handler)(w, r);
        return;
    }
    NotFound(w, r);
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
