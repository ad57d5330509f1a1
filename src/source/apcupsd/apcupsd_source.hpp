// UPSes that apcupsd drives (it holds the USB or serial device, so no other reader finds it),
// read through its network information server: one UPS per configured server, asked for its
// status at every poll.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "source/apcupsd/nis.hpp"
#include "source/apcupsd/records.hpp"
#include "source/source.hpp"

namespace ampvigil::source::apcupsd {

// The uid of the UPS a server serves: by its serial number when apcupsd reports a usable one
// (the same wherever and however it is attached), else by the server's address.
struct ApcupsdIdentity {
    std::string device_uid;
    std::uint8_t identity_method = 0;
};
ApcupsdIdentity apcupsd_identity(const config::ApcupsdServer& server, const Identity& identity);

// The declaration of the UPS a server's answer describes.
model::DeviceDecl declaration(const config::ApcupsdServer& server, const Identity& identity);

// Why a device of this source takes no command.
inline constexpr const char* kNoCommands =
    "apcupsd's network information server offers no commands: send them through apcupsd itself";

class ApcupsdSource final : public source::Source {
public:
    static constexpr std::chrono::seconds kDefaultCacheTtl{300};

    // Never fails and does no I/O. Servers are asked on the caller's executor.
    static std::unique_ptr<ApcupsdSource> create(const config::ApcupsdConfig& config, NisLimits limits = {},
                                                 std::chrono::steady_clock::duration cache_ttl = kDefaultCacheTtl);
    ~ApcupsdSource() override;

    // The UPSes of the servers that answered; a server that has never answered is asked again,
    // less often each time, and declared once it does.
    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string device_uid) override;
    // One row per server, with why a server does not serve a UPS.
    asio::awaitable<std::vector<source::DeviceCheck>> check_devices() override;
    // Refuses every command, saying why.
    std::unique_ptr<source::CommandExecutor> command_executor() override;

    struct Shared;

private:
    explicit ApcupsdSource(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace ampvigil::source::apcupsd
