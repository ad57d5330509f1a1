// The USB source: the device list with its cache, one poll per device, the commissioning check
// and the command executor. Identification and the bookkeeping of every UPS run on one I/O
// thread of the source's own; each UPS's device I/O runs on a thread of that UPS's own, so a
// UPS that takes the kernel's full USB timeout to answer holds up no other UPS, no
// identification and no runtime thread.
#include "source/usb/usb_source.hpp"

#include <algorithm>
#include <atomic>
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
#include "source/usb/q1_bridge.hpp"
#include "source/usb/ups_device.hpp"
#include "util/async.hpp"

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

}  // namespace

UsbIdentity usb_identity(const HidrawNode& node, bool serial_shared) {
    const std::string ids = node.vid_pid().value_or("0000:0000");
    if (usable_serial(node.serial) && !serial_shared)
        return {fmt::format("usb-{}-{}", ids, uid_safe(*node.serial)), model::kIdentityUsbSerial};
    return {fmt::format("usb-{}-port-{}", ids, uid_safe(node.port_path.value_or(node.name))),
            model::kIdentityUsbPortPath};
}

// One UPS the source knows. Its identification (uid, node, descriptor, layout) and poll
// bookkeeping are touched on the source's I/O thread only; its device on its own thread only.
struct Ups {
    model::DeviceDecl decl;
    std::string dev_path;
    std::shared_ptr<const ReportDescriptor> descriptor;
    Layout layout;
    bool gone = false;             // unplugged since it was last read
    bool gone_at_refresh = false;  // and still missing at the last identification
    std::optional<std::string> open_problem;  // the last reason it could not be opened, once logged
    bool polling = false;                     // a poll is under way on its thread
    std::shared_ptr<std::atomic<bool>> poll_cancelled;  // that poll's flag: set, it asks for no further report
    std::chrono::steady_clock::duration backoff{0};  // while it refuses its reports
    std::chrono::steady_clock::time_point retry_at{};
    // A Q1 unit behind a USB-serial bridge, read through `bridge` instead of `device`.
    std::optional<config::UsbBridgeWrapping> bridge_wrapping;
    std::optional<serial::q1::Identity> bridge_identity;
    Q1Bridge bridge;

    UpsDevice device;
    // Last: joined (and so done with `device`) before the rest is destroyed.
    asio::thread_pool thread{1};
};

struct UsbSource::Shared {
    Shared(config::UsbConfig c, std::chrono::steady_clock::duration ttl, UsbPaths p,
           std::chrono::steady_clock::duration deadline)
        : config(std::move(c)), cache_ttl(ttl), paths(std::move(p)), poll_deadline(deadline) {}

    // A UPS that answers none of its reports is asked again after this, doubled each time.
    static constexpr std::chrono::steady_clock::duration kFirstBackoff = std::chrono::seconds(30);
    static constexpr std::chrono::steady_clock::duration kLongestBackoff = std::chrono::minutes(10);

    const config::UsbConfig config;
    const std::chrono::steady_clock::duration cache_ttl;
    const UsbPaths paths;
    const std::chrono::steady_clock::duration poll_deadline;
    asio::thread_pool io{1};

