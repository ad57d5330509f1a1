// UPSes on serial ports (RS-232, or a USB-serial cable), each read through the dialect its port
// names: one I/O path per port (one open line, one exchange at a time), every wait bounded, so
// that a broken cable or a babbling unit costs only its own snapshot.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "source/source.hpp"

namespace ampvigil::source::serial {

// How long the source waits. A poll sends its request at most `attempts` times and waits up to
// `reply_wait` for each answer: at the defaults 3 s, well inside the collection tick's limit.
struct SerialTiming {
    std::chrono::steady_clock::duration reply_wait = std::chrono::milliseconds(1500);
    int attempts = 2;
    // The identity (maker, model, ratings) is asked again after this; sooner for a port that has
    // not answered it yet.
    std::chrono::steady_clock::duration identity_ttl = std::chrono::minutes(5);
    std::chrono::steady_clock::duration identity_retry = std::chrono::minutes(1);
};

// The uid of the UPS on a port: its path as configured.
std::string serial_uid(const std::string& path);

class SerialSource final : public Source {
public:
    // Does no I/O: a port is opened when it is first read.
    static std::unique_ptr<SerialSource> create(const config::SerialConfig& config,
                                                const asio::any_io_executor& executor, SerialTiming timing = {});
    ~SerialSource() override;

    // Every configured port, identified (maker and model) where its UPS answers.
    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;
    // One row per port, in configuration order: identified and polled once, or why not.
    asio::awaitable<std::vector<DeviceCheck>> check_devices() override;
    // Present when a port takes commands.
    std::unique_ptr<CommandExecutor> command_executor() override;

    struct Shared;

private:
    explicit SerialSource(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace ampvigil::source::serial
