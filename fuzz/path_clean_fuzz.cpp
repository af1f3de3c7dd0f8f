// Request targets through parsing, path cleaning, escaping and the router,
// checking what must hold for every input. The first byte picks the method,
// the rest is the target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vimbra_plugin/platform/http/mux.hpp"
#include "vimbra_plugin/platform/http/recorder.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

using namespace vimbra_plugin::platform::http;

namespace {

// Aborting makes the fuzzer record the input. The printed text stops early at a zero byte, so the
// saved input is the one to rely on.
void check(bool ok, const char* what, std::string_view input) {
    if (ok) return;
    std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what,
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

void checkCleanPath(std::string_view path) {
    const std::string clean = CleanPath(path);
    check(!clean.empty() && clean[0] == '/', "clean path is rooted", path);
    check(CleanPath(clean) == clean, "cleaning is idempotent", path);
    check(IsCleanPath(clean), "IsCleanPath accepts CleanPath's output", path);
    // Compared as two booleans, so it fails both when a clean path is rejected and when an unclean
    // one is accepted.
    check(IsCleanPath(path) == (clean == path), "IsCleanPath agrees with CleanPath", path);
    // Starts after the leading slash. For "/a/b/" the elements are "a" and "b", then start is 5,
    // the size, and the loop ends, so a trailing slash is not taken for an empty element. "//x"
    // would fail at once.
    size_t start = 1;
    while (start < clean.size()) {
        size_t end = clean.find('/', start);
        if (end == std::string::npos) end = clean.size();
        std::string_view element = std::string_view(clean).substr(start, end - start);
        check(!element.empty() && element != "." && element != "..",
              "no empty, . or .. element in a clean path", path);
        start = end + 1;
    }
}

void checkEscaping(std::string_view path) {
    const std::string escaped = PathEscape(path);
    for (unsigned char c : escaped) {
        // A raw '?' or '#' would end the path when the result is read as part of a URL.
        check(c > 0x20 && c < 0x7f && c != '?' && c != '#', "escaped path is plain ASCII", path);
    }
    auto back = PathUnescape(escaped);
    check(back.Ok() && *back == path, "escaping round-trips", path);
}

struct Fixture {
    ServeMux mux;
    Fixture() {
        // Echoes the path the handler was given, which is how checkRouting can inspect it in the
        // recorded body.
        auto echo = [](ResponseWriter& w, Request& r) { w.Write(r.URL.Path); };
        if (!mux.Handle("/ui/", echo) || !mux.Handle("/ui/term", echo) ||
            !mux.Handle("/a/b/", echo)) {
            std::abort();
        }
    }
};

// Sends one request through the router and judges the answer by its status; 404 is acceptable for
// any target. The input is passed along only for the failure report.
void checkRouting(const Fixture& f, std::string_view method, std::string_view target,
                  std::string_view input) {
    Request r = NewRequest(method, target);
    ResponseRecorder rec;
    f.mux.ServeHTTP(rec, r);
    const bool connect = method == "CONNECT";
    switch (rec.Code) {
        case 200:
            // CONNECT requests and the target "*" are exempt from the clean path rule.
            if (!connect && target != "*")
                check(IsCleanPath(rec.Body), "handlers see clean paths", input);
            break;
        case 400:
            check(target == "*", "400 only for *", input);
            break;
        case 404:
            break;
        case 301: {
            std::string_view location = rec.Get("Location");
            check(location.size() >= 1 && location[0] == '/', "Location is a rooted path", input);
            // A browser would read a leading "//" as the start of a host name and leave the site.
            check(!location.starts_with("//"), "Location is never protocol-relative", input);
            for (unsigned char c : location) {
                check(c > 0x20 && c < 0x7f, "Location is printable ASCII", input);
            }
            // The follow-up request is made only for the other methods.
            if (connect) break;
            // One hop: the Location is served or missing, never redirected again.
            auto next = ParseRequestTarget(location);
            check(next.Ok(), "Location parses", input);
            check(IsCleanPath(next->Path), "Location names a clean path", input);
            Request again = NewRequest(method, location);
            ResponseRecorder second;
            f.mux.ServeHTTP(second, again);
            // Repeats the method with the Location as target, in a new recorder; any status but
            // 301 will do here.
            check(second.Code != 301, "one redirect is enough", input);
            break;
        }
        default:
            check(false, "unexpected status", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and shared by all later inputs, so routing must not depend on
    // earlier requests.
    static const Fixture fixture;
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "CONNECT", "OPTIONS"};
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The remainder picks the method: a first byte of 8 gives 8 % 5 = 3, CONNECT.
    const std::string_view method = methods[data[0] % std::size(methods)];
    const std::string_view target = input.substr(1);

    // The raw bytes are tried before parsing, so cleaning and escaping also meet input that
    // ParseRequestTarget rejects.
    checkCleanPath(target);
    checkEscaping(target);
    auto url = ParseRequestTarget(target, method == "CONNECT");
    // A rejected target is a valid result, not a failure.
    if (!url) return 0;
    checkEscaping(url->Path);
    checkCleanPath(url->Path);
    // A request line ends its target at the first space: no server passes one on.
    if (target.find(' ') == std::string_view::npos) checkRouting(fixture, method, target, input);
    return 0;
}
