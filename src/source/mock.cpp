// The two simulated UPSes and their fixed readings.
#include "source/mock.hpp"

namespace ampvigil::source {
namespace {

// Both simulated devices share everything except uid and model name, so a change here shows in
// both declarations.
model::DeviceDecl mock_device(std::string uid, std::string model_name) {
    model::DeviceDecl d;
    d.device_uid = std::move(uid);
    d.source = model::kDeviceSourceMock;
    d.identity_method = model::kIdentityFixed;
    d.vendor = "MockCorp";
    d.model = std::move(model_name);
    d.capabilities = std::vector<std::string>{"beeper_enable"};
    return d;
}

}  // namespace

std::vector<model::DeviceDecl> MockSource::fixed_devices() {
    return {mock_device("mock-online", "Mock Online UPS"), mock_device("mock-onbattery", "Mock OnBattery UPS")};
}

// Matches the uid exactly, so these strings must stay in step with fixed_devices(): a device
// declared there without a branch here would be listed but yield no snapshot. The online device
// assigns no runtime, leaving that field as Snapshot initialises it.
std::optional<Snapshot> MockSource::fixed_snapshot(const std::string& device_uid) {
    Snapshot s;
    if (device_uid == "mock-online") {
        s.load_pct = 38.0;
        s.battery_charge = 100.0;
        s.input_voltage = 230.0;
        s.status_flags = STATUS_ONLINE;
        return s;
    }
    if (device_uid == "mock-onbattery") {
        s.load_pct = 61.0;
        s.battery_charge = 44.0;
        s.input_voltage = 0.0;  // present and zero: the utility is gone
        s.battery_runtime_s = 720;
        s.status_flags = STATUS_ON_BATTERY;
        return s;
    }
    return std::nullopt;
}

// Neither coroutine awaits anything; they wrap the static functions, so callers with and without a
// runtime get identical answers.
asio::awaitable<std::vector<model::DeviceDecl>> MockSource::devices() { co_return fixed_devices(); }

asio::awaitable<std::optional<Snapshot>> MockSource::snapshot(std::string device_uid) {
    co_return fixed_snapshot(device_uid);
}

}  // namespace ampvigil::source
