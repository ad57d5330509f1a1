// Strict JSON reader: one value, positions for every node, duplicate keys kept for the typed
// decoders, UTF-8 checked, bounded nesting.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace ampvigil::json {
namespace {

// Parses JSON text by recursive descent into a Node tree and converts between that tree and the
// generic one. The Parser methods share one cursor, the byte offset i_ and the matching line and
// column in pos_; each starts at its first byte and, on success, leaves the cursor just past what
// it read. Nothing backtracks: the first error takes a position and unwinds through the callers.
// Numbers stay as lexemes in the nodes, and number_value picks their final type later, relying on
// the overflow check already made in number().
constexpr int kMaxDepth = 128;

// Serves one document per instance. It only views the text, while nodes own copies of what they
// keep, so the text may go once parsing is done.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {
        // A UTF-8 byte order mark at the start is tolerated.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") advance(3);
    }

    Result<Node> document() {
        Node node;
        if (auto s = value(node, 0); !s) return std::move(s).error();
        skip_ws();
        if (i_ < text_.size()) return fail("trailing characters");
        return node;
    }

private:
    std::string_view text_;
    std::size_t i_ = 0;
    Position pos_;

    Error fail(std::string_view what) const { return Error(std::string(what) + at(pos_)); }
    Error fail_at(std::string_view what, const Position& p) const { return Error(std::string(what) + at(p)); }

    // Stops at the end of the text, so a large `n` cannot overrun. Only a line feed starts a new
    // line; in a CRLF pair the carriage return is one more column on the old line.
    void advance(std::size_t n = 1) {
        for (std::size_t k = 0; k < n && i_ < text_.size(); ++k, ++i_) {
            if (text_[i_] == '\n') {
                ++pos_.line;
                pos_.column = 1;
            } else {
                ++pos_.column;
            }
        }
    }
    bool eof() const { return i_ >= text_.size(); }
    // Has no bounds check; callers test eof() first.
    char peek() const { return text_[i_]; }

    void skip_ws() {
        while (!eof()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                advance();
            else
                break;
        }
    }

    // Compares only the word's own length. In "nullx" the word matches and the stray x is refused
    // by whoever reads next, as trailing characters at the top level.
    Status literal(std::string_view word) {
        if (text_.substr(i_, word.size()) != word) return fail("expected value");
        advance(word.size());
        return {};
    }

    Status value(Node& node, int depth) {
        skip_ws();
        if (eof()) return fail("EOF while parsing a value");
        // Taken after the white space, so errors point at the value's first byte.
        node.pos = pos_;
        Status s;
        switch (peek()) {
            case 'n': node.kind = Node::Kind::null; s = literal("null"); break;
            case 't': node.kind = Node::Kind::boolean; node.boolean = true; s = literal("true"); break;
            case 'f': node.kind = Node::Kind::boolean; node.boolean = false; s = literal("false"); break;
            case '"': node.kind = Node::Kind::string; s = string(node.text); break;
            case '[': s = array(node, depth); break;
            case '{': s = object(node, depth); break;
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    s = number(node);
                } else {
                    s = fail("expected value");
                }
        }
        node.end = pos_;
        return s;
    }

    Status array(Node& node, int depth) {
        // The outermost container has depth 0, so 128 nested brackets pass and the 129th is
        // refused. The limit bounds the recursion here and in to_value, which descends the same
        // tree.
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        node.kind = Node::Kind::array;
        advance();  // [
        skip_ws();
        // An empty list is accepted only here. After a comma the loop demands another value, so
        // "[1,]" fails with "expected value".
        if (!eof() && peek() == ']') {
            advance();
            return {};
        }
        for (;;) {
            Node item;
            if (auto s = value(item, depth + 1); !s) return s;
            node.items.push_back(std::move(item));
            skip_ws();
            if (eof()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == ']') {
                advance();
                return {};
            }
            return fail("expected `,` or `]`");
        }
    }

    Status object(Node& node, int depth) {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        node.kind = Node::Kind::object;
        advance();  // {
        skip_ws();
        // As with lists, the closing brace is taken here only for an empty object; after a comma a
        // key must follow, so {"a":1,} is refused.
        if (!eof() && peek() == '}') {
            advance();
            return {};
        }
        for (;;) {
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            // string() skips its first byte without looking at it, so the quote has to be
            // confirmed before the call.
            if (peek() != '"') return fail("key must be a string");
            Node::Member member;
            member.key_pos = pos_;
            if (auto s = string(member.key); !s) return s;
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            advance();
            if (auto s = value(member.value, depth + 1); !s) return s;
            // Repeated keys are appended like others; whether they are an error is left to
            // ObjectReader, while to_value lets the last one win.
            node.members.push_back(std::move(member));
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == '}') {
                advance();
                return {};
            }
            return fail("expected `,` or `}`");
        }
    }


    Result<std::uint32_t> hex4() {
        // i_ never passes the end of the text, so the subtraction cannot wrap.
        if (text_.size() - i_ < 4) return fail("EOF while parsing a string");
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = peek();
            // Each digit shifts the earlier ones up four bits: "00e9" ends as 0xE9. A bad digit is
            // not consumed, so the error names its column.
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return fail("invalid escape");
            advance();
        }
        return v;
    }

    // Length of a valid UTF-8 sequence starting at i_, or 0.
    std::size_t utf8_length() const {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(text_[i_ + k]); };
        std::size_t left = text_.size() - i_;
        unsigned char c = b(0);
        // The bound is tested before the byte is read, which makes a sequence cut off by the end
        // of the text invalid instead of an overrun.
        auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
        // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(1) || !cont(2)) return 0;
            if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
            if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
            return 3;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return 0;
            // Below 90 the second byte would give an overlong form of something under U+10000.
            if (c == 0xF0 && b(1) < 0x90) return 0;
            // Above 8F the code point would pass U+10FFFF, the end of Unicode.
            if (c == 0xF4 && b(1) > 0x8F) return 0;
            return 4;
        }
        // Reached by stray continuation bytes, C0, C1 and F5 upwards.
        return 0;
    }

    // Reads keys and string values alike, appending the unescaped text to `out`.
    Status string(std::string& out) {
        advance();  // opening quote
        for (;;) {
            if (eof()) return fail("EOF while parsing a string");
            char c = peek();
            auto uc = static_cast<unsigned char>(c);
            if (c == '"') {
                advance();
                return {};
            }
            // This also refuses a raw line feed, so a string never spans lines and the code below
            // may raise the column directly instead of calling advance().
            if (uc < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                advance();
                if (eof()) return fail("EOF while parsing a string");
                char e = peek();
                advance();
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        auto hi = hex4();
                        if (!hi) return std::move(hi).error();
                        std::uint32_t cp = *hi;
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            // A leading surrogate means nothing alone; its partner must be the
                            // very next escape.
                            if (text_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
                            advance(2);
                            auto lo = hex4();
                            if (!lo) return std::move(lo).error();
                            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                        }
                        util::append_utf8(out, static_cast<char32_t>(cp));
                        break;
                    }
                    default: return fail("invalid escape");
                }
                continue;
            }
            if (uc < 0x80) {
                // A run of plain ASCII (no quote, escape or control byte, so no line break) is
                // copied whole and moves the column by its length.
                std::size_t end = i_ + 1;
                while (end < text_.size()) {
                    auto b = static_cast<unsigned char>(text_[end]);
                    // The byte that ends the run is left for the outer loop, which handles it as a
                    // quote, escape, error or multi-byte character.
                    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
                    ++end;
                }
                out.append(text_.substr(i_, end - i_));
                pos_.column += end - i_;
                i_ = end;
                continue;
            }
            std::size_t n = utf8_length();
            if (n == 0) return fail("invalid UTF-8 in string");
            out.append(text_.substr(i_, n));
            // A multi-byte character counts as one column.
            i_ += n;
            ++pos_.column;
        }
    }

    Status number(Node& node) {
        node.kind = Node::Kind::number;
        std::size_t start = i_;
        Position start_pos = pos_;
        auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') advance();
        if (!digit()) return fail("invalid number");
        if (peek() == '0') {
            advance();
            // Leading zeros are refused: "01" fails at the 1, while "0", "-0" and "0.5" pass.
            if (digit()) return fail("invalid number");
        } else {
            while (digit()) advance();
        }
        bool integral = true;
        if (!eof() && peek() == '.') {
            integral = false;
            advance();
            if (!digit()) return fail("invalid number");
            while (digit()) advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (!digit()) return fail("invalid number");
            while (digit()) advance();
        }
        // The exact spelling is kept so that 64-bit integers lose no digits and messages can quote
        // it. The copy also gives strtod the terminated string it needs.
        node.text = std::string(text_.substr(start, i_ - start));
        node.integral = integral;
        // Overflow to infinity is not a number we can keep; underflow rounds to zero. Integers
        // wider than 64 bits become doubles too, so a long enough run of digits overflows as well.
        if (!integral || node.text.size() > 20) {
            // strtod sets errno on a range error but does not clear it on success, so an older
            // ERANGE would otherwise be mistaken for this call's.
            errno = 0;
            double d = std::strtod(node.text.c_str(), nullptr);
            // ERANGE may also be set on underflow, so infinity is what tells them apart: 1e999 is
            // refused, 1e-999 is kept. The cursor is already past the number, hence the saved
            // start.
            if (errno == ERANGE && std::isinf(d)) return fail_at("number out of range", start_pos);
        }
        return {};
    }
};

}  // namespace

