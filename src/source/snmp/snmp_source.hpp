// UPSes read over SNMPv2c or v3 through a device profile (the standard UPS-MIB, APC PowerNet-MIB
// or Eaton XUPS-MIB): one device per configured target, identified once per cache lifetime and
// polled on demand, either one object per request or packed (all values in one GetRequest, the
// alarm column in GetBulk requests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "source/snmp/address.hpp"
#include "source/snmp/client.hpp"
#include "source/snmp/uid_memory.hpp"
#include "source/snmp/usm.hpp"
#include "source/source.hpp"

namespace ampvigil::source::snmp {

struct ResolvedTarget {
    std::string host;       // as configured
    std::string community;  // as configured, or "public"
    SocketAddress addr;     // first address the resolver returned
    std::uint16_t port = 0;
    std::optional<std::string> write_community;  // v2c: the community commands are sent with
    bool takes_commands = false;
    config::SnmpPollMode poll = config::SnmpPollMode::per_object;  // the target's, else the section's
    std::string name;                     // as configured; may be empty
    std::shared_ptr<const UsmUser> usm;  // v3 targets: the user with its derived keys
    config::SnmpMib mib = config::SnmpMib::automatic;
    std::size_t position = 0;  // its index in the configured target list
    // Its place among the configured targets with the same host and port (0 for the first): what
    // tells such targets apart however the rest of the list is edited.
    std::size_t rank_at_address = 0;
};

class SnmpSource final : public source::Source {
public:
    static constexpr std::chrono::seconds kDefaultCacheTtl{300};

    // Resolves every usable target once (may block on the resolver); never fails. Network work
    // runs on a strand of `executor`. `uid_memory` keeps the uid clashes across restarts; none:
    // for this source's life only.
    static std::unique_ptr<SnmpSource> with_params(const config::SnmpConfig& config,
                                                   const asio::any_io_executor& executor,
                                                   std::chrono::milliseconds timeout, unsigned retries,
                                                   std::chrono::steady_clock::duration cache_ttl = kDefaultCacheTtl,
                                                   std::shared_ptr<UidMemory> uid_memory = nullptr);
    ~SnmpSource() override;

    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string device_uid) override;
    // Present when at least one target is configured to take commands.
    std::unique_ptr<source::CommandExecutor> command_executor() override;
    // The ceiling of the window of requests in flight, plus the targets known to be silent (their
    // polls run outside the window).
    std::size_t poll_concurrency() const override;
    // Also lists the targets left out at construction (unusable v3 credentials, unresolvable)
    // with the reason.
    asio::awaitable<std::vector<source::DeviceCheck>> check_devices() override;

    const std::vector<ResolvedTarget>& targets() const;

    struct Shared;

private:
    explicit SnmpSource(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace ampvigil::source::snmp
