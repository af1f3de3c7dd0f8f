#pragma once

#include <string_view>

namespace vimbra_plugin::platform::http {

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace vimbra_plugin::platform::http