    // Identification state, on the I/O thread.
    std::vector<std::shared_ptr<Ups>> upses;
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
        std::optional<config::UsbBridgeWrapping> bridge;
    };
    std::vector<Found> scan() {
        std::vector<Found> found;
        for (auto& node : list_hidraw(paths.class_dir, paths.dev_dir)) {
            auto parsed = parse_node(node);
            auto bridge = bridged(node, parsed);
            if (!parsed.is_ups && !bridge) {
                if (parsed.descriptor == nullptr)
                    AV_DEBUG(kTarget, "hidraw node skipped", logging::field("node", node.dev_path),
                             logging::field("reason", parsed.problem));
                continue;
            }
            if (!config.accepts(node.vid_pid(), node.serial)) continue;
            found.push_back({std::move(node), std::move(parsed.descriptor), {}, bridge});
        }
        identify(found);
        return found;
    }

    std::optional<config::UsbBridgeWrapping> bridged(const HidrawNode& node, const Parsed& parsed) const {
        if (parsed.is_ups || parsed.descriptor == nullptr) return std::nullopt;
        return q1_bridge(node.vid_pid(), node.descriptor, *parsed.descriptor, config);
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
            auto known = std::find_if(upses.begin(), upses.end(), [&](const std::shared_ptr<Ups>& u) {
                return u->decl.port_path && u->decl.port_path == f.node.port_path &&
                       u->decl.vid_pid == f.node.vid_pid() && u->decl.serial_raw == non_empty(f.node.serial);
            });
            if (known != upses.end())
                f.identity = {(*known)->decl.device_uid, (*known)->decl.identity_method};
            else
                f.identity = usb_identity(f.node, f.bridge || shared_serials.count(serial_key(f.node)) > 0);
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
    // at two identifications in a row. No device I/O: a UPS's thread finds out on its own that
    // its node went away or changed.
    void refresh() {
        std::vector<std::shared_ptr<Ups>> next;
        for (auto& f : scan()) {
            auto known = std::find_if(upses.begin(), upses.end(), [&](const std::shared_ptr<Ups>& u) {
                return u->decl.device_uid == f.identity.device_uid;
            });
            std::shared_ptr<Ups> ups;
            if (known != upses.end()) {
                ups = std::move(*known);
                upses.erase(known);
            } else {
                ups = std::make_shared<Ups>();
                AV_INFO(kTarget, "USB UPS found", logging::field("device_uid", f.identity.device_uid),
                        logging::field("node", f.node.dev_path), logging::field("vid_pid", f.node.vid_pid().value_or("")));
            }
            adopt(*ups, std::move(f));
            next.push_back(std::move(ups));
        }
        for (auto& missing : upses) {
            if (missing->gone_at_refresh) {
                AV_INFO(kTarget, "USB UPS no longer declared: missing since the last identification",
                        logging::field("device_uid", missing->decl.device_uid));
                continue;
            }
            missing->gone = missing->gone_at_refresh = true;
            next.push_back(std::move(missing));
        }
        upses = std::move(next);
        refreshed_at = std::chrono::steady_clock::now();
    }

    // Takes what identification found for the UPS: its node, descriptor and declaration.
    void adopt(Ups& ups, Found f) {
        ups.layout = map_layout(*f.descriptor, f.node.vid_pid().value_or(""));
        ups.decl = declaration(f, ups.layout);
        ups.bridge_wrapping = f.bridge;
        if (f.bridge) declare_bridge(ups.decl, ups.bridge_identity, config.commands);
        ups.dev_path = f.node.dev_path;
        ups.descriptor = std::move(f.descriptor);
        ups.gone = ups.gone_at_refresh = false;
    }

    bool stale() const { return !refreshed_at || std::chrono::steady_clock::now() - *refreshed_at >= cache_ttl; }

    std::shared_ptr<Ups> find(const std::string& uid) {
        for (auto& u : upses)
            if (u->decl.device_uid == uid) return u;
        return nullptr;
    }

    void mark_gone(Ups& ups, const std::string& why) {
        if (!ups.gone)
            AV_WARN(kTarget, "USB UPS unplugged or unreadable", logging::field("device_uid", ups.decl.device_uid),
                    logging::field("node", ups.dev_path), logging::field("error", why));
        ups.gone = true;
    }

    // Whether a UPS that went away is back (maybe at another node), taking its new node if so.
    bool look_for(Ups& ups) {
        for (auto& f : scan()) {
            if (f.identity.device_uid != ups.decl.device_uid) continue;
            const bool was_gone = ups.gone;
            adopt(ups, std::move(f));
            ups.gone = was_gone;  // back once it answers
            return true;
        }
        return false;
    }

    // What a poll of the UPS needs, taken on the I/O thread; nothing when it is not to be polled
    // now: unknown, still busy with the last poll, backing off, or unplugged.
    struct Prepared {
        std::shared_ptr<Ups> ups;
        PollJob job;
    };
    std::optional<Prepared> prepare_poll(const std::string& uid) {
        auto ups = find(uid);
        if (!ups) return std::nullopt;
        if (ups->polling) {
            AV_DEBUG(kTarget, "USB UPS still busy with the last poll; not polled", logging::field("device_uid", uid));
            return std::nullopt;
        }
        if (ups->backoff.count() > 0 && std::chrono::steady_clock::now() < ups->retry_at) return std::nullopt;
        if (ups->gone && !look_for(*ups)) return std::nullopt;
        ups->polling = true;
        PollJob job{ups->dev_path, ups->descriptor, ups->layout, config.poll};
        ups->poll_cancelled = job.cancelled;
        return Prepared{std::move(ups), std::move(job)};
    }

    // A poll's outcome, back on the I/O thread (also after the caller stopped waiting for it).
    std::optional<Snapshot> finish_poll(Ups& ups, PollOutcome outcome) {
        using State = PollOutcome::State;
        ups.polling = false;
        ups.poll_cancelled.reset();
        switch (outcome.state) {
            case State::answered:
            case State::silent:
                if (ups.gone)
                    AV_INFO(kTarget, "USB UPS back", logging::field("device_uid", ups.decl.device_uid),
                            logging::field("node", ups.dev_path));
                if (ups.backoff.count() > 0)
                    AV_INFO(kTarget, "USB UPS answers again", logging::field("device_uid", ups.decl.device_uid));
                ups.gone = ups.gone_at_refresh = false;
                ups.open_problem.reset();
                ups.backoff = {};
                return std::move(outcome.snapshot);
            case State::gone: mark_gone(ups, outcome.error); return std::nullopt;
            case State::unopenable:
                if (ups.open_problem != outcome.error) {
                    ups.open_problem = outcome.error;
                    AV_WARN(kTarget, "cannot open the USB UPS", logging::field("device_uid", ups.decl.device_uid),
                            logging::field("error", outcome.error));
                }
                return std::nullopt;
            case State::refused:
            case State::cancelled:
                // It is there but does not answer: ask again later, less often each time, rather
                // than at every poll.
                if (ups.backoff.count() == 0)
                    AV_WARN(kTarget, "USB UPS answers none of its reports; asking again less often",
                            logging::field("device_uid", ups.decl.device_uid), logging::field("error", outcome.error));
                ups.backoff = std::clamp<std::chrono::steady_clock::duration>(ups.backoff * 2, kFirstBackoff,
                                                                              kLongestBackoff);
                ups.retry_at = std::chrono::steady_clock::now() + ups.backoff;
                return std::nullopt;
        }
        return std::nullopt;
    }

    // What `check` lists, taken on the I/O thread: a row per hidraw node that is a UPS or could
    // not be told apart from one, and a poll for each UPS the configuration accepts, made ready on
    // the UPS the source knows at that node (identified as `run` identifies it).
    struct CheckPlan {
        std::vector<DeviceCheck> rows;
        struct Probe {
            std::size_t row;
            std::shared_ptr<Ups> ups;
            PollJob job;
            bool layout_empty = false;
        };
        std::vector<Probe> probes;
    };
    // How long a check waits for a UPS: the poll deadline less the kernel's control timeout, so
    // that the request a slow UPS is still in when the wait ends has returned (and the source,
    // ending, has joined its thread) within one poll deadline.
    static constexpr std::chrono::steady_clock::duration kKernelControlTimeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration check_wait() const {
        return std::max(poll_deadline - kKernelControlTimeout, poll_deadline / 2);
    }
    CheckPlan plan_check() {
        CheckPlan plan;
        const auto ask_until = std::chrono::steady_clock::now() + check_wait();
        refresh();
        for (auto& node : list_hidraw(paths.class_dir, paths.dev_dir)) {
            auto parsed = parse_node(node);
            const bool bridge = bridged(node, parsed).has_value();
            if (!bridge && !parsed.is_ups && parsed.descriptor != nullptr) continue;  // another kind of HID device
            DeviceCheck c;
            c.target = fmt::format("{} ({} at USB port {})", node.dev_path, node.vid_pid().value_or("unknown ids"),
                                   node.port_path.value_or("unknown"));
            if (bridge) c.profile = "q1";
            if (!bridge && !parsed.is_ups) {
                c.problem = parsed.problem;
                plan.rows.push_back(std::move(c));
                continue;
            }
            auto ups = std::find_if(upses.begin(), upses.end(), [&](const std::shared_ptr<Ups>& u) {
                return !u->gone && u->dev_path == node.dev_path;
            });
            if (ups == upses.end()) continue;  // filtered out by the configuration
            c.device = (*ups)->decl;
            if ((*ups)->polling) {
                c.problem = "still busy with an earlier poll";
            } else {
                (*ups)->polling = true;
                PollJob job{(*ups)->dev_path, (*ups)->descriptor, (*ups)->layout, config.poll};
                job.ask_until = ask_until;
                (*ups)->poll_cancelled = job.cancelled;
                plan.probes.push_back({plan.rows.size(), *ups, std::move(job), (*ups)->layout.empty()});
            }
            plan.rows.push_back(std::move(c));
        }
        return plan;
    }

    // What a check's poll found, in the row's words; nothing for a poll given up at the wait's end.
    void fill_check(DeviceCheck& c, bool layout_empty, std::optional<PollOutcome> outcome) const {
        using State = PollOutcome::State;
        if (!outcome || outcome->state == State::cancelled) {
            c.problem = fmt::format("no answer within {} s: the UPS answers too slowly",
                                    std::chrono::duration<double>(check_wait()).count());
            return;
        }
        c.snapshot = std::move(outcome->snapshot);
        if (c.profile == "q1") {
            if (!c.snapshot) c.problem = outcome->error;
            return;
        }
        if (outcome->state == State::unopenable || outcome->state == State::gone)
            c.problem = outcome->error;
        else if (!c.snapshot)
            c.problem = layout_empty ? "the UPS describes none of the values this agent reads"
                                     : "the UPS answered none of the reports it describes";
    }

    // What a bridged unit said of itself at a poll becomes its declaration's maker and model.
    void take_bridge_identity(Ups& ups, std::optional<serial::q1::Identity> identity) {
        if (!identity || ups.bridge_identity) return;
        ups.bridge_identity = std::move(identity);
        declare_bridge(ups.decl, ups.bridge_identity, config.commands);
    }

    // A command's control and value, taken on the I/O thread; or why it cannot be sent.
    struct Command {
        Status problem;
        std::shared_ptr<Ups> ups;
        std::string dev_path;
        std::shared_ptr<const ReportDescriptor> descriptor;
        std::size_t control = 0;
        std::int64_t value = 0;
    };
    Command prepare_command(const std::string& uid, const std::string& name) {
        auto refuse = [](std::string why) {
            Command refused;
            refused.problem = Error(std::move(why));
            return refused;
        };
        if (!config.commands) return refuse("commands are not enabled for USB UPSes (usb.commands)");
        auto ups = find(uid);
        if (!ups) return refuse("unknown USB device");
        if (ups->bridge_wrapping) {
            if (ups->gone && !look_for(*ups))
                return refuse("command not sent (the UPS is unplugged or cannot be opened)");
            return Command{{}, ups, ups->dev_path, nullptr, 0, 0};
        }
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
        if (w == std::end(kWrites)) return refuse(fmt::format("no control known for '{}'", name));
        const auto& index = ups->layout.*(w->control);
        if (!index) return refuse("device refused: it has no such control");
        if (ups->gone && !look_for(*ups)) return refuse("command not sent (the UPS is unplugged or cannot be opened)");
        return Command{{}, ups, ups->dev_path, ups->descriptor, *index, w->value};
    }

    // Writes a prepared command, on the UPS's own thread: a bridged unit's Q1 text, or the
    // control of a HID UPS.
    static Status write_command(Ups& ups, const Command& command, const std::string& name) {
        if (ups.bridge_wrapping) return ups.bridge.command(command.dev_path, name);
        return ups.device.write_control(command.dev_path, *command.descriptor, command.control, command.value);
    }

    Status finish_command(Ups& ups, const std::string& name, Status written) {
        if (!written) {
            if (Hidraw::gone(written.error())) {
                mark_gone(ups, written.error().report());
                return Error("command not sent (the UPS is unplugged)");
            }
            const auto& chain = written.error().chain();
            if (!chain.empty() && chain.front().rfind("device refused", 0) == 0) return written;
            return std::move(written).error().context("device failed to carry out the command");
        }
        AV_INFO(kTarget, "instant command carried out", logging::field("device_uid", ups.decl.device_uid),
                logging::field("command", name));
        return {};
    }

    // The end of the source: every poll under way is told to ask for no further report, then the
    // source's threads are joined, each once the request it is blocked in returns (at most the
    // kernel's USB control timeout). Nothing the source started outlives it, so nothing of it
    // can reach a runtime that ends after it.
    void stop_and_join() {
        asio::post(io, [this] {
            for (auto& ups : upses)
                if (ups->poll_cancelled) ups->poll_cancelled->store(true);
        });
        io.join();
        for (auto& ups : upses) ups->thread.join();
    }

    // Runs `work` on the UPS's own thread and resumes the caller on its own executor. The caller
    // holds the UPS alive meanwhile; `work` captures it by plain pointer, so the UPS (and its
    // thread) is never released on that thread.
    template <class F>
    static asio::awaitable<std::invoke_result_t<F&>> on_device(Ups& ups, F work) {
        auto task = call(std::move(work));
        co_return co_await asio::co_spawn(ups.thread.get_executor(), std::move(task), asio::use_awaitable);
    }
};

