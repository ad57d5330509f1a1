// What an apcupsd status answer means: its records ("NAME     : value") read into a snapshot
// and an identity through one table. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source/source.hpp"
#include "util/error.hpp"

namespace ampvigil::source::apcupsd {

// The records of one status answer by name, values trimmed. The first record of a status
// answer is "APC" (version, record and byte counts); an answer without it is not one.
using Records = std::map<std::string, std::string>;
Result<Records> parse_records(const std::vector<std::string>& lines);

// The STATUS record (with STATFLAG, for the one status that hides the others) as status bits.
struct StatusReading {
    std::uint32_t flags = 0;
    // apcupsd says what its UPS is doing: false for COMMLOST (it lost its UPS) and for a text
    // with no status word this agent knows.
    bool known = false;
    // apcupsd lost its UPS: its other records are what it read before, not the UPS now.
    bool lost = false;
    std::vector<std::string> unknown_words;
};
StatusReading read_status(std::string_view status, std::optional<std::string_view> statflag);

// A record left out of a snapshot, and why: `LINEV`, "`12 Amps`: not in Volts" (the value cut
// short: it is the server's text).
struct Untrue {
    std::string record;
    std::string why;
    bool operator==(const Untrue&) const = default;
};

// One poll's values: every record the UPS reported that reads as its unit and a plausible
// value; the rest are left out and said in `untrue`.
struct Reading {
    Snapshot snapshot;
    bool lost = false;
    std::vector<Untrue> untrue;
};
Reading read_snapshot(const Records& records);

// What the answer says the UPS is.
struct Identity {
    std::optional<std::string> model, serial, firmware, upsname, driver;
};
Identity read_identity(const Records& records);

}  // namespace ampvigil::source::apcupsd
