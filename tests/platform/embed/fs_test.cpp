/*
 * Checks path validation, reading, opening, lookup and sub-views of an embedded file tree. Most
 * tests run against the testFS fixture and state its exact contents, so adding or removing a
 * fixture file means updating the child lists and the totals of 19 files and 6 directories. Two
 * tests build small constant trees by hand instead, once with a slot index and once without, to
 * compare the two ways of searching. The tree walks start at "." and feed each directory's listed
 * paths back into the next call, so listing and lookup check each other.
 */
#include "vimbra_plugin/platform/embed/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <string>
#include <vector>

#include "testFS.hpp"

namespace vimbra_plugin::platform::embed {
namespace {

// "." is valid only as the whole name. Otherwise a name is made of elements separated by single
// slashes, none of them empty, "." or "..". Dots inside a longer element are ordinary, so "a..b"
// and "..." pass.
TEST(ValidPath, FollowsTheTreeRules) {
    struct Case {
        // A view rather than a C string, so that a case can hold a NUL: with its explicit length
        // of 3, "a\0b" is tested whole and not cut to "a".
        std::string_view name;
        bool valid;
    };
    const Case cases[] = {
        {".", true},
        {"web", true},
        {"web/index.html", true},
        {"a/b/c", true},
        {"...", true},
        {"a..b", true},
        {".hidden", true},
        {"a\\..\\b", true},  // backslash is an ordinary byte
        {std::string_view("a\0b", 3), true},
        {"", false},
        {"/", false},
        {"/web", false},
        {"web/", false},
        {"web//index.html", false},
        {"./web", false},
        {"web/.", false},
        {"web/./x", false},
        {"..", false},
        {"../web", false},
        {"web/..", false},
        {"web/../web", false},
        {"./", false},
        {"//", false},
    };
    // The quotes in the message keep the empty name visible when its case fails.
    for (const auto& c : cases) EXPECT_EQ(ValidPath(c.name), c.valid) << '"' << c.name << '"';
}

TEST(FsReadFile, ReturnsTheEmbeddedBytesWithoutCopying) {
    auto digits = testFS.ReadFile("web/digits.txt");
    ASSERT_TRUE(digits.Ok()) << digits.Err().What();
    EXPECT_EQ(*digits, "0123456789\n");
    auto again = testFS.ReadFile("web/digits.txt");
    ASSERT_TRUE(again.Ok());
    // Compares addresses, not contents: a copy with equal bytes would fail here.
    EXPECT_EQ(again->data(), digits->data()) << "each read must point at the same static bytes";

    auto blob = testFS.ReadFile("web/blob.bin");
    ASSERT_TRUE(blob.Ok());
    // The length is given because the data starts with a NUL, which would otherwise end the view
    // at once: 7 bytes, then "binary", then a NUL make 14. The literal is split because the "b"
    // after \x80 would be read as another hex digit.
    EXPECT_EQ(*blob, std::string_view("\x00\x01\x02\x03\xff\xfe\x80"
                                      "binary\x00",
                                      14));

    // A file of no bytes is a successful read with an empty view, distinct from the error for a
    // missing file.
    auto empty = testFS.ReadFile("web/empty");
    ASSERT_TRUE(empty.Ok());
    EXPECT_TRUE(empty->empty());
}

TEST(FsReadFile, LargeFileIsWhole) {
    auto large = testFS.ReadFile("web/large.txt");
    ASSERT_TRUE(large.Ok());
    ASSERT_GT(large->size(), 64u * 1024);
    // Every line starts with its own offset, so a dropped or shifted chunk shows.
    std::size_t lines = 0;
    // A line is 36 bytes: 8 digits of offset first and the newline at index 35. The third line,
    // for example, sits at 72 and must start with "00000072".
    for (std::size_t off = 0; off < large->size(); off += 36, ++lines) {
        char want[24];
        std::snprintf(want, sizeof want, "%08zu", off);
        ASSERT_EQ(large->substr(off, 8), want) << "at " << off;
        ASSERT_EQ((*large)[off + 35], '\n');
    }
    // The loop counts a trailing partial line as a whole one, so the product equals the size only
    // if the file ends on a line boundary.
    EXPECT_EQ(lines * 36, large->size());
}

// Malformed names get the same "open" error as missing ones; only an entry that exists and is a
// directory gives the "read" error. "web/digits.txt/x" is well formed but lies below a file, so it
// counts as missing.
TEST(FsReadFile, ErrorsForDirectoriesMissingAndInvalidPaths) {
    struct Case {
        std::string_view name;
        std::string_view message;
    };
    const Case cases[] = {
        {"web/missing.css", "open web/missing.css: file does not exist"},
        {"web/sub/../digits.txt", "open web/sub/../digits.txt: file does not exist"},
        {"/web/digits.txt", "open /web/digits.txt: file does not exist"},
        {"web//digits.txt", "open web//digits.txt: file does not exist"},
        {"web/digits.txt/", "open web/digits.txt/: file does not exist"},
        {"web/digits.txt/x", "open web/digits.txt/x: file does not exist"},
        {"web/sub", "read web/sub: is a directory"},
        {".", "read .: is a directory"},
    };
    for (const auto& c : cases) {
        auto r = testFS.ReadFile(c.name);
        ASSERT_FALSE(r.Ok()) << c.name;
        EXPECT_EQ(r.Err().What(), c.message);
    }
}

// Reduces each child to its last path element and marks directories with a slash, so that one list
// comparison checks names, kinds and order: "web/sub" becomes "sub/".
std::vector<std::string> childNames(const Node& n) {
    std::vector<std::string> names;
    for (const Entry* e : n.Children) {
        std::string_view p = e->Path;
        // With no slash in the path, rfind gives npos and adding 1 wraps to 0, so a top-level
        // "web" is kept whole.
        names.emplace_back(p.substr(p.rfind('/') + 1));
        if (e->IsDir) names.back() += '/';
    }
    return names;
}

TEST(FsOpen, DirectoriesListDirectChildrenSortedBytewise) {
    auto root = testFS.Open(".");
    ASSERT_TRUE(root.Ok());
    EXPECT_TRUE(root->IsDir);
    EXPECT_EQ(root->Name, ".");
    // The root's own entry "." must not appear among its children.
    EXPECT_EQ(childNames(*root), std::vector<std::string>{"web/"});

    auto web = testFS.Open("web");
    ASSERT_TRUE(web.Ok());
    EXPECT_EQ(web->Name, "web");
    EXPECT_EQ(
        childNames(*web),
        (std::vector<std::string>{"app.js", "blob.bin", "digits.txt", "docs/", "empty",
                                  "index.html", "large.txt", "odd/", "page", "style.css", "sub/"}));

    // Names that need escaping in the generated source, and one above ASCII
    // that sorts last only when bytes compare unsigned.
    auto odd = testFS.Open("web/odd");
    ASSERT_TRUE(odd.Ok());
    EXPECT_EQ(childNames(*odd), (std::vector<std::string>{"%41", "'<>&", "?x=1#y", "b b", "c:d",
                                                          "tab\there", "z/", "\xc3\xa9.txt"}));
    // Entry paths are full paths from the tree's root, so they can go straight back into ReadFile.
    // Each file here holds the same two bytes, which leaves the unusual names as the thing under
    // test.
    for (const Entry* e : odd->Children) {
        if (e->IsDir) continue;
        auto data = testFS.ReadFile(e->Path);
        ASSERT_TRUE(data.Ok()) << e->Path;
        EXPECT_EQ(*data, "q\n") << e->Path;
    }

    // Opening a file gives its bytes in the node itself and an empty child list.
    auto file = testFS.Open("web/sub/b b.txt");
    ASSERT_TRUE(file.Ok());
    EXPECT_FALSE(file->IsDir);
    EXPECT_EQ(file->Name, "b b.txt");
    EXPECT_EQ(file->Data, "a name with a space\n");
    EXPECT_TRUE(file->Children.empty());
}

// Walks the whole tree through Open alone: every entry a directory lists must
// be found again by its path, which fails if the entries are not sorted the
// way the lookup searches them.
TEST(FsOpen, EveryListedEntryCanBeOpened) {
    // Paths still to visit, taken from the back, so the walk goes depth first without recursion.
    std::vector<std::string> pending{"."};
    int files = 0, dirs = 0;
    while (!pending.empty()) {
        std::string path = pending.back();
        pending.pop_back();
        auto node = testFS.Open(path);
        ASSERT_TRUE(node.Ok()) << path << ": " << node.Err().What();
        if (!node->IsDir) {
            ++files;
            continue;
        }
        ++dirs;
        for (const Entry* e : node->Children) pending.emplace_back(e->Path);
    }
    // Without the totals, a directory that wrongly listed nothing would shorten the walk and still
    // pass.
    EXPECT_EQ(files, 19);
    EXPECT_EQ(dirs, 6);  // ., web, docs, odd, odd/z, sub
}

// Names are matched byte for byte. "web/sub/%2541" would decode to "web/sub/%41", which exists, so
// finding it would reveal percent-decoding; "Web" does the same for ignoring case.
TEST(FsOpen, MissingAndInvalidPathsDoNotExist) {
    for (std::string_view name : {"web/nope", "", "/", "web/", "web/./sub", "web/../web", "..",
                                  "web/sub/%2541", "web/digits.txt/x", "Web"}) {
        auto r = testFS.Open(name);
        ASSERT_FALSE(r.Ok()) << name;
        EXPECT_TRUE(r.Err().What().ends_with("file does not exist")) << r.Err().What();
    }
}

// Lookup is Open without the error value and the listing: it finds the
// same entry for every path of the tree, in a view too, and nothing where
// Open fails.
TEST(FsLookup, FindsWhatOpenFinds) {
    std::vector<std::string> pending{"."};
    int found = 0;
    while (!pending.empty()) {
        std::string path = pending.back();
        pending.pop_back();
        auto node = testFS.Open(path);
        ASSERT_TRUE(node.Ok()) << path;
        const Entry* e = testFS.Lookup(path);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->Path, path);
        EXPECT_EQ(e->IsDir, node->IsDir) << path;
        // The same address shows that both calls reached the same embedded bytes, not just equal
        // ones.
        EXPECT_EQ(e->Data.data(), node->Data.data()) << path;
        ++found;
        for (const Entry* child : node->Children) pending.emplace_back(child->Path);
    }
    // The 19 files and 6 directories of the walk above.
    EXPECT_EQ(found, 25);

