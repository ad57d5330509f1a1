// upsd's line protocol as text: a reply line split into words, a value quoted for a request, and
// the replies the source reads (LIST UPS, LIST VAR, LIST CMD, ERR). Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ampvigil::source::nut {

// The words of a reply line: separated by blanks; a word in double quotes may hold blanks, and
// a backslash inside it takes the next character as it is. Nothing for an unterminated quote.
std::optional<std::vector<std::string>> split_words(std::string_view line);

// The text in double quotes with `"` and `\` escaped, as a request argument.
std::string quoted(std::string_view text);

// The error code of an "ERR <CODE> [detail]" line ("DATA-STALE"); absent for any other line.
std::optional<std::string> error_code(std::string_view line);

// One entry of a list reply. The first word names the list's kind ("UPS", "VAR", "CMD").
struct UpsEntry {
    std::string name;
    std::string description;
};
struct VarEntry {
    std::string name;
    std::string value;
};

// "UPS <name> "<description>"" ; absent for a line of another shape.
std::optional<UpsEntry> parse_ups_line(std::string_view line);
// "VAR <ups> <var> "<value>"" of the UPS `ups`; absent for a line of another shape or UPS.
std::optional<VarEntry> parse_var_line(std::string_view line, std::string_view ups);
// "CMD <ups> <command>" of the UPS `ups`.
std::optional<std::string> parse_cmd_line(std::string_view line, std::string_view ups);

// What an upsd error code means, in words a person reads in a log or a `check` row.
std::string explain_error(std::string_view code);

}  // namespace ampvigil::source::nut
