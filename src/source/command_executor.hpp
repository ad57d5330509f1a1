// Carries out downlink commands on a device. Supplied by a telemetry source that can reach
// its hardware's instant commands; the command processor owns it.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "util/error.hpp"

namespace ampvigil::source {

class CommandExecutor {
public:
    virtual ~CommandExecutor() = default;

    // The instant-command names the device accepts (for example "beeper.enable").
    virtual asio::awaitable<std::vector<std::string>> supported_commands() = 0;
    // Runs one instant command; a failure carries the executor's own error text.
    virtual asio::awaitable<Status> execute(std::string name) = 0;
};

}  // namespace ampvigil::source
