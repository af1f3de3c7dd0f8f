/*
 * Decodes small JSON documents through tables that tie each key to a struct field, and checks the
 * resulting record or the exact error text. Most tests go through two helpers that share one
 * record type and its tables: one expects success and returns the record, the other returns the
 * message. The folding test brings its own one-field struct, so that key matching is seen alone.
 * Inputs are built as raw bytes where encoding matters, so the expected values are byte sequences
 * too.
 */
#include "vimbra_plugin/platform/json/decode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = vimbra_plugin::platform::json;

struct Inner {
    std::string Name;
    int64_t N = 0;
};

// "name" and "NAME" fold to each other: an exact key must pick its own field
// whichever comes first in the table.
struct Record {
    std::string Lower;
    std::string Upper;
    bool Flag = false;
    Inner Child;
};

// Declared before recordFields, whose "child" entry takes this table to decode the nested object.
constexpr json::Field innerFields[] = {
    json::MakeField<&Inner::Name>("name"),
    json::MakeField<&Inner::N>("n"),
};

// The order matters: Lower comes before Upper, so a key that matches both only by folding, such as
// "Name", lands in Lower.
constexpr json::Field recordFields[] = {
    json::MakeField<&Record::Lower>("name"),
    json::MakeField<&Record::Upper>("NAME"),
    json::MakeField<&Record::Flag>("flag"),
    json::MakeField<&Record::Child>("child", innerFields),
};

Record decodeOk(const std::string& text) {
    Record r;
    auto result = json::DecodeInto(text, recordFields, r);
    EXPECT_TRUE(result.Ok()) << text << ": " << result.Err().Message;
    return r;
}

// Success gives a marker string instead of an empty one, so a test that expects an error fails
// with readable text, and a test that expects none can compare against it.
std::string decodeError(const std::string& text) {
    Record r;
    auto result = json::DecodeInto(text, recordFields, r);
    if (result.Ok()) return "<no error>";
    return result.Err().Message;
}

TEST(DecodeTest, ExactKeyWinsOverFoldedOne) {
    // "NAME" comes first in the input but second in the table, so neither order can explain the
    // right result.
    Record r = decodeOk(R"({"NAME": "up", "name": "low"})");
    EXPECT_EQ(r.Lower, "low");
    EXPECT_EQ(r.Upper, "up");
    // Neither exact: the first folded match in the table takes it.
    r = decodeOk(R"({"Name": "mixed"})");
    EXPECT_EQ(r.Lower, "mixed");
    EXPECT_EQ(r.Upper, "");
}

TEST(DecodeTest, FoldingCoversLongSAndKelvinSignOnly) {
    // U+017F folds to s and U+212A to k; no other non-ASCII letter folds.
    struct Kiss {
        std::string Value;
    };
    constexpr json::Field kissFields[] = {json::MakeField<&Kiss::Value>("kiss")};
    const struct {
        const char* key;
        bool matches;
    } cases[] = {
        {"KISS", true},
        {"\\u212aI\\u017fS", true},
        {"\xe2\x84\xaaiss", true},
        {"ki\xc5\xbf\xc5\xbf", true},
        {"k\xc4\xb1ss", false},       // dotless i
        {"\xef\xbd\x8biss", false},   // full-width k
        {"\xe2\x84\xaa", false},      // a prefix only
        {"kiss\xe2\x84\xaa", false},  // one letter too many
        {"\xe2\x84", false},          // truncated sequence
    };
    for (const auto& c : cases) {
        Kiss k;
        // A key that matches no field is skipped without error, so decoding succeeds in every case
        // and the untouched, empty Value shows the mismatch.
        auto result = json::DecodeInto(std::string("{\"") + c.key + "\": \"v\"}", kissFields, k);
        ASSERT_TRUE(result.Ok()) << c.key;
        EXPECT_EQ(k.Value, c.matches ? "v" : "") << c.key;
    }
}

TEST(DecodeTest, DuplicateNestedObjectsMergeIntoTheSameRecord) {
    // The second "child" sets just n, so "a" survives from the first while n goes from 1 to 2. The
    // nulls that follow leave both the child and the flag as they were.
    Record r = decodeOk(
        R"({"child": {"name": "a", "n": 1}, "child": {"n": 2}, "child": null, "flag": true, "flag": null})");
    EXPECT_EQ(r.Child.Name, "a");
    EXPECT_EQ(r.Child.N, 2);
    EXPECT_TRUE(r.Flag);
}

