/*
 * Turns single lines of upsd's text protocol into words, list entries and error codes, and text
 * back into quoted arguments. Replies all pass through split_words first; error_code and the parse
 * functions then check the word count, the leading keyword and, for VAR and CMD, the UPS name. A
 * line with an unterminated quote is therefore refused by each of them. Nothing is kept between
 * calls, and results own their text, so they outlive the line they came from.
 */
#include "source/nut/protocol.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace ampvigil::source::nut {

std::optional<std::vector<std::string>> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string word;
        // A quote is special only where a word starts: ab"c d" splits into ab"c and d". The
        // closing quote ends the word even with no blank after it.
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '\\' && i < line.size()) {
                    word += line[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    word += c;
                }
            }
            if (!closed) return std::nullopt;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
        }
        // Empty words are kept, so that VAR with an empty quoted value still has the four words
        // parse_var_line demands.
        words.push_back(std::move(word));
    }
    return words;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Escapes the same two characters split_words unescapes, so a"b goes out as "a\"b" and
        // would split back into a"b.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<std::string> error_code(std::string_view line) {
    auto words = split_words(line);
    if (!words || words->size() < 2 || (*words)[0] != "ERR") return std::nullopt;
    return (*words)[1];
}

std::optional<UpsEntry> parse_ups_line(std::string_view line) {
    auto words = split_words(line);
    // The description may be empty, the name may not. An unquoted description of two words makes
    // four in all and is refused.
    if (!words || words->size() != 3 || (*words)[0] != "UPS" || (*words)[1].empty()) return std::nullopt;
    return UpsEntry{std::move((*words)[1]), std::move((*words)[2])};
}

std::optional<VarEntry> parse_var_line(std::string_view line, std::string_view ups) {
    auto words = split_words(line);
    if (!words || words->size() != 4 || (*words)[0] != "VAR" || (*words)[1] != ups || (*words)[2].empty())
        return std::nullopt;
    return VarEntry{std::move((*words)[2]), std::move((*words)[3])};
}

std::optional<std::string> parse_cmd_line(std::string_view line, std::string_view ups) {
    auto words = split_words(line);
    if (!words || words->size() != 3 || (*words)[0] != "CMD" || (*words)[1] != ups || (*words)[2].empty())
        return std::nullopt;
    return std::move((*words)[2]);
}

std::string explain_error(std::string_view code) {
    // The array size is part of the type: raise it with each added row, or the initializer no
    // longer compiles.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMeanings{{
        {"ACCESS-DENIED", "access denied (the user lacks the right, or the password is wrong)"},
        {"UNKNOWN-UPS", "the server serves no UPS of that name"},
        {"CMD-NOT-SUPPORTED", "the UPS does not support the command"},
        {"INSTCMD-FAILED", "the driver failed to carry out the command"},
        {"DATA-STALE", "the driver's data is stale"},
        {"DRIVER-NOT-CONNECTED", "the driver of the UPS is not connected to the server"},
        {"USERNAME-REQUIRED", "the server wants a username first"},
        {"PASSWORD-REQUIRED", "the server wants a password first"},
        {"FEATURE-NOT-CONFIGURED", "the server has no TLS configured"},
        {"FEATURE-NOT-SUPPORTED", "the server was built without TLS"},
        {"UNKNOWN-COMMAND", "the server does not know the request"},
        {"INVALID-ARGUMENT", "the server found an argument invalid"},
        {"VAR-NOT-SUPPORTED", "the UPS does not report that variable"},
        {"ALREADY-SSL-MODE", "the connection is already encrypted"},
    }};
    for (const auto& [name, meaning] : kMeanings)
        if (name == code) return fmt::format("ERR {}: {}", code, meaning);
    // A code missing from the table is still reported, just without a meaning.
    return fmt::format("ERR {}", code);
}

}  // namespace ampvigil::source::nut
