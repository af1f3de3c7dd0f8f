/*
 * Checks JSON output byte for byte, first the quoting of single strings and then whole documents.
 * The quoting cases form a parameterized suite in which each row gives an input and its expected
 * escaped text. The layout tests feed one sample document to writers set up differently, so that
 * only white space may differ between their results. The last tests cover empty top-level
 * containers and the limits of 64-bit integers.
 */
#include "vimbra_plugin/platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using vimbra_plugin::platform::json::AppendQuoted;
using vimbra_plugin::platform::json::Writer;

// AppendQuoted adds to the string it is given, so an empty one leaves just the quoted result,
// quotes included.
std::string escaped(std::string_view s) {
    std::string out;
    AppendQuoted(out, s);
    return out;
}

struct EscapeCase {
    // Becomes the test name's suffix through the generator at the end of the suite, so it must be
    // unique and made of letters and digits.
    const char* name;
    std::string input;
    std::string expected;  // without the surrounding quotes
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, QuotesExactly) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(escaped(c.input), "\"" + c.expected + "\"");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Strings, EscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", ""}, EscapeCase{"PlainAsciiKept", "az AZ 09 /~'", "az AZ 09 /~'"},
        EscapeCase{"DelKept", "\x7f", "\x7f"},
        EscapeCase{"HtmlCharacters", "a<b>c&d", "a\\u003cb\\u003ec\\u0026d"},
        EscapeCase{"QuoteAndBackslash", "\"\\", "\\\"\\\\"},
        EscapeCase{"ShortControlEscapes", "\n\r\t", "\\n\\r\\t"},
        EscapeCase{"BackspaceAndFormFeedAsHex", "\b\f", "\\u0008\\u000c"},
        EscapeCase{"OtherControls", "\x01\x1f\x0b", "\\u0001\\u001f\\u000b"},
        EscapeCase{"Nul", "a\0b"s, "a\\u0000b"}, EscapeCase{"TwoByteKept", "\xc3\xa9", "\xc3\xa9"},
        EscapeCase{"ThreeByteKept", "\xe2\x82\xac", "\xe2\x82\xac"},
        EscapeCase{"FourByteKept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        EscapeCase{"HighestCodePointKept", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        EscapeCase{"LineAndParagraphSeparators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   "a\\u2028b\\u2029"},
        EscapeCase{"NeighboursOfSeparatorsKept", "\xe2\x80\xa7\xe2\x80\xaa",
                   "\xe2\x80\xa7\xe2\x80\xaa"},
        EscapeCase{"StrayByte",
                   "a\xff"
                   "b",
                   "a\\ufffdb"},
        EscapeCase{"LoneContinuation", "\x80", "\\ufffd"},
        EscapeCase{"TruncatedThreeByteMidString", "\xe2\x82z", "\\ufffd\\ufffdz"},
        EscapeCase{"TruncatedFourByteAtEnd", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongTwoByte", "\xc0\xaf", "\\ufffd\\ufffd"},
        EscapeCase{"OverlongThreeByte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"AboveHighestCodePoint", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"ValidAfterInvalid", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"}),
    [](const auto& info) { return std::string(info.param.name); });

// One document with every kind of value, nested, with empty containers.
void writeSample(Writer& w) {
    // Commas, colons and line breaks are left to the writer; the calls give only structure and
    // values, with a Key before each member's value.
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(1);
    // An empty object between two other elements: it must stay {} and still be followed by a
    // comma.
    w.BeginObject();
    w.EndObject();
    w.String("x");
    w.EndArray();
    w.Key("b");
    w.BeginObject();
    w.Key("c");
    w.BeginArray();
    w.EndArray();
    w.Key("d");
    w.Null();
    w.EndObject();
    w.Key("k<");
    w.Bool(true);
    w.EndObject();
}

TEST(WriterTest, IndentedLayoutUsesPrefixAndIndentUnitPerLevel) {
    // The prefix starts every line but the first, and the tab repeats once per open container: the
    // 1 inside "a" sits at level two, after > and two tabs.
    Writer w(">", "\t");
    writeSample(w);
    EXPECT_EQ(w.Text(),
              "{\n"
              ">\t\"a\": [\n"
              ">\t\t1,\n"
              ">\t\t{},\n"
              ">\t\t\"x\"\n"
              ">\t],\n"
              ">\t\"b\": {\n"
              ">\t\t\"c\": [],\n"
              ">\t\t\"d\": null\n"
              ">\t},\n"
              ">\t\"k\\u003c\": true\n"
              ">}");
}

TEST(WriterTest, CompactLayoutHasNoWhiteSpace) {
    Writer w;
    writeSample(w);
    EXPECT_EQ(w.Text(), R"({"a":[1,{},"x"],"b":{"c":[],"d":null},"k\u003c":true})");
}

TEST(WriterTest, EmptyContainersAtTopStayClosed) {
    for (bool object : {true, false}) {
        // An indent unit is set, so a writer that broke the line at each opening bracket would
        // fail here.
        Writer w("", " ");
        object ? w.BeginObject() : w.BeginArray();
        object ? w.EndObject() : w.EndArray();
        EXPECT_EQ(w.Text(), object ? "{}" : "[]");
    }
}

TEST(WriterTest, IntegersArePlainDecimalOverTheWholeRange) {
    Writer w;
    w.BeginArray();
    // The minimum matters because its magnitude, 9223372036854775808, does not fit in a positive
    // int64_t.
    for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1234567890123},
                      std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        w.Int(v);
    }
    w.Bool(false);
    w.EndArray();
    // Take is called on an rvalue, so w is not used after this.
    EXPECT_EQ(std::move(w).Take(),
              "[0,-1,1234567890123,-9223372036854775808,9223372036854775807,false]");
}

}  // namespace