    for (std::string_view name : {"web/nope", "", "/", "web/", "web/./sub", "web/../web", "..",
                                  "web/sub/%2541", "web/digits.txt/x", "Web"}) {
        EXPECT_EQ(testFS.Lookup(name), nullptr) << name;
    }

    auto web = testFS.Sub("web");
    ASSERT_TRUE(web.Ok());
    const Entry* css = web->Lookup("style.css");
    ASSERT_NE(css, nullptr);
    // A view changes how names are looked up, not the entries: the path found is still the full
    // one from the tree's root.
    EXPECT_EQ(css->Path, "web/style.css");
    const Entry* root = web->Lookup(".");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Path, "web");
    // Names are taken relative to the view, so this one would have to exist as
    // "web/web/style.css".
    EXPECT_EQ(web->Lookup("web/style.css"), nullptr);
    EXPECT_EQ(web->Lookup("../web/style.css"), nullptr);
}

// A tree with its slots finds what the same tree searched by bisection finds,
// in the whole tree and in views, also where entries share a home slot.
TEST(FsLookup, SlotsFindWhatBisectionFinds) {
    // "a-b" sorts between "a" and "a/b" because '-' comes before '/', so a directory's contents
    // need not follow it directly. Pairs such as "a/b" and "a/bb" test that a match covers the
    // whole path, not a prefix. The data strings differ, but the comparison below goes by entry
    // address.
    static constexpr Entry entries[] = {
        {".", {}, true},
        {"a", {}, true},
        {"a-b", "5", false},
        {"a/b", "1", false},
        {"a/bb", "2", false},
        {"a/c", {}, true},
        {"a/c/d", "3", false},
        {"a/c/e.css", "4", false},
        {"ab", {}, true},
        {"ab/x", "6", false},
        {"b", "7", false},
        {"c", {}, true},
        {"c/0", "8", false},
        {"c/1", "9", false},
        {"c/2", "10", false},
        {"c/3", "11", false},
        {"c/4", "12", false},
        {"c/5", "13", false},
        {"c/6", "14", false},
        {"c/7", "15", false},
        {"c/8", "16", false},
        {"c/9", "17", false},
        {"index.html", "18", false},
    };
    static_assert(std::is_sorted(std::begin(entries), std::end(entries),
                                 [](const Entry& x, const Entry& y) { return x.Path < y.Path; }),
                  "bisection needs the bytewise order the generated code has");
    // These are static because the constant trees below store pointers to them, and a constant
    // expression may only hold the address of an object with static storage.
    static constexpr auto slots = IndexSlots(entries);
    static constexpr Tree indexed{entries, std::size(entries), slots.data(), slots.size() - 1};
    // Built over the same array but without slots, so an entry found through either tree has the
    // same address.
    static constexpr Tree bisected{entries, std::size(entries)};
    // At least 46 slots for the 23 entries.
    ASSERT_GE(slots.size(), 2 * std::size(entries));

    std::size_t displaced = 0;
    for (std::size_t at = 0; at < slots.size(); ++at) {
        // A slot holds an entry's index plus 1, which leaves 0 to mean empty.
        if (slots[at] == 0) continue;
        // The home slot is the path's hash masked to the table size. An entry sitting anywhere
        // else was moved on by a collision, and finding it takes more than one probe.
        if ((PathHash(entries[slots[at] - 1].Path) & (slots.size() - 1)) != at) ++displaced;
    }
    EXPECT_GT(displaced, 0u) << "no entry is found past its home slot: probing goes untested";

    struct Case {
        std::string_view root;  // "" for the whole tree
        std::string_view name;
    };
    std::vector<Case> cases;
    for (const Entry& e : entries) cases.push_back({"", e.Path});
    // Near misses: names cut short, such as "index.htm", names one step too long, such as "c/10",
    // and one below a file.
    for (std::string_view name : {"a/bc", "a/c/e", "c/10", "a-", "index.htm", "z", "a/c/d/e"})
        cases.push_back({"", name});
    for (std::string_view name : {".", "b", "bb", "c", "c/d", "c/e.css", "x", "c/e"})
        cases.push_back({"a", name});
    for (std::string_view name : {".", "0", "9", "10"}) cases.push_back({"c", name});
    for (std::string_view name : {".", "x"}) cases.push_back({"a/c/d", name});

    int found = 0;
    for (const Case& c : cases) {
        FS viaSlots(&indexed), viaBisection(&bisected);
        if (!c.root.empty()) {
            viaSlots = *FS(&indexed).Sub(c.root);
            viaBisection = *FS(&bisected).Sub(c.root);
        }
        // The bisected tree supplies the expected answer, a null pointer included, so both
        // searches must also agree on what is missing.
        const Entry* want = viaBisection.Lookup(c.name);
        EXPECT_EQ(viaSlots.Lookup(c.name), want) << '"' << c.root << "\" + \"" << c.name << '"';
        if (want != nullptr) ++found;
    }
    // Two searches that both found nothing would agree, so the hits are counted: all 23 entries, 6
    // names under "a" ("x" and "c/e" miss), 3 under "c" ("10" misses) and "." under "a/c/d", 33 in
    // all.
    EXPECT_EQ(found, static_cast<int>(std::size(entries)) + 6 + 3 + 1);
}

