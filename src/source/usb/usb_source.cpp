// The USB source: the device list with its cache, one poll per device, the commissioning check
// and the command executor. Every device access runs on one I/O thread of the source's own, so
// device state needs no lock and no runtime thread waits on a USB transfer.
#include "source/usb/usb_source.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/hidraw.hpp"
#include "source/usb/layout.hpp"
#include "source/usb/report.hpp"
#include "source/usb/usages.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::usb {
namespace {

constexpr const char* kTarget = "ampvigil::usb_source";

// Keeps letters, digits, '.', '-' and '_' of a serial number for the uid; the rest become '_'.
std::string uid_safe(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        out += keep ? c : '_';
    }
    return out;
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
    if (!s || s->empty()) return std::nullopt;
    return s;
}

// A node's UPS descriptor, or why it is not one; logs a malformed descriptor.
struct Parsed {
    std::shared_ptr<const ReportDescriptor> descriptor;
    std::string problem;  // empty for a UPS
    bool is_ups = false;
};

Parsed parse_node(const HidrawNode& node) {
    if (node.problem) return {nullptr, *node.problem, false};
    auto d = parse_descriptor(node.descriptor);
    if (!d) return {nullptr, d.error().context("malformed report descriptor").report(), false};
    const bool ups = is_power_device(*d);
    return {std::make_shared<const ReportDescriptor>(std::move(*d)), ups ? "" : "not a UPS", ups};
}

// Sets every control of the report other than `written` to the value that makes it do nothing,
// so that writing the report back changes only the control the command is for. A control with
// no such value (a switch or a reset) makes the command refused.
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
                return Error(fmt::format("device refused: the control shares its report with a {} control, which "
                                         "cannot be written without acting",
                                         control_name(f.usage)));
            default: continue;  // a setting or a reading: written back as read
        }
        if (!insert(d, f, report, *no_action))
            return Error(fmt::format("device refused: the control shares its report with a {} control that has no "
                                     "\"no action\" value",
                                     control_name(f.usage)));
    }
    return {};
}

}  // namespace

UsbIdentity usb_identity(const HidrawNode& node, bool serial_shared) {
    const std::string ids = node.vid_pid().value_or("0000:0000");
    if (usable_serial(node.serial) && !serial_shared)
        return {fmt::format("usb-{}-{}", ids, uid_safe(*node.serial)), model::kIdentityUsbSerial};
    return {fmt::format("usb-{}-port-{}", ids, uid_safe(node.port_path.value_or(node.name))),
            model::kIdentityUsbPortPath};
}

// One UPS the source knows. Touched on the I/O thread only.
struct Ups {
    model::DeviceDecl decl;
    std::string dev_path;
    std::shared_ptr<const ReportDescriptor> descriptor;
    Layout layout;
    std::optional<Hidraw> handle;
    std::map<std::uint8_t, std::vector<std::uint8_t>> last_input;  // the newest interrupt report per id
    std::vector<std::uint8_t> no_input_on_demand;                  // ids the UPS refused to be asked for
    bool gone = false;             // unplugged since it was last read
    bool gone_at_refresh = false;  // and still missing at the last identification
    std::optional<std::string> open_problem;  // the last reason it could not be opened, once logged
};

struct UsbSource::Shared {
    Shared(config::UsbConfig c, std::chrono::steady_clock::duration ttl, UsbPaths p)
        : config(std::move(c)), cache_ttl(ttl), paths(std::move(p)) {}

    const config::UsbConfig config;
    const std::chrono::steady_clock::duration cache_ttl;
    const UsbPaths paths;
    asio::thread_pool io{1};

    // Identification state, on the I/O thread.
    std::vector<Ups> upses;
    // "vid:pid/serial" of the serials seen on two UPSes at once: those stay known by their ports
    // while the agent runs, even after one of the pair is unplugged.
    std::set<std::string> shared_serials;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;

