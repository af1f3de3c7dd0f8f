#include "vimbra_plugin/platform/http/file_server.hpp"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "vimbra_plugin/platform/http/internal/ascii.hpp"
#include "vimbra_plugin/platform/http/range.hpp"
#include "vimbra_plugin/platform/http/reply.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

namespace vimbra_plugin::platform::http {

namespace {

using detail::equalFold;
// The method compared as a view, its length first.
using namespace std::string_view_literals;

constexpr std::string_view indexPage = "/index.html";

// Lexical clean of a rooted path: no empty, "." or ".." element, no trailing
// slash, never above "/".
std::string cleanRooted(std::string_view path) {
    std::string out = "/";
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view elem = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            auto cut = out.rfind('/');
            out.resize(cut == 0 ? 1 : cut);
            continue;
        }
        if (out.size() > 1) out += '/';
        out += elem;
    }
    return out;
}

// The last element of a path, trailing slashes ignored: "/" for all slashes,
// "." for the empty path.
std::string_view pathBase(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view treeName(std::string_view rooted) {
    return rooted.size() == 1 ? std::string_view(".") : rooted.substr(1);
}

// Relative to the request, so it stays right under whatever prefix a front
// handler stripped.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
    if (!r.URL.RawQuery.empty()) location.append("?").append(r.URL.RawQuery);
    w.Headers().Set("Location", location);
    w.WriteHeader(301);
}

void openError(ResponseWriter& w, const platform::Error& err) {
    std::string_view msg = err.What();
    if (msg.ends_with("file does not exist"))
        ErrorReply(w, "404 page not found", 404);
    else if (msg.ends_with("permission denied"))
        ErrorReply(w, "403 Forbidden", 403);
    else
        ErrorReply(w, "500 Internal Server Error", 500);
}

void listDirectory(ResponseWriter& w, const embed::Node& dir) {
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const embed::Entry* e : dir.Children) {
        std::string_view path = e->Path;
        std::string name(path.substr(path.rfind('/') + 1));
        if (e->IsDir) name += '/';
        body += "<a href=\"";
        // A colon before any slash would read as a URL scheme.
        if (name.find(':') != std::string::npos) body += "./";
        body += PathEscape(name);
        body += "\">";
        body += HtmlEscape(name);
        body += "</a>\n";
    }
    body += "</pre>\n";
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(body);
}

// --- Preconditions. Embedded files have no modification time, so only the
// entity-tag conditions can decide anything, against an ETag a wrapping
// handler may have set.

enum class Cond { None, True, False };

// The entity tag at the front of `s` ("x" or W/"x") and what follows it; an
// empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
    s = detail::trimBlanksAndLineEnds(s);
    std::size_t start = s.starts_with("W/") ? 2 : 0;
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a[0] == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Scans an If-Match / If-None-Match list: `star` when "*" comes first,
// `matched` on a tag `match` accepts, `otherwise` at the end of the list or at
// anything that is not a tag.
template <class Match>
Cond scanList(std::string_view list, Cond star, Cond matched, Cond otherwise, Match match) {
    for (;;) {
        list = detail::trimBlanksAndLineEnds(list);
        if (list.empty()) break;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return star;
        auto [tag, rest] = scanETag(list);
        if (tag.empty()) break;
        if (match(tag)) return matched;
        list = rest;
    }
    return otherwise;
}

bool isGetOrHead(const Request& r) {
    return r.Method == "GET"sv || r.Method == "HEAD"sv;
}

