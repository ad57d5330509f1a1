// Joining the base URL with endpoint paths, and percent-encoding of path segments.
#include "client/url.hpp"

namespace ampvigil::client {
namespace {

bool is_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void append_escaped(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

void append_form_component(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escaped(out, c);
        }
    }
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            append_escaped(out, c);
        }
    }
    // "." and ".." are unreserved yet mean "this" and "parent" as whole segments.
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        append_form_component(out, name);
        out += '=';
        append_form_component(out, value);
    }
    return out;
}

}  // namespace ampvigil::client