    // Runs `work` on the I/O thread and resumes the caller on its own executor. The caller holds
    // the state alive meanwhile, and `work` captures it by plain pointer, so the state is never
    // released on the I/O thread (which could not then join itself).
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> on_io(F work) {
        auto task = call(std::move(work));
        co_return co_await asio::co_spawn(io.get_executor(), std::move(task), asio::use_awaitable);
    }
    // The work is a parameter, so the coroutine frame holds its own copy (a lambda coroutine
    // would hold only a pointer to a lambda that may be gone by the time it runs).
    template <class F>
    static asio::awaitable<std::invoke_result_t<F&>> call(F work) {
        co_return work();
    }

    // The UPS nodes that pass the configuration's filters, each with its identity.
    struct Found {
        HidrawNode node;
        std::shared_ptr<const ReportDescriptor> descriptor;
        UsbIdentity identity;
    };
    std::vector<Found> scan() {
        std::vector<Found> found;
        for (auto& node : list_hidraw(paths.class_dir, paths.dev_dir)) {
            auto parsed = parse_node(node);
            if (!parsed.is_ups) {
                if (parsed.descriptor == nullptr)
                    AV_DEBUG(kTarget, "hidraw node skipped", logging::field("node", node.dev_path),
                             logging::field("reason", parsed.problem));
                continue;
            }
            if (!config.accepts(node.vid_pid(), node.serial)) continue;
            found.push_back({std::move(node), std::move(parsed.descriptor), {}});
        }
        identify(found);
        return found;
    }

    // The uid of every UPS found, the one `run` and `check` both use. Identical serial numbers
    // cannot tell UPSes apart: those are known by their port, and remembered as such. A UPS
    // already known at the same port with the same ids and serial keeps its uid, whatever was
    // plugged or unplugged beside it.
    void identify(std::vector<Found>& found) {
        auto serial_key = [](const HidrawNode& n) { return n.vid_pid().value_or("") + "/" + n.serial.value_or(""); };
        for (const auto& f : found) {
            if (!usable_serial(f.node.serial)) continue;
            const auto same = std::count_if(found.begin(), found.end(), [&](const Found& o) {
                return o.node.vid_pid() == f.node.vid_pid() && o.node.serial == f.node.serial;
            });
            if (same > 1) shared_serials.insert(serial_key(f.node));
        }
        for (auto& f : found) {
            auto known = std::find_if(upses.begin(), upses.end(), [&](const Ups& u) {
                return u.decl.port_path && u.decl.port_path == f.node.port_path && u.decl.vid_pid == f.node.vid_pid() &&
                       u.decl.serial_raw == non_empty(f.node.serial);
            });
            if (known != upses.end())
                f.identity = {known->decl.device_uid, known->decl.identity_method};
            else
                f.identity = usb_identity(f.node, shared_serials.count(serial_key(f.node)) > 0);
        }
    }

    model::DeviceDecl declaration(const Found& f, const Layout& layout) const {
        model::DeviceDecl d;
        d.device_uid = f.identity.device_uid;
        d.source = model::kDeviceSourceUsb;
        d.identity_method = f.identity.identity_method;
        d.vendor = non_empty(f.node.manufacturer);
        d.model = non_empty(f.node.product);
        d.serial_raw = non_empty(f.node.serial);
        d.vid_pid = f.node.vid_pid();
        d.port_path = f.node.port_path;
        if (config.commands) {
            auto commands = supported_commands(layout);
            if (!commands.empty()) d.capabilities = std::move(commands);
        }
        return d;
    }

