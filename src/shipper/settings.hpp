// The shipper's settings, derived once from the agent configuration.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"

namespace ampvigil::shipper {

// Operating-system and processor codes the cloud knows agents by.
#if defined(__linux__)
inline constexpr std::uint8_t kPlatform = 2;
#else
inline constexpr std::uint8_t kPlatform = 0;
#endif
#if defined(__x86_64__)
inline constexpr std::uint8_t kArch = 1;
#elif defined(__aarch64__)
inline constexpr std::uint8_t kArch = 2;
#else
inline constexpr std::uint8_t kArch = 0;
#endif

struct Config {
    std::string cloud_url;
    std::filesystem::path identity_path;
    std::string hostname;
    std::string version;
    std::optional<std::string> enrollment_code;
    std::optional<std::string> command_signing_public_key;
    std::uint8_t platform = kPlatform;
    std::uint8_t arch = kArch;

    static Config from_agent_config(const config::AgentConfig& config, std::optional<std::string> enrollment_code,
                                    std::optional<std::string> cloud_url_override);
};

}  // namespace ampvigil::shipper
