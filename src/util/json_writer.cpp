// Exact JSON writers: the number rule for doubles and minimal string escaping.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/json.hpp"

namespace ampvigil::json {

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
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
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int k = 0;
    std::string_view exp = sci.substr(epos + 1);
    if (exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), k);

    if (negative) out += '-';
    if (k >= -5 && k <= 15) {
        if (k < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-k - 1), '0');
            out += digits;
        } else {
            auto int_len = static_cast<std::size_t>(k) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len, std::string::npos);
            }
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += k < 0 ? '-' : '+';
    out += std::to_string(k < 0 ? -k : k);
}

std::string format_double(double d) {
    std::string out;
    append_double(out, d);
    return out;
}

void append_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

namespace {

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
        case Value::value_t::binary: out += "null"; break;
        case Value::value_t::array: {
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

std::string write_compact(const Value& value) {
    std::string out;
    append_value(out, value, 0, 0);
    return out;
}

std::string write_pretty(const Value& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

}  // namespace ampvigil::json
