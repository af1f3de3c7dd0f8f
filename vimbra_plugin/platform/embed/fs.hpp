#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

// Slots, when set, index Entries by PathHash for lookups in constant time:
// 1 + the entry's number, 0 for an empty slot; SlotMask + 1 slots (a power of
// two) at least twice as many as the entries, the collisions in the slots
// that follow. The generated code builds them at compile time with
// IndexSlots, which leaves out any entry whose path is not valid (ValidPath):
// whatever the slots find was named by a valid path. A tree without them is
// searched by bisection.
struct Tree {
    const Entry* Entries;
    std::size_t Count;
    const std::uint32_t* Slots = nullptr;
    std::size_t SlotMask = 0;
};

// True for a valid tree path: slash-separated, no leading or trailing "/",
// no empty, "." or ".." element; "." alone names the root.
constexpr bool ValidPath(std::string_view name) {
    if (name == ".") return true;
    for (;;) {
        auto slash = name.find('/');
        std::string_view elem = name.substr(0, slash);
        if (elem.empty() || elem == "." || elem == "..") return false;
        if (slash == std::string_view::npos) return true;
        name.remove_prefix(slash + 1);
    }
}

namespace detail {

// FNV-1a of `s` from `h`, the hash of what comes before it. Four bytes a
// turn: a file server hashes a path per request.
constexpr std::uint32_t pathHashOn(std::uint32_t h, std::string_view s) {
    auto step = [&h](char c) { h = (h ^ static_cast<unsigned char>(c)) * 16777619u; };
    std::size_t i = 0;
    for (; i + 4 <= s.size(); i += 4) {
        step(s[i]);
        step(s[i + 1]);
        step(s[i + 2]);
        step(s[i + 3]);
    }
    for (; i < s.size(); ++i) step(s[i]);
    return h;
}

}  // namespace detail

// FNV-1a of the path a + b. It goes on from the hash of a, so a view's lookup
// needs no joined copy of its root and the name, nor its root hashed again.
constexpr std::uint32_t PathHash(std::string_view a, std::string_view b = {}) {
    return detail::pathHashOn(detail::pathHashOn(2166136261u, a), b);
}

// The slots of Tree for `entries`, whose paths are distinct.
template <std::size_t N>
constexpr auto IndexSlots(const Entry (&entries)[N]) {
    constexpr std::size_t size = [] {
        std::size_t n = 2;
        while (n < 2 * N) n *= 2;
        return n;
    }();
    std::array<std::uint32_t, size> slots{};
    for (std::size_t i = 0; i < N; ++i) {
        // No valid name could find it: a lookup that matches needs no check.
        if (!ValidPath(entries[i].Path)) continue;
        std::size_t at = PathHash(entries[i].Path) & (size - 1);
        while (slots[at] != 0) at = (at + 1) & (size - 1);
        slots[at] = static_cast<std::uint32_t>(i + 1);
    }
    return slots;
}

// What Open returns: a file with its bytes, or a directory with its entries.
struct Node {
    std::string_view Name;  // base name in the whole tree ("index.html", "web"; "." for its root)
    bool IsDir = false;
    std::string_view Data;  // file bytes, never copied
    // Direct children of a directory, sorted bytewise by name.
    std::vector<const Entry*> Children;
};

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

    // Equal views show the same directory of the same tree.
    friend bool operator==(const FS&, const FS&) = default;

  private:
    const Tree* tree_ = nullptr;
    std::string root_;  // empty for the tree itself, else "dir/" with the trailing slash
    std::uint32_t rootHash_ = PathHash({});  // of root_, which every lookup's hash starts with
};

}  // namespace vimbra_plugin::platform::embed