namespace {

// Where a command is: waiting for the UPS's thread, being written, or given up by its caller
// before it started (then it is never written).
enum class CommandStage { waiting, writing, given_up };

// A command written on the UPS's own thread, its outcome taken back on the I/O thread; it runs on
// the source's threads only, holding what it needs until it ends.
asio::awaitable<Status> run_command(std::shared_ptr<UsbSource::Shared> shared, UsbSource::Shared::Command command,
                                    std::string name, std::shared_ptr<std::atomic<CommandStage>> stage) {
    // Nothing that holds the UPS goes to its thread: the UPS must never be released there.
    auto write = [ups = command.ups.get(), c = &command, n = name, stage]() -> Status {
        auto expected = CommandStage::waiting;
        if (!stage->compare_exchange_strong(expected, CommandStage::writing))
            return Error("command not sent: its caller stopped waiting");
        return UsbSource::Shared::write_command(*ups, *c, n);
    };
    Status written = co_await UsbSource::Shared::on_device(*command.ups, std::move(write));
    auto finish = [s = shared.get(), ups = command.ups.get(), n = std::move(name), w = std::move(written)]() mutable {
        return s->finish_command(*ups, n, std::move(w));
    };
    co_return co_await shared->on_io(std::move(finish));
}

class UsbCommandExecutor final : public CommandExecutor {
public:
    explicit UsbCommandExecutor(std::shared_ptr<UsbSource::Shared> shared) : shared_(std::move(shared)) {}

    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override {
        auto shared = shared_;
        auto work = [s = shared.get(), uid = device_uid] {
            auto ups = s->find(uid);
            if (ups && ups->bridge_wrapping) return serial::q1::supported_commands();
            return ups ? usb::supported_commands(ups->layout) : std::vector<std::string>{};
        };
        co_return co_await shared->on_io(std::move(work));
    }

