// Chooses and builds the telemetry source the configuration asks for.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "source/source.hpp"

namespace ampvigil::source {

// What the source is built for: `run` keeps what it learns (the SNMP uid clashes) beside the
// outbox; `check` reads that and writes nothing.
enum class SourceUse { run, check };

// Builds the configured source; never fails. Network work of the SNMP source runs on `executor`.
std::unique_ptr<Source> from_config(const config::AgentConfig& config, const asio::any_io_executor& executor,
                                    SourceUse use = SourceUse::run);

}  // namespace ampvigil::source
