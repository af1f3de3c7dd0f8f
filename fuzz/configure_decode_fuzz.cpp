// Feeds arbitrary bytes to the configuration decoder. Besides crashes and
// sanitizer reports it checks that every accepted record survives an
// encode/decode round trip unchanged, in both layouts; a decoded string that
// kept an invalid UTF-8 byte would fail that, as the encoder replaces it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vimbra_plugin/vimbra_plugin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto spec = vimbra_plugin::DecodeConfigureSpec(text);
    if (!spec) {
        if (spec.Err().Message.empty()) __builtin_trap();
        return 0;
    }
    for (bool indent : {false, true}) {
        const std::string once = vimbra_plugin::EncodeConfigureSpec(*spec, indent);
        auto again = vimbra_plugin::DecodeConfigureSpec(once);
        if (!again || vimbra_plugin::EncodeConfigureSpec(*again, indent) != once) __builtin_trap();
    }
    return 0;
}
