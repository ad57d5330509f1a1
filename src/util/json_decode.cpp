// Typed decoding of parsed JSON nodes, with reader-style messages carrying positions.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "util/json.hpp"

namespace ampvigil::json {

// Turns parsed nodes into typed C++ values and words the errors when a node does not fit. Each
// decode overload checks the node's kind first, then copies or converts its contents into the
// caller's variable; the fixed-width integers share decode_integer. ObjectReader::finish handles
// records by matching members to the declared fields and calling the reader stored with each,
// which for `field` leads back to a decode overload. The first failure is returned at once, so
// output written before it stays changed. Messages end with the text of at(), which is empty for
// nodes made by from_value.
const char* kind_name(const Node& node) {
    switch (node.kind) {
        case Node::Kind::null: return "null";
        case Node::Kind::boolean: return "boolean";
        case Node::Kind::number: return node.integral ? "integer" : "floating point";
        case Node::Kind::string: return "string";
        case Node::Kind::array: return "sequence";
        case Node::Kind::object: return "map";
    }
    return "value";
}

Error type_error(const Node& node, std::string_view expected) {
    std::string shown;
    switch (node.kind) {
        case Node::Kind::boolean: shown = fmt::format(" `{}`", node.boolean ? "true" : "false"); break;
        case Node::Kind::number: shown = fmt::format(" `{}`", node.text); break;
        case Node::Kind::string: {
            std::string lit;
            // Written as a JSON literal so that quotes and control characters in the input stay
            // escaped in the message.
            append_string(lit, node.text);
            shown = " " + lit;
            break;
        }
        default: break;
    }
    return Error(fmt::format("invalid type: {}{}, expected {}{}", kind_name(node), shown, expected, at(node.pos)));
}

Error unknown_variant(const Node& node, const std::vector<std::string_view>& expected) {
    std::string list;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Three spellings read "one of `a`, `b` or `c`"; a single one is shown without "one of".
        if (i) list += i + 1 == expected.size() ? " or " : ", ";
        list += fmt::format("`{}`", expected[i]);
    }
    return Error(fmt::format("unknown variant `{}`, expected {}{}", node.text, expected.size() == 1 ? list : "one of " + list,
                             at(node.pos)));
}

Status decode(const Node& node, std::string& out) {
    if (node.kind != Node::Kind::string) return type_error(node, "a string");
    out = node.text;
    return {};
}

Status decode(const Node& node, bool& out) {
    if (node.kind != Node::Kind::boolean) return type_error(node, "a boolean");
    out = node.boolean;
    return {};
}

namespace {

Error out_of_range(const Node& node, std::string_view name) {
    return Error(fmt::format("invalid value: integer `{}`, expected {}{}", node.text, name, at(node.pos)));
}

template <class T>
Status decode_integer(const Node& node, T& out, std::string_view name) {
    // `integral` describes the spelling, not the value: 1.0 and 1e2 are type errors here although
    // they are whole numbers.
    if (node.kind != Node::Kind::number || !node.integral) return type_error(node, name);
    const char* b = node.text.data();
    const char* e = b + node.text.size();
    // Digits beyond 64 bits make from_chars fail and end in the out-of-range error below.
    if (node.text[0] == '-') {
        std::int64_t v = 0;
        if (std::from_chars(b, e, v).ec == std::errc()) {
            if constexpr (std::is_signed_v<T>) {
                // Only the lower bound needs a check, since a lexeme with a minus sign is never
                // above zero.
                if (v >= std::numeric_limits<T>::min()) {
                    out = static_cast<T>(v);
                    return {};
                }
            } else if (v == 0) {  // "-0"
                out = 0;
                return {};
            }
        }
    } else {
        std::uint64_t v = 0;
        // Compared as unsigned 64-bit so that one test serves each target: 300 exceeds 255 for u8,
        // and 9223372036854775808 parses but exceeds the i64 maximum.
        if (std::from_chars(b, e, v).ec == std::errc() &&
            v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(v);
            return {};
        }
    }
    return out_of_range(node, name);
}

}  // namespace

Status decode(const Node& node, std::uint8_t& out) { return decode_integer(node, out, "u8"); }
Status decode(const Node& node, std::uint16_t& out) { return decode_integer(node, out, "u16"); }
Status decode(const Node& node, std::uint32_t& out) { return decode_integer(node, out, "u32"); }
Status decode(const Node& node, std::uint64_t& out) { return decode_integer(node, out, "u64"); }
Status decode(const Node& node, std::int64_t& out) { return decode_integer(node, out, "i64"); }

Status decode(const Node& node, double& out) {
    if (node.kind != Node::Kind::number) return type_error(node, "f64");
    // Integer lexemes are accepted too; those a double cannot hold exactly are rounded.
    out = to_value(node).get<double>();
    return {};
}

Status decode(const Node& node, Value& out) {
    out = to_value(node);
    return {};
}

Status decode(const Node& node, std::map<std::string, std::string>& out) {
    if (node.kind != Node::Kind::object) return type_error(node, "a map");
    out.clear();
    for (const auto& m : node.members) {
        std::string v;
        if (auto s = decode(m.value, v); !s) return s;
        // A repeated key keeps its last value, yet each occurrence has to be a string.
        out[m.key] = std::move(v);
    }
    return {};
}

Status decode(const Node& node, std::filesystem::path& out) {
    if (node.kind != Node::Kind::string) return type_error(node, "a path string");
    out = node.text;
    return {};
}

// The node is held by reference and the field keys as views, so both, like the output variables,
// must outlive finish().
ObjectReader::ObjectReader(const Node& node, std::string_view record) : node_(node), record_(record) {}

Status ObjectReader::finish() {
    if (node_.kind != Node::Kind::object) return type_error(node_, fmt::format("struct {}", record_));
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& m : node_.members) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != m.key) continue;
            // Tested before the read, so the second value is never decoded.
            if (seen[i]) return Error(fmt::format("duplicate field `{}`{}", m.key, at(m.key_pos)));
            seen[i] = true;
            if (auto s = fields_[i].read(m.value); !s) return s;
            break;
        }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // Missing fields are reported in declaration order, at the object's end. An absent
        // optional field leaves the caller's variable as it was.
        if (fields_[i].required && !seen[i])
            return Error(fmt::format("missing field `{}`{}", fields_[i].key, at(node_.end)));
    }
    return {};
}

}  // namespace ampvigil::json
