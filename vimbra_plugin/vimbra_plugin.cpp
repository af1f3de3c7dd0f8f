/*
 * Converts the handshake records to and from JSON and finds them on the command line. Encoding is
 * written out by hand, key by key, through the JSON writer, while decoding is driven by field
 * tables that map key names to struct members. ServeAndRecvSpec ties both ends together: it
 * answers an introspection request and ends the process there, or else goes on to search the
 * arguments for the configuration. A key renamed in the configuration encoder must be renamed in
 * its table too, or the two stop matching.
 */
#include "vimbra_plugin/vimbra_plugin.hpp"

#include <cstdio>
#include <string_view>

#include "vimbra_plugin/platform/core/process.hpp"
#include "vimbra_plugin/platform/json/decode.hpp"
#include "vimbra_plugin/platform/json/writer.hpp"

namespace vimbra_plugin {

namespace json = platform::json;

namespace {

// An empty prefix with a one-space indent still selects the indented form; only the default
// constructor gives the compact one.
json::Writer makeWriter(bool indent) {
    return indent ? json::Writer("", " ") : json::Writer();
}

// Keeps an absent list apart from an empty one: std::nullopt gives null, while an empty vector
// gives []. `writeItem` must write exactly one value per call, as the writer adds the commas
// around it.
template <class List, class WriteItem>
void writeList(json::Writer& w, const std::optional<List>& list, WriteItem writeItem) {
    if (!list) {
        w.Null();
        return;
    }
    w.BeginArray();
    for (const auto& item : *list) writeItem(item);
    w.EndArray();
}

constexpr json::Field runtimeConstFields[] = {
    json::MakeField<&RuntimeConstantValue::VimbraVersion>("vimbra_version"),
    json::MakeField<&RuntimeConstantValue::VimbraUUID>("vimbra_uuid"),
    json::MakeField<&RuntimeConstantValue::DevelopmentBuild>("development_build"),
};

// The nested table passed with "runtime_const" tells the decoder how to fill the inner record.
constexpr json::Field configureFields[] = {
    json::MakeField<&ConfigureSpec::Port>("port"),
    json::MakeField<&ConfigureSpec::RuntimeConst>("runtime_const", runtimeConstFields),
    json::MakeField<&ConfigureSpec::APIKey>("api_key"),
    json::MakeField<&ConfigureSpec::VimbraPort>("vimbra_port"),
};

constexpr std::string_view introspectFlag = "-introspect";
constexpr std::string_view configureFlag = "-configure";
constexpr std::string_view configureAssign = "-configure=";

}  // namespace

// Keys come out in the order of these calls, not of the struct, and the host compares the result
// as text, so reordering them changes the wire form.
std::string EncodeIntroSpect(const IntroSpect& spec, bool indent) {
    json::Writer w = makeWriter(indent);
    w.BeginObject();
    w.Key("id");
    w.String(spec.ID);
    w.Key("name");
    w.String(spec.Name);
    w.Key("author");
    w.String(spec.Author);
    w.Key("author_contact");
    w.String(spec.AuthorContact);
    w.Key("description");
    w.String(spec.Description);
    w.Key("url");
    w.String(spec.URL);
    w.Key("type");
    w.Int(spec.Type);
    w.Key("version_major");
    w.Int(spec.VersionMajor);
    w.Key("version_minor");
    w.Int(spec.VersionMinor);
    w.Key("version_patch");
    w.Int(spec.VersionPatch);
    w.Key("static_capture_paths");
    writeList(w, spec.StaticCapturePaths, [&](const StaticCaptureRule& rule) {
        w.BeginObject();
        w.Key("capture_path");
        w.String(rule.CapturePath);
        w.EndObject();
    });
    w.Key("static_capture_ingress");
    w.String(spec.StaticCaptureIngress);
    w.Key("dynamic_capture_sniff");
    w.String(spec.DynamicCaptureSniff);
    w.Key("dynamic_capture_ingress");
    w.String(spec.DynamicCaptureIngress);
    w.Key("ui_path");
    w.String(spec.UIPath);
    w.Key("subscription_path");
    w.String(spec.SubscriptionPath);
    w.Key("subscriptions_events");
    if (spec.SubscriptionsEvents) {
        w.BeginObject();
        // std::map iterates in key order, so the same events give the same text whatever order
        // they were inserted in.
        for (const auto& [event, path] : *spec.SubscriptionsEvents) {
            w.Key(event);
            w.String(path);
        }
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("permitted_api_endpoints");
    writeList(w, spec.PermittedAPIEndpoints, [&](const PermittedAPIEndpoint& endpoint) {
        w.BeginObject();
        w.Key("method");
        w.String(endpoint.Method);
        w.Key("endpoint");
        w.String(endpoint.Endpoint);
        w.Key("reason");
        w.String(endpoint.Reason);
        w.EndObject();
    });
    w.EndObject();
    // Take can be called only on an rvalue, so the writer is moved from and its text handed over
    // without a copy.
    return std::move(w).Take();
}

std::string EncodeConfigureSpec(const ConfigureSpec& spec, bool indent) {
    json::Writer w = makeWriter(indent);
    w.BeginObject();
    w.Key("port");
    w.Int(spec.Port);
    w.Key("runtime_const");
    // Written even when every member has its default value, unlike the two optional keys below.
    w.BeginObject();
    w.Key("vimbra_version");
    w.String(spec.RuntimeConst.VimbraVersion);
    w.Key("vimbra_uuid");
    w.String(spec.RuntimeConst.VimbraUUID);
    w.Key("development_build");
    w.Bool(spec.RuntimeConst.DevelopmentBuild);
    w.EndObject();
    // An empty key is left out instead of written as ""; a default ConfigureSpec already holds the
    // empty string. The zero port below is treated alike.
    if (!spec.APIKey.empty()) {
        w.Key("api_key");
        w.String(spec.APIKey);
    }
    if (spec.VimbraPort != 0) {
        w.Key("vimbra_port");
        w.Int(spec.VimbraPort);
    }
    w.EndObject();
    return std::move(w).Take();
}

Result<ConfigureSpec> DecodeConfigureSpec(std::string_view text) {
    ConfigureSpec spec;
    // DecodeInto fills `spec` in place, and the lambda moves it into the result only once decoding
    // has succeeded.
    return json::DecodeInto(text, configureFields, spec).Transform([&] { return std::move(spec); });
}

void ServeIntroSpect(const IntroSpect& pluginSpect, Args args) {
    // Looks at element 1 alone, so the flag in a later position is ignored. The null test must
    // precede the comparison, which would otherwise build a string_view from a null pointer.
    if (args.size() < 2 || args[1] == nullptr || args[1] != introspectFlag) return;
    std::string text = EncodeIntroSpect(pluginSpect);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    platform::process::Exit(0);
}

Result<ConfigureSpec> RecvConfigureSpec(Args args) {
    // The first match wins: its outcome is returned even if decoding fails, and later flags are
    // not looked at.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == nullptr) continue;
        const std::string_view arg = args[i];
        // The prefix includes the equals sign, so "-configure={}" passes "{}" to the decoder,
        // while a bare "-configure" falls to the test below.
        if (arg.starts_with(configureAssign))
            return DecodeConfigureSpec(arg.substr(configureAssign.size()));
        if (arg == configureFlag) {
            if (i + 1 >= args.size() || args[i + 1] == nullptr) {
                return platform::MakeError("no argument after -configure flag");
            }
            // The next element is taken as JSON whatever it looks like, even if it starts with a
            // dash.
            return DecodeConfigureSpec(args[i + 1]);
        }
    }
    return platform::MakeError("-configure flag not found");
}

Result<ConfigureSpec> ServeAndRecvSpec(const IntroSpect& pluginSpect, Args args) {
    // Has to come first: with "-introspect" the process ends here, so a missing configuration is
    // never reported.
    ServeIntroSpect(pluginSpect, args);
    return RecvConfigureSpec(args);
}

// A null argv or a negative argc becomes an empty span, which ends in the "-configure flag not
// found" error; cast directly, -1 would turn into a huge length.
Result<ConfigureSpec> ServeAndRecvSpec(const IntroSpect& pluginSpect, int argc,
                                       const char* const* argv) {
    return ServeAndRecvSpec(
        pluginSpect, Args(argv, argv == nullptr || argc < 0 ? 0 : static_cast<std::size_t>(argc)));
}

}  // namespace vimbra_plugin
