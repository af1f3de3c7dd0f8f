#pragma once

#include <string_view>

namespace test_support {

// The description vimbra-waf prints on -introspect, without the final line feed.
inline constexpr std::string_view WafIntrospection =
    "{\n"
    " \"id\": \"vimbra-waf\",\n"
    " \"name\": \"Vimbra WAF\",\n"
    " \"author\": \"Vimbra Community\",\n"
    " \"author_contact\": \"\",\n"
    " \"description\": \"Web Application Firewall plugin for Vimbra.\",\n"
    " \"url\": \"\",\n"
    " \"type\": 1,\n"
    " \"version_major\": 1,\n"
    " \"version_minor\": 0,\n"
    " \"version_patch\": 0,\n"
    " \"static_capture_paths\": null,\n"
    " \"static_capture_ingress\": \"\",\n"
    " \"dynamic_capture_sniff\": \"\",\n"
    " \"dynamic_capture_ingress\": \"\",\n"
    " \"ui_path\": \"/ui\",\n"
    " \"subscription_path\": \"\",\n"
    " \"subscriptions_events\": null,\n"
    " \"permitted_api_endpoints\": null\n"
    "}";

}  // namespace test_support
