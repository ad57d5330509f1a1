// The one-line summary of a cycle that the service manager shows.
#include <fmt/format.h>

#include "shipper/shipper.hpp"

namespace ampvigil::shipper {
namespace {

// "12:00:31Z": the time of day in UTC, whole seconds.
std::string clock_text(std::chrono::system_clock::time_point at) {
    // Subtracting the start of the UTC day leaves the time since midnight, so 45031 seconds into a
    // day prints as 12:30:31Z. The date is dropped.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    const std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
    return fmt::format("{:02}:{:02}:{:02}Z", time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace

std::string status_line(const CycleSummary& summary) {
    std::string line = summary.tick_ok ? fmt::format("{}/{} UPS answering", summary.devices_answering,
                                                     summary.devices_polled)
                                       : std::string("tick failed, no poll");
    if (summary.cloud_unreachable_since)
        line += fmt::format(" \u00b7 cloud unreachable since {}", clock_text(*summary.cloud_unreachable_since));
    // The test is on the optional, not on the number in it: an empty outbox prints "outbox 0", and
    // only a depth that is not set prints as unreadable.
    line += summary.outbox_depth ? fmt::format(" \u00b7 outbox {}", *summary.outbox_depth)
                                 : std::string(" \u00b7 outbox unreadable");
    if (summary.last_delivery) {
        line += fmt::format(" \u00b7 last delivery {} {}", clock_text(summary.last_delivery->at),
                            summary.last_delivery->ok ? "ok" : "failed");
    } else {
        line += " \u00b7 no delivery yet";
    }
    return line;
}

void Shipper::report_cycle() {
    if (!notifier.active()) return;
    // Filled by position, so the order must match the fields of CycleSummary. last_tick_polled
    // becomes tick_ok: tick() clears it before the heartbeat and collect() sets it after the
    // polls.
    CycleSummary summary{last_tick_polled, devices_polled, devices_answering, std::nullopt, last_delivery};
    // heartbeat() records this time in either mode; without offline collection it is left out of
    // the line.
    if (config.offline_collection) summary.cloud_unreachable_since = cloud_unreachable_since;
    if (auto depth = buffer->depth()) summary.outbox_depth = *depth;
    notifier.status(status_line(summary));
}

}  // namespace ampvigil::shipper
