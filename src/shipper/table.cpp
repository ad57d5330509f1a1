// Plain-text tables: cells escaped and capped, columns padded to their widest cell.
#include "shipper/table.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace ampvigil::shipper {

// Counts the bytes that start a code point by skipping continuation bytes (10xxxxxx): "é" is two
// bytes and one column.
std::size_t columns(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string cell(std::string_view text, std::size_t cap) {
    std::string escaped = logging::escape_control(text);
    if (columns(escaped) <= cap) return escaped;
    // Keeps cap - 1 code points and leaves the last column for the ellipsis: "abcdef" with a cap
    // of 4 becomes "abc…". `end` moves only past whole code points, so the cut never splits one.
    std::size_t kept = 0, end = 0;
    while (end < escaped.size()) {
        std::size_t next = end + 1;
        while (next < escaped.size() && (static_cast<unsigned char>(escaped[next]) & 0xC0) == 0x80) ++next;
        if (++kept > cap - 1) break;
        end = next;
    }
    return escaped.substr(0, end) + "\u2026";
}

std::vector<std::string> table_lines(const TableRow& header, const std::vector<TableRow>& rows) {
    std::vector<std::size_t> widths(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) widths[i] = columns(header[i]);
    // Cells beyond the header's length are neither measured here nor printed by `line`. Since each
    // printed cell was measured, the padding subtraction below cannot go under zero.
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], columns(row[i]));
    auto line = [&](const TableRow& row) {
        // This space and the one before each cell make the two-space indent; between columns there
        // is one.
        std::string text = " ";
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            text += " " + row[i] + std::string(widths[i] - columns(row[i]), ' ');
        return text;
    };
    std::vector<std::string> lines{line(header)};
    for (const auto& row : rows) lines.push_back(line(row));
    return lines;
}

std::string trim_end(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace ampvigil::shipper
