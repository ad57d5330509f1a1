/*
 * Pins the exact text `json::format_double` gives for chosen doubles, including where it switches
 * to exponent form.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

using namespace ampvigil;

TEST(JsonNumberWriter, Table) {
    struct Case { double d; const char* text; };
    // 0.00001 stays positional but 0.000001 becomes 1e-6; 9007199254740993.0 is 2^53 + 1, which no
    // double holds, so the literal itself rounds to ...992.
    const Case cases[] = {
        {2.0, "2.0"}, {0.00001, "0.00001"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {-0.0, "-0.0"}, {0.0, "0.0"},
        {123.456, "123.456"}, {1e15, "1000000000000000.0"}, {0.000001, "1e-6"}, {-2.5, "-2.5"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"}, {0.1, "0.1"},
        {100.0, "100.0"}, {12345678901234567890.0, "1.2345678901234567e+19"}, {0.5, "0.5"},
        {9007199254740993.0, "9007199254740992.0"}, {1.25e-5, "0.0000125"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.d), c.text) << c.d;
}