    // Prepared on the I/O thread, written on the UPS's own thread (after any poll under way), and
    // waited for at most the poll deadline: a UPS that hangs never holds a command unbounded. A
    // command that has not started by then is never written later; one under way when the wait
    // ends may still be carried out, and the error says so.
    asio::awaitable<Status> execute(std::string device_uid, std::string name) override {
        auto shared = shared_;
        auto prepare = [s = shared.get(), uid = device_uid, n = name] { return s->prepare_command(uid, n); };
        auto command = co_await shared->on_io(std::move(prepare));
        if (!command.problem) co_return std::move(command.problem);
        auto stage = std::make_shared<std::atomic<CommandStage>>(CommandStage::waiting);
        auto writing = run_command(shared, std::move(command), name, stage);
        auto written = co_await util::run_elsewhere_within(shared->io.get_executor(), std::move(writing),
                                                           shared->poll_deadline);
        if (written) co_return std::move(*written);
        const auto seconds = std::chrono::duration<double>(shared->poll_deadline).count();
        auto expected = CommandStage::waiting;
        if (stage->compare_exchange_strong(expected, CommandStage::given_up))
            co_return Error(fmt::format("command not sent: the UPS was busy for {} s (a poll it does not answer)",
                                        seconds));
        co_return Error(fmt::format("the UPS did not confirm the command within {} s; it may still be carried out",
                                    seconds));
    }

private:
    std::shared_ptr<UsbSource::Shared> shared_;
};

}  // namespace

