#include "vimbra_plugin/platform/http/url.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"

namespace vimbra_plugin::platform::http {

namespace {

// Bytes a path carries unescaped; PathEscape writes every other one as %XX.
constexpr auto pathBytes = detail::byteTable("-_.~$&+,/:;=@");

constexpr bool shouldEscapePath(unsigned char c) {
    return !pathBytes[c];
}

Error escapeError(std::string_view s, size_t at) {
    return MakeError("invalid URL escape \"" + std::string(s.substr(at, 3)) + "\"");
}

// The URL parser's host rule: the bytes the host of a target's authority may
// hold besides %XX; anything from 0x80 up passes too. The Host field has a
// rule of its own (the server's request checks).
constexpr auto urlHostBytes = detail::byteTable("-._~!$&'()*+,;=:[]<>\"");

constexpr bool isUrlHostByte(unsigned char c) {
    return c >= 0x80 || urlHostBytes[c];
}

bool isValidPort(std::string_view colonPort) {
    for (size_t i = 1; i < colonPort.size(); ++i) {
        if (colonPort[i] < '0' || colonPort[i] > '9') return false;
    }
    return true;
}

// authority = [ userinfo "@" ] host [ ":" port ]; the userinfo is dropped.
Result<std::string> parseAuthority(std::string_view authority) {
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        for (unsigned char c : authority.substr(0, at)) {
            if (!isUrlHostByte(c) && c != '%' && c != '@') {
                return MakeError("invalid userinfo");
            }
        }
        host = authority.substr(at + 1);
    }
    std::string_view name = host;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return MakeError("missing ']' in host");
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !isValidPort(rest))) {
            return MakeError("invalid port \"" + std::string(rest) + "\" after host");
        }
        name = host.substr(0, close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!isValidPort(host.substr(colon))) {
            return MakeError("invalid port \"" + std::string(host.substr(colon)) + "\" after host");
        }
    }
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = name[i];
        if (c == '%') {
            if (i + 2 >= name.size() || hex::value(name[i + 1]) < 0 ||
                hex::value(name[i + 2]) < 0) {
                return escapeError(name, i);
            }
            i += 2;
        } else if (!isUrlHostByte(c)) {
            return MakeError("invalid character \"" + std::string(1, static_cast<char>(c)) +
                             "\" in host name");
        }
    }
    return std::string(host);
}

// The scheme of an absolute target, as its length, or 0 when there is none.
size_t schemeLength(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return 0;
            continue;
        }
        return c == ':' ? i : 0;
    }
    return 0;
}

Result<void> setDecodedPath(Url& url, std::string_view raw) {
    auto decoded = PathUnescape(raw);
    if (!decoded) return decoded.Err();
    url.Path = std::move(decoded).Value();
    return {};
}

// Inline where it is called: for the common target the copy is all it does.
[[gnu::always_inline]] inline Result<void> setPath(Url& url, std::string_view raw, bool escaped) {
    if (escaped) return setDecodedPath(url, raw);
    url.Path.assign(raw);
    return {};
}

// What the one pass over a target looks for; every other byte is passed over.
enum class TargetByte : unsigned char { Plain, Control, Query, Percent };

constexpr std::array<TargetByte, 256> targetBytes = [] {
    std::array<TargetByte, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = TargetByte::Control;
    table[0x7f] = TargetByte::Control;
    table['?'] = TargetByte::Query;
    table['%'] = TargetByte::Percent;
    return table;
}();

// The high bit of each of the eight bytes at `at` that the pass over a
// target stops at: below 0x20, '%', '?' or DEL ('?' and DEL share their low
// six bits). Each test adds to a byte's low bits so that bit 7 stays clear
// for the bytes it looks for alone, and no sum carries into the next byte,
// so every flag is its own byte's; bytes from 0x80 up are plain.
uint64_t specialBytes(const char* at) {
    constexpr uint64_t ones = bytes::EveryByte;
    const uint64_t x = bytes::loadFirstLow(at);
    const uint64_t low = x & (0x7f * ones);
    const uint64_t control = low + 0x60 * ones;
    const uint64_t percent = (low ^ ('%' * ones)) + 0x7f * ones;
    const uint64_t queryOrDel = (~x & (0x3f * ones)) + 0x7f * ones;
    return ~((control & percent & queryOrDel) | x) & (0x80 * ones);
}

