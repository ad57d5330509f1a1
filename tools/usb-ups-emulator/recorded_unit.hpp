// A real UPS as its capture files hold it: the report descriptor (NAME.hex, whitespace-separated
// hex bytes) and the feature reports read from it (NAME.reports, one a line: the report id, then
// the data bytes). The bytes are kept as recorded; nothing here knows how to parse them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ampvigil::testing {

struct RecordedUnit {
    std::vector<std::uint8_t> descriptor;
    // Every read of every report id, in the order the capture holds them; each with its id byte
    // first, as hidraw's feature ioctl returns it.
    std::map<std::uint8_t, std::vector<std::vector<std::uint8_t>>> features;

    // The first read of each report id.
    std::map<std::uint8_t, std::vector<std::uint8_t>> first_reads() const {
        std::map<std::uint8_t, std::vector<std::uint8_t>> out;
        for (const auto& [id, reads] : features) out[id] = reads.front();
        return out;
    }
};

inline std::vector<std::uint8_t> hex_bytes(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> out;
    for (std::string token; in >> token;) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

// Loads DIR/NAME.hex and, when there is one, DIR/NAME.reports.
inline RecordedUnit load_recorded_unit(const std::string& dir, const std::string& name) {
    RecordedUnit unit;
    std::ifstream hex(dir + "/" + name + ".hex");
    if (!hex) throw std::runtime_error("no descriptor file for " + name);
    std::stringstream text;
    text << hex.rdbuf();
    unit.descriptor = hex_bytes(text.str());
    std::ifstream reports(dir + "/" + name + ".reports");
    for (std::string line; std::getline(reports, line);) {
        auto bytes = hex_bytes(line);
        if (!bytes.empty()) unit.features[bytes[0]].push_back(std::move(bytes));
    }
    return unit;
}

}  // namespace ampvigil::testing
