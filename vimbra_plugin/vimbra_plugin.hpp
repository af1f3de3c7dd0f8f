#pragma once

// The records a plugin and its host exchange, and the command-line handshake
// that carries them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimbra_plugin/platform/core/result.hpp"

namespace vimbra_plugin {

using platform::Error;
using platform::Result;

// The kind of plugin, as the host knows it.
using PluginType = int64_t;
inline constexpr PluginType PluginType_Router = 0;
inline constexpr PluginType PluginType_Utilities = 1;

// Status codes of the host's capture exchange; declared for plugins that
// take part in it, used by nothing in the SDK itself.
using ControlStatusCode = int64_t;
inline constexpr ControlStatusCode ControlStatusCode_CAPTURED = 280;
inline constexpr ControlStatusCode ControlStatusCode_UNHANDLED = 284;
inline constexpr ControlStatusCode ControlStatusCode_ERROR = 580;

// The SDK carries the capture and permitted-endpoint records to the host
// without interpreting them.
struct StaticCaptureRule {
    std::string CapturePath;  // "capture_path"
};

struct PermittedAPIEndpoint {
    std::string Method;    // "method"
    std::string Endpoint;  // "endpoint"
    std::string Reason;    // "reason"
};

// The plugin's self-description, printed on "-introspect". An absent list or
// map (std::nullopt) is written as null, an empty one as [] or {}.
struct IntroSpect {
    std::string ID;                                                    // "id"
    std::string Name;                                                  // "name"
    std::string Author;                                                // "author"
    std::string AuthorContact;                                         // "author_contact"
    std::string Description;                                           // "description"
    std::string URL;                                                   // "url"
    PluginType Type = 0;                                               // "type"
    int64_t VersionMajor = 0;                                          // "version_major"
    int64_t VersionMinor = 0;                                          // "version_minor"
    int64_t VersionPatch = 0;                                          // "version_patch"
    std::optional<std::vector<StaticCaptureRule>> StaticCapturePaths;  // "static_capture_paths"
    std::string StaticCaptureIngress;                                  // "static_capture_ingress"
    std::string DynamicCaptureSniff;                                   // "dynamic_capture_sniff"
    std::string DynamicCaptureIngress;                                 // "dynamic_capture_ingress"
    std::string UIPath;            // "ui_path": URL prefix of the plugin's web UI
    std::string SubscriptionPath;  // "subscription_path"
    std::optional<std::map<std::string, std::string>>
        SubscriptionsEvents;  // "subscriptions_events"
    std::optional<std::vector<PermittedAPIEndpoint>>
        PermittedAPIEndpoints;  // "permitted_api_endpoints"
};

// Facts about the running host, handed over inside the configuration.
struct RuntimeConstantValue {
    std::string VimbraVersion;      // "vimbra_version"
    std::string VimbraUUID;         // "vimbra_uuid"
    bool DevelopmentBuild = false;  // "development_build"
};

// The configuration the host hands over with "-configure".
struct ConfigureSpec {
    int64_t Port = 0;                   // "port": TCP port to serve HTTP on
    RuntimeConstantValue RuntimeConst;  // "runtime_const"
    std::string APIKey;                 // "api_key", left out when empty
    int64_t VimbraPort = 0;             // "vimbra_port", left out when zero
};

// The JSON forms. Encoding never fails; `indent` true gives the one-space
// indented layout the handshake prints, false the compact form.
std::string EncodeIntroSpect(const IntroSpect& spec, bool indent = true);
std::string EncodeConfigureSpec(const ConfigureSpec& spec, bool indent = true);
// Strict decoding: exactly one JSON value. Keys match exactly or else
// ignoring case, unknown keys are skipped and null leaves a field as it is; a
// value of the wrong kind, or a number that is no 64-bit integer for an
// integer field, is an error with a message, and then no record is returned.
Result<ConfigureSpec> DecodeConfigureSpec(std::string_view json);

// The process's argument vector, element 0 being the program's name.
using Args = std::span<const char* const>;

// With "-introspect" as element 1, prints the description and ends the
// process with status 0; otherwise returns without any effect.
void ServeIntroSpect(const IntroSpect& pluginSpect, Args args);
// The configuration from "-configure=JSON" or "-configure JSON", or an error
// ("-configure flag not found", "no argument after -configure flag", or the
// decoder's message).
Result<ConfigureSpec> RecvConfigureSpec(Args args);
// ServeIntroSpect, then RecvConfigureSpec: the one call an entry point makes.
Result<ConfigureSpec> ServeAndRecvSpec(const IntroSpect& pluginSpect, Args args);
// The same, with main's own parameters: ServeAndRecvSpec(spec, argc, argv).
Result<ConfigureSpec> ServeAndRecvSpec(const IntroSpect& pluginSpect, int argc,
                                       const char* const* argv);

}  // namespace vimbra_plugin
