// Assembly of the agent for the `run` and `enroll` commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "util/cancel.hpp"
#include "util/error.hpp"

namespace ampvigil::shipper {

// Builds the source, the outbox and the enrolled shipper, then runs it until `cancel` fires.
asio::awaitable<Status> run_agent(config::AgentConfig config, util::CancellationToken cancel);

// The `enroll` command: exchanges `code` for an identity, writes it and the configuration.
asio::awaitable<Status> enroll(config::AgentConfig config, std::filesystem::path config_path, std::string code,
                               std::optional<std::string> url);

}  // namespace ampvigil::shipper
