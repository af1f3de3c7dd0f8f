#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vimbra_plugin/platform/core/result.hpp"

namespace vimbra_plugin::platform::embed {

// One node of a compiled-in tree, as the generated code lays it out.
// Entries of a tree are sorted bytewise by Path; a directory's Data is empty.
struct Entry {
    std::string_view Path;  // relative, slash-separated ("web/index.html"); "." is the root
    std::string_view Data;  // file content, static for the whole process
    bool IsDir;
};

struct Tree {
    const Entry* Entries;
    std::size_t Count;
};

// What Open returns: a file with its bytes, or a directory with its entries.
struct Node {
    std::string_view Name;  // base name in the whole tree ("index.html", "web"; "." for its root)
    bool IsDir = false;
    std::string_view Data;  // file bytes, never copied
    // Direct children of a directory, sorted bytewise by name.
    std::vector<const Entry*> Children;
};

// True for a valid tree path: slash-separated, no leading or trailing "/",
// no empty, "." or ".." element; "." alone names the root.
bool ValidPath(std::string_view name);

// A read-only file tree compiled into the executable, or a view of such a tree
// rooted at one of its directories. Copying is cheap; the bytes are shared.
class FS {
  public:
    FS() = default;
    explicit FS(const Tree* tree) : tree_(tree) {}

    // The whole file `name`. An invalid path, a missing file or a directory is
    // an error. The view points at static data and is never copied.
    Result<std::string_view> ReadFile(std::string_view name) const;
    // The file or directory `name`; an invalid or missing path is an error
    // whose message ends in "file does not exist".
    Result<Node> Open(std::string_view name) const;
    // The entry `name` names, or null for an invalid or missing path: what
    // Open finds, without an error value to build or a directory to list.
    const Entry* Lookup(std::string_view name) const;
    // A view rooted at directory `dir`. An invalid path is an error; a valid
    // path that names no directory gives a view in which nothing exists.
    Result<FS> Sub(std::string_view dir) const;

  private:
    const Tree* tree_ = nullptr;
    std::string root_;  // empty for the tree itself, else "dir/" with the trailing slash
};

}  // namespace vimbra_plugin::platform::embed
