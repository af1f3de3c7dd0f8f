#pragma once

#include <string>
#include <string_view>

#include "vimbra_plugin/platform/core/result.hpp"

namespace vimbra_plugin::platform::http {

// The parsed form of a request target.
struct Url {
    std::string Scheme;    // "http" for an absolute target, empty otherwise
    std::string Host;      // from an absolute or authority target
    std::string Path;      // percent-decoded path ("/ui/a b")
    std::string RawQuery;  // the query as received, without "?", not validated
};

// Parses a request target of the origin form ("/p?q") or the absolute form
// ("http://h/p?q"). With `isConnect`, the authority form ("h:1") is accepted
// too and yields an empty path. "*" gives the path "*". Anything else, or a
// bad percent-escape in the path, is an error.
Result<Url> ParseRequestTarget(std::string_view target, bool isConnect = false);
// The same parse into `url`, which is overwritten whole on success and left
// in an unspecified state on failure; saves moving a Url out of a Result.
Result<void> ParseRequestTargetInto(std::string_view target, Url& url, bool isConnect = false);

// Decodes %XX escapes; "+" stays "+". A bad escape is an error.
Result<std::string> PathUnescape(std::string_view escaped);

// Escapes a path: keeps A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @ and writes every
// other byte as upper-case %XX.
std::string PathEscape(std::string_view path);

// Rooted, lexically cleaned form of a URL path: empty gives "/", a missing
// leading "/" is added, empty, "." and ".." elements are resolved and one
// trailing "/" is kept.
std::string CleanPath(std::string_view path);

// Whether CleanPath(path) == path, without building it.
bool IsCleanPath(std::string_view path);

}  // namespace vimbra_plugin::platform::http