// A tree made by hand may hold paths that no valid name names: neither search
// finds them, whether the name is looked up in the whole tree or in a view.
TEST(FsLookup, InvalidNamesFindNothingEvenWhereAPathMatches) {
    static constexpr Entry entries[] = {
        {".", {}, true},        {"./x", "1", false},  {"a", {}, true},
        {"a/../b", "2", false}, {"a//b", "3", false}, {"b/", "4", false},
    };
    static_assert(std::is_sorted(std::begin(entries), std::end(entries),
                                 [](const Entry& x, const Entry& y) { return x.Path < y.Path; }));
    static constexpr auto slots = IndexSlots(entries);
    static constexpr Tree indexed{entries, std::size(entries), slots.data(), slots.size() - 1};
    static constexpr Tree bisected{entries, std::size(entries)};
    for (const Tree* tree : {&indexed, &bisected}) {
        const FS fs(tree);
        for (std::string_view name : {"./x", "a/../b", "a//b", "b/"})
            EXPECT_EQ(fs.Lookup(name), nullptr) << name;
        // Joined to this root, "../b" and "/b" spell "a/../b" and "a//b", which are both in the
        // array. They are missed only if the name is validated as given, not just searched for
        // after joining.
        const FS a = *fs.Sub("a");
        for (std::string_view name : {"../b", "/b"}) EXPECT_EQ(a.Lookup(name), nullptr) << name;
        // Shows that the view itself works, so the null results above come from the names.
        EXPECT_NE(a.Lookup("."), nullptr);
    }
}