    // Identification: the UPSes found now, keeping what is open for the ones already known. A
    // known UPS that is missing stays declared (it yields no snapshot) until it has been missing
    // at two identifications in a row.
    void refresh() {
        std::vector<Ups> next;
        for (auto& f : scan()) {
            auto known = std::find_if(upses.begin(), upses.end(),
                                      [&](const Ups& u) { return u.decl.device_uid == f.identity.device_uid; });
            Ups ups;
            if (known != upses.end()) {
                ups = std::move(*known);
                upses.erase(known);
                if (ups.dev_path != f.node.dev_path) ups.handle.reset();
            } else {
                AV_INFO(kTarget, "USB UPS found", logging::field("device_uid", f.identity.device_uid),
                        logging::field("node", f.node.dev_path), logging::field("vid_pid", f.node.vid_pid().value_or("")));
            }
            ups.layout = map_layout(*f.descriptor, f.node.vid_pid().value_or(""));
            ups.decl = declaration(f, ups.layout);
            ups.dev_path = f.node.dev_path;
            ups.descriptor = std::move(f.descriptor);
            ups.gone = ups.gone_at_refresh = false;
            next.push_back(std::move(ups));
        }
        for (auto& missing : upses) {
            if (missing.gone_at_refresh) {
                AV_INFO(kTarget, "USB UPS no longer declared: missing since the last identification",
                        logging::field("device_uid", missing.decl.device_uid));
                continue;
            }
            missing.handle.reset();
            missing.gone = missing.gone_at_refresh = true;
            next.push_back(std::move(missing));
        }
        upses = std::move(next);
        refreshed_at = std::chrono::steady_clock::now();
    }

    bool stale() const { return !refreshed_at || std::chrono::steady_clock::now() - *refreshed_at >= cache_ttl; }

    Ups* find(const std::string& uid) {
        for (auto& u : upses)
            if (u.decl.device_uid == uid) return &u;
        return nullptr;
    }

    void mark_gone(Ups& ups, const Error& why) {
        ups.handle.reset();
        ups.last_input.clear();
        if (!ups.gone)
            AV_WARN(kTarget, "USB UPS unplugged or unreadable", logging::field("device_uid", ups.decl.device_uid),
                    logging::field("node", ups.dev_path), logging::field("error", why.report()));
        ups.gone = true;
    }

    // An open node for the UPS; a UPS that went away is looked for again first (it may be back
    // at another node).
    bool ensure_open(Ups& ups) {
        if (ups.handle) return true;
        if (ups.gone) {
            bool back = false;
            for (auto& f : scan()) {
                if (f.identity.device_uid != ups.decl.device_uid) continue;
                ups.dev_path = f.node.dev_path;
                ups.descriptor = std::move(f.descriptor);
                ups.layout = map_layout(*ups.descriptor, f.node.vid_pid().value_or(""));
                back = true;
                break;
            }
            if (!back) return false;
        }
        auto handle = Hidraw::open(ups.dev_path);
        if (!handle) {
            if (ups.open_problem != handle.error().report()) {
                ups.open_problem = handle.error().report();
                AV_WARN(kTarget, "cannot open the USB UPS", logging::field("device_uid", ups.decl.device_uid),
                        logging::field("error", *ups.open_problem));
            }
            return false;
        }
        if (ups.gone)
            AV_INFO(kTarget, "USB UPS back", logging::field("device_uid", ups.decl.device_uid),
                    logging::field("node", ups.dev_path));
        ups.open_problem.reset();
        ups.gone = ups.gone_at_refresh = false;
        ups.handle.emplace(std::move(*handle));
        ups.no_input_on_demand.clear();
        return true;
    }

    std::size_t longest_input(const ReportDescriptor& d) const {
        std::size_t n = 1;
        for (const auto& r : d.report_sizes)
            if (r.type == ReportType::input) n = std::max(n, d.report_length(r.type, r.report_id));
        return n;
    }

