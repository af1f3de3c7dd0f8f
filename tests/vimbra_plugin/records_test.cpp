/*
 * Tests the JSON form of the two handshake records. IntroSpect is only encoded: its text is
 * compared byte for byte, including indentation, escaping, key order and empty containers.
 * ConfigureSpec is encoded, decoded back to the same values, and decoded from a table of good and
 * bad inputs. The table rows are built by two small helpers and run through one parameterized
 * test, which compares either the decoded fields or the exact error message. No state passes from
 * one test to another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/golden.hpp"
#include "vimbra_plugin/vimbra_plugin.hpp"

namespace {

using namespace vimbra_plugin;

// Sets just the fields that differ from their defaults. The result must encode to the golden text,
// so a change here needs the same change there.
IntroSpect wafSpec() {
    IntroSpect spec;
    spec.ID = "vimbra-waf";
    spec.Name = "Vimbra WAF";
    spec.Author = "Vimbra Community";
    spec.Description = "Web Application Firewall plugin for Vimbra.";
    spec.Type = PluginType_Utilities;
    spec.VersionMajor = 1;
    spec.UIPath = "/ui";
    return spec;
}

TEST(IntroSpectEncodeTest, MatchesTheHandshakeTextByteForByte) {
    EXPECT_EQ(EncodeIntroSpect(wafSpec()), test_support::WafIntrospection);
}

// emplace() makes the optional members present but empty, which must be written as [] and {}. The
// searched strings include the following "," or "}" and so also pin that permitted_api_endpoints
// comes last.
TEST(IntroSpectEncodeTest, EmptyListsAndMapAreNotNull) {
    IntroSpect spec;
    spec.StaticCapturePaths.emplace();
    spec.SubscriptionsEvents.emplace();
    spec.PermittedAPIEndpoints.emplace();
    // Passing false asks for the compact form, without line breaks or spaces; leaving the argument
    // out gives the indented one.
    const std::string text = EncodeIntroSpect(spec, false);
    EXPECT_NE(text.find(R"("static_capture_paths":[],)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("subscriptions_events":{},)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("permitted_api_endpoints":[]})"), std::string::npos) << text;
}

TEST(IntroSpectEncodeTest, NestedRecordsIndentAndMapKeysSortByBytes) {
    IntroSpect spec;
    spec.Name = "a<b";
    spec.Type = PluginType_Router;
    spec.VersionMajor = -3;
    spec.StaticCapturePaths = {{"/x"}, {"/y&z"}};
    // The keys are given out of order on purpose. Sorted by unsigned byte they are "B" (0x42), "a"
    // (0x61), "b" (0x62) and the two-byte key that starts with 0xC3; comparing signed chars would
    // put that last key first.
    spec.SubscriptionsEvents = {{{"b", "2"}, {"\xc3\xa9", "4"}, {"B", "1"}, {"a", "3"}}};
    spec.PermittedAPIEndpoints = {{{"GET", "/api/v1/status", "read\tstate"}}};
    // Each nesting level indents by one space. Unset strings are written as "" and unset numbers
    // as 0, so these members don't disappear when empty.
    EXPECT_EQ(EncodeIntroSpect(spec),
              "{\n"
              " \"id\": \"\",\n"
              " \"name\": \"a\\u003cb\",\n"
              " \"author\": \"\",\n"
              " \"author_contact\": \"\",\n"
              " \"description\": \"\",\n"
              " \"url\": \"\",\n"
              " \"type\": 0,\n"
              " \"version_major\": -3,\n"
              " \"version_minor\": 0,\n"
              " \"version_patch\": 0,\n"
              " \"static_capture_paths\": [\n"
              "  {\n"
              "   \"capture_path\": \"/x\"\n"
              "  },\n"
              "  {\n"
              "   \"capture_path\": \"/y\\u0026z\"\n"
              "  }\n"
              " ],\n"
              " \"static_capture_ingress\": \"\",\n"
              " \"dynamic_capture_sniff\": \"\",\n"
              " \"dynamic_capture_ingress\": \"\",\n"
              " \"ui_path\": \"\",\n"
              " \"subscription_path\": \"\",\n"
              " \"subscriptions_events\": {\n"
              "  \"B\": \"1\",\n"
              "  \"a\": \"3\",\n"
              "  \"b\": \"2\",\n"
              "  \"\xc3\xa9\": \"4\"\n"
              " },\n"
              " \"permitted_api_endpoints\": [\n"
              "  {\n"
              "   \"method\": \"GET\",\n"
              "   \"endpoint\": \"/api/v1/status\",\n"
              "   \"reason\": \"read\\tstate\"\n"
              "  }\n"
              " ]\n"
              "}");
}

TEST(ConfigureSpecEncodeTest, LeavesOutEmptyKeyAndZeroHostPort) {
    ConfigureSpec spec;
    spec.Port = 8080;
    // api_key and vimbra_port are left out at their defaults, but the empty strings and the false
    // inside runtime_const are still written.
    EXPECT_EQ(
        EncodeConfigureSpec(spec, false),
        R"({"port":8080,"runtime_const":{"vimbra_version":"","vimbra_uuid":"","development_build":false}})");
    spec.APIKey = "k";
    // The member is left out for zero, not for values below it, so -1 must appear in the output.
    spec.VimbraPort = -1;
    spec.RuntimeConst = {"2.1", "u", true};
    EXPECT_EQ(EncodeConfigureSpec(spec),
              "{\n"
              " \"port\": 8080,\n"
              " \"runtime_const\": {\n"
              "  \"vimbra_version\": \"2.1\",\n"
              "  \"vimbra_uuid\": \"u\",\n"
              "  \"development_build\": true\n"
              " },\n"
              " \"api_key\": \"k\",\n"
              " \"vimbra_port\": -1\n"
              "}");
}

TEST(ConfigureSpecEncodeTest, DecodesBackToTheSameRecord) {
    ConfigureSpec spec;
    // The extreme values of int64_t show that numbers are not passed through a double, which can't
    // hold INT64_MAX exactly.
    spec.Port = INT64_MIN;
    // Mixes a quote, a backslash and angle brackets with three-byte and four-byte UTF-8 sequences,
    // so escaping and unescaping must cancel out.
    spec.RuntimeConst = {"v\"1\\<\xe2\x80\xa8>", "\xf0\x9f\x98\x80", true};
    // The control character 1 has no short escape in JSON. The hex escape ends before "&" because
    // that is not a hex digit.
    spec.APIKey = "\n\x01&";
    spec.VimbraPort = INT64_MAX;
    // White space between tokens must make no difference to the decoder, so both layouts have to
    // give the same record.
    for (bool indent : {true, false}) {
        auto back = DecodeConfigureSpec(EncodeConfigureSpec(spec, indent));
        // An assertion and not an expectation, because the lines below dereference the result,
        // which holds no record after an error.
        ASSERT_TRUE(back.Ok()) << back.Err().Message;
        EXPECT_EQ(back->Port, spec.Port);
        EXPECT_EQ(back->RuntimeConst.VimbraVersion, spec.RuntimeConst.VimbraVersion);
        EXPECT_EQ(back->RuntimeConst.VimbraUUID, spec.RuntimeConst.VimbraUUID);
        EXPECT_TRUE(back->RuntimeConst.DevelopmentBuild);
        EXPECT_EQ(back->APIKey, spec.APIKey);
        EXPECT_EQ(back->VimbraPort, spec.VimbraPort);
    }
}

// The expected fields, flattened out of ConfigureSpec and its RuntimeConst. The defaults are what
// absent members must decode to, so a row names just the fields that its input sets.
struct Decoded {
    int64_t port = 0;
    std::string version = "", uuid = "";
    bool dev = false;
    std::string apiKey = "";
    int64_t vimbraPort = 0;
};

// An error that is set means failure is expected, so success is marked by nullopt and not by an
// empty message.
struct DecodeCase {
    const char* name;
    std::string json;
    Decoded want;
    std::optional<std::string> error;  // set: decoding must fail with exactly this
};

class ConfigureSpecDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigureSpecDecodeTest, Decodes) {
    const DecodeCase& c = GetParam();
    auto got = DecodeConfigureSpec(c.json);
    if (c.error) {
        ASSERT_FALSE(got.Ok()) << c.json;
        EXPECT_EQ(got.Err().Message, *c.error);
        // After an expected failure there is no record to compare, and want is not looked at.
        return;
    }
    ASSERT_TRUE(got.Ok()) << c.json << ": " << got.Err().Message;
    EXPECT_EQ(got->Port, c.want.port);
    EXPECT_EQ(got->RuntimeConst.VimbraVersion, c.want.version);
    EXPECT_EQ(got->RuntimeConst.VimbraUUID, c.want.uuid);
    EXPECT_EQ(got->RuntimeConst.DevelopmentBuild, c.want.dev);
    EXPECT_EQ(got->APIKey, c.want.apiKey);
    EXPECT_EQ(got->VimbraPort, c.want.vimbraPort);
}

// A row that must decode to want.
DecodeCase ok(const char* name, std::string json, Decoded want) {
    return {name, std::move(json), std::move(want), std::nullopt};
}
// A row that must fail with this message; want stays at its defaults and is unused.
DecodeCase bad(const char* name, std::string json, std::string error) {
    return {name, std::move(json), {}, std::move(error)};
}

// Syntax errors give a byte offset: {"port": 1 is 10 bytes long, so its missing end is at offset
// 10, and in {"port": 1,} the brace after the comma is at offset 11. Kind errors name the field by
// its dotted path, and the first one is kept. Integers must be written without fraction or
// exponent, so 1.0 and 1e2 fail although whole. A later duplicate wins, but a null changes
// nothing, even for the whole of runtime_const. The raw Kelvin sign literal is split because the
// "e" after it would otherwise extend the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Members, ConfigureSpecDecodeTest,
    ::testing::Values(
        ok("EmptyObjectIsZero", "{}", {}), ok("TopLevelNullIsZero", "null", {}),
        ok("SurroundingWhiteSpace", " \t\r\n{\"port\": 1}\n ", {.port = 1}),
        ok("UnknownMemberIgnored", R"({"port": 123, "extra": true})", {.port = 123}),
        ok("UnknownNestedMembersIgnored",
           R"({"x": {"port": 9, "y": [1, {"z": []}, "s", null]}, "runtime_const": {"q": {}}, "port": 7})",
           {.port = 7}),
        ok("AllFields",
           R"({"port": 1, "runtime_const": {"vimbra_version": "v", "vimbra_uuid": "u", "development_build": true}, "api_key": "k", "vimbra_port": 2})",
           {1, "v", "u", true, "k", 2}),
        ok("KeysIgnoreCase",
           R"({"PORT": 5, "Runtime_Const": {"VIMBRA_UUID": "u"}, "Api_Key": "k", "vimbra_PORT": 6})",
           {.port = 5, .uuid = "u", .apiKey = "k", .vimbraPort = 6}),
        ok("KelvinSignFoldsToK", R"({"api_\u212Aey": "kelvin"})", {.apiKey = "kelvin"}),
        ok("RawKelvinSignFoldsToK",
           "{\"api_\xe2\x84\xaa"
           "ey\": \"raw\"}",
           {.apiKey = "raw"}),
        ok("LongSFoldsToS", R"({"runtime_con\u017Ft": {"vimbra_uui\u0064": "x"}})", {.uuid = "x"}),
        ok("OtherNonAsciiDoesNotFold", R"({"p\u00f6rt": 5, "\u0440ort": 6})", {}),
        ok("EscapedKeyMatchesExactly", R"({"\u0070ort": 4})", {.port = 4}),
        ok("LaterDuplicateWins", R"({"port": 1, "PORT": 2, "api_key": "a", "api_key": "b"})",
           {.port = 2, .apiKey = "b"}),
        ok("NullLeavesFieldUnchanged",
           R"({"port": 5, "port": null, "api_key": null, "runtime_const": {"development_build": true}, "runtime_const": null})",
           {.port = 5, .dev = true}),
        ok("NullInsideRuntimeConst",
           R"({"runtime_const": {"vimbra_version": null, "development_build": false}})", {}),
        ok("IntegerLimits", R"({"port": -9223372036854775808, "vimbra_port": 9223372036854775807})",
           {.port = INT64_MIN, .vimbraPort = INT64_MAX}),
        ok("NegativeZero", R"({"port": -0})", {}),
        ok("FractionsInIgnoredMembers", R"({"ratio": 1.5e300, "big": 1e400, "port": 3})",
           {.port = 3}),
        ok("InvalidUtf8Replaced", "{\"api_key\": \"k\xff\"}", {.apiKey = "k\xef\xbf\xbd"}),
        bad("EmptyInput", "", "invalid JSON at offset 0: unexpected end of input"),
        bad("OnlyWhiteSpace", "  \n", "invalid JSON at offset 3: unexpected end of input"),
        bad("Unterminated", R"({"port": 1)", "invalid JSON at offset 10: unexpected end of input"),
        bad("TrailingValue", "{} {}", "invalid JSON at offset 3: unexpected data after the value"),
        bad("TrailingGarbage", R"({"port": 1}x)",
            "invalid JSON at offset 11: unexpected data after the value"),
        bad("NotJson", "-introspect", "invalid JSON at offset 1: syntax error"),
        bad("TrailingComma", R"({"port": 1,})", "invalid JSON at offset 11: syntax error"),
        bad("StringForPort", R"({"port": "123"})",
            R"(cannot decode string into integer field "port")"),
        bad("BoolForPort", R"({"port": true})",
            R"(cannot decode boolean into integer field "port")"),
        bad("ObjectForPort", R"({"port": {}})",
            R"(cannot decode object into integer field "port")"),
        bad("ArrayForPort", R"({"PORT": [1]})", R"(cannot decode array into integer field "port")"),
        bad("NumberForApiKey", R"({"api_key": 5})",
            R"(cannot decode number into string field "api_key")"),
        bad("StringForDevelopmentBuild", R"({"runtime_const": {"development_build": "true"}})",
            R"(cannot decode string into boolean field "runtime_const.development_build")"),
        bad("NumberForDevelopmentBuild", R"({"runtime_const": {"development_build": 1}})",
            R"(cannot decode number into boolean field "runtime_const.development_build")"),
        bad("StringForRuntimeConst", R"({"runtime_const": "x"})",
            R"(cannot decode string into object field "runtime_const")"),
        bad("ArrayForRuntimeConst", R"({"runtime_const": []})",
            R"(cannot decode array into object field "runtime_const")"),
        bad("Fraction", R"({"port": 1.0})",
            R"(cannot decode number 1.0 into integer field "port")"),
        bad("Exponent", R"({"port": 1e2})",
            R"(cannot decode number 1e2 into integer field "port")"),
        bad("NegativeExponent", R"({"vimbra_port": -5E-1})",
            R"(cannot decode number -5E-1 into integer field "vimbra_port")"),
        bad("AboveInt64", R"({"port": 9223372036854775808})",
            R"(number 9223372036854775808 out of range for integer field "port")"),
        bad("BelowInt64", R"({"port": -9223372036854775809})",
            R"(number -9223372036854775809 out of range for integer field "port")"),
        bad("FirstKindErrorIsKept", R"({"port": "1", "api_key": 1})",
            R"(cannot decode string into integer field "port")"),
        bad("TopLevelNumber", "123", "cannot decode number into an object"),
        bad("TopLevelArray", "[]", "cannot decode array into an object"),
        bad("TopLevelString", R"("port")", "cannot decode string into an object")),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
