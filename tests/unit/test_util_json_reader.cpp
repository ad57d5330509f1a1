/*
 * Checks the JSON reader from both sides, typed decoding into a struct and the generic tree,
 * together with the writers that print the tree. Sample and its decode function stand for a
 * typical user type: decode_text parses the text, hands the node to decode, and returns either the
 * struct or one error with its position. The remaining tests cover nesting and number limits,
 * duplicate keys, escaping, layout, and an exact round trip of random doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "util/json.hpp"

using namespace ampvigil;

namespace {

struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::string> note;
    std::uint64_t big = 0;
};

// Found through Sample's namespace when decode_text is instantiated, so it has to stay beside that
// type. Only "name" is required. The optional flag lets a key be absent but does not make null
// acceptable: a null port is an error, while a null note passes because its type is std::optional.
Status decode(const json::Node& n, Sample& out) {
    json::ObjectReader r(n, "Sample");
    r.field("name", out.name)
        .field("port", out.port, json::ObjectReader::optional)
        .field("note", out.note, json::ObjectReader::optional)
        .field("big", out.big, json::ObjectReader::optional);
    // The field calls return the reader and no status, so a missing, duplicate or badly typed
    // field reaches the caller only through this result.
    return r.finish();
}

}  // namespace

TEST(JsonReader, TypedDecodingErrorsNameTheProblemAndWhere) {
    struct Case {
        const char* text;
        const char* error;  // empty: decodes
    };
    // Unknown keys are skipped, even when repeated, but a repeated known key is an error at its
    // second appearance. Type and range errors point at the start of the value. A missing field is
    // reported just past the closing brace: {"port":1} has ten characters, so the error names
    // column 11.
    const Case cases[] = {
        {R"({"name":"a"})", ""},
        {R"({"name":"a","unknown":[1,{"x":2}],"unknown":3})", ""},
        {R"({"name":"a","note":null})", ""},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 13"},
        {R"({"port":1})", "missing field `name` at line 1 column 11"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"{\n  \"name\": \"a\",\n  \"port\": 70000\n}", "invalid value: integer `70000`, expected u16 at line 3 column 11"},
        {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 20"},
        {R"({"name":"a","port":1.0})", "invalid type: floating point `1.0`, expected u16 at line 1 column 20"},
        {R"({"name":"a","port":1e2})", "invalid type: floating point `1e2`, expected u16 at line 1 column 20"},
        {R"({"name":"a","big":18446744073709551615})", ""},
        {R"({"name":"a","big":18446744073709551616})", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 19"},
        {R"({"name":"a","port":null})", "invalid type: null, expected u16 at line 1 column 20"},
        {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 1"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
        {"{\"name\":\"a\"} \n\t\r", ""},
        {R"({"name":"a",})", "key must be a string at line 1 column 13"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 12"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {"{\"name\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 10"},
        {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {R"({"name":"a","big":01})", "invalid number at line 1 column 20"},
        {R"({"name":"a","big":1e999})", "number out of range at line 1 column 19"},
    };
    for (const auto& c : cases) {
        auto r = json::decode_text<Sample>(c.text);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error().report());
        } else {
            // This has to stop the test on failure, because the next line reads an error that a
            // successful result does not have.
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error().report(), c.error) << c.text;
        }
    }
}

TEST(JsonReader, DeepNestingIsRejectedNotOverflowed) {
    // The brackets are never closed, so getting the recursion error rather than an end-of-input
    // error shows that parsing stopped at the depth limit. A depth of 100 must still be accepted.
    std::string deep(100000, '[');
    auto r = json::parse(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("recursion limit exceeded"), std::string::npos);
    std::string ok_depth = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(json::parse(ok_depth).ok());
}

TEST(JsonReader, IntegersTooLongForADoubleAreOutOfRange) {
    // Past 64 bits an integer is kept as a double; past the double range it must not become inf.
    for (const std::string& digits : {std::string(309, '9'), "-" + std::string(400, '1')}) {
        // 309 nines is almost 1e309, above the largest double of about 1.8e308. The opening
        // bracket puts the number, or its minus sign, at column 2.
        auto r = json::parse_value("[" + digits + "]");
        ASSERT_FALSE(r.ok()) << digits;
        EXPECT_EQ(r.error().message(), "number out of range at line 1 column 2");
    }
    // 308 nines is just under 1e308, so it still fits a finite double.
    auto widest = json::parse_value("[" + std::string(308, '9') + "]");
    ASSERT_TRUE(widest.ok());
    EXPECT_TRUE((*widest)[0].is_number_float());
}

TEST(JsonReader, GenericTreeKeepsNumberKindsSortsKeysAndLastDuplicateWins) {
    auto v = json::parse_value(R"({"b":2,"a":-3,"c":2.50,"d":1e2,"e":"\u00e9\/","a":-4,"f":99999999999999999999})");
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE((*v)["b"].is_number_unsigned());
    EXPECT_TRUE((*v)["a"].is_number_integer());
    EXPECT_EQ((*v)["a"].get<std::int64_t>(), -4);
    EXPECT_TRUE((*v)["c"].is_number_float());
    EXPECT_TRUE((*v)["f"].is_number_float());
    // The kinds show in the output: 1e2 stays a double and prints as 100.0, and the 20-digit
    // integer, too big for 64 bits, prints as 1e+20. The escaped é and slash come back as plain
    // characters.
    EXPECT_EQ(json::write_compact(*v), "{\"a\":-4,\"b\":2,\"c\":2.5,\"d\":100.0,\"e\":\"\xc3\xa9/\",\"f\":1e+20}");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    json::Value v = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f \xc3\xa9");
    EXPECT_EQ(json::write_compact(v), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f \xc3\xa9\"");
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndNoFinalNewline) {
    auto v = json::parse_value(R"({"source":"mock","snmp":{"targets":[{"host":"h","port":161}]},"e":{},"l":[]})");
    ASSERT_TRUE(v.ok());
    // Keys come out sorted whatever their order in the input, and empty containers stay on one
    // line. A caller that wants a newline at the end has to add it.
    EXPECT_EQ(json::write_pretty(*v),
              "{\n"
              "  \"e\": {},\n"
              "  \"l\": [],\n"
              "  \"snmp\": {\n"
              "    \"targets\": [\n"
              "      {\n"
              "        \"host\": \"h\",\n"
              "        \"port\": 161\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"source\": \"mock\"\n"
              "}");
}

TEST(JsonNumberWriter, RandomDoublesRoundTripExactly) {
    // The fixed seed lets a failure be repeated.
    std::mt19937_64 rng(12345);
    std::uniform_int_distribution<std::uint64_t> bits;
    int checked = 0;
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t b = bits(rng);
        double d;
        // Copying random bits reaches both signs and the full span of exponents, which drawing
        // from a numeric range would hardly do.
        std::memcpy(&d, &b, sizeof d);
        // Infinities and NaNs have no JSON number form. They make up one bit pattern in 2048,
        // about 98 of the 200000 drawn.
        if (!std::isfinite(d)) continue;
        std::string text = json::format_double(d);
        auto back = json::parse_value(text);
        ASSERT_TRUE(back.ok()) << text;
        ASSERT_TRUE(back->is_number_float()) << text;
        double r = back->get<double>();
        // Comparing bytes also tells -0.0 from 0.0, which == treats as equal.
        ASSERT_EQ(std::memcmp(&r, &d, sizeof d), 0) << text;
        ++checked;
    }
    // Guards against a loop that passes because it skipped nearly everything.
    EXPECT_GT(checked, 190000);
}
