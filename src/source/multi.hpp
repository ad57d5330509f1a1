// Several sources watched together: one source that holds the configured ones and asks each.
// Their devices are declared together (each source's uids carry its own prefix, so they never
// meet), a poll goes to the source that declared the device, and so does a command.
#pragma once

#include <memory>
#include <vector>

#include "source/source.hpp"

namespace ampvigil::source {

class MultiSource final : public Source {
public:
    explicit MultiSource(std::vector<std::unique_ptr<Source>> sources);
    ~MultiSource() override;

    // Every source's devices, source by source in the order configured.
    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    // Asks the source that last declared the uid; nothing for a uid none declared.
    asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;
    // Every source's rows, source by source.
    asio::awaitable<std::vector<DeviceCheck>> check_devices() override;
    // Routes each command to the executor of the source that declared its device; present when
    // at least one source offers an executor.
    std::unique_ptr<CommandExecutor> command_executor() override;
    // The sources' own bounds added up: each serves its polls apart from the others.
    std::size_t poll_concurrency() const override;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace ampvigil::source
