// The one-line summary of a cycle that the service manager shows.
#include <fmt/format.h>

#include "shipper/shipper.hpp"

namespace ampvigil::shipper {

std::string status_line(const CycleSummary& summary) {
    std::string line = summary.tick_ok ? fmt::format("{}/{} UPS answering", summary.devices_answering,
                                                     summary.devices_polled)
                                       : std::string("tick failed, no poll");
    line += summary.outbox_depth ? fmt::format(" \u00b7 outbox {}", *summary.outbox_depth)
                                 : std::string(" \u00b7 outbox unreadable");
    if (summary.last_delivery) {
        const auto seconds = std::chrono::floor<std::chrono::seconds>(summary.last_delivery->at);
        const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
        line += fmt::format(" \u00b7 last delivery {:02}:{:02}:{:02}Z {}", time.hours().count(),
                            time.minutes().count(), time.seconds().count(),
                            summary.last_delivery->ok ? "ok" : "failed");
    } else {
        line += " \u00b7 no delivery yet";
    }
    return line;
}

void Shipper::report_cycle(bool tick_ok) {
    if (!notifier.active()) return;
    CycleSummary summary{tick_ok, devices_polled, devices_answering, std::nullopt, last_delivery};
    if (auto depth = buffer->depth()) summary.outbox_depth = *depth;
    notifier.status(status_line(summary));
}

}  // namespace ampvigil::shipper
