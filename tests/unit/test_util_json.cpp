/*
 * Pins the JSON number writer, the integer decoder and the paths between text, Node and Value.
 * Text goes through parse to a Node, which decode turns into typed values and append_canonical
 * writes out, or through parse_value to a Value, which write_compact prints. from_value and
 * to_value link the two forms, so several tests take one path and compare the result with the
 * other.
 */
#include <limits>

#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace ampvigil;

TEST(JsonNumberWriter, Table) {
    struct Case { double d; const char* text; };
    // The style changes with size: 1e15 is written out in full while 1e16 gets an exponent, and
    // 0.00001 stays plain while 0.000001 becomes 1e-6. Whole numbers keep ".0", so they read back
    // as doubles. The literal 9007199254740993.0 has no exact double and is already
    // 9007199254740992 before the writer sees it.
    const Case cases[] = {
        {2.0, "2.0"}, {0.00001, "0.00001"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {-0.0, "-0.0"}, {0.0, "0.0"},
        {123.456, "123.456"}, {1e15, "1000000000000000.0"}, {0.000001, "1e-6"}, {-2.5, "-2.5"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"}, {0.1, "0.1"},
        {100.0, "100.0"}, {12345678901234567890.0, "1.2345678901234567e+19"}, {0.5, "0.5"},
        {9007199254740993.0, "9007199254740992.0"}, {1.25e-5, "0.0000125"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.d), c.text) << c.d;
}

TEST(JsonFromValue, TreeReadsBackThroughTheTypedDecoders) {
    // The array holds the largest unsigned and the smallest signed 64-bit integer. The text is
    // compact with sorted keys, so the output can be compared with it byte for byte.
    const char* text = R"({"a":[1,-2,18446744073709551615,-9223372036854775808,2.5,1e+16,null,true,"s"],"b":{"c":{}}})";
    json::Value tree = json::parse_value(text).value();
    json::Node node = json::from_value(tree);
    EXPECT_EQ(json::to_value(node), tree);
    EXPECT_EQ(json::write_compact(json::to_value(node)), text);
    EXPECT_EQ(node.pos.line, 0u);

    // Numbers keep their kind: a double never passes as an integer, and errors carry no position.
    std::uint64_t u = 0;
    EXPECT_TRUE(json::decode(json::from_value(json::Value(7u)), u).ok());
    EXPECT_EQ(u, 7u);
    auto s = json::decode(json::from_value(json::Value(7.0)), u);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "invalid type: floating point `7.0`, expected u64");
    // Non-finite doubles are written as null, so they read back as null.
    EXPECT_EQ(json::from_value(json::Value(std::numeric_limits<double>::infinity())).kind, json::Node::Kind::null);
}

TEST(JsonIntegers, RangeAndFormErrors) {
    struct Case { const char* text; const char* error; };
    // An integer outside u8 is an invalid value, while another kind of token is an invalid type,
    // even when its amount would fit, as 1e2 would. The message quotes the number as it was
    // written, also past 64 bits.
    const Case cases[] = {
        {"256", "invalid value: integer `256`, expected u8 at line 1 column 1"},
        {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 1"},
        {"99999999999999999999", "invalid value: integer `99999999999999999999`, expected u8 at line 1 column 1"},
        {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 1"},
        {"1e2", "invalid type: floating point `1e2`, expected u8 at line 1 column 1"},
        {" \"1\"", "invalid type: string \"1\", expected u8 at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto node = json::parse(c.text).value();
        std::uint8_t v = 0;
        auto s = json::decode(node, v);
        ASSERT_FALSE(s.ok()) << c.text;
        EXPECT_EQ(s.error().message(), c.error);
    }
    std::uint8_t v = 1;
    ASSERT_TRUE(json::decode(json::parse("255").value(), v).ok());
    EXPECT_EQ(v, 255);
    // The variable still holds 255 here, so reading 0 shows that "-0" was decoded and stored.
    ASSERT_TRUE(json::decode(json::parse("-0").value(), v).ok());
    EXPECT_EQ(v, 0);
}

// Writing a parsed node straight must give what the tree gives: sorted keys, the last of a
// repeated key, every number by the kind the tree keeps, escapes undone and redone minimally.
TEST(JsonCanonical, WritesWhatTheTreeWrites) {
    const char* texts[] = {
        "null", "true", "false", "0", "-0", "1E2", "2.50", "-1.5e-7", "0.1e1", "123456789012345678901234",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        R"("\u0041\/\"\\\b\f\n\r\t\u0001\u007f é \ud83d\ude00")", "[]", "{}", "[1,[2,[3,{}]],null]",
        R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"z":{"y":1,"x":[{"q":1,"p":2,"q":3}]},"a":null})",
        R"({"\u0062":1,"a":2,"b":3,"a\u0000b":4,"é":5,"Z":6})", R"({"a":{"x":1},"a":"later"})",
        " \t\n{ \"k\" : [ 1 , 2 ] }\r\n", "\xEF\xBB\xBF[1]",
    };
    for (const char* text : texts) {
        auto node = json::parse(text);
        ASSERT_TRUE(node) << text << ": " << node.error().message();
        // Starting from a non-empty string shows that append_canonical adds to the end and keeps
        // what was there.
        std::string out = "prefix";
        json::append_canonical(out, *node);
        EXPECT_EQ(out, "prefix" + json::write_compact(json::parse_value(text).value())) << text;
    }
}
