#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vimbra_plugin::platform::http {

namespace detail {
class ResponseFramer;
}

// Returns the canonical form of a header name: the first letter and every
// letter after a hyphen upper-case, the rest lower-case ("x-foo" gives
// "X-Foo"). A name holding a space or a byte that is not a token character
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// HTTP header fields in arrival order. Names are stored in canonical form;
// lookups ignore letter case and the first value of a name wins. A cleared
// header keeps the storage of its fields for the next ones, so a header
// that is filled alike again and again (a server's, request after request)
// allocates nothing.
class Header {
  public:
    struct Field {
        std::string Name;
        std::string Value;
    };

    // First value of `name`, or the empty string.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Every value of `name`, in order.
    std::vector<std::string_view> Values(std::string_view name) const;

    // Replaces every value of `name` by `value`.
    void Set(std::string_view name, std::string_view value);
    // Appends one more value of `name`.
    void Add(std::string_view name, std::string_view value);
    // Removes every value of `name`.
    void Del(std::string_view name);
    void Clear();

    // All fields, in arrival order, repeated names included. Valid until the
    // header is next changed.
    std::span<const Field> Fields() const { return {fields_.data(), size_}; }
    bool Empty() const { return size_ == 0; }

  private:
    // The server's reply framing copies the fields it sends, and clears the
    // mark when it does.
    friend class detail::ResponseFramer;

    // Set when the bytes of a kept field change: while it stays clear, the
    // fields, as many as there were then, are those of the last copy. A
    // header copied or assigned counts as changed.
    struct ChangeMark {
        bool Changed = true;
        ChangeMark() = default;
        ChangeMark(const ChangeMark&) noexcept {}
        ChangeMark& operator=(const ChangeMark&) noexcept {
            Changed = true;
            return *this;
        }
    };

    void append(std::string_view name, std::string_view value);
    // Set on a header that holds fields.
    void replace(std::string_view name, std::string_view value);
    // Drops the fields from `from` on whose name is `name`.
    void eraseNamed(size_t from, std::string_view name);

    // The first size_ are the fields; the rest are kept for their storage.
    std::vector<Field> fields_;
    size_t size_ = 0;
    ChangeMark mark_;
};

}  // namespace vimbra_plugin::platform::http
