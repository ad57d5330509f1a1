/*
 * Checks that trim_unicode_space strips Unicode white space from both ends of UTF-8 text and
 * leaves inner spaces and malformed bytes alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

using namespace ampvigil;

TEST(UnicodeSpace, OnlyWhiteSpaceIsTrimmedAndInvalidBytesStay) {
    struct Case { std::string in; std::string out; };
    // "\xe3\x80" is the start of U+3000 (e3 80 80), and "\xc2" can begin U+00A0, so a partial
    // match must not be trimmed.
    const Case cases[] = {
        {"abc", "abc"},
        {" \t\n\v\f\rabc\r\n", "abc"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000abc\u0085", "abc"},
        {"a b\u3000c", "a b\u3000c"},
        {"\u200babc\u200b", "\u200babc\u200b"},  // zero-width space is not white space
        {"\ufeffabc", "\ufeffabc"},
        {"  ", ""},
        {"", ""},
        {"abc\xe3\x80", "abc\xe3\x80"},   // a cut-off sequence stays
        {"\x80 abc \xc2", "\x80 abc \xc2"},
        {"abc\xf0\x9f\x98\x80 ", "abc\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::trim_unicode_space(c.in), c.out) << c.in;
}
