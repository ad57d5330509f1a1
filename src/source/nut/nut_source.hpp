// UPSes that a Network UPS Tools server (upsd) already drives, read over its TCP protocol: one
// connection per server, kept open across polls and opened again after a drop (less often while
// the server keeps failing), LIST UPS at identification and LIST VAR per UPS per poll. Instant
// commands go over a connection of their own, logged in.
#pragma once

#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "source/nut/connection.hpp"
#include "source/source.hpp"

namespace ampvigil::source::nut {

// "nut:<ups>@<host>:<port>": the same across restarts and reconnections, different for UPSes of
// the same name on two servers.
std::string device_uid(const config::NutServer& server, const std::string& ups);

// The names of the UPSes an upsd on this host lists, when one answers `server` within a second;
// nothing when none does. For the hint that a UPS the usb source cannot see is served there.
asio::awaitable<std::optional<std::vector<std::string>>> local_upsd_upses(config::NutServer server);

struct Options {
    Limits limits;
    // How long an identification holds before the servers are listed again.
    std::chrono::steady_clock::duration cache_ttl = std::chrono::minutes(5);
    // After a failed connection the server is tried again after this, doubled each time.
    std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(5);
    std::chrono::steady_clock::duration longest_backoff = std::chrono::minutes(5);
    TlsContextProvider tls_context = make_tls_context;
};

class NutSource final : public Source {
public:
    // Never fails and does no I/O.
    static std::unique_ptr<NutSource> create(const config::NutConfig& config, const asio::any_io_executor& executor,
                                             Options options = {});
    ~NutSource() override;

    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;
    // One row per UPS of every server ("<ups>@<host>:<port>"), and one saying why for a server
    // that cannot be read.
    asio::awaitable<std::vector<DeviceCheck>> check_devices() override;
    // Present when a server is configured for commands.
    std::unique_ptr<CommandExecutor> command_executor() override;

    struct Shared;

private:
    explicit NutSource(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace ampvigil::source::nut
