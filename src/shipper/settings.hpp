// The shipper's settings, derived once from the agent configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "model/model.hpp"

namespace ampvigil::shipper {

struct Config {
    std::string cloud_url;
    std::filesystem::path identity_path;
    std::string hostname;
    std::string version;
    std::optional<std::string> enrollment_code;
    std::optional<std::string> command_signing_public_key;
    std::optional<std::string> ca_file;  // the configured CA bundle (SSL_CERT_FILE overrides it)
    std::uint8_t platform = model::kPlatform;
    std::uint8_t arch = model::kArch;
    // Poll and queue through heartbeat failures, and start without the cloud.
    bool offline_collection = false;

    static Config from_agent_config(const config::AgentConfig& config, std::optional<std::string> enrollment_code,
                                    std::optional<std::string> cloud_url_override);
};

}  // namespace ampvigil::shipper