    // One poll: the interrupt reports waiting, then every report the layout needs.
    std::optional<Snapshot> poll(Ups& ups) {
        if (!ensure_open(ups)) return std::nullopt;
        const auto& d = *ups.descriptor;
        auto pending = ups.handle->pending_input(longest_input(d));
        if (!pending) {
            mark_gone(ups, pending.error());
            return std::nullopt;
        }
        for (auto& r : *pending) {
            // A device that numbers no reports sends its data alone; the ioctls put an id byte of
            // 0 before it, and so do we, so that every report is read the same way.
            if (!d.numbered) r.insert(r.begin(), std::uint8_t{0});
            const std::uint8_t id = r[0];
            ups.last_input[id] = std::move(r);
        }
        Reports reports;
        std::optional<Error> refused;
        for (const auto& key : ups.layout.reports) {
            const auto [type, id] = key;
            const std::size_t length = d.report_length(type, id);
            const bool ask = type == ReportType::feature ||
                             (config.poll == config::UsbPollMode::on_demand &&
                              std::find(ups.no_input_on_demand.begin(), ups.no_input_on_demand.end(), id) ==
                                  ups.no_input_on_demand.end());
            if (ask) {
                auto r = type == ReportType::feature ? ups.handle->get_feature(id, length)
                                                     : ups.handle->get_input(id, length);
                if (r) {
                    reports[key] = std::move(*r);
                    continue;
                }
                if (Hidraw::gone(r.error())) {
                    mark_gone(ups, r.error());
                    return std::nullopt;
                }
                if (type == ReportType::feature) refused = r.error();
                if (type == ReportType::input) {
                    // Input reports it will not be asked for come from what it sends.
                    ups.no_input_on_demand.push_back(id);
                    AV_DEBUG(kTarget, "input report not readable on demand; using the reports the UPS sends",
                             logging::field("device_uid", ups.decl.device_uid), logging::field("report_id", int{id}),
                             logging::field("error", r.error().report()));
                }
            }
            if (type == ReportType::input) {
                if (auto it = ups.last_input.find(id); it != ups.last_input.end()) reports[key] = it->second;
            }
        }
        if (reports.empty()) {
            // Nothing answered: the node may belong to a device that went and came back behind
            // our back. Open it afresh (and look for the UPS again) at the next poll.
            if (refused) mark_gone(ups, *refused);
            return std::nullopt;
        }
        return decode_snapshot(d, ups.layout, reports);
    }

    std::vector<DeviceCheck> check() {
        std::vector<DeviceCheck> checks;
        const auto found = scan();
        for (auto& node : list_hidraw(paths.class_dir, paths.dev_dir)) {
            auto parsed = parse_node(node);
            if (!parsed.is_ups && parsed.descriptor != nullptr) continue;  // another kind of HID device
            DeviceCheck c;
            c.target = fmt::format("{} ({} at USB port {})", node.dev_path, node.vid_pid().value_or("unknown ids"),
                                   node.port_path.value_or("unknown"));
            if (!parsed.is_ups) {
                c.problem = parsed.problem;
                checks.push_back(std::move(c));
                continue;
            }
            auto identified = std::find_if(found.begin(), found.end(),
                                           [&](const Found& f) { return f.node.dev_path == node.dev_path; });
            if (identified == found.end()) continue;  // filtered out by the configuration
            const Found& f = *identified;
            Ups probe;
            probe.layout = map_layout(*parsed.descriptor, node.vid_pid().value_or(""));
            probe.decl = declaration(f, probe.layout);
            probe.descriptor = parsed.descriptor;
            probe.dev_path = node.dev_path;
            c.device = probe.decl;
            auto handle = Hidraw::open(node.dev_path);
            if (!handle) {
                c.problem = handle.error().report();
            } else {
                probe.handle.emplace(std::move(*handle));
                c.snapshot = poll(probe);
                if (!c.snapshot)
                    c.problem = probe.layout.empty() ? "the UPS describes none of the values this agent reads"
                                                     : "the UPS answered none of the reports it describes";
            }
            checks.push_back(std::move(c));
        }
        return checks;
    }