TEST(FsSub, ViewIsRootedAtTheDirectory) {
    auto web = testFS.Sub("web");
    ASSERT_TRUE(web.Ok());
    auto css = web->ReadFile("style.css");
    ASSERT_TRUE(css.Ok());
    EXPECT_EQ(*css, "body { margin: 0; }\n");
    EXPECT_FALSE(web->ReadFile("web/style.css").Ok());

    auto root = web->Open(".");
    ASSERT_TRUE(root.Ok());
    EXPECT_TRUE(root->IsDir);
    // The same 11 children that the listing test names for "web".
    EXPECT_EQ(root->Children.size(), 11u);

    // A view of a view: roots add up, so this one stands at "web/sub".
    auto sub = web->Sub("sub");
    ASSERT_TRUE(sub.Ok());
    // The name is literal; decoding it would look for a file called "A".
    auto a = sub->ReadFile("%41");
    ASSERT_TRUE(a.Ok());
    EXPECT_EQ(*a, "the file named %41\n");

    // The view's rules are the tree's: no climbing out through "..".
    EXPECT_FALSE(sub->ReadFile("../digits.txt").Ok());
    EXPECT_FALSE(sub->Open("..").Ok());

    // "." keeps the current root, so names that worked in the first view still work.
    auto same = web->Sub(".");
    ASSERT_TRUE(same.Ok());
    EXPECT_TRUE(same->ReadFile("digits.txt").Ok());
}

