// What upsd's variables mean to this agent: the status tokens, the measurements and the identity
// variables, each one table. Values are text in each driver's own format ("100", "100.00",
// "01715"); a value that does not read as a number, or reads implausibly, is left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "source/plausible.hpp"
#include "source/source.hpp"

namespace ampvigil::source::nut {

// The variables of one UPS as LIST VAR gives them.
using Vars = std::map<std::string, std::string, std::less<>>;

// One token of `ups.status` and the status bits it sets; `unknown` when the token says the
// driver has no data yet (WAIT).
struct StatusToken {
    std::string_view token;
    std::uint32_t flags;
    bool unknown = false;
};
std::span<const StatusToken> status_tokens();

struct StatusReading {
    std::uint32_t flags = 0;
    bool known = false;
};
// The bits of a `ups.status` text; unknown for an absent or empty text or one with WAIT.
// Tokens the table does not hold are ignored. Online is cleared when on battery too.
StatusReading read_status(std::optional<std::string_view> status);

// A number in a driver's format: blanks around it, leading zeros, a sign, a decimal point or
// comma, and a unit after it ("230.0 V") are taken; anything else is no number.
std::optional<double> parse_number(std::string_view text);

// One measurement: the variable it is read from and the snapshot field it fills.
struct Measurement {
    std::string_view variable;
    std::optional<double> Snapshot::*field;  // null: the battery runtime, whole seconds
    Quantity quantity;
};
std::span<const Measurement> measurements();

// The snapshot of the variables: every plausible measurement, the status bits and the status text.
Snapshot snapshot_of(const Vars& vars);

// The identity variables, in order of preference (device.* before ups.*).
struct Identity {
    std::optional<std::string> vendor, model, serial, firmware;
};
Identity identity_of(const Vars& vars);

}  // namespace ampvigil::source::nut
