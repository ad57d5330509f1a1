// Chooses and builds the telemetry source the configuration asks for.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "source/source.hpp"

namespace ampvigil::source {

// Builds the configured source; never fails. Network work of the SNMP source runs on `executor`.
std::unique_ptr<Source> from_config(const config::AgentConfig& config, const asio::any_io_executor& executor);

}  // namespace ampvigil::source
