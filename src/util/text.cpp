// The Unicode white-space trim.
#include "util/text.hpp"

#include <cstddef>

namespace ampvigil::util {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence at the start of `s`; gives its length, or 0 when it is not one
// of the sequences white space is made of (those are at most three bytes long).
std::size_t decode_utf8(std::string_view s, char32_t& cp) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (b(0) < 0x80) {
        cp = b(0);
        return 1;
    }
    if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2 && (b(1) & 0xC0) == 0x80) {
        cp = static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
        return 2;
    }
    if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
        cp = static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
        return 3;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    char32_t cp = 0;
    for (;;) {
        std::size_t n = decode_utf8(text, cp);
        if (n == 0 || !is_unicode_space(cp)) break;
        text.remove_prefix(n);
    }
    for (;;) {
        // The last character starts at the last byte that is not a continuation byte.
        std::size_t start = text.size();
        while (start > 0 && text.size() - start < 3) {
            --start;
            if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
        }
        if (start == text.size()) break;
        std::size_t n = decode_utf8(text.substr(start), cp);
        if (n == 0 || start + n != text.size() || !is_unicode_space(cp)) break;
        text.remove_suffix(n);
    }
    return text;
}

}  // namespace ampvigil::util
