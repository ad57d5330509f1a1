// Snapshots: the metrics object of one poll.
#include "source/source.hpp"

#include <cmath>

namespace ampvigil::source {
namespace {

// Presents polled device state to other code: as a metrics map, as status bits in words, and as a
// check of each known device. The default check_devices() needs only devices() and snapshot() from
// a subclass; it awaits one poll after another, so results keep the order of devices(). In the
// metrics, an absent measurement gets no key, while one that is NaN or infinite keeps its key with
// a null.
void put_number(std::map<std::string, json::Value>& out, const char* key, const std::optional<double>& v) {
    if (!v) return;
    out[key] = std::isfinite(*v) ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

std::string status_words(std::uint32_t flags) {
    // The table's order fixes the order of the words, so flags 0x6 give "on battery, low battery".
    // A bit without an entry adds nothing: 0x10 alone gives "unknown".
    static constexpr std::pair<std::uint32_t, const char*> kWords[] = {
        {STATUS_ONLINE, "online"},         {STATUS_ON_BATTERY, "on battery"},
        {STATUS_LOW_BATTERY, "low battery"}, {STATUS_REPLACE_BATTERY, "replace battery"},
        {STATUS_DISCHARGING, "discharging"}, {STATUS_OVERLOAD, "overload"},
        {STATUS_ON_BYPASS, "on bypass"},   {STATUS_OUTPUT_OFF, "output off"},
        {STATUS_FAULT, "fault"},
    };
    std::string words;
    for (const auto& [bit, word] : kWords) {
        if (!(flags & bit)) continue;
        if (!words.empty()) words += ", ";
        words += word;
    }
    return words.empty() ? "unknown" : words;
}

asio::awaitable<std::vector<DeviceCheck>> Source::check_devices() {
    std::vector<DeviceCheck> checks;
    for (auto& device : co_await devices()) {
        DeviceCheck check;
        check.target = device.device_uid;
        check.snapshot = co_await snapshot(device.device_uid);
        if (!check.snapshot) check.problem = "did not answer the poll";
        // Moved only now because target and the poll above still read device_uid from it.
        check.device = std::move(device);
        checks.push_back(std::move(check));
    }
    co_return checks;
}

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