TEST(DecodeTest, DeeplyNestedUnknownMembersAreSkipped) {
    const std::size_t depth = 5000;
    std::string deep;
    for (std::size_t i = 0; i < depth; ++i) deep += (i % 2 ? "{\"k\":" : "[");
    deep += "0";
    // Closes in reverse order: i runs from 4999 down to 0, so each bracket pairs with the one
    // opened for the same i.
    for (std::size_t i = depth; i-- > 0;) deep += (i % 2 ? "}" : "]");
    Record r = decodeOk("{\"junk\": " + deep + ", \"flag\": true}");
    EXPECT_TRUE(r.Flag);

    // With the object around it this nests 10002 levels, which must be refused even though the
    // brackets balance.
    std::string tooDeep(10001, '[');
    tooDeep += std::string(10001, ']');
    EXPECT_EQ(decodeError("{\"junk\": " + tooDeep + "}").find("invalid JSON at offset"), 0u);
}

TEST(DecodeTest, StringsReplaceInvalidBytesAndDecodeEscapes) {
    struct Case {
        std::string json;  // the string literal, quotes included
        std::string expected;
    };
    // An invalid sequence gives one U+FFFD for each of its bytes: the cut-off e2 82 gives two, the
    // encoded surrogate ed a0 80 three. The first literal is split because a hex escape would
    // otherwise take in the b.
    const Case cases[] = {
        {"\"a\xff"
         "b\"",
         "a\xef\xbf\xbd"
         "b"},
        {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
        {R"("\u00e9\ud83d\ude00\n\/\"")", "\xc3\xa9\xf0\x9f\x98\x80\n/\""},
    };
    for (const Case& c : cases) {
        Record r = decodeOk("{\"name\": " + c.json + "}");
        EXPECT_EQ(r.Lower, c.expected) << c.json;
    }
}

TEST(DecodeTest, LongStringsAndKeysWithEscapesArriveWhole) {
    // Long escaped text reaches the handler in several parts.
    std::string raw, escaped;
    for (int i = 0; i < 3000; ++i) {
        raw += "ab\"\xc3\xa9";
        escaped += "ab\\\"\xc3\xa9";
    }
    std::string longKey;
    // 18000 characters of escapes that decode to 3000 letters A, a key no field has.
    for (int i = 0; i < 3000; ++i) longKey += "\\u0041";
    Record r = decodeOk("{\"" + longKey + "\": 1, \"name\": \"" + escaped +
                        "\", \"N\\u0041ME\": \"" + escaped + "\"}");
    // Plain comparisons: the printed strings would be huge.
    EXPECT_TRUE(r.Lower == raw) << r.Lower.size();
    EXPECT_TRUE(r.Upper == raw) << r.Upper.size();
}

TEST(DecodeTest, SyntaxErrorIsReportedOverAnEarlierKindError) {
    // Offset 16 is the closing brace after the trailing comma. The string given for the boolean
    // comes earlier, yet the syntax error wins.
    EXPECT_EQ(decodeError(R"({"flag": "yes", })"), "invalid JSON at offset 16: syntax error");
    EXPECT_EQ(decodeError(R"({"flag": "yes"})"),
              R"(cannot decode string into boolean field "flag")");
}

TEST(DecodeTest, ErrorsNameTheNestedPath) {
    EXPECT_EQ(decodeError(R"({"child": {"n": "1"}})"),
              R"(cannot decode string into integer field "child.n")");
    // The path is spelled as in the tables, "child.n", not as in the input.
    EXPECT_EQ(decodeError(R"({"CHILD": {"N": 1.25}})"),
              R"(cannot decode number 1.25 into integer field "child.n")");
    EXPECT_EQ(decodeError(R"({"child": {"name": ["x"]}})"),
              R"(cannot decode array into string field "child.name")");
}

TEST(DecodeTest, HugeIntegerIsOutOfRangeWithItsDigits) {
    // Far beyond 64 bits, so the message can hold all 400 digits only if the number's text is
    // kept.
    const std::string digits(400, '9');
    EXPECT_EQ(decodeError("{\"child\": {\"n\": " + digits + "}}"),
              "number " + digits + " out of range for integer field \"child.n\"");
    // Skipped, the same number is fine.
    EXPECT_EQ(decodeError("{\"other\": " + digits + "}"), "<no error>");
}

}  // namespace
