#include "vimbra_plugin/platform/http/header.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "vimbra_plugin/platform/core/internal/bytes.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"

namespace vimbra_plugin::platform::http {

namespace {

using detail::equalFold;
using detail::tokenBytes;

// Canonical-form check as a two-state machine: row 0 expects an upper-case
// letter (the start and after '-'), row 1 a lower-case one; each entry is the
// next row, or notCanonical. One load per byte, as every field name passes here.
constexpr std::uint8_t notCanonical = 2;
constexpr std::array<std::uint8_t, 512> canonicalStep = [] {
    std::array<std::uint8_t, 512> table{};
    for (int row = 0; row < 2; ++row) {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t next = c == '-' ? 0 : 1;
            if (!tokenBytes[c] || (row == 0 && c >= 'a' && c <= 'z') ||
                (row == 1 && c >= 'A' && c <= 'Z'))
                next = notCanonical;
            table[row * 256 + c] = next;
        }
    }
    return table;
}();

// Whether `name` is a token already in canonical form, the usual case for
// names written in code and sent by clients: it is then copied as it is.
bool isCanonical(std::string_view name) {
    std::uint8_t row = 0;
    for (char c : name) {
        row = canonicalStep[row * 256u + static_cast<unsigned char>(c)];
        if (row == notCanonical) return false;
    }
    return true;
}

// Out of line, as they are seldom needed: a kept field mostly holds the name
// and the value already, and a header mostly has room. append and Clear are
// then a few compares that save no registers.
[[gnu::noinline]] void refill(Header::Field& f, std::string_view name, std::string_view value) {
    if (!bytes::equal(f.Name, name)) {
        if (isCanonical(name))
            f.Name.assign(name);
        else
            f.Name = CanonicalHeaderKey(name);
    }
    if (!bytes::equal(f.Value, value)) f.Value.assign(value);
}

// A new slot, filled, then counted in `size`.
[[gnu::noinline]] void appendSlot(std::vector<Header::Field>& fields, size_t& size,
                                  std::string_view name, std::string_view value) {
    refill(fields.emplace_back(), name, value);
    ++size;
}

[[gnu::noinline]] void dropSlots(std::vector<Header::Field>& fields, size_t kept) {
    fields.resize(kept);
}

// Header::Get over `fields`, every name compared folded; out of line, so
// that its exact search saves no registers.
[[gnu::noinline]] std::string_view getFolded(std::span<const Header::Field> fields,
                                             std::string_view name) {
    for (const Header::Field& f : fields) {
        if (equalFold(f.Name, name)) return f.Value;
    }
    return {};
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    if (isCanonical(name)) return std::string(name);
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (!tokenBytes[static_cast<unsigned char>(c)]) return std::string(name);
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
        upper = c == '-';
    }
    return out;
}

std::string_view Header::Get(std::string_view name) const {
    // Names are stored in canonical form and mostly asked for in it: the
    // exact comparison, a word at a time, settles nearly every lookup, and
    // the folding search takes over only at the first name of the same
    // length that is not the same bytes.
    const std::span<const Field> fields = Fields();
    for (size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        if (f.Name.size() != name.size()) continue;
        if (bytes::equal(f.Name, name)) return f.Value;
        return getFolded(fields.subspan(i), name);
    }
    return {};
}

bool Header::Has(std::string_view name) const {
    const auto fields = Fields();
    return std::any_of(fields.begin(), fields.end(),
                       [&](const Field& f) { return equalFold(f.Name, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Field& f : Fields()) {
        if (equalFold(f.Name, name)) out.emplace_back(f.Value);
    }
    return out;
}

void Header::Set(std::string_view name, std::string_view value) {
    // Mostly set on a header that holds nothing yet (a handler's reply), where
    // it is an append: the search stays out of line with its saved registers.
    if (size_ == 0) return append(name, value);
    replace(name, value);
}

[[gnu::noinline]] void Header::replace(std::string_view name, std::string_view value) {
    for (size_t i = 0; i < size_; ++i) {
        if (equalFold(fields_[i].Name, name)) {
            if (!bytes::equal(fields_[i].Value, value)) {
                fields_[i].Value.assign(value);
                mark_.Changed = true;
            }
            eraseNamed(i + 1, name);
            return;
        }
    }
    append(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
    append(name, value);
}

void Header::append(std::string_view name, std::string_view value) {
    if (size_ == fields_.size()) {
        mark_.Changed = true;
        return appendSlot(fields_, size_, name, value);
    }
    Field& f = fields_[size_++];
    // A kept field mostly held this very name last time, and often this very
    // value (a server's replies, a client's repeated fields): nothing to redo.
    if (bytes::equal(f.Name, name) && bytes::equal(f.Value, value)) return;
    mark_.Changed = true;
    refill(f, name, value);
}

void Header::Del(std::string_view name) {
    eraseNamed(0, name);
}

void Header::eraseNamed(size_t from, std::string_view name) {
    // Most calls find nothing to drop. The dropped fields are swapped behind
    // the kept ones, where their storage stays for the next fields.
    size_t kept = from;
    for (size_t i = from; i < size_; ++i) {
        if (equalFold(fields_[i].Name, name)) continue;
        if (kept != i) {
            std::swap(fields_[kept], fields_[i]);
            mark_.Changed = true;
        }
        ++kept;
    }
    size_ = kept;
}

void Header::Clear() {
    // Keep the storage of as many fields as a usual message has, not that of
    // an unusually long one.
    constexpr size_t kept = 32;
    if (fields_.size() > kept) dropSlots(fields_, kept);
    size_ = 0;
}

}  // namespace vimbra_plugin::platform::http
