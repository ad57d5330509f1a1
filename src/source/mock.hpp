// The hardware-free source: two fixed simulated UPSes, one on utility power, one on battery.
#pragma once

#include "source/source.hpp"

namespace ampvigil::source {

class MockSource final : public Source {
public:
    asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
    asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;

    // The same answers, without a runtime.
    static std::vector<model::DeviceDecl> fixed_devices();
    static std::optional<Snapshot> fixed_snapshot(const std::string& device_uid);
};

}  // namespace ampvigil::source
