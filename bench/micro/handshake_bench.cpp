// The handshake's JSON: the description printed on -introspect and the
// configuration decoded from -configure.

#include <benchmark/benchmark.h>

#include <string>

#include "plugin_identity.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"

namespace {

void BM_EncodeIntroSpect(benchmark::State& state) {
    // The description is built once, before the loop, so the timing covers the encoding and the
    // release of the returned string but not the building of the spec.
    const auto spec = vimbra_waf::PluginSpec();
    for (auto _ : state) {
        std::string text = vimbra_plugin::EncodeIntroSpect(spec);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeIntroSpect);

// A description with every list and map filled, and text that needs escaping.
void BM_EncodeIntroSpectFull(benchmark::State& state) {
    auto spec = vimbra_waf::PluginSpec();
    spec.StaticCapturePaths = std::vector<vimbra_plugin::StaticCaptureRule>{
        {"/api/login"}, {"/api/upload"}, {"/admin/\"quoted\"/<tag>"}};
    // The accented letter in a key gives the encoder non-ASCII text, beside the quotes, angle
    // brackets, tab and ampersand in the other values.
    spec.SubscriptionsEvents = std::map<std::string, std::string>{
        {"blacklistTriggered", "/notify/blacklist"}, {"rateLimit\u00e9", "/notify/rate"}};
    spec.PermittedAPIEndpoints = std::vector<vimbra_plugin::PermittedAPIEndpoint>{
        {"GET", "/api/stats", "reads the traffic figures"},
        {"POST", "/api/rules", "writes its rules\tback & forth"}};
    for (auto _ : state) {
        std::string text = vimbra_plugin::EncodeIntroSpect(spec);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeIntroSpectFull);

void BM_DecodeConfigureSpec(benchmark::State& state) {
    // The adjacent raw literals join into one JSON object with no whitespace between its members.
    const std::string json =
        R"({"port":41234,"runtime_const":{"vimbra_version":"3.1.4",)"
        R"("vimbra_uuid":"5a1b6f0e-93d2-4c8b-a1f7-2e4d6c8b0a9f","development_build":false},)"
        R"("api_key":"k-0123456789abcdef0123456789abcdef","vimbra_port":8000})";
    for (auto _ : state) {
        auto config = vimbra_plugin::DecodeConfigureSpec(json);
        // SkipWithError marks the run as failed but does not leave the loop, so the break is
        // needed: without it the code below would read Port from a result that holds no
        // configuration.
        if (!config) {
            state.SkipWithError(config.Err().Message.c_str());
            break;
        }
        benchmark::DoNotOptimize(config->Port);
    }
}
BENCHMARK(BM_DecodeConfigureSpec);

}  // namespace
