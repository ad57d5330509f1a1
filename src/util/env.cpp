// Reading environment variables.
#include "util/env.hpp"

#include <cstdint>
#include <cstdlib>

namespace ampvigil::util {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or
        // 0xF8 and above.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Indexed by length: the smallest code point needing that many bytes. Rejects overlong
        // forms: C0 AF decodes to 0x2F, below 0x80.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // The null test must come first, as a string_view cannot be built from null. A variable set to
    // nothing yields an empty string, not nullopt.
    if (!v || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace ampvigil::util
