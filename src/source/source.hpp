// The telemetry source interface: which devices exist, what one device looks like now, and
// whether the source can carry out downlink commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "source/command_executor.hpp"
#include "model/model.hpp"
#include "util/json.hpp"

namespace ampvigil::source {

// Status bit set shared by the sources and the event detector.
inline constexpr std::uint32_t STATUS_ONLINE = 0x1;
inline constexpr std::uint32_t STATUS_ON_BATTERY = 0x2;
inline constexpr std::uint32_t STATUS_LOW_BATTERY = 0x4;
inline constexpr std::uint32_t STATUS_REPLACE_BATTERY = 0x8;
inline constexpr std::uint32_t STATUS_DISCHARGING = 0x20;
inline constexpr std::uint32_t STATUS_OVERLOAD = 0x40;
inline constexpr std::uint32_t STATUS_ON_BYPASS = 0x80;
inline constexpr std::uint32_t STATUS_OUTPUT_OFF = 0x100;
inline constexpr std::uint32_t STATUS_FAULT = 0x200;

// One poll of one device. An absent measurement was not reported; it is never defaulted.
struct Snapshot {
    std::optional<double> load_pct;
    std::optional<double> battery_charge;
    std::optional<double> battery_voltage;
    std::optional<double> input_voltage;
    std::optional<double> output_voltage;
    std::optional<double> input_frequency;
    std::optional<double> output_frequency;
    std::optional<double> temperature;
    std::optional<std::string> status_raw;
    std::optional<std::uint32_t> battery_runtime_s;
    std::uint32_t status_flags = 0;
    // False when the poll could not read the device's status (its status object or report
    // failed while other values answered). status_flags is then 0, the cloud's "nothing known",
    // and no status event may be derived from it.
    bool status_known = true;

    // The metrics object of a telemetry item: keys are the field names, absent fields are
    // left out, non-finite numbers become null.
    std::map<std::string, json::Value> to_metrics() const;

    bool operator==(const Snapshot&) const = default;
};

// The status bits in words ("online", "on battery, low battery"); "unknown" when none is set.
std::string status_words(std::uint32_t status_flags);

// One device as a commissioning check sees it: identified and polled once, or why not.
struct DeviceCheck {
    std::string target;                       // where it was asked: "192.0.2.10:161", or the source
    std::optional<std::string> name;          // as configured, when the configuration names it
    std::optional<model::DeviceDecl> device;  // once identified
    std::optional<Snapshot> snapshot;         // once polled
    std::string problem;                      // why it did not answer, in words; empty when it did
    std::optional<std::string> profile;       // how the source reads the device (an SNMP MIB), once identified
    std::optional<std::size_t> position;      // its index in the configured target list, where it has one
    std::optional<std::string> firmware;      // as the device reports it, where the declaration has no room for it

    bool answered() const { return problem.empty() && snapshot.has_value(); }
};

class Source {
public:
    virtual ~Source() = default;

    // Every device the source currently knows, in a stable order. Never fails.
    virtual asio::awaitable<std::vector<model::DeviceDecl>> devices() = 0;
    // One poll of the device; absent when the uid is unknown or the device cannot be read.
    // Several calls may run at once on one source.
    virtual asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) = 0;
    // Every configured device identified and polled once, in configuration order, with the
    // reason for each one that does not answer. Changes nothing the agent keeps.
    virtual asio::awaitable<std::vector<DeviceCheck>> check_devices();
    // An executor for downlink commands, when the source can carry them out.
    virtual std::unique_ptr<CommandExecutor> command_executor() { return nullptr; }
    // How many polls are worth having under way at once: a source that serves only so many at a
    // time says so, and a caller polling a large fleet starts the others as earlier ones finish
    // instead of holding all of them waiting. No bound by default.
    virtual std::size_t poll_concurrency() const { return std::numeric_limits<std::size_t>::max(); }
};

}  // namespace ampvigil::source
