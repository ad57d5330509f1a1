// Exact JSON writers: the number rule for doubles and minimal string escaping.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "util/json.hpp"

namespace ampvigil::json {

// Finite values are split into their significant digits and a decimal exponent k, then laid out as
// plain decimals or with an exponent. Each finite result contains a point or an 'e', so it can't
// be mistaken for an integer when read back. NaN and the infinities have no JSON form and become
// null.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Negative zero also compares equal to 0, so its sign has to be read from the sign bit.
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits with their decimal exponent: "d.ddde±XX".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    char digits[32];  // at most 17 significant digits
    std::size_t count = 0;
    // Dropping the point leaves only digits: 1234.5 arrives as "1.2345e+03" and gives digits
    // 12345, count 5 and k 3.
    for (char c : sci.substr(0, epos))
        if (c != '.') digits[count++] = c;
    int k = 0;
    std::string_view exp = sci.substr(epos + 1);
    // std::from_chars accepts a minus but not a plus; with the plus left in, parsing would fail
    // and k would stay 0.
    if (exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), k);

    if (negative) out += '-';
    // Both bounds are inclusive: 1e-5 prints as 0.00001 and 1e15 as 1000000000000000.0, while 1e-6
    // and 1e16 take the exponent form.
    if (k >= -5 && k <= 15) {
        if (k < 0) {
            out += "0.";
            // For 0.00012 the digits are 12 and k is -4, so three zeros go between the point and
            // the digits.
            out.append(static_cast<std::size_t>(-k - 1), '0');
            out.append(digits, count);
        } else {
            auto int_len = static_cast<std::size_t>(k) + 1;
            // The digits end before the units place or at it: 1500 has digits 15 and int_len 4, so
            // two zeros pad it and ".0" marks it as a double.
            if (count <= int_len) {
                out.append(digits, count);
                out.append(int_len - count, '0');
                out += ".0";
            } else {
                out.append(digits, int_len);
                out += '.';
                out.append(digits + int_len, count - int_len);
            }
        }
        return;
    }
    out += digits[0];
    // A lone digit takes no point, since JSON requires a digit after one: 1e20 becomes 1e+20.
    if (count > 1) {
        out += '.';
        out.append(digits + 1, count - 1);
    }
    out += 'e';
    // The sign is always written and the exponent is not padded with zeros, as in 1.5e-7.
    out += k < 0 ? '-' : '+';
    char exponent[8];
    auto written = std::to_chars(exponent, exponent + sizeof exponent, k < 0 ? -k : k);
    out.append(exponent, written.ptr);
}

std::string format_double(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

// Only quotes, backslashes and bytes below 0x20 are escaped. Bytes from 0x80 up are copied as they
// are, without a check that they form valid UTF-8.
void append_string(std::string& out, std::string_view s) {
    out += '"';
    // Runs of characters that need no escape are copied whole.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where plain char is signed, bytes of multi-byte characters would be negative and land in
        // the control range below.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        // The next run starts after the escaped character, so its raw byte is never copied.
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            }
        }
    }
    // Copies what follows the last escape, or the whole text when nothing needed one.
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

namespace {

// Recurses once per nesting level. An indent of 0 puts everything on one line; level only sets the
// width of the indentation. Object members keep the order in which the value iterates them,
// without sorting here.
void append_value(std::string& out, const Value& v, int indent, int level) {
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: out += "null"; break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: append_double(out, v.get<double>()); break;
        case Value::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
        // Raw bytes have no JSON form, so their content is dropped and null takes their place.
        case Value::value_t::binary: out += "null"; break;
        case Value::value_t::array: {
            // Empty containers are closed at once, so the indented form doesn't spread them over
            // two lines.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(level + 1);
                append_value(out, item, indent, level + 1);
            }
            if (indent) newline(level);
            out += ']';
            break;
        }
        case Value::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(level + 1);
                append_string(out, key);
                out += indent ? ": " : ":";
                append_value(out, item, indent, level + 1);
            }
            if (indent) newline(level);
            out += '}';
            break;
        }
    }
}

}  // namespace

void append_compact(std::string& out, const Value& value) { append_value(out, value, 0, 0); }

namespace {

// The longest 64-bit integers, signed or unsigned, take 20 characters, so the buffer always
// suffices and the conversion result needs no check.
template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// The tree keeps an integer that fits 64 bits as one and turns every other number into a double.
void append_number(std::string& out, const Node& node) {
    const char* b = node.text.data();
    const char* e = b + node.text.size();
    if (node.integral) {
        // Unsigned parsing rejects a minus, while signed parsing would lose the upper half of the
        // unsigned range, so the sign picks the type. An integral "-0" comes out as 0.
        if (node.text[0] == '-') {
            std::int64_t v = 0;
            if (std::from_chars(b, e, v).ec == std::errc()) return append_integer(out, v);
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(b, e, v).ec == std::errc()) return append_integer(out, v);
        }
    }
    // Integers too large for 64 bits also end here: 18446744073709551616 becomes
    // 1.8446744073709552e+19. A number beyond the range of double turns into infinity and is
    // therefore written as null.
    append_double(out, std::strtod(node.text.c_str(), nullptr));
}

// The caller's flag is shared across calls, so a comma precedes every member but the first one
// actually written.
void append_member(std::string& out, const Node::Member& m, bool& first) {
    if (!first) out += ',';
    first = false;
    append_string(out, m.key);
    out += ':';
    append_canonical(out, m.value);
}

}  // namespace

// Objects are written with ascending keys and numbers in one spelling, at every depth, so texts
// that differ only in member order or in spellings such as 1.50 and 1.5 give the same output.
// Array order is kept.
void append_canonical(std::string& out, const Node& node) {
    switch (node.kind) {
        case Node::Kind::null: out += "null"; return;
        case Node::Kind::boolean: out += node.boolean ? "true" : "false"; return;
        case Node::Kind::number: append_number(out, node); return;
        case Node::Kind::string: append_string(out, node.text); return;
        case Node::Kind::array: {
            out += '[';
            for (std::size_t i = 0; i < node.items.size(); ++i) {
                if (i) out += ',';
                append_canonical(out, node.items[i]);
            }
            out += ']';
            return;
        }
        case Node::Kind::object: {
            const auto& members = node.members;
            out += '{';
            bool first = true;
            // Text this writer made has its keys in order already and none twice.
            const bool ordered = std::adjacent_find(members.begin(), members.end(), [](const auto& a, const auto& b) {
                                     return !(a.key < b.key);
                                 }) == members.end();
            if (ordered) {
                for (const auto& m : members) append_member(out, m, first);
            } else {
                // Sorting pointers leaves the node untouched and avoids copying whole subtrees.
                std::vector<const Node::Member*> sorted;
                sorted.reserve(members.size());
                for (const auto& m : members) sorted.push_back(&m);
                // Stable: of the members sharing a key, the last in the text ends its run and wins.
                std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
                for (std::size_t i = 0; i < sorted.size(); ++i) {
                    // Skips a member while its successor has the same key: b:1, a:2, b:3 sorts to
                    // a:2, b:1, b:3 and is written as {"a":2,"b":3}.
                    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
                    append_member(out, *sorted[i], first);
                }
            }
            out += '}';
            return;
        }
    }
}

std::string write_compact(const Value& value) {
    std::string out;
    append_value(out, value, 0, 0);
    return out;
}

std::string write_pretty(const Value& value) {
    std::string out;
    // Two spaces per level, with no line break after the last bracket.
    append_value(out, value, 2, 0);
    return out;
}

}  // namespace ampvigil::json
