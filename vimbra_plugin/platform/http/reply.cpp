#include "vimbra_plugin/platform/http/reply.hpp"

#include <string>

#include "vimbra_plugin/platform/http/internal/ascii.hpp"
#include "vimbra_plugin/platform/http/status.hpp"
#include "vimbra_plugin/platform/http/url.hpp"

namespace vimbra_plugin::platform::http {

namespace {

// Location values must be ASCII; bytes that arrived raw (a query in UTF-8)
// are sent as %xx.
std::string hexEscapeNonAscii(std::string_view s) {
    return detail::percentEscape(s, hex::lowerDigits, [](unsigned char c) { return c >= 0x80; });
}

bool hasSchemeOrHost(std::string_view url) {
    if (url.starts_with("//")) return true;
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
        return c == ':' && i > 0;
    }
    return false;
}

// A relative or unclean redirect target is resolved against the request's
// path, keeping its query and a trailing slash.
std::string absoluteTarget(const Request& r, std::string_view url) {
    std::string target;
    if (url.empty() || url[0] != '/') {
        std::string_view old = r.URL.Path.empty() ? std::string_view("/") : r.URL.Path;
        target.assign(old.substr(0, old.rfind('/') + 1));
    }
    target.append(url);
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
        query = target.substr(q);
        target.resize(q);
    }
    if (!IsCleanPath(target)) target = CleanPath(target);
    return target + query;
}

// The fields and the status of an error reply.
void errorHead(ResponseWriter& w, int code) {
    Header& h = w.Headers();
    if (h.Empty()) {
        // Mostly no handler set a field before it failed: nothing to remove
        // or replace.
        h.Add("Content-Type", "text/plain; charset=utf-8");
        h.Add("X-Content-Type-Options", "nosniff");
    } else {
        h.Del("Content-Length");
        h.Set("Content-Type", "text/plain; charset=utf-8");
        h.Set("X-Content-Type-Options", "nosniff");
    }
    w.WriteHeader(code);
}

}  // namespace

void ErrorReply(ResponseWriter& w, std::string_view message, int code) {
    errorHead(w, code);
    // Two writes give the same body; one string for both would allocate for
    // all but the shortest messages.
    w.Write(message);
    w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) {
    errorHead(w, 404);
    // The commonest error reply: its body, line end included, is static text.
    w.WriteStatic("404 page not found\n");
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
    std::string target = hasSchemeOrHost(url) ? std::string(url) : absoluteTarget(r, url);
    Header& h = w.Headers();
    // A handler that chose a Content-Type keeps it, and gets no HTML body.
    const bool hadType = h.Has("Content-Type");
    h.Set("Location", hexEscapeNonAscii(target));
    const bool get = r.Method == "GET";
    if (!hadType && (get || r.Method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(code);
    if (!hadType && get) {
        std::string body = "<a href=\"";
        body += HtmlEscape(target);
        body += "\">";
        body += StatusText(code);
        body += "</a>.\n\n";
        w.Write(body);
    }
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vimbra_plugin::platform::http
