// Following the cloud: its configuration, and the declaration of our devices.
#include <functional>
#include <set>

#include "logging/logging.hpp"
#include "shipper/shipper.hpp"

namespace ampvigil::shipper {
namespace {
constexpr const char* kTarget = "ampvigil::shipper";
}

asio::awaitable<Status> Shipper::refresh_config() {
    auto reply = co_await client->get_config();
    if (!reply) co_return std::move(reply).error().context("GET /v1/config");
    // Zero leaves the interval in use as it is.
    if (reply->heartbeat_interval_s != 0) interval = std::chrono::seconds(reply->heartbeat_interval_s);
    // Built from nothing and then put in place whole, so a device that the reply enables again, or
    // no longer lists, drops out of the set and collect() polls it again.
    std::set<std::string> disabled;
    for (const auto& device : reply->devices)
        if (!device.enabled) disabled.insert(device.device_uid);
    disabled_devices = std::move(disabled);
    // heartbeat() moves seen_config_version alone, so the two differ once the cloud reports a
    // version that has not been applied here. A failed fetch returns earlier and leaves both as
    // they were.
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
    // Taken before keep_declared_while_queued() appends devices that are gone; read from the
    // request afterwards, the list would include them.
    std::vector<std::string> uids;
    uids.reserve(request.devices.size());
    for (const auto& device : request.devices) uids.push_back(device.device_uid);
    if (config.offline_collection) keep_declared_while_queued(request.devices);
    AV_INFO(kTarget, "syncing devices", logging::field("count", request.devices.size()));
    auto reply = co_await client->put_devices(request);
    if (!reply) co_return std::move(reply).error().context("put_devices");
    devices_declared = true;
    // Commands go only to the devices the source has now.
    if (command_processor) command_processor->update_known_devices(std::move(uids));
    co_return Status{};
}

// Adds to `devices` the remembered declaration of each device that is gone but still has queued
// items. With A present, items queued for A and B, and C remembered from before, B is appended and
// C is forgotten.
void Shipper::keep_declared_while_queued(std::vector<model::DeviceDecl>& devices) {
    std::set<std::string> present;
    for (const auto& device : devices) {
        present.insert(device.device_uid);
        // Overwrites, so the source's current declaration replaces an older or recalled one.
        devices_seen[device.device_uid] = device;
    }
    auto queued = buffer->device_uids();
    if (!queued) {
        AV_WARN(kTarget, "could not list the devices with queued items; declaring the present ones only",
                logging::field("error", queued.error().message()));
        // Leaves before the pruning below: without the list of queued uids, a device that still
        // has items could be forgotten.
        return;
    }
    const std::set<std::string> with_items(queued->begin(), queued->end());
    std::size_t kept = 0;
    for (const auto& uid : with_items) {
        if (present.count(uid)) continue;
        // A queued uid with no remembered declaration is passed over, as there is nothing to
        // declare it with.
        if (auto it = devices_seen.find(uid); it != devices_seen.end()) {
            devices.push_back(it->second);
            ++kept;
        }
    }
    // A device that is gone and has nothing queued is declared no more.
    std::erase_if(devices_seen,
                  [&](const auto& entry) { return !present.count(entry.first) && !with_items.count(entry.first); });
    if (kept > 0)
        AV_INFO(kTarget, "declaring devices gone from the source until their queued items are delivered",
                logging::field("count", kept));
    keep_seen_devices(true);
}

namespace {
// The map iterates in uid order, so equal contents give the same text and hash whatever order the
// devices were found in.
std::size_t hash_of(const std::map<std::string, model::DeviceDecl>& devices) {
    std::string text;
    for (const auto& [uid, device] : devices) text += model::encode(device);
    return std::hash<std::string>{}(text);
}
}  // namespace

void Shipper::recall_kept_devices() {
    auto kept = buffer->kept_declarations();
    if (!kept) {
        AV_WARN(kTarget, "could not read the kept device declarations; a device gone before a restart "
                         "is declared again only if the source finds it",
                logging::field("error", kept.error().message()));
        return;
    }
    // try_emplace leaves an existing entry alone, so a declaration already seen in this run wins
    // over the stored one.
    for (auto& device : *kept) devices_seen.try_emplace(device.device_uid, std::move(device));
    // The baseline for keep_seen_devices(), which writes nothing until the declarations differ
    // from these.
    kept_devices_hash = hash_of(devices_seen);
}

// Writes the whole set of declarations, and only when its hash differs from the last one kept.
// collect() calls this each round with offline collection on, so an unchanged set costs a hash and
// no write.
void Shipper::keep_seen_devices(bool at_sync) {
    const std::size_t hash = hash_of(devices_seen);
    if (hash == kept_devices_hash) return;
    if (!at_sync && unkept_devices_hash == hash) return;  // failed with these already; not again each round
    std::vector<model::DeviceDecl> devices;
    devices.reserve(devices_seen.size());
    for (const auto& [uid, device] : devices_seen) devices.push_back(device);
    if (auto s = buffer->keep_declarations(devices); !s) {
        // Tried again at the next change or sync; the declarations in memory still serve this run.
        AV_WARN(kTarget, "could not keep the device declarations in the outbox",
                logging::field("error", s.error().message()));
        unkept_devices_hash = hash;
        return;
    }
    kept_devices_hash = hash;
    unkept_devices_hash.reset();
}

}  // namespace ampvigil::shipper
