// The project's JSON layer: a strict reader that keeps source positions, duplicate keys and
// number lexemes for typed decoding; a generic value tree (nlohmann::json: object keys kept in
// ascending byte order, numbers keep their kind); and exact compact and pretty writers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace ampvigil::json {

// Generic JSON tree. Keys of objects are sorted byte-wise; integers that fit 64 bits stay
// integers (signed or unsigned), every other number is a double.
using Value = nlohmann::json;

// Line 0 marks a node that did not come from text (built from a generic tree).
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

// One parsed value in document order, with positions. Objects keep repeated keys.
struct Node {
    enum class Kind { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    Position pos;               // where the value starts
    Position end;               // just past the value (used for "missing field" errors)
    bool boolean = false;
    std::string text;           // string contents (unescaped), or the number's lexeme
    bool integral = false;      // number without fraction or exponent
    std::vector<Node> items;    // array elements
    struct Member;
    std::vector<Member> members;  // object members in document order, duplicates kept
};

struct Node::Member {
    std::string key;
    Position key_pos;
    Node value;
};

// Parses exactly one JSON value; only white space may follow it. Nesting is limited to
// 128 levels. Messages end in " at line L column C".
Result<Node> parse(std::string_view text);

// Converts to the generic tree: a repeated key keeps its last value.
Value to_value(const Node& node);

// Parses straight into the generic tree.
Result<Value> parse_value(std::string_view text);

// Builds a node from the generic tree so that the typed decoders can read it. Positions are
// unknown (line 0), so error messages carry none; numbers get the lexeme the writer would use.
Node from_value(const Value& value);

// Compact text: no insignificant white space, keys in ascending byte order, doubles by the
// number rule, non-finite doubles as null.
std::string write_compact(const Value& value);
// Two spaces per level, one member or element per line, no final newline.
std::string write_pretty(const Value& value);

// Shortest round-trip digits; plain notation with at least one fractional digit when the
// decimal exponent lies in [-5, 15], otherwise d[.ddd]e±k. Non-finite values give "null".
std::string format_double(double d);
void append_double(std::string& out, double d);
// A JSON string literal: quote, backslash and control characters escaped, all else as is.
void append_string(std::string& out, std::string_view s);
void append_compact(std::string& out, const Value& value);
// Writes a parsed node as append_compact(out, to_value(node)) would, without building the tree:
// keys in ascending byte order, the last of a repeated key kept, numbers by their kept kind.
void append_canonical(std::string& out, const Node& node);

// ---- typed decoding -------------------------------------------------------------------------

std::string at(const Position& pos);  // " at line L column C", empty for an unknown position
const char* kind_name(const Node& node);
Error type_error(const Node& node, std::string_view expected);

Status decode(const Node& node, std::string& out);
Status decode(const Node& node, bool& out);
Status decode(const Node& node, std::uint8_t& out);
Status decode(const Node& node, std::uint16_t& out);
Status decode(const Node& node, std::uint32_t& out);
Status decode(const Node& node, std::uint64_t& out);
Status decode(const Node& node, std::int64_t& out);
Status decode(const Node& node, double& out);
Status decode(const Node& node, Value& out);
Status decode(const Node& node, std::map<std::string, std::string>& out);
Status decode(const Node& node, std::filesystem::path& out);

template <class T>
Status decode(const Node& node, std::optional<T>& out) {
    if (node.kind == Node::Kind::null) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = decode(node, value); !s) return s;
    out = std::move(value);
    return {};
}

template <class T>
Status decode(const Node& node, std::vector<T>& out) {
    if (node.kind != Node::Kind::array) return type_error(node, "a sequence");
    out.clear();
    out.reserve(node.items.size());
    for (const auto& item : node.items) {
        T value{};
        if (auto s = decode(item, value); !s) return s;
        out.push_back(std::move(value));
    }
    return {};
}

// An accepted spelling of an enumeration value.
template <class E>
struct Spelling {
    std::string_view text;
    E value;
};

Error unknown_variant(const Node& node, const std::vector<std::string_view>& expected);

template <class E, std::size_t N>
Status decode_enum(const Node& node, E& out, const Spelling<E> (&spellings)[N]) {
    if (node.kind != Node::Kind::string) return type_error(node, "a string");
    for (const auto& s : spellings) {
        if (node.text == s.text) {
            out = s.value;
            return {};
        }
    }
    std::vector<std::string_view> names;
    for (const auto& s : spellings) names.push_back(s.text);
    return unknown_variant(node, names);
}

// Reads a record from an object node. Fields are declared with `field`; `finish` walks the
// members in document order (ignoring unknown keys, failing on a declared key given twice or
// on a value of the wrong type) and then reports the first missing required field.
class ObjectReader {
public:
    enum Presence { required, optional };

    ObjectReader(const Node& node, std::string_view record);

    template <class T>
    ObjectReader& field(std::string_view key, T& out, Presence presence = required) {
        fields_.push_back({key, presence == required, [&out](const Node& n) { return decode(n, out); }});
        return *this;
    }
    ObjectReader& field_with(std::string_view key, Presence presence, std::function<Status(const Node&)> read) {
        fields_.push_back({key, presence == required, std::move(read)});
        return *this;
    }

    Status finish();

private:
    struct Field {
        std::string_view key;
        bool required;
        std::function<Status(const Node&)> read;
    };
    const Node& node_;
    std::string record_;
    std::vector<Field> fields_;
};

// Parses text and decodes it as T with `decode(const Node&, T&)`.
template <class T>
Result<T> decode_text(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::move(node).error();
    T out{};
    if (auto s = decode(*node, out); !s) return std::move(s).error();
    return out;
}

}  // namespace ampvigil::json
