// A poll of one UPS: the interrupt reports waiting, then every report the layout needs, each
// asked for on demand (feature reports always; input reports unless the UPS refuses them or
// the configuration says it only sends them).
#include "source/usb/ups_device.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/usb/report.hpp"
#include "source/usb/usages.hpp"

namespace ampvigil::source::usb {
namespace {

constexpr const char* kTarget = "ampvigil::usb_source";

std::size_t longest_input(const ReportDescriptor& d) {
    std::size_t n = 1;
    for (const auto& r : d.report_sizes)
        if (r.type == ReportType::input) n = std::max(n, d.report_length(r.type, r.report_id));
    return n;
}

}  // namespace

Status UpsDevice::open(const std::string& dev_path) {
    if (handle_ && opened_path_ == dev_path) return {};
    close();
    auto handle = Hidraw::open(dev_path);
    if (!handle) return std::move(handle).error();
    handle_.emplace(std::move(*handle));
    opened_path_ = dev_path;
    return {};
}

void UpsDevice::close() {
    handle_.reset();
    opened_path_.clear();
    last_input_.clear();
    no_input_on_demand_.clear();
}

PollOutcome UpsDevice::poll(const PollJob& job) {
    using State = PollOutcome::State;
    if (auto opened = open(job.dev_path); !opened) return {State::unopenable, std::nullopt, opened.error().report()};
    const auto& d = *job.descriptor;
    auto pending = handle_->pending_input(longest_input(d));
    if (!pending) {
        close();
        return {State::gone, std::nullopt, pending.error().report()};
    }
    for (auto& r : *pending) {
        // A device that numbers no reports sends its data alone; the ioctls put an id byte of
        // 0 before it, and so do we, so that every report is read the same way.
        if (!d.numbered) r.insert(r.begin(), std::uint8_t{0});
        const std::uint8_t id = r[0];
        last_input_[id] = std::move(r);
    }
    Reports reports;
    std::optional<Error> refused;
    for (const auto& key : job.layout.reports) {
        // Nobody waits for this poll any more: the UPS took longer than a poll may.
        if (job.cancelled->load() || (job.ask_until && std::chrono::steady_clock::now() >= *job.ask_until))
            return {State::cancelled, std::nullopt, "the UPS answered too slowly for a poll"};
        const auto [type, id] = key;
        const bool ask = type == ReportType::feature ||
                         (job.mode == config::UsbPollMode::on_demand &&
                          std::find(no_input_on_demand_.begin(), no_input_on_demand_.end(), id) ==
                              no_input_on_demand_.end());
        if (ask) {
            const std::size_t length = d.report_length(type, id);
            auto r = type == ReportType::feature ? handle_->get_feature(id, length) : handle_->get_input(id, length);
            if (r) {
                reports[key] = std::move(*r);
                continue;
            }
            if (Hidraw::gone(r.error())) {
                close();
                return {State::gone, std::nullopt, r.error().report()};
            }
            if (type == ReportType::feature) refused = r.error();
            if (type == ReportType::input) {
                // Input reports it will not be asked for come from what it sends.
                no_input_on_demand_.push_back(id);
                AV_DEBUG(kTarget, "input report not readable on demand; using the reports the UPS sends",
                         logging::field("node", job.dev_path), logging::field("report_id", int{id}),
                         logging::field("error", r.error().report()));
            }
        }
        if (type == ReportType::input) {
            if (auto it = last_input_.find(id); it != last_input_.end()) reports[key] = it->second;
        }
    }
    if (reports.empty()) {
        if (refused) return {State::refused, std::nullopt, refused->report()};
        return {State::silent, std::nullopt, {}};
    }
    return {State::answered, decode_snapshot(d, job.layout, reports), {}};
}

Status UpsDevice::write_control(const std::string& dev_path, const ReportDescriptor& d, std::size_t control,
                                std::int64_t value) {
    if (auto opened = open(dev_path); !opened) return std::move(opened).error();
    const Field& field = d.fields[control];
    // Read the whole report first: other values may share it. Settings go back as they were
    // read; controls that act when written go back with their "no action" value.
    auto report = handle_->get_feature(field.report_id, d.report_length(ReportType::feature, field.report_id));
    if (!report) return std::move(report).error();
    if (auto n = neutralise_controls(d, control, *report); !n) return std::move(n).error();
    if (!insert(d, field, *report, value)) return Error("device refused: value out of the control's range");
    return handle_->set_feature(*report);
}

Status neutralise_controls(const ReportDescriptor& d, std::size_t written, std::span<std::uint8_t> report) {
    using namespace usages;
    const Field& target = d.fields[written];
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const Field& f = d.fields[i];
        if (i == written || f.type != ReportType::feature || f.report_id != target.report_id) continue;
        std::optional<std::int64_t> no_action;
        switch (f.usage) {
            case kTest: no_action = kTestNone; break;
            case kDelayBeforeShutdown:
            case kDelayBeforeStartup:
            case kDelayBeforeReboot: no_action = kDelayNone; break;
            case kSwitchOnControl:
            case kSwitchOffControl:
            case kToggleControl:
            case kModuleReset:
                return Error(fmt::format("device refused: the control shares its report with {}, which cannot be "
                                         "written without acting",
                                         control_name(f.usage)));
            default: continue;  // a setting or a reading: written back as read
        }
        if (!insert(d, f, report, *no_action))
            return Error(fmt::format("device refused: the control shares its report with {}, whose \"no action\" "
                                     "value it does not accept",
                                     control_name(f.usage)));
    }
    return {};
}

}  // namespace ampvigil::source::usb
