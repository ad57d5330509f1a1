// Following the cloud: its configuration, and the declaration of our devices.
#include "logging/logging.hpp"
#include "shipper/shipper.hpp"

namespace ampvigil::shipper {
namespace {
constexpr const char* kTarget = "ampvigil::shipper";
}

asio::awaitable<Status> Shipper::refresh_config() {
    auto reply = co_await client->get_config();
    if (!reply) co_return std::move(reply).error().context("GET /v1/config");
    if (reply->heartbeat_interval_s != 0) interval = std::chrono::seconds(reply->heartbeat_interval_s);
    std::set<std::string> disabled;
    for (const auto& device : reply->devices)
        if (!device.enabled) disabled.insert(device.device_uid);
    disabled_devices = std::move(disabled);
    applied_config_version = reply->config_version;
    seen_config_version = reply->config_version;
    AV_INFO(kTarget, "applied cloud config", logging::field("config_version", reply->config_version),
            logging::field("heartbeat_interval_s", reply->heartbeat_interval_s),
            logging::field("disabled_devices", disabled_devices.size()));
    co_return Status{};
}

asio::awaitable<Status> Shipper::sync_devices() {
    model::DevicesSyncRequest request;
    request.devices = co_await source->devices();
    AV_INFO(kTarget, "syncing devices", logging::field("count", request.devices.size()));
    std::vector<std::string> uids;
    uids.reserve(request.devices.size());
    for (const auto& device : request.devices) uids.push_back(device.device_uid);
    auto reply = co_await client->put_devices(request);
    if (!reply) co_return std::move(reply).error().context("put_devices");
    devices_declared = true;
    if (command_processor) command_processor->update_known_devices(std::move(uids));
    co_return Status{};
}

}  // namespace ampvigil::shipper
