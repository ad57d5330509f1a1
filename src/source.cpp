/*
 * Turns a device reading into the named metrics that collect() puts in a telemetry item, and
 * builds the source that the configuration selects. The two jobs share only the log target. A
 * value that was not read gets no key, so it stays distinct from a zero. The caller owns the
 * source it receives.
 */
#include "source.hpp"

#include <cmath>

#include "logging.hpp"
#include "snmp_source/snmp_source.hpp"
#include "source/mock.hpp"

namespace ampvigil::source {
namespace {

constexpr const char* kTarget = "ampvigil::source";

// JSON has no NaN or infinity, so a value that was read but is not finite is written as null,
// while an unset one adds no key.
void put_number(std::map<std::string, json::Value>& out, const char* key, const std::optional<double>& v) {
    if (!v) return;
    out[key] = std::isfinite(*v) ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

std::map<std::string, json::Value> Snapshot::to_metrics() const {
    std::map<std::string, json::Value> out;
    // Written in every case, unlike the optional values below.
    out["status_flags"] = json::Value(static_cast<std::uint64_t>(status_flags));
    if (status_raw) out["status_raw"] = json::Value(*status_raw);
    put_number(out, "load_pct", load_pct);
    put_number(out, "battery_charge", battery_charge);
    put_number(out, "battery_voltage", battery_voltage);
    put_number(out, "input_voltage", input_voltage);
    put_number(out, "output_voltage", output_voltage);
    put_number(out, "input_frequency", input_frequency);
    put_number(out, "output_frequency", output_frequency);
    put_number(out, "temperature", temperature);
    if (battery_runtime_s) out["battery_runtime_s"] = json::Value(static_cast<std::uint64_t>(*battery_runtime_s));
    return out;
}

// The executor goes to the SNMP source only. A `usb` setting still yields a working source, but
// its readings are the mock's, with the warning as the sign of it.
std::unique_ptr<Source> from_config(const config::AgentConfig& config, const asio::any_io_executor& executor) {
    switch (config.source) {
        case config::SourceKind::snmp:
            AV_INFO(kTarget, "source = snmp (RFC-1628)", logging::field("targets", config.snmp.targets.size()));
            return snmp_source::SnmpSource::with_params(config.snmp, executor, std::chrono::seconds(2), 1);
        case config::SourceKind::usb:
            AV_WARN(kTarget,
                    "source=usb requested but the native USB reader is only built on x86_64-pc-windows-gnu; "
                    "falling back to mock");
            return std::make_unique<MockSource>();
        case config::SourceKind::mock:
        default:
            AV_INFO(kTarget, "source = mock");
            return std::make_unique<MockSource>();
    }
}

}  // namespace ampvigil::source