// The offset of the first byte from `from` on that the pass over `target`
// looks at, or its size, a byte at a time: for targets of fewer than eight.
size_t nextSpecialByte(std::string_view target, size_t from) {
    while (from < target.size() &&
           targetBytes[static_cast<unsigned char>(target[from])] == TargetByte::Plain) {
        ++from;
    }
    return from;
}

// The same for targets of eight bytes or more, eight at a time; the last
// eight are read as one word overlapping the one before, their flags below
// `from` dropped.
size_t nextSpecialWord(std::string_view target, size_t from) {
    const char* const p = target.data();
    const size_t n = target.size();
    for (; from + 8 <= n; from += 8) {
        if (const uint64_t flags = specialBytes(p + from)) {
            return from + static_cast<size_t>(std::countr_zero(flags)) / 8;
        }
    }
    if (from >= n) return n;
    const size_t at = n - 8;
    const uint64_t flags = specialBytes(p + at) & (~uint64_t{0} << 8 * (from - at));
    return flags != 0 ? at + static_cast<size_t>(std::countr_zero(flags)) / 8 : n;
}

// Where a target's query starts (npos for none) and whether the part before
// it holds an escape; nullopt for a control byte anywhere. Every target passes
// here, so it is one pass instead of three searches.
struct TargetShape {
    size_t Query = std::string_view::npos;
    bool EscapedPath = false;
};

template <size_t (*nextSpecial)(std::string_view, size_t)>
std::optional<TargetShape> scanTargetBy(std::string_view target) {
    TargetShape shape;
    for (size_t i = 0; (i = nextSpecial(target, i)) < target.size(); ++i) {
        switch (targetBytes[static_cast<unsigned char>(target[i])]) {
            case TargetByte::Plain:
                break;
            case TargetByte::Control:
                return std::nullopt;
            case TargetByte::Query:
                if (shape.Query == std::string_view::npos) shape.Query = i;
                break;
            case TargetByte::Percent:
                if (shape.Query == std::string_view::npos) shape.EscapedPath = true;
                break;
        }
    }
    return shape;
}

std::optional<TargetShape> scanTarget(std::string_view target) {
    return target.size() < 8 ? scanTargetBy<nextSpecialByte>(target)
                             : scanTargetBy<nextSpecialWord>(target);
}

// Whether some two neighbouring bytes of `path` (eight bytes or more) are
// each a '.' or a '/'. One exact test flags both: they differ in bit 0 alone,
// so with it set both are '/', and the xor leaves every other byte even,
// never the 1 that a borrow would flag too.
bool holdsDotOrSlashPair(std::string_view path) {
    return bytes::anyFlaggedPair(path, [](uint64_t word) {
        const uint64_t v = (word | bytes::EveryByte) ^ ('/' * bytes::EveryByte);
        return (v - bytes::EveryByte) & ~v & bytes::EveryHighBit;
    });
}

// The exact check of a rooted path, at each '/' for the element after it:
// empty only at the end, never "." or "..".
bool cleanRooted(std::string_view path) {
    const size_t n = path.size();
    for (size_t i = 0; i < n; ++i) {
        if (path[i] != '/') continue;
        if (i + 1 == n) return true;
        const char next = path[i + 1];
        if (next == '/') return false;
        if (next == '.') {
            const size_t dots = i + 2 < n && path[i + 2] == '.' ? 2 : 1;
            if (i + 1 + dots == n || path[i + 1 + dots] == '/') return false;
        }
    }
    return true;
}

