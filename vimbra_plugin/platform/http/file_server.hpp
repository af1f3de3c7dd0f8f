#pragma once

#include <string_view>

#include "vimbra_plugin/platform/embed/fs.hpp"
#include "vimbra_plugin/platform/http/response_writer.hpp"

namespace vimbra_plugin::platform::http {

// A static file server over a compiled-in tree: serves the file at the
// cleaned request path, with a content type from its extension, range
// requests, directory redirects, index.html and listings, and 404 for what
// the tree lacks. No path, however escaped or dotted, leaves the tree.
class FileServer {
  public:
    // `fs` is a cheap view; the tree's bytes are static data of the program.
    explicit FileServer(embed::FS fs) : fs_(std::move(fs)) {}
    // Answers every request itself, whatever the method (HEAD without a
    // body); failures are replies (404, 416, ...), never errors to the caller.
    void ServeHTTP(ResponseWriter& w, Request& r) const;

  private:
    embed::FS fs_;
};

// The content type for a file name's extension from the built-in table
// ("text/css; charset=utf-8" for ".css"), or "" when the table has none.
std::string_view TypeByExtension(std::string_view name);

// The content type sniffed from the first bytes of a body; text that matches
// no signature is "text/plain; charset=utf-8", binary bytes
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace vimbra_plugin::platform::http
