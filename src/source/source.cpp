// Snapshots: the metrics object of one poll.
#include "source/source.hpp"

#include <cmath>

namespace ampvigil::source {
namespace {

void put_number(std::map<std::string, json::Value>& out, const char* key, const std::optional<double>& v) {
    if (!v) return;
    out[key] = std::isfinite(*v) ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

std::map<std::string, json::Value> Snapshot::to_metrics() const {
    std::map<std::string, json::Value> out;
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

}  // namespace ampvigil::source
