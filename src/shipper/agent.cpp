#include "shipper/agent.hpp"

namespace ampvigil::shipper {

asio::awaitable<Status> run_agent(config::AgentConfig config, util::CancellationToken) {
    if (config.source == config::SourceKind::snmp) {
        if (auto s = config.snmp.validate(); !s) co_return std::move(s).error().context("invalid SNMP config");
    }
    co_return Error("the telemetry pipeline (source, outbox, shipper) is not built yet");
}

asio::awaitable<Status> enroll(config::AgentConfig, std::filesystem::path, std::string, std::optional<std::string>) {
    co_return Error("enrollment is not built yet");
}

}  // namespace ampvigil::shipper
