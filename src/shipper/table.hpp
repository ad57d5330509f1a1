// Plain-text tables for commands that print to a terminal (check, scan).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ampvigil::shipper {

using TableRow = std::vector<std::string>;

// Columns a UTF-8 text takes: one per code point (device texts are valid UTF-8 by now).
std::size_t columns(std::string_view text);

// Device text as a table cell: control characters escaped as the log writes them, and at most
// `cap` columns, the cut marked with an ellipsis. The JSON forms keep the whole text.
std::string cell(std::string_view text, std::size_t cap);

// The header and each row as one line, indented by two spaces, each column as wide as its
// widest cell. A row may have fewer cells than the header. Lines keep their trailing padding,
// so a caller can append to them; trim_end removes it.
std::vector<std::string> table_lines(const TableRow& header, const std::vector<TableRow>& rows);
std::string trim_end(std::string text);

}  // namespace ampvigil::shipper