// The absolute form of a target, or with `isConnect` the authority form:
// `rest` is the target without its query, not starting with '/'.
Result<void> parseUnrooted(std::string_view rest, Url& url, bool isConnect, bool escaped) {
    if (!isConnect) {
        size_t scheme = schemeLength(rest);
        if (scheme == 0) return MakeError("invalid URI for request");
        url.Scheme.assign(rest.substr(0, scheme));
        for (char& c : url.Scheme) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        rest = rest.substr(scheme + 1);
        // "http:/p" has a path and no authority; "http:x" is no request target.
        if (rest.empty() || rest[0] != '/') return MakeError("invalid URI for request");
        if (!rest.starts_with("//")) return setPath(url, rest, escaped);
        rest = rest.substr(2);
    }
    // The authority runs to the path; CONNECT's authority form has none.
    size_t slash = rest.find('/');
    auto host = parseAuthority(rest.substr(0, slash));
    if (!host) return host.Err();
    url.Host = std::move(host).Value();
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // An escape in the authority alone counts too: PathUnescape then finds
    // nothing to decode.
    return setPath(url, rest, escaped);
}

}  // namespace

Result<void> ParseRequestTargetInto(std::string_view target, Url& url, bool isConnect) {
    // Every parse that succeeds sets the path.
    url.Scheme.clear();
    url.Host.clear();
    url.RawQuery.clear();
    if (target.empty()) return MakeError("empty url");
    const std::optional<TargetShape> shape = scanTarget(target);
    if (!shape) return MakeError("invalid control character in URL");
    if (target == "*") {
        url.Path = "*";
        return {};
    }
    std::string_view rest = target;
    if (shape->Query != std::string_view::npos) {
        url.RawQuery.assign(rest.substr(shape->Query + 1));
        rest = rest.substr(0, shape->Query);
    }
    // The origin form, nearly every request's, is the one handled inline.
    if (rest.empty() || rest[0] != '/') {
        return parseUnrooted(rest, url, isConnect, shape->EscapedPath);
    }
    return setPath(url, rest, shape->EscapedPath);
}

Result<Url> ParseRequestTarget(std::string_view target, bool isConnect) {
    Url url;
    if (auto ok = ParseRequestTargetInto(target, url, isConnect); !ok) return ok.Err();
    return url;
}

Result<std::string> PathUnescape(std::string_view escaped) {
    size_t percents = 0;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') continue;
        if (i + 2 >= escaped.size() || hex::value(escaped[i + 1]) < 0 ||
            hex::value(escaped[i + 2]) < 0) {
            return escapeError(escaped, i);
        }
        ++percents;
        i += 2;
    }
    if (percents == 0) return std::string(escaped);
    std::string out;
    out.reserve(escaped.size() - 2 * percents);
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%') {
            out += static_cast<char>(hex::value(escaped[i + 1]) << 4 | hex::value(escaped[i + 2]));
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

std::string PathEscape(std::string_view path) {
    return detail::percentEscape(path, hex::upperDigits, shouldEscapePath);
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::string out = "/";
    out.reserve(path.size() + 1);
    size_t i = 0;
    const size_t n = path.size();
    while (i < n) {
        // An empty element or ".": nothing to keep.
        if (path[i] == '/' || (path[i] == '.' && (i + 1 == n || path[i + 1] == '/'))) {
            ++i;
        } else if (path[i] == '.' && path[i + 1] == '.' && (i + 2 == n || path[i + 2] == '/')) {
            i += 2;
            size_t last = out.rfind('/');
            out.resize(last == 0 ? 1 : last);
        } else {
            if (out.size() > 1) out += '/';
            size_t end = path.find('/', i);
            if (end == std::string_view::npos) end = n;
            out.append(path.substr(i, end - i));
            i = end;
        }
    }
    if (path.back() == '/' && out.size() > 1) out += '/';
    return out;
}

bool IsCleanPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    // A path is unclean only where a '/' is followed by a '/' or a '.', and
    // nearly no path a request names holds such a pair at all: a pass over
    // the pairs a word at a time clears those, and the exact check is left
    // for the few that hold one ("/.", "//", or "..", "./" within a name).
    if (path.size() >= 8 && !holdsDotOrSlashPair(path)) return true;
    return cleanRooted(path);
}

}  // namespace vimbra_plugin::platform::http
