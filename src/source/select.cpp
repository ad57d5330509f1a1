// The factory that turns the configuration into a source: the one file that knows every source.
#include "source/select.hpp"

#include <chrono>

#include "logging/logging.hpp"
#include "source/apcupsd/apcupsd_source.hpp"
#include "source/mock.hpp"
#include "source/multi.hpp"
#include "source/nut/nut_source.hpp"
#include "source/serial/serial_source.hpp"
#include "source/snmp/snmp_source.hpp"
#include "source/usb/usb_source.hpp"

namespace ampvigil::source {
namespace {

constexpr const char* kTarget = "ampvigil::source";

}  // namespace

namespace {

// Builds the source of one kind from its own section of the configuration; snmp also needs the
// outbox path, for its uid memory. Only the snmp case looks at `use`, handing its memory true for
// a check. The snmp, nut and serial sources are given the executor; usb, apcupsd and mock are
// built without it.
std::unique_ptr<Source> one_source(config::SourceKind kind, const config::AgentConfig& config,
                                   const asio::any_io_executor& executor, SourceUse use) {
    switch (kind) {
        case config::SourceKind::snmp:
            AV_INFO(kTarget, "source = snmp (RFC-1628)", logging::field("targets", config.snmp.targets.size()));
            // The uid clashes the source learns are kept beside the outbox, so that they hold
            // across restarts.
            return source::snmp::SnmpSource::with_params(
                config.snmp, executor, std::chrono::seconds(2), 1, source::snmp::SnmpSource::kDefaultCacheTtl,
                std::make_shared<source::snmp::FileUidMemory>(
                    source::snmp::FileUidMemory::beside(config.resolved_buffer_path()), use == SourceUse::check));
        case config::SourceKind::usb:
            AV_INFO(kTarget, "source = usb (HID Power Devices over hidraw)",
                    logging::field("match", config.usb.match.size()), logging::field("commands", config.usb.commands));
            return source::usb::UsbSource::create(config.usb, std::chrono::seconds(config.usb.identify_interval_s));
        case config::SourceKind::nut:
            AV_INFO(kTarget, "source = nut (upsd servers)",
                    logging::field("servers", config.nut.effective_servers().size()));
            return source::nut::NutSource::create(config.nut, executor);
        case config::SourceKind::apcupsd:
            AV_INFO(kTarget, "source = apcupsd (its network information server)",
                    logging::field("servers", config.apcupsd.servers.size()));
            return source::apcupsd::ApcupsdSource::create(config.apcupsd);
        case config::SourceKind::serial:
            AV_INFO(kTarget, "source = serial (Q1 over serial ports)",
                    logging::field("ports", config.serial.ports.size()));
            return source::serial::SerialSource::create(config.serial, executor);
        case config::SourceKind::mock:
        // Shares the mock branch so that every path returns a source. A new kind without a case of
        // its own would land here and run as the mock, with the log line below as the only sign,
        // so add its case above.
        default:
            AV_INFO(kTarget, "source = mock");
            return std::make_unique<MockSource>();
    }
}

}  // namespace

std::unique_ptr<Source> from_config(const config::AgentConfig& config, const asio::any_io_executor& executor,
                                    SourceUse use) {
    const auto& kinds = config.source.kinds();
    // A single kind is returned as it is, without the MultiSource wrapper, so callers then talk to
    // that source directly.
    if (kinds.size() == 1) return one_source(kinds.front(), config, executor, use);
    std::vector<std::unique_ptr<Source>> sources;
    // Sources are built in the order the kinds are listed, all with the same executor and use.
    // Each logs its own line first: for snmp and usb the log shows those two, then the summary
    // below.
    for (auto kind : kinds) sources.push_back(one_source(kind, config, executor, use));
    AV_INFO(kTarget, "several sources watched together", logging::field("sources", config.source.to_string()));
    // The combined source takes ownership of the parts, so they live as long as it does.
    return std::make_unique<MultiSource>(std::move(sources));
}

}  // namespace ampvigil::source
