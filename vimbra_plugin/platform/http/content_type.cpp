/*
 * Chooses the MIME type of a reply in two independent ways, by file name or by content.
 * TypeByExtension packs the extension into a 64-bit key and probes one slot of a hash table that
 * is built from typeTable at compile time; it returns an empty view when the extension is unknown.
 * DetectContentType looks at the leading bytes, tries openers and signatures in a fixed order, and
 * falls back to binary or plain text, so it has an answer for any input. Both keep no state, and
 * the views they return point into string literals, so callers may hold them as long as they like.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "vimbra_plugin/platform/http/file_server.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"

namespace vimbra_plugin::platform::http {

namespace {

struct TypeOf {
    std::string_view Extension;
    std::string_view Type;
};

// Ours alone, never the system's: a reply must not depend on the machine.
constexpr std::array typeTable{
    TypeOf{".css", "text/css; charset=utf-8"},
    TypeOf{".gif", "image/gif"},
    TypeOf{".htm", "text/html; charset=utf-8"},
    TypeOf{".html", "text/html; charset=utf-8"},
    TypeOf{".ico", "image/x-icon"},
    TypeOf{".jpeg", "image/jpeg"},
    TypeOf{".jpg", "image/jpeg"},
    TypeOf{".js", "text/javascript; charset=utf-8"},
    TypeOf{".json", "application/json"},
    TypeOf{".map", "application/json"},
    TypeOf{".mjs", "text/javascript; charset=utf-8"},
    TypeOf{".otf", "font/otf"},
    TypeOf{".pdf", "application/pdf"},
    TypeOf{".png", "image/png"},
    TypeOf{".svg", "image/svg+xml"},
    TypeOf{".ttf", "font/ttf"},
    TypeOf{".txt", "text/plain; charset=utf-8"},
    TypeOf{".wasm", "application/wasm"},
    TypeOf{".webp", "image/webp"},
    TypeOf{".woff", "font/woff"},
    TypeOf{".woff2", "font/woff2"},
    TypeOf{".xml", "text/xml; charset=utf-8"},
};

// An extension (".css") as one number: its bytes from the last one back,
// letters folded, and its length in the top byte (".css" and ".css\0" differ).
// At most seven bytes.
struct ExtensionKey {
    std::uint64_t Bytes = 0;
    std::uint64_t Length = 0;

    constexpr void Push(char c) {
        // The cast keeps a byte above 0x7F from sign-extending over the bytes already pushed. For
        // ".js" the pushes are 's', 'j', '.', giving Bytes 0x736A2E and Length 3, so Value() is
        // 0x03000000'00736A2E.
        Bytes = Bytes << 8 | static_cast<unsigned char>(detail::lowerAscii(c));
        ++Length;
    }
    constexpr std::uint64_t Value() const { return Bytes | Length << 56; }
};

// Must push in the same order as TypeByExtension, last byte first, or the keys in the table would
// never equal those looked up.
constexpr std::uint64_t keyOf(std::string_view extension) {
    ExtensionKey key;
    for (std::size_t n = 1; n <= extension.size(); ++n) key.Push(extension[extension.size() - n]);
    return key.Value();
}

struct KeyedType {
    std::uint64_t Key;
    std::string_view Type;
};

// Also bounds how far TypeByExtension reads back; at present it is 6, from ".woff2".
constexpr std::size_t longestExtension = [] {
    std::size_t longest = 0;
    for (const TypeOf& t : typeTable) longest = std::max(longest, t.Extension.size());
    return longest;
}();
static_assert(longestExtension <= 7, "an extension key holds seven bytes and the length");

// The table by key, each key alone in its slot: a lookup is a multiply and
// one compare, whatever the extension. An empty slot's key is 0, which no
// extension's is (its length is in it).
constexpr std::size_t slotBits = 6;
// Keeps the table at most half full, so that a multiplier without collisions is easy to find. The
// 22 entries need 44 of the 64 slots; beyond 32 entries slotBits has to grow.
static_assert(std::size_t{1} << slotBits >= 2 * typeTable.size());

// The product wraps at 64 bits and its top six bits are the slot, 0 to 63. The top bits are used
// because every byte of the key can affect them, while the low bits depend on the low bits of the
// key alone.
constexpr std::size_t slotOf(std::uint64_t key, std::uint64_t multiplier) {
    return static_cast<std::size_t>((key * multiplier) >> (64 - slotBits));
}

// The first multiplier that gives every key a slot of its own, tried from the
// golden ratio's on along a random walk (neighbouring multipliers place the
// keys alike).
constexpr std::uint64_t slotMultiplier = [] {
    // The "| 1" keeps each multiplier odd, so the wrapped product still differs for different
    // keys. An extension listed twice in typeTable would share its slot under every multiplier:
    // the search could not end, and the build would fail.
    for (std::uint64_t m = 0x9E3779B97F4A7C15u;;
         m = (m * 6364136223846793005u + 1442695040888963407u) | 1) {
        std::array<bool, std::size_t{1} << slotBits> taken{};
        bool alone = true;
        for (const TypeOf& t : typeTable) {
            bool& slot = taken[slotOf(keyOf(t.Extension), m)];
            alone &= !slot;
            slot = true;
        }
        if (alone) return m;
    }
}();

constexpr auto typeSlots = [] {
    std::array<KeyedType, std::size_t{1} << slotBits> slots{};
    for (const TypeOf& t : typeTable)
        slots[slotOf(keyOf(t.Extension), slotMultiplier)] = {keyOf(t.Extension), t.Type};
    return slots;
}();

constexpr std::size_t sniffLength = 512;

bool isBlank(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
bool isBinaryByte(unsigned char c) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so does
    // everything from 0x20 up, which lets UTF-8 through.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML opener, letters in any case, then a space or ">".
bool matchesHtml(std::string_view data, std::string_view tag) {
    // One byte more than the tag is needed: data that ends right after the tag does not match.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        const auto want = static_cast<unsigned char>(tag[i]);
        auto got = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Only letters of the tag are folded,
        // so tags must be written in capitals.
        if (want >= 'A' && want <= 'Z') got &= 0xDF;
        if (got != want) return false;
    }
    // Without this check "<B" would also match "<BLOCKQUOTE".
    char next = data[tag.size()];
    return next == ' ' || next == '>';
}

// A zero mask byte ignores the data there, and the pattern must then hold zero too. Ignored bytes
// still count towards the length: a lone FF FE fails its four-byte pattern.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if ((data[i] & mask[i]) != pattern[i]) return false;
    return true;
}

bool isMp4(std::string_view data) {
    if (data.size() < 12) return false;
    auto byte = [&](std::size_t i) {
        return static_cast<uint32_t>(static_cast<unsigned char>(data[i]));
    };
    uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // The whole first box must lie within the sniffed bytes. With the size a multiple of 4, every
    // brand read below is complete; a size of 0 leaves nothing to read and ends in false.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    for (uint32_t at = 8; at < boxSize; at += 4) {
        if (at == 12) continue;  // the major brand's version
        // Three letters are compared, so "mp41" and "mp42" both count. A box of 24 bytes has its
        // brands checked at 8, 16 and 20.
        if (data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

using namespace std::string_view_literals;

constexpr std::array htmlTags{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Patterns hold zero bytes, so they are written as sv literals, which keep their full length; a
// plain C string would end at the first zero.
struct Signature {
    std::string_view Pattern;
    std::string_view Mask;  // empty: compare Pattern exactly
    std::string_view Type;
};

// Checked in order after the HTML and XML openers; the first match wins.
constexpr std::array signatures{
    Signature{"%PDF-"sv, {}, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    Signature{"BM"sv, {}, "image/bmp"sv},
    Signature{"GIF87a"sv, {}, "image/gif"sv},
    Signature{"GIF89a"sv, {}, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    Signature{".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"sv},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"sv},
};

// After the MP4 check.
constexpr std::array lateSignatures{
    Signature{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    Signature{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, {}, "font/ttf"sv},
    Signature{"OTTO"sv, {}, "font/otf"sv},
    Signature{"ttcf"sv, {}, "font/collection"sv},
    Signature{"wOFF"sv, {}, "font/woff"sv},
    Signature{"wOF2"sv, {}, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, {}, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"sv},
    Signature{"\x00\x61\x73\x6D"sv, {}, "application/wasm"sv},
};

// matchesMasked indexes the mask by pattern position, so a shorter mask would be read past its
// end.
constexpr bool wellFormed(const auto& list) {
    for (const Signature& sig : list)
        if (!sig.Mask.empty() && sig.Mask.size() != sig.Pattern.size()) return false;
    return true;
}
static_assert(wellFormed(signatures) && wellFormed(lateSignatures),
              "mask and pattern differ in length");

bool matches(std::string_view data, const Signature& sig) {
    if (sig.Mask.empty()) return data.starts_with(sig.Pattern);
    return matchesMasked(data, sig.Pattern, sig.Mask);
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
    // The extension, read backwards from the end of the name, letters folded,
    // becomes one number that the table is searched by.
    ExtensionKey key;
    // Stops at the last dot: "app.min.JS" is looked up as ".js". A name with no dot in its last
    // longestExtension bytes gets no type.
    for (std::size_t n = 1; n <= name.size() && n <= longestExtension; ++n) {
        const char c = name[name.size() - n];
        // Any dot further back belongs to a directory.
        if (c == '/') return {};
        key.Push(c);
        if (c == '.') {
            const KeyedType& t = typeSlots[slotOf(key.Value(), slotMultiplier)];
            // An unlisted extension can land in an occupied slot, so the full key decides.
            return t.Key == key.Value() ? t.Type : std::string_view{};
        }
    }
    return {};
}

std::string_view DetectContentType(std::string_view data) {
    if (data.size() > sniffLength) data = data.substr(0, sniffLength);
    std::size_t firstNonBlank = 0;
    while (firstNonBlank < data.size() && isBlank(static_cast<unsigned char>(data[firstNonBlank])))
        ++firstNonBlank;
    // Openers may follow blanks, but signatures are matched from the very first byte: "\n <html>"
    // is HTML, while "\n%PDF-" is not taken for a PDF.
    std::string_view text = data.substr(firstNonBlank);

    for (std::string_view tag : htmlTags)
        if (matchesHtml(text, tag)) return "text/html; charset=utf-8";
    if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
    for (const Signature& sig : signatures)
        if (matches(data, sig)) return sig.Type;
    // Comes before lateSignatures, where one pattern ignores all but its last two bytes and could
    // claim an MP4.
    if (isMp4(data)) return "video/mp4";
    for (const Signature& sig : lateSignatures)
        if (matches(data, sig)) return sig.Type;
    // The skipped blanks are not binary bytes, so scanning text instead of data misses nothing.
    for (char c : text)
        if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
    // Empty input ends here too.
    return "text/plain; charset=utf-8";
}

}  // namespace vimbra_plugin::platform::http