namespace {

// A bridged unit's poll: the Q1 exchange on the UPS's own thread, what it said of itself taken
// back on the I/O thread with the outcome.
struct BridgePolled {
    PollOutcome outcome;
    std::optional<serial::q1::Identity> identity;
};

asio::awaitable<std::optional<Snapshot>> run_bridge_poll(std::shared_ptr<UsbSource::Shared> shared,
                                                         std::shared_ptr<Ups> ups, PollJob job) {
    auto work = [bridge = &ups->bridge, path = job.dev_path, cancelled = job.cancelled] {
        return BridgePolled{bridge->poll(path, *cancelled), bridge->identity()};
    };
    BridgePolled polled = co_await UsbSource::Shared::on_device(*ups, std::move(work));
    auto finish = [s = shared.get(), u = ups.get(), p = std::move(polled)]() mutable {
        s->take_bridge_identity(*u, std::move(p.identity));
        return s->finish_poll(*u, std::move(p.outcome));
    };
    co_return co_await shared->on_io(std::move(finish));
}

}  // namespace

UsbSource::UsbSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

UsbSource::~UsbSource() { shared_->stop_and_join(); }

std::unique_ptr<UsbSource> UsbSource::create(const config::UsbConfig& config,
                                             std::chrono::steady_clock::duration cache_ttl, UsbPaths paths,
                                             std::chrono::steady_clock::duration poll_deadline) {
    return std::unique_ptr<UsbSource>(
        new UsbSource(std::make_shared<Shared>(config, cache_ttl, std::move(paths), poll_deadline)));
}

