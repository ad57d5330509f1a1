// Fetches downlink commands, screens each one (duplicate, unknown device, signature and
// expiry, supported type, supported by the device), executes the accepted ones and
// acknowledges every command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "source/command_executor.hpp"
#include "model/model.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace ampvigil::client {
class CloudClient;
}

namespace ampvigil::command {

class CommandProcessor {
public:
    // What the acknowledgement of one command carries.
    struct Ack {
        std::uint8_t status = model::kAckRejected;
        json::Value result;  // {"executed": name} or {"reason": text}
    };

    // Warns once when no public key is configured: every command will then be rejected.
    CommandProcessor(std::string agent_id, std::optional<std::string> public_key,
                     std::unique_ptr<source::CommandExecutor> executor);

    // Replaces the devices the last successful device sync declared.
    void update_known_devices(std::vector<std::string> device_uids);

    asio::awaitable<Status> fetch_and_process(client::CloudClient& client, std::uint32_t wait_s);
    asio::awaitable<Ack> process_one(const model::Command& command);

    const std::set<std::string>& processed_ids() const { return processed_ids_; }
    const std::set<std::string>& known_devices() const { return known_devices_; }

private:
    std::string agent_id_;
    std::optional<std::string> public_key_;
    std::unique_ptr<source::CommandExecutor> executor_;
    std::set<std::string> processed_ids_;
    std::set<std::string> known_devices_;
};

}  // namespace ampvigil::command