void writeNotModified(ResponseWriter& w) {
    Header& h = w.Headers();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (!h.Get("Etag").empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
}

// True when the preconditions answered the request; otherwise `range` is the
// Range header to honour (emptied by a failing If-Range).
// The first value of each field the preconditions read, found in one pass
// over the request's fields.
struct ConditionFields {
    bool HasIfMatch = false;  // an empty If-Match still counts
    std::string_view IfMatch;
    std::string_view IfNoneMatch;
    std::string_view Range;
    std::string_view IfRange;
};

ConditionFields conditionFields(const Header& h) {
    ConditionFields found;
    bool ifNoneMatch = false, range = false, ifRange = false;
    auto first = [](bool& seen, std::string_view& slot, const Header::Field& f,
                    std::string_view name) {
        // The first letter, folded, tells most other names of the length
        // apart (X-Vimbra-Csrf from If-None-Match) before a whole compare.
        if (seen || (f.Name[0] | 0x20) != (name[0] | 0x20) || !equalFold(f.Name, name))
            return false;
        seen = true;
        slot = f.Value;
        return true;
    };
    for (const Header::Field& f : h.Fields()) {
        switch (f.Name.size()) {
            case 5:
                first(range, found.Range, f, "Range");
                break;
            case 8:  // If-Match and If-Range
                if (!first(found.HasIfMatch, found.IfMatch, f, "If-Match"))
                    first(ifRange, found.IfRange, f, "If-Range");
                break;
            case 13:
                first(ifNoneMatch, found.IfNoneMatch, f, "If-None-Match");
                break;
            default:
                break;
        }
    }
    return found;
}

bool checkPreconditions(ResponseWriter& w, const Request& r, std::string_view& range) {
    const ConditionFields fields = conditionFields(r.Headers);
    const bool hasIfMatch = fields.HasIfMatch;
    std::string_view inm = fields.IfNoneMatch;
    range = fields.Range;
    // Most requests carry none of these: nothing to compare.
    if (!hasIfMatch && inm.empty() && range.empty()) return false;
    const std::string etag(w.Headers().Get("Etag"));
    if (hasIfMatch) {
        std::string_view im = fields.IfMatch;
        Cond c = im.empty() ? Cond::None
                            : scanList(im, Cond::True, Cond::True, Cond::False,
                                       [&](std::string_view t) { return strongMatch(t, etag); });
        if (c == Cond::False) {
            w.WriteHeader(412);
            return true;
        }
    }
    if (!inm.empty()) {
        Cond c = scanList(inm, Cond::False, Cond::False, Cond::True,
                          [&](std::string_view t) { return weakMatch(t, etag); });
        if (c == Cond::False) {
            if (isGetOrHead(r))
                writeNotModified(w);
            else
                w.WriteHeader(412);
            return true;
        }
    }
    if (!range.empty() && isGetOrHead(r) && !fields.IfRange.empty()) {
        // Without a modification time only a strong tag can keep the range.
        auto [tag, rest] = scanETag(fields.IfRange);
        if (tag.empty() || !strongMatch(tag, etag)) range = {};
    }
    return false;
}

std::string randomBoundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string b;
    b.reserve(60);
    for (int i = 0; i < 30; ++i) {
        auto byte = static_cast<unsigned>(rng() & 0xFF);
        b += hex::lowerDigits[byte >> 4];
        b += hex::lowerDigits[byte & 0xF];
    }
    return b;
}

std::string contentRange(const ByteRange& r, int64_t size) {
    return "bytes " + std::to_string(r.Start) + "-" + std::to_string(r.Start + r.Length - 1) + "/" +
           std::to_string(size);
}

// Sets a field that `fresh` says the header cannot hold yet: added then, as
// there is nothing to replace.
void put(Header& h, bool fresh, std::string_view name, std::string_view value) {
    if (fresh)
        h.Add(name, value);
    else
        h.Set(name, value);
}

// The fields that every reply with the file's bytes ends with, then the
// status. `length` is what the body will hold.
void writeContentHead(ResponseWriter& w, Header& h, bool fresh, int code, int64_t length) {
    put(h, fresh, "Accept-Ranges", "bytes");
    if (fresh || h.Get("Content-Encoding").empty()) {
        char digits[20];
        const auto written = std::to_chars(std::begin(digits), std::end(digits), length);
        put(h, fresh, "Content-Length", std::string_view(digits, written.ptr));
    }
    w.WriteHeader(code);
}

// The whole file, its Content-Type set.
void serveWhole(ResponseWriter& w, const Request& r, Header& h, bool fresh, std::string_view data) {
    writeContentHead(w, h, fresh, 200, static_cast<int64_t>(data.size()));
    if (r.Method != "HEAD"sv && !data.empty()) w.WriteStatic(data);
}

// The reply to a request with a Range field, its Content-Type set.
void serveRanges(ResponseWriter& w, const Request& r, Header& h, bool fresh, std::string_view data,
                 std::string_view range) {
    const auto size = static_cast<int64_t>(data.size());
    const RangeSet set = SelectRanges(range, size);
    if (set.Status == RangeStatus::Invalid) {
        ErrorReply(w, "invalid range", 416);
        return;
    }
    if (set.Status == RangeStatus::NoOverlap) {
        h.Set("Content-Range", "bytes */" + std::to_string(size));
        ErrorReply(w, "invalid range: failed to overlap", 416);
        return;
    }
    if (set.Ranges.empty()) {
        serveWhole(w, r, h, fresh, data);  // nothing to honour
        return;
    }
    if (set.Ranges.size() == 1) {
        const ByteRange& one = set.Ranges.front();
        h.Set("Content-Range", contentRange(one, size));
        writeContentHead(w, h, fresh, 206, one.Length);
        if (r.Method == "HEAD"sv) return;
        w.WriteStatic(
            data.substr(static_cast<std::size_t>(one.Start), static_cast<std::size_t>(one.Length)));
        return;
    }

    // Copied, as the header's bytes may move when it changes.
    const std::string ctype(h.Get("Content-Type"));
    const std::string boundary = randomBoundary();
    // Every part head is built before the status goes out: Content-Length
    // has to be exact and the ranges are written straight from the tree.
    std::vector<std::string> partHeads;
    int64_t sendSize = 0;
    for (const ByteRange& part : set.Ranges) {
        std::string head = partHeads.empty() ? "--" : "\r\n--";
        head += boundary;
        head += "\r\nContent-Range: " + contentRange(part, size);
        head += "\r\nContent-Type: ";
        head += ctype;
        head += "\r\n\r\n";
        sendSize += static_cast<int64_t>(head.size()) + part.Length;
        partHeads.push_back(std::move(head));
    }
    sendSize += static_cast<int64_t>(boundary.size()) + 8;  // CRLF "--" B "--" CRLF
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    writeContentHead(w, h, fresh, 206, sendSize);
    if (r.Method == "HEAD"sv) return;
    for (std::size_t i = 0; i < set.Ranges.size(); ++i) {
        const ByteRange& part = set.Ranges[i];
        if (!w.Write(partHeads[i])) return;
        if (!w.WriteStatic(data.substr(static_cast<std::size_t>(part.Start),
                                       static_cast<std::size_t>(part.Length))))
            return;
    }
    w.Write("\r\n--" + boundary + "--\r\n");
}