std::string at(const Position& pos) {
    if (pos.line == 0) return {};
    return fmt::format(" at line {} column {}", pos.line, pos.column);
}

Result<Node> parse(std::string_view text) { return Parser(text).document(); }

namespace {

// The sign picks the integer type: "5" becomes unsigned, "-5" signed, and "-0" the integer 0.
// 18446744073709551615 still fits as unsigned; one more falls through to a double.
Value number_value(const Node& node) {
    const char* b = node.text.data();
    const char* e = b + node.text.size();
    if (node.integral) {
        if (node.text[0] == '-') {
            std::int64_t v = 0;
            if (std::from_chars(b, e, v).ec == std::errc()) return Value(v);
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(b, e, v).ec == std::errc()) return Value(v);
        }
    }
    // Integers beyond 64 bits and every fraction or exponent form become doubles; the parser
    // has already rejected values that overflow to infinity.
    return Value(std::strtod(node.text.c_str(), nullptr));
}

}  // namespace

Value to_value(const Node& node) {
    switch (node.kind) {
        case Node::Kind::null: return Value(nullptr);
        case Node::Kind::boolean: return Value(node.boolean);
        case Node::Kind::number: return number_value(node);
        case Node::Kind::string: return Value(node.text);
        case Node::Kind::array: {
            Value out = Value::array();
            for (const auto& item : node.items) out.push_back(to_value(item));
            return out;
        }
        case Node::Kind::object: {
            Value out = Value::object();
            // Assigning through the key overwrites an earlier value, so the last of a repeated key
            // wins.
            for (const auto& m : node.members) out[m.key] = to_value(m.value);
            return out;
        }
    }
    return Value(nullptr);
}