// Each piece of work is a named local: g++ 12 mishandles a lambda with init-captures created
// inside a co_await expression (the captured string was freed twice).
asio::awaitable<std::vector<model::DeviceDecl>> UsbSource::devices() {
    auto shared = shared_;
    auto work = [s = shared.get()] {
        if (s->stale()) s->refresh();
        std::vector<model::DeviceDecl> out;
        for (const auto& u : s->upses) out.push_back(u->decl);
        return out;
    };
    co_return co_await shared->on_io(std::move(work));
}

namespace {

// One poll on the UPS's own thread, its outcome taken back on the I/O thread: it runs on the
// source's threads only, to the end even when the caller stopped waiting, and holds the source's
// state and the UPS alive until then (the source joins it when it ends).
asio::awaitable<std::optional<Snapshot>> run_poll(std::shared_ptr<UsbSource::Shared> shared,
                                                  std::shared_ptr<Ups> ups, PollJob job) {
    if (ups->bridge_wrapping) {
        auto bridged = run_bridge_poll(std::move(shared), std::move(ups), std::move(job));
        co_return co_await std::move(bridged);
    }
    auto work = [device = &ups->device, j = std::move(job)] { return device->poll(j); };
    PollOutcome outcome = co_await UsbSource::Shared::on_device(*ups, std::move(work));
    auto finish = [s = shared.get(), u = ups.get(), o = std::move(outcome)]() mutable {
        return s->finish_poll(*u, std::move(o));
    };
    co_return co_await shared->on_io(std::move(finish));
}

}  // namespace

