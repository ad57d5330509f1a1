// The `check` command: before a site goes live, every configured UPS identified and polled
// once, and the cloud tried up to the token request, without writing or sending anything the
// agent keeps (no outbox, identity, configuration, heartbeat or telemetry).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "source/source.hpp"

namespace ampvigil::shipper {

enum class StepOutcome { ok, failed, skipped };

// One step of the way to the cloud: "resolve", "connect", "tls", "identity" or "token".
struct CheckStep {
    std::string name;
    StepOutcome outcome = StepOutcome::skipped;
    std::string detail;               // what was found, in words
    std::vector<std::string> causes;  // the error's chain, outermost first, when it failed
};

struct CheckReport {
    std::string config_path;
    std::string source;  // "mock", "usb" or "snmp", or several separated by commas ("usb,snmp")
    std::vector<source::DeviceCheck> devices;
    // What else the host shows when a source finds nothing, and what to try instead.
    std::vector<std::string> hints;
    std::string cloud_url;
    std::vector<CheckStep> cloud;
    bool enrolled = false;

    // At least one device, and every one answered.
    bool devices_ok() const;
    // The cloud issued a token for the identity.
    bool cloud_ok() const;
    bool ok() const { return devices_ok() && cloud_ok(); }
};

asio::awaitable<CheckReport> check(config::AgentConfig config, std::filesystem::path config_path);

// For a person: a device table and one line per cloud step; ANSI colour when `colour`.
std::string render_text(const CheckReport& report, bool colour);
// For scripts: the same as one JSON object (with "ok" for the exit status).
std::string render_json(const CheckReport& report);

}  // namespace ampvigil::shipper