// `name` is the file's name or its path in the tree: only its extension counts.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::string_view data) {
    std::string_view range;
    if (checkPreconditions(w, r, range)) return;

    Header& h = w.Headers();
    // Mostly no handler in front of this one has set a field: then the header
    // holds only what is set here, each name once, and nothing need be
    // looked up or replaced.
    const bool fresh = h.Empty();
    if (fresh || !h.Has("Content-Type")) {
        std::string_view ctype = TypeByExtension(name);
        if (ctype.empty()) ctype = DetectContentType(data);
        put(h, fresh, "Content-Type", ctype);
    }
    if (!range.empty()) {
        serveRanges(w, r, h, fresh, data, range);
        return;
    }

    // Without a Range field the whole file goes, and there is nothing to parse.
    serveWhole(w, r, h, fresh, data);
}

// A directory at its URL: its index.html, else its listing. `name` is its
// rooted path, `path` its name in the tree.
void serveDirectory(ResponseWriter& w, const Request& r, const embed::FS& fs, std::string_view name,
                    std::string_view path) {
    std::string index;
    if (name != "/") index = name;
    index += indexPage;
    const embed::Entry* page = fs.Lookup(treeName(index));
    if (page != nullptr && !page->IsDir) {
        serveContent(w, r, page->Path, page->Data);
        return;
    }
    // A directory named index.html is what is listed, at its parent's URL.
    auto dir = fs.Open(page != nullptr ? treeName(index) : path);
    if (!dir.Ok()) {
        openError(w, dir.Err());
        return;
    }
    listDirectory(w, *dir);
}

// What the path as it came does not name as a file (`asked`, null if
// nothing): a directory, a file asked for as one, or a path to clean first.
[[gnu::noinline]] void serveOther(ResponseWriter& w, Request& r, const embed::FS& fs,
                                  const embed::Entry* asked) {
    const std::string& url = r.URL.Path;
    std::string cleaned;
    std::string_view name = url;
    const embed::Entry* entry = asked;
    if (entry == nullptr) {
        cleaned = cleanRooted(url);
        name = cleaned;
        entry = fs.Lookup(treeName(name));
    }
    if (entry == nullptr) {
        NotFound(w, r);
        return;
    }
    if (entry->IsDir) {
        if (url.back() != '/') {
            localRedirect(w, r, std::string(pathBase(url)) + "/");
            return;
        }
    } else if (url.back() == '/') {
        std::string_view base = pathBase(url);
        if (base == "/" || base == ".") {
            // The view maps a directory URL onto a file: its root is a file.
            ErrorReply(w, "http: attempting to traverse a non-directory", 500);
            return;
        }
        localRedirect(w, r, "../" + std::string(base));
        return;
    }

    if (entry->IsDir)
        serveDirectory(w, r, fs, name, treeName(name));
    else
        serveContent(w, r, entry->Path, entry->Data);
}

}  // namespace

void FileServer::ServeHTTP(ResponseWriter& w, Request& r) const {
    std::string& url = r.URL.Path;
    if (url.empty() || url[0] != '/') url.insert(0, "/");
    // Index pages are only ever served under their directory's URL.
    if (std::string_view(url).ends_with(indexPage)) {
        localRedirect(w, r, "./");
        return;
    }

    // Looked up without Open: a missing file would cost an error value with
    // its message, and a file needs no Node. The path as it came is tried
    // first: a file the tree holds under it is what its clean form names (the
    // tree's paths are clean), so only the rest needs the check.
    const embed::Entry* entry = fs_.Lookup(treeName(url));
    if (entry == nullptr) {
        // Already clean: its clean form names nothing either.
        if (IsCleanPath(url) && (url.size() == 1 || url.back() != '/')) {
            NotFound(w, r);
            return;
        }
    } else if (!entry->IsDir && url.back() != '/') {
        serveContent(w, r, entry->Path, entry->Data);
        return;
    }
    serveOther(w, r, fs_, entry);
}

}  // namespace vimbra_plugin::platform::http
