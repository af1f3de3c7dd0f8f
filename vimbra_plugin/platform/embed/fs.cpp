#include "vimbra_plugin/platform/embed/fs.hpp"

#include <algorithm>
#include <cstring>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"

namespace vimbra_plugin::platform::embed {

namespace {

// Three-way comparison of `path` with the concatenation a + b, without
// building the concatenation: lookups run per request.
int compareJoined(std::string_view path, std::string_view a, std::string_view b) {
    const std::size_t n = std::min(path.size(), a.size());
    if (n > 0) {
        // Most probes of a search are decided by the first byte.
        if (path[0] != a[0])
            return static_cast<unsigned char>(path[0]) < static_cast<unsigned char>(a[0]) ? -1 : 1;
        if (int c = std::memcmp(path.data(), a.data(), n); c != 0) return c;
    }
    if (path.size() < a.size()) return -1;
    return path.substr(a.size()).compare(b);
}

std::string_view baseName(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Error notExist(std::string_view op, std::string_view name) {
    return MakeError(std::string(op) + " " + std::string(name) + ": file does not exist");
}

// Whether `path` is the concatenation a + b.
bool equalsJoined(std::string_view path, std::string_view a, std::string_view b) {
    return path.size() == a.size() + b.size() && bytes::equal(path.substr(0, a.size()), a) &&
           bytes::equal(path.substr(a.size()), b);
}

// Inline in the lookup of a name, which needs few registers besides.
[[gnu::always_inline]] inline const Entry* findInSlots(const Tree& tree, std::uint32_t hash,
                                                       std::string_view a, std::string_view b) {
    // At most half the slots are taken: the probe ends at an empty one.
    for (std::size_t at = hash & tree.SlotMask;; at = (at + 1) & tree.SlotMask) {
        const std::uint32_t slot = tree.Slots[at];
        if (slot == 0) return nullptr;
        const Entry& e = tree.Entries[slot - 1];
        if (equalsJoined(e.Path, a, b)) return &e;
    }
}

const Entry* bisect(const Tree& tree, std::string_view a, std::string_view b) {
    const Entry* first = tree.Entries;
    const Entry* last = first + tree.Count;
    const Entry* it = std::lower_bound(
        first, last, 0, [&](const Entry& e, int) { return compareJoined(e.Path, a, b) < 0; });
    if (it == last || compareJoined(it->Path, a, b) != 0) return nullptr;
    return it;
}

// The entry of the view's root directory itself. This and the search of a
// tree without slots are out of line: the lookup of a name in the slots
// keeps their registers unsaved.
[[gnu::noinline]] const Entry* lookupRoot(const Tree& tree, std::string_view root) {
    // The root's path is its own, without the slash a view's root ends in.
    const std::string_view path =
        root.empty() ? std::string_view(".") : root.substr(0, root.size() - 1);
    return tree.Slots != nullptr ? findInSlots(tree, PathHash(path), path, {})
                                 : bisect(tree, path, {});
}

[[gnu::noinline]] const Entry* lookupBisected(const Tree& tree, std::string_view root,
                                              std::string_view name) {
    return ValidPath(name) ? bisect(tree, root, name) : nullptr;
}

}  // namespace

const Entry* FS::Lookup(std::string_view name) const {
    if (tree_ == nullptr) return nullptr;
    if (name == ".") return lookupRoot(*tree_, root_);
    if (tree_->Slots == nullptr) return lookupBisected(*tree_, root_, name);
    // The slots hold only valid paths, and the root is one with its slash: a
    // name that completes one to a match is valid.
    return findInSlots(*tree_, detail::pathHashOn(rootHash_, name), root_, name);
}

Result<std::string_view> FS::ReadFile(std::string_view name) const {
    const Entry* e = Lookup(name);
    if (e == nullptr) return notExist("open", name);
    if (e->IsDir) return MakeError("read " + std::string(name) + ": is a directory");
    return e->Data;
}

Result<Node> FS::Open(std::string_view name) const {
    const Entry* e = Lookup(name);
    if (e == nullptr) return notExist("open", name);
    Node node;
    node.Name = baseName(e->Path);
    node.IsDir = e->IsDir;
    node.Data = e->Data;
    if (!e->IsDir) return node;

    const Entry* end = tree_->Entries + tree_->Count;
    if (e->Path == ".") {
        // The root holds every top-level entry; "." itself sorts among them.
        for (const Entry* it = tree_->Entries; it != end; ++it)
            if (it != e && it->Path.find('/') == std::string_view::npos)
                node.Children.push_back(it);
        return node;
    }
    // Everything below "dir/" is contiguous in bytewise order and follows
    // "dir" after any sibling like "dir-x"; direct children come in name order.
    std::string_view dir = e->Path;
    const Entry* it = std::lower_bound(
        e + 1, end, 0, [&](const Entry& x, int) { return compareJoined(x.Path, dir, "/") < 0; });
    for (; it != end; ++it) {
        std::string_view p = it->Path;
        if (p.size() <= dir.size() || p.compare(0, dir.size(), dir) != 0 || p[dir.size()] != '/')
            break;
        if (p.find('/', dir.size() + 1) == std::string_view::npos) node.Children.push_back(it);
    }
    return node;
}

Result<FS> FS::Sub(std::string_view dir) const {
    if (!ValidPath(dir)) return MakeError("sub " + std::string(dir) + ": invalid argument");
    if (dir == ".") return *this;
    // Sized once and filled by two copies: a UI makes its view per request.
    Result<FS> sub = FS(tree_);
    std::string& root = sub->root_;
    root.assign(root_.size() + dir.size() + 1, '/');
    root_.copy(root.data(), root_.size());
    dir.copy(root.data() + root_.size(), dir.size());
    sub->rootHash_ = PathHash(root);
    return sub;
}

}  // namespace vimbra_plugin::platform::embed