// Sub rejects only malformed names. A well-formed directory that does not exist still gives a
// view, and the failure shows when something is opened in it, so callers cannot take success as
// proof that the directory is there.
TEST(FsSub, InvalidPathIsAnErrorMissingDirectoryIsEmpty) {
    for (std::string_view dir : {"", "/web", "web/", "../web", "web/../web", "./web"}) {
        auto r = testFS.Sub(dir);
        ASSERT_FALSE(r.Ok()) << dir;
        EXPECT_EQ(r.Err().What(), "sub " + std::string(dir) + ": invalid argument");
    }

    auto missing = testFS.Sub("nowhere");
    ASSERT_TRUE(missing.Ok());
    EXPECT_FALSE(missing->Open(".").Ok());
    EXPECT_FALSE(missing->Open("web").Ok());

    // The root is joined with its slash: "web/su" and "b/%41" must not meet
    // as "web/sub/%41".
    auto partial = testFS.Sub("web/su");
    ASSERT_TRUE(partial.Ok());
    EXPECT_FALSE(partial->Open("b/%41").Ok());

    // Rooted at a file: "." is that file, nothing lies below it.
    auto file = testFS.Sub("web/digits.txt");
    ASSERT_TRUE(file.Ok());
    auto dot = file->Open(".");
    ASSERT_TRUE(dot.Ok());
    EXPECT_FALSE(dot->IsDir);
    EXPECT_EQ(dot->Data, "0123456789\n");
    EXPECT_FALSE(file->Open("x").Ok());
}

// A default-constructed view has no tree, yet its calls return errors and can be made without a
// check beforehand. Sub succeeds on it as it does for a missing directory, and the result is just
// as empty.
TEST(FsDefault, EmptyFsHoldsNothing) {
    FS none;
    EXPECT_FALSE(none.Open(".").Ok());
    EXPECT_FALSE(none.ReadFile("web/digits.txt").Ok());
    auto sub = none.Sub("web");
    ASSERT_TRUE(sub.Ok());
    EXPECT_FALSE(sub->Open(".").Ok());
}

}  // namespace
}  // namespace vimbra_plugin::platform::embed
