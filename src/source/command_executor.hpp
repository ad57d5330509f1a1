// Carries out downlink commands on the devices of a source. Supplied by a telemetry source that
// can reach its hardware's instant commands; the command processor owns it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/error.hpp"

namespace ampvigil::source {

class CommandExecutor {
public:
    virtual ~CommandExecutor() = default;

    // The instant-command names the device accepts (for example "beeper.enable"); empty for a
    // device the executor does not know.
    virtual asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) = 0;
    // Runs one instant command on the device; a failure carries the executor's own error text.
    virtual asio::awaitable<Status> execute(std::string device_uid, std::string name) = 0;
    // Why the device takes no command at all, when the way it is reached offers none; nothing
    // when its commands are screened one by one.
    virtual std::optional<std::string> refusal(const std::string& /*device_uid*/) { return std::nullopt; }
};

}  // namespace ampvigil::source
