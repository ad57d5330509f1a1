// Decoding of SNMP values and object identifiers into plain C++ values.
#include "source/snmp/value.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

#include <charconv>

namespace ampvigil::source::snmp {

// Joins the arcs with dots and no leading dot, so {1, 3, 6} gives "1.3.6" and an empty OID gives
// an empty string.
std::string Oid::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < arcs.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(arcs[i]);
    }
    return out;
}

bool Oid::is_prefix_of(const Oid& other) const {
    if (other.arcs.size() <= arcs.size()) return false;
    for (std::size_t i = 0; i < arcs.size(); ++i)
        if (arcs[i] != other.arcs[i]) return false;
    return true;
}

// Accepts ".1.3.6" and "1.3.6" alike. Empty text, an empty arc ("1..3", "1.3."), and a single arc
// are refused.
std::optional<Oid> parse_oid(std::string_view text) {
    if (!text.empty() && text.front() == '.') text.remove_prefix(1);
    Oid oid;
    while (true) {
        auto dot = text.find('.');
        auto arc = text.substr(0, dot);
        if (arc.empty()) return std::nullopt;
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(arc.data(), arc.data() + arc.size(), n);
        // The error code catches an arc above 4294967295. The end check catches trailing
        // characters, since from_chars would read "12x" as 12 and stop at the x.
        if (ec != std::errc{} || end != arc.data() + arc.size()) return std::nullopt;
        oid.arcs.push_back(n);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (oid.arcs.size() < 2) return std::nullopt;
    return oid;
}

namespace {


constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; advances `i` past it, or past the maximal invalid subpart.
char32_t decode_one(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        // A lower second byte would be an overlong form of something below U+0800. The F0 limit
        // does the same for U+10000, and the F4 limit stops at U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte or an impossible lead. It is consumed so that the caller's
        // loop moves on.
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < need; ++k) {
        if (i >= s.size()) return kReplacement;
        const auto b = static_cast<unsigned char>(s[i]);
        const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) return kReplacement;  // this byte starts the next sequence
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
        ++i;
    }
    return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // decode_one moves i forward by at least one byte, so the loop ends on any input. A bad byte
    // becomes a three-byte U+FFFD, so the result can outgrow the reserved size.
    for (std::size_t i = 0; i < bytes.size();) util::append_utf8(out, decode_one(bytes, i));
    return out;
}

std::optional<std::string> value_as_string(const Value& value) {
    const auto* s = std::get_if<OctetString>(&value);
    if (!s) return std::nullopt;
    // Decoding comes before trimming so that spaces beyond ASCII are recognised. A blank string
    // gives an empty string, not nullopt.
    return std::string(util::trim_unicode_space(utf8_lossy(s->bytes)));
}

// The 32-bit unsigned kinds are widened, so 4294967295 stays positive. Text is not parsed: an
// OctetString holding "42" gives nullopt.
std::optional<std::int64_t> value_as_int(const Value& value) {
    if (const auto* v = std::get_if<Integer>(&value)) return v->value;
    if (const auto* v = std::get_if<Counter32>(&value)) return std::int64_t{v->value};
    if (const auto* v = std::get_if<Gauge32>(&value)) return std::int64_t{v->value};
    if (const auto* v = std::get_if<TimeTicks>(&value)) return std::int64_t{v->value};
    if (const auto* v = std::get_if<Counter64>(&value)) return static_cast<std::int64_t>(v->value);
    return std::nullopt;
}

}  // namespace ampvigil::source::snmp
