#pragma once

// Comma-separated tokens in field values (Connection, Expect), for the request
// checks and the reply framing.

#include <span>
#include <string_view>

#include "vimbra_plugin/platform/http/header.hpp"
#include "vimbra_plugin/platform/http/internal/ascii.hpp"

namespace vimbra_plugin::platform::http::detail {

// Whether any comma-separated element of `value` equals `token`, ignoring
// case and surrounding blanks.
inline bool HasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        if (equalFold(trimBlanks(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The same over every field called `name` (letter case ignored).
inline bool FieldsHaveToken(std::span<const Header::Field> fields, std::string_view name,
                            std::string_view token) {
    for (const auto& f : fields) {
        if (equalFold(f.Name, name) && HasToken(f.Value, token)) return true;
    }
    return false;
}

}  // namespace vimbra_plugin::platform::http::detail
