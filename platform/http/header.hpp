#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Returns the canonical form of a header name: the first letter and every
// letter after a hyphen upper-case, the rest lower-case ("x-foo" gives
// "X-Foo"). A name holding a space or a byte that is not a token character
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// HTTP header fields in arrival order. Names are stored in canonical form;
// lookups ignore letter case and the first value of a name wins.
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
    void Clear() { fields_.clear(); }

    // All fields, in arrival order, repeated names included.
    const std::vector<Field>& Fields() const { return fields_; }
    bool Empty() const { return fields_.empty(); }

  private:
    void append(std::string_view name, std::string_view value);

    std::vector<Field> fields_;
};

}  // namespace platform::http
