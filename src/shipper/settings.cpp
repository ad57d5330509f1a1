// The shipper settings derived once from the agent configuration.
#include "shipper/settings.hpp"

namespace ampvigil::shipper {

Config Config::from_agent_config(const config::AgentConfig& config, std::optional<std::string> enrollment_code,
                                 std::optional<std::string> cloud_url_override) {
    Config out;
    out.cloud_url = cloud_url_override.value_or(config.cloud_url);
    out.identity_path = config.identity_path;
    out.hostname = config.resolved_hostname();
    out.version = AMPVIGIL_VERSION;
    out.enrollment_code = std::move(enrollment_code);
    out.command_signing_public_key = config.command_signing_public_key;
    out.offline_collection = config.offline_collection;
    out.ca_file = config.ca_file;
    return out;
}

}  // namespace ampvigil::shipper