Node from_value(const Value& value) {
    Node node;
    node.pos = node.end = Position{0, 0};
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
        // Binary and discarded values have no JSON spelling and become null.
        case Value::value_t::binary: node.kind = Node::Kind::null; break;
        case Value::value_t::boolean:
            node.kind = Node::Kind::boolean;
            node.boolean = value.get<bool>();
            break;
        case Value::value_t::number_integer:
            node.kind = Node::Kind::number;
            node.integral = true;
            node.text = std::to_string(value.get<std::int64_t>());
            break;
        case Value::value_t::number_unsigned:
            node.kind = Node::Kind::number;
            node.integral = true;
            node.text = std::to_string(value.get<std::uint64_t>());
            break;
        case Value::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d)) {  // written as null, so read back as null
                node.kind = Node::Kind::null;
                break;
            }
            node.kind = Node::Kind::number;
            // A float stays a float even when whole, so 2.0 in the tree is refused by the integer
            // decoders just as it would be from text.
            node.integral = false;
            node.text = format_double(d);
            break;
        }
        case Value::value_t::string:
            node.kind = Node::Kind::string;
            node.text = value.get_ref<const std::string&>();
            break;
        case Value::value_t::array:
            node.kind = Node::Kind::array;
            node.items.reserve(value.size());
            for (const auto& item : value) node.items.push_back(from_value(item));
            break;
        case Value::value_t::object:
            node.kind = Node::Kind::object;
            node.members.reserve(value.size());
            // Members follow the tree's sorted key order, not that of any document it was read
            // from, and no key repeats.
            for (const auto& [key, item] : value.items())
                node.members.push_back(Node::Member{key, Position{0, 0}, from_value(item)});
            break;
    }
    return node;
}

// Duplicate keys go unreported on this route, because the tree keeps just the last value of each.
Result<Value> parse_value(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::move(node).error();
    return to_value(*node);
}

}  // namespace ampvigil::json