// The poll runs on the UPS's own thread and is waited for until the deadline; past it the poll
// is told to ask for no further report, and this UPS alone goes without a snapshot.
asio::awaitable<std::optional<source::Snapshot>> UsbSource::snapshot(std::string device_uid) {
    auto shared = shared_;
    auto prepare = [s = shared.get(), uid = device_uid] { return s->prepare_poll(uid); };
    auto prepared = co_await shared->on_io(std::move(prepare));
    if (!prepared) co_return std::nullopt;
    auto cancelled = prepared->job.cancelled;
    auto polling = run_poll(shared, std::move(prepared->ups), std::move(prepared->job));
    auto answer = co_await util::run_elsewhere_within(shared->io.get_executor(), std::move(polling),
                                                      shared->poll_deadline);
    if (!answer) {
        cancelled->store(true);
        co_return std::nullopt;
    }
    co_return std::move(*answer);
}

namespace {

// A check's poll of one UPS: on its own thread, then back on the I/O thread, where the UPS is
// free for the next poll (a check keeps no backoff and logs nothing of its own).
asio::awaitable<PollOutcome> run_probe(std::shared_ptr<UsbSource::Shared> shared, std::shared_ptr<Ups> ups,
                                       PollJob job) {
    auto work = [u = ups.get(), j = std::move(job)] {
        if (!u->bridge_wrapping) return BridgePolled{u->device.poll(j), std::nullopt};
        return BridgePolled{u->bridge.poll(j.dev_path, *j.cancelled), u->bridge.identity()};
    };
    BridgePolled polled = co_await UsbSource::Shared::on_device(*ups, std::move(work));
    auto done = [s = shared.get(), u = ups.get(), p = std::move(polled)]() mutable {
        u->polling = false;
        u->poll_cancelled.reset();
        s->take_bridge_identity(*u, std::move(p.identity));
        return std::move(p.outcome);
    };
    co_return co_await shared->on_io(std::move(done));
}

}  // namespace

// Every UPS is polled at once, each on its own thread and within the check's wait, so a check
// takes as long as the slowest UPS and, with the request a slow one is still in, never longer
// than one poll deadline.
asio::awaitable<std::vector<source::DeviceCheck>> UsbSource::check_devices() {
    auto shared = shared_;
    auto planning = [s = shared.get()] { return s->plan_check(); };
    auto plan = co_await shared->on_io(std::move(planning));
    std::vector<asio::awaitable<std::optional<PollOutcome>>> polls;
    for (auto& probe : plan.probes)
        polls.push_back(util::run_elsewhere_within(shared->io.get_executor(), run_probe(shared, probe.ups, probe.job),
                                                   shared->check_wait()));
    auto outcomes = co_await util::when_all(std::move(polls));
    for (std::size_t i = 0; i < plan.probes.size(); ++i) {
        auto& probe = plan.probes[i];
        if (!outcomes[i]) probe.job.cancelled->store(true);
        shared->fill_check(plan.rows[probe.row], probe.layout_empty, std::move(outcomes[i]));
    }
    // A bridged unit's row shows what it said of itself (its maker and model) at the probe.
    auto redeclare = [p = &plan] {
        for (const auto& probe : p->probes)
            if (probe.ups->bridge_wrapping) p->rows[probe.row].device = probe.ups->decl;
        return true;
    };
    co_await shared->on_io(std::move(redeclare));
    co_return std::move(plan.rows);
}

std::unique_ptr<source::CommandExecutor> UsbSource::command_executor() {
    if (!shared_->config.commands) return nullptr;
    return std::make_unique<UsbCommandExecutor>(shared_);
}

}  // namespace ampvigil::source::usb
