// The agent's identity: its id and the client credentials for the token endpoint.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace ampvigil::identity {

struct Identity {
    std::string agent_id;
    std::string client_id;
    std::string client_secret;

    bool operator==(const Identity&) const = default;

    // Absent when the file is missing, unreadable or malformed; never logs.
    static std::optional<Identity> load(const std::filesystem::path& path);
    // Owner-only file (0600); a newly created parent directory becomes 0700.
    static Status save(const Identity& identity, const std::filesystem::path& path);
};

// The exact bytes of the identity file.
std::string serialize(const Identity& identity);

}  // namespace ampvigil::identity