    Status execute(const std::string& uid, const std::string& name) {
        if (!config.commands) return Error("commands are not enabled for USB UPSes (usb.commands)");
        Ups* ups = find(uid);
        if (!ups) return Error("unknown USB device");
        struct Write {
            std::string_view name;
            std::optional<std::size_t> Layout::*control;
            std::int64_t value;
        };
        static constexpr Write kWrites[] = {
            {"beeper.enable", &Layout::audible_alarm, 2},        {"beeper.disable", &Layout::audible_alarm, 1},
            {"beeper.mute", &Layout::audible_alarm, 3},          {"test.battery.start.quick", &Layout::test, 1},
            {"test.battery.start.deep", &Layout::test, 2},       {"test.battery.stop", &Layout::test, 3},
        };
        auto w = std::find_if(std::begin(kWrites), std::end(kWrites), [&](const Write& x) { return x.name == name; });
        if (w == std::end(kWrites)) return Error(fmt::format("no control known for '{}'", name));
        const auto& index = ups->layout.*(w->control);
        if (!index) return Error("device refused: it has no such control");
        if (!ensure_open(*ups)) return Error("command not sent (the UPS is unplugged or cannot be opened)");
        const auto& d = *ups->descriptor;
        const Field& field = d.fields[*index];
        // Read the whole report first: other values may share it. Settings go back as they were
        // read; controls that act when written go back with their "no action" value.
        auto report = ups->handle->get_feature(field.report_id, d.report_length(ReportType::feature, field.report_id));
        if (report) {
            if (auto n = neutralise_controls(d, *index, *report); !n) return std::move(n).error();
            if (!insert(d, field, *report, w->value)) return Error("device refused: value out of the control's range");
        }
        Status s = report ? ups->handle->set_feature(*report) : Status(std::move(report).error());
        if (!s) {
            if (Hidraw::gone(s.error())) {
                mark_gone(*ups, s.error());
                return Error("command not sent (the UPS is unplugged)");
            }
            return std::move(s).error().context("device failed to carry out the command");
        }
        AV_INFO(kTarget, "instant command carried out", logging::field("device_uid", uid),
                logging::field("command", name));
        return {};
    }
};

namespace {

class UsbCommandExecutor final : public CommandExecutor {
public:
    explicit UsbCommandExecutor(std::shared_ptr<UsbSource::Shared> shared) : shared_(std::move(shared)) {}

    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override {
        auto shared = shared_;
        auto work = [s = shared.get(), uid = device_uid] {
            const Ups* ups = s->find(uid);
            return ups ? usb::supported_commands(ups->layout) : std::vector<std::string>{};
        };
        co_return co_await shared->on_io(std::move(work));
    }

    asio::awaitable<Status> execute(std::string device_uid, std::string name) override {
        auto shared = shared_;
        auto work = [s = shared.get(), uid = device_uid, n = name] { return s->execute(uid, n); };
        co_return co_await shared->on_io(std::move(work));
    }

private:
    std::shared_ptr<UsbSource::Shared> shared_;
};

}  // namespace

UsbSource::UsbSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

UsbSource::~UsbSource() = default;

std::unique_ptr<UsbSource> UsbSource::create(const config::UsbConfig& config,
                                             std::chrono::steady_clock::duration cache_ttl, UsbPaths paths) {
    return std::unique_ptr<UsbSource>(new UsbSource(std::make_shared<Shared>(config, cache_ttl, std::move(paths))));
}

// Each piece of work is a named local: g++ 12 mishandles a lambda with init-captures created
// inside a co_await expression (the captured string was freed twice).
asio::awaitable<std::vector<model::DeviceDecl>> UsbSource::devices() {
    auto shared = shared_;
    auto work = [s = shared.get()] {
        if (s->stale()) s->refresh();
        std::vector<model::DeviceDecl> out;
        for (const auto& u : s->upses) out.push_back(u.decl);
        return out;
    };
    co_return co_await shared->on_io(std::move(work));
}

asio::awaitable<std::optional<source::Snapshot>> UsbSource::snapshot(std::string device_uid) {
    auto shared = shared_;
    auto work = [s = shared.get(), uid = device_uid]() -> std::optional<Snapshot> {
        Ups* ups = s->find(uid);
        if (!ups) return std::nullopt;
        return s->poll(*ups);
    };
    co_return co_await shared->on_io(std::move(work));
}

asio::awaitable<std::vector<source::DeviceCheck>> UsbSource::check_devices() {
    auto shared = shared_;
    auto work = [s = shared.get()] { return s->check(); };
    co_return co_await shared->on_io(std::move(work));
}

std::unique_ptr<source::CommandExecutor> UsbSource::command_executor() {
    if (!shared_->config.commands) return nullptr;
    return std::make_unique<UsbCommandExecutor>(shared_);
}

}  // namespace ampvigil::source::usb
