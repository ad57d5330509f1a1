// The SNMP source: identification with its cache, and one poll per device.
#include "source/snmp/snmp_source.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "source/snmp/engine.hpp"
#include "source/snmp/executor.hpp"
#include "source/snmp/rules.hpp"
#include "util/async.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::snmp {
namespace {

constexpr const char* kTarget = "ampvigil::snmp_source";
// The longest a collection tick waits for one device's poll.
constexpr auto kTurnPatience = std::chrono::seconds(15);

// Objects read by identification and polling.
constexpr std::string_view kSysDescr = "1.3.6.1.2.1.1.1.0";
constexpr std::string_view kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view kSysName = "1.3.6.1.2.1.1.5.0";
constexpr std::string_view kIdentManufacturer = "1.3.6.1.2.1.33.1.1.1.0";
constexpr std::string_view kIdentModel = "1.3.6.1.2.1.33.1.1.2.0";
constexpr std::string_view kOutputSource = "1.3.6.1.2.1.33.1.4.1.0";
constexpr std::string_view kBatteryStatus = "1.3.6.1.2.1.33.1.2.1.0";
constexpr std::string_view kAlarmDescr = "1.3.6.1.2.1.33.1.6.2.1.2";
constexpr std::string_view kOutputPercentLoad = "1.3.6.1.2.1.33.1.4.4.1.5.1";
constexpr std::string_view kChargeRemaining = "1.3.6.1.2.1.33.1.2.4.0";
constexpr std::string_view kMinutesRemaining = "1.3.6.1.2.1.33.1.2.3.0";
constexpr std::string_view kBatteryVoltage = "1.3.6.1.2.1.33.1.2.5.0";
constexpr std::string_view kBatteryTemperature = "1.3.6.1.2.1.33.1.2.7.0";
constexpr std::string_view kInputVoltage = "1.3.6.1.2.1.33.1.3.3.1.3.1";
constexpr std::string_view kInputFrequency = "1.3.6.1.2.1.33.1.3.3.1.2.1";
constexpr std::string_view kOutputVoltage = "1.3.6.1.2.1.33.1.4.4.1.2.1";
constexpr std::string_view kOutputFrequency = "1.3.6.1.2.1.33.1.4.2.0";

// Measurements of a poll, in request order.
enum class Unit { as_is, tenths, minutes };
struct Measurement {
    std::string_view oid;
    std::optional<double> source::Snapshot::*field;  // unused for minutes
    Unit unit;
};
constexpr Measurement kMeasurements[] = {
    {kOutputPercentLoad, &source::Snapshot::load_pct, Unit::as_is},
    {kChargeRemaining, &source::Snapshot::battery_charge, Unit::as_is},
    {kMinutesRemaining, nullptr, Unit::minutes},
    {kBatteryVoltage, &source::Snapshot::battery_voltage, Unit::tenths},
    {kBatteryTemperature, &source::Snapshot::temperature, Unit::as_is},
    {kInputVoltage, &source::Snapshot::input_voltage, Unit::as_is},
    {kInputFrequency, &source::Snapshot::input_frequency, Unit::tenths},
    {kOutputVoltage, &source::Snapshot::output_voltage, Unit::as_is},
    {kOutputFrequency, &source::Snapshot::output_frequency, Unit::tenths},
};

// A packed poll reads the alarm column with GetBulk requests of this many rows. One request
// then covers up to seven active alarms plus the row that ends the column (a UPS seldom has
// more than two at once). Eight alarm rows take about 250 bytes, well within the 484-byte
// message every agent must accept; an agent short of room answers a GetBulk with fewer rows
// rather than failing, and the walk simply asks again. A larger count mostly makes the card
// read objects past the column that nobody uses.
constexpr std::uint32_t kAlarmRepetitions = 8;

Oid constant_oid(std::string_view text) {
    auto oid = parse_oid(text);
    return oid ? std::move(*oid) : Oid{};  // the texts above are constants and always valid
}

std::vector<Oid> constant_oids(std::initializer_list<std::string_view> texts) {
    std::vector<Oid> out;
    for (auto text : texts) out.push_back(constant_oid(text));
    return out;
}

// The objects of a packed poll, in the order of the per-object sequence: the probe, the two
// status objects, then the measurements.
constexpr std::size_t kPackedProbe = 0, kPackedOutputSource = 1, kPackedBatteryStatus = 2, kPackedMeasurements = 3;
const std::vector<Oid>& packed_poll_oids() {
    static const std::vector<Oid> oids = [] {
        auto out = constant_oids({kSysObjectId, kOutputSource, kBatteryStatus});
        for (const auto& step : kMeasurements) out.push_back(constant_oid(step.oid));
        return out;
    }();
    return oids;
}

// The objects of a packed identification. sysDescr is read with the others: it costs a few
// bytes, where asking for it only when the model is empty would cost a second round trip.
enum PackedIdentity : std::size_t { kIdManufacturer, kIdModel, kIdSysDescr, kIdSysName, kIdSysObjectId };
const std::vector<Oid>& packed_identity_oids() {
    static const std::vector<Oid> oids =
        constant_oids({kIdentManufacturer, kIdentModel, kSysDescr, kSysName, kSysObjectId});
    return oids;
}

void record(source::Snapshot& s, const Measurement& step, std::int64_t raw) {
    switch (step.unit) {
        case Unit::as_is: s.*step.field = static_cast<double>(raw); break;
        case Unit::tenths: s.*step.field = tenths(raw); break;
        case Unit::minutes: s.battery_runtime_s = runtime_seconds(raw); break;
    }
}

std::optional<std::string> string_of(const Result<Value>& value) {
    if (!value) return std::nullopt;
    return value_as_string(*value);
}

std::optional<std::int64_t> int_of(const Result<Value>& value) {
    if (!value) return std::nullopt;
    return value_as_int(*value);
}

std::optional<std::string> sysobjectid_text(const Value& value) {
    if (const auto* id = std::get_if<ObjectId>(&value)) return id->oid.to_string();
    return std::nullopt;
}

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace

struct DeviceCache {
    std::vector<model::DeviceDecl> cached_devices;
    std::optional<std::chrono::steady_clock::time_point> refreshed_at;
    std::map<std::string, std::size_t> uid_index;
};

// What the source remembers about a v3 target between exchanges. Touched on the strand only.
struct V3State {
    std::string engine_id;               // learnt by discovery; empty until then
    std::optional<std::string> failing;  // the reason last logged while the target fails
};

struct SnmpSource::Shared {
    Shared(const asio::any_io_executor& executor, std::vector<ResolvedTarget> t,
           std::vector<source::DeviceCheck> left_out, std::chrono::milliseconds to, unsigned r,
           std::chrono::steady_clock::duration ttl)
        : engine(executor),
          targets(std::move(t)),
          skipped(std::move(left_out)),
          timeout(to),
          retries(r),
          cache_ttl(ttl),
          refused_packing(std::make_unique<std::atomic<bool>[]>(targets.size())),
          v3(targets.size()) {}

    Engine engine;
    const std::vector<ResolvedTarget> targets;
    const std::vector<source::DeviceCheck> skipped;  // configured targets that are not polled, and why
    const std::chrono::milliseconds timeout;
    const unsigned retries;
    const std::chrono::steady_clock::duration cache_ttl;

    std::mutex cache_mutex;  // held only to read or replace the cache, never across a network wait
    DeviceCache cache;
    // What each target's device supports, and the battery tests being followed.
    const std::shared_ptr<CommandBook> commands = std::make_shared<CommandBook>();

    // Per target: it refused a packed request once, so it is read object by object for the
    // rest of the process.
    std::unique_ptr<std::atomic<bool>[]> refused_packing;

    // Whether the target is read with packed requests: asked for, and never refused.
    bool packs(std::size_t index) const {
        return targets[index].poll == config::SnmpPollMode::packed && !refused_packing[index].load();
    }

    // Remembers that the target refused a packed request; said once per target.
    void stop_packing(std::size_t index, const std::string& reason) {
        if (refused_packing[index].exchange(true)) return;
        AV_INFO(kTarget, "SNMP target refused a packed request; reading it one object per request from now on",
                logging::field("host", targets[index].host), logging::field("addr", targets[index].addr.to_string()),
                logging::field("reason", reason));
    }
    std::vector<V3State> v3;  // one per target; used for v3 targets only

    // A new client for the target, or nothing (logged) when it cannot be opened. Runs on the strand.
    std::unique_ptr<Client> open_client(const ResolvedTarget& target) const {
        ClientOptions options{target.addr, target.community, target.addr.unspecified_of_family(), timeout, retries};
        auto client = Client::open(engine, options);
        if (!client) {
            AV_WARN(kTarget, "SNMP client init failed", logging::field("addr", target.addr.to_string()),
                    logging::field("error", client.error().report()));
            return nullptr;
        }
        return std::move(*client);
    }

    // A client allowed to write to the target, or nothing for a target that takes no commands.
    // A v3 target uses its own user, whose access rights then apply; its engine id comes from
    // identification, so a target not yet identified takes no commands.
    std::unique_ptr<Client> open_command_client(std::size_t index) const {
        const ResolvedTarget& target = targets[index];
        if (!target.takes_commands) return nullptr;
        if (target.usm) return v3[index].engine_id.empty() ? nullptr : open_v3_client(index);
        if (!target.write_community) return nullptr;
        ResolvedTarget writer = target;
        writer.community = *target.write_community;
        return open_client(writer);
    }

    std::optional<std::size_t> find(const std::string& uid) {
        std::lock_guard lock(cache_mutex);
        auto it = cache.uid_index.find(uid);
        if (it == cache.uid_index.end()) return std::nullopt;
        return it->second;
    }

    // A v3 client for the target whose engine id is known. Runs on the strand.
    std::unique_ptr<Client> open_v3_client(std::size_t index) const {
        const ResolvedTarget& target = targets[index];
        ClientOptions options{target.addr, {}, target.addr.unspecified_of_family(), timeout, retries};
        options.usm = target.usm.get();
        options.engine_id = v3[index].engine_id;
        auto client = Client::open(engine, options);
        if (!client) {
            AV_WARN(kTarget, "SNMP client init failed", logging::field("addr", target.addr.to_string()),
                    logging::field("error", client.error().report()));
            return nullptr;
        }
        return std::move(*client);
    }

    // A client ready for requests to the target. A v3 target's engine id is discovered first
    // when not yet known (without blocking the loop) and kept for later exchanges. Nothing when
    // the client cannot be opened or the agent does not answer discovery (both logged).
    // `discovered` tells whether this call ran discovery. Runs on the strand.
    asio::awaitable<std::unique_ptr<Client>> connect(std::size_t index, bool& discovered) {
        const ResolvedTarget& target = targets[index];
        discovered = false;
        if (!target.usm) co_return open_client(target);
        V3State& state = v3[index];
        if (state.engine_id.empty()) {
            ClientOptions probe{target.addr, {}, target.addr.unspecified_of_family(), timeout, retries};
            probe.discovery = true;
            auto prober = Client::open(engine, probe);
            if (!prober) {
                AV_WARN(kTarget, "SNMP client init failed", logging::field("addr", target.addr.to_string()),
                        logging::field("error", prober.error().report()));
                co_return nullptr;
            }
            auto engine_id = co_await (*prober)->discover();
            if (!engine_id) {
                note_failure(index, "engine-id discovery failed: " + engine_id.error().report());
                co_return nullptr;
            }
            state.engine_id = std::move(*engine_id);
            discovered = true;
            AV_DEBUG(kTarget, "SNMP v3 engine id discovered", logging::field("host", target.host),
                     logging::field("engine_id", engine_id_hex(state.engine_id)));
        }
        ClientOptions options{target.addr, {}, target.addr.unspecified_of_family(), timeout, retries};
        options.usm = target.usm.get();
        options.engine_id = state.engine_id;
        auto client = Client::open(engine, options);
        if (!client) {
            AV_WARN(kTarget, "SNMP client init failed", logging::field("addr", target.addr.to_string()),
                    logging::field("error", client.error().report()));
            co_return nullptr;
        }
        co_return std::move(*client);
    }

    // After an exchange in which a v3 target answered nothing: the reason in words, once per
    // change of reason. Credentials that failed are evicted from the library's user table, and
    // an engine id that may be stale is forgotten, so that a fixed agent is picked up.
    void note_unanswered(std::size_t index, const Client& client, bool discovered) {
        const ResolvedTarget& target = targets[index];
        if (!target.usm) return;
        V3State& state = v3[index];
        const UsmProblem problem = client.usm_problem();
        std::string reason;
        if (problem == UsmProblem::none)
            reason = discovered ? "no answer to requests although the agent answered engine-id discovery (likely a "
                                  "wrong privacy key or protocol, or a context the agent does not serve)"
                                : "no answer (timed out)";
        else
            reason = std::string(describe(problem));
        // The user entry is shared by every target behind the same engine with the same user
        // name: it is evicted only when the agent says the credentials are wrong, never on
        // mere silence, or one overloaded agent would break its neighbours' exchanges.
        if (is_credential_problem(problem)) forget_usm_user(state.engine_id, target.usm->name);
        if (problem != UsmProblem::not_in_time_window) state.engine_id.clear();
        note_failure(index, std::move(reason));
    }

    void note_failure(std::size_t index, std::string reason) {
        V3State& state = v3[index];
        if (state.failing == reason) return;
        const ResolvedTarget& target = targets[index];
        AV_WARN(kTarget, "SNMP v3 target failing", logging::field("host", target.host),
                logging::field("name", target.name), logging::field("reason", reason));
        state.failing = std::move(reason);
    }

    void note_answered(std::size_t index) {
        V3State& state = v3[index];
        if (!targets[index].usm || !state.failing) return;
        AV_INFO(kTarget, "SNMP v3 target recovered", logging::field("host", targets[index].host),
                logging::field("name", targets[index].name));
        state.failing.reset();
    }
};

// ---- reads ------------------------------------------------------------------------------------

asio::awaitable<std::optional<Value>> get_value(Client& client, std::string_view oid) {
    auto value = co_await client.get(constant_oid(oid));
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
}

// These two ask the client directly rather than through get_value: one coroutine frame less
// per request in flight, which counts with a thousand polls at once.
asio::awaitable<std::optional<std::string>> get_string(Client& client, std::string_view oid) {
    auto value = co_await client.get(constant_oid(oid));
    if (!value) co_return std::nullopt;
    co_return value_as_string(*value);
}

asio::awaitable<std::optional<std::int64_t>> get_int(Client& client, std::string_view oid) {
    auto value = co_await client.get(constant_oid(oid));
    if (!value) co_return std::nullopt;
    co_return value_as_int(*value);
}

asio::awaitable<std::vector<std::uint32_t>> get_active_alarms(Client& client) {
    auto rows = co_await client.walk(constant_oid(kAlarmDescr));
    if (!rows) co_return std::vector<std::uint32_t>{};
    co_return well_known_alarms(*rows);
}

// ---- identification and polling (on the engine's strand; they own what they use) -------------

namespace {

asio::awaitable<model::DeviceDecl> identify(std::shared_ptr<SnmpSource::Shared> shared, std::size_t index) {
    const ResolvedTarget& target = shared->targets[index];
    std::optional<std::string> manufacturer, model_name, sysname, sysobjectid;
    std::vector<std::string> supported;
    bool discovered = false;
    auto client = co_await shared->connect(index, discovered);
    bool read = false;
    if (client && shared->packs(index)) {
        // One request; no answer leaves everything absent, as it would one object at a time.
        auto reply = co_await client->get_many(packed_identity_oids());
        if (reply && reply->refused) {
            shared->stop_packing(index, *reply->refused);
        } else {
            read = true;
            if (reply) {
                const auto& v = reply->values;
                manufacturer = string_of(v[kIdManufacturer]);
                model_name = string_of(v[kIdModel]);
                if (!model_name || model_name->empty()) model_name = string_of(v[kIdSysDescr]);
                sysname = string_of(v[kIdSysName]);
                if (v[kIdSysObjectId]) sysobjectid = sysobjectid_text(*v[kIdSysObjectId]);
            }
        }
    }
    if (client && !read) {
        manufacturer = co_await get_string(*client, kIdentManufacturer);
        model_name = co_await get_string(*client, kIdentModel);
        if (!model_name || model_name->empty()) model_name = co_await get_string(*client, kSysDescr);
        sysname = co_await get_string(*client, kSysName);
        if (auto value = co_await get_value(*client, kSysObjectId)) sysobjectid = sysobjectid_text(*value);
    }
    if (client) {
        if (manufacturer || model_name || sysname || sysobjectid)
            shared->note_answered(index);
        else
            shared->note_unanswered(index, *client, discovered);
    }
    if (client) supported = co_await probe_supported(*client, target.takes_commands);
    shared->commands->learn(index, std::move(supported));
    client.reset();
    auto identity = device_identity(target.host, target.port, sysname, sysobjectid);
    model::DeviceDecl decl;
    decl.device_uid = std::move(identity.device_uid);
    decl.source = model::kDeviceSourceSnmp;
    decl.identity_method = identity.identity_method;
    decl.vendor = non_empty(std::move(manufacturer));
    decl.model = non_empty(std::move(model_name));
    decl.sysname = non_empty(std::move(sysname));
    decl.ip = target.host;
    co_return decl;
}

// A packed poll's outcome: a snapshot or none, or a refusal after which the poll goes on one
// object per request.
struct PackedPoll {
    bool refused = false;
    std::optional<source::Snapshot> snapshot;
};

// The poll in two requests or a few more: every value in one GetRequest, then the alarm column
// with GetBulk. Each object's value or exception counts as its own GET's would.
asio::awaitable<PackedPoll> poll_packed(SnmpSource::Shared& shared, std::size_t index, Client& client) {
    auto reply = co_await client.get_many(packed_poll_oids());
    if (!reply) co_return PackedPoll{};  // no answer: the UPS is unreachable this time
    if (reply->refused) {
        shared.stop_packing(index, *reply->refused);
        co_return PackedPoll{true, std::nullopt};
    }
    const auto& values = reply->values;
    const auto output_source = int_of(values[kPackedOutputSource]);
    if (!values[kPackedProbe] && !output_source) co_return PackedPoll{};  // neither answered: unreachable
    const auto battery_status = int_of(values[kPackedBatteryStatus]);

    std::vector<std::uint32_t> alarms;
    auto walked = co_await client.walk_bulk(constant_oid(kAlarmDescr), kAlarmRepetitions);
    if (walked && walked->refused) {
        shared.stop_packing(index, *walked->refused);
        alarms = co_await get_active_alarms(client);
    } else if (walked) {
        alarms = well_known_alarms(walked->rows);
    }

    source::Snapshot s;
    s.status_flags = status_flags(output_source, battery_status, alarms);
    for (std::size_t i = 0; i < std::size(kMeasurements); ++i) {
        if (const auto raw = int_of(values[kPackedMeasurements + i])) record(s, kMeasurements[i], *raw);
    }
    co_return PackedPoll{false, std::move(s)};
}

// One poll of the target at `index`; `uid` names its device in the log lines of a battery test
// being followed.
asio::awaitable<std::optional<source::Snapshot>> poll_target(std::shared_ptr<SnmpSource::Shared> shared,
                                                              std::size_t index, std::string uid) {
    bool discovered = false;
    auto client = co_await shared->connect(index, discovered);
    if (!client) co_return std::nullopt;

    if (shared->packs(index)) {
        auto packed = co_await poll_packed(*shared, index, *client);
        if (!packed.refused) {
            if (packed.snapshot)
                shared->note_answered(index);
            else
                shared->note_unanswered(index, *client, discovered);
            if (packed.snapshot) co_await follow_test_results(*client, *shared->commands, index, uid);
            co_return std::move(packed.snapshot);
        }
    }

    const bool probe_answered = (co_await get_value(*client, kSysObjectId)).has_value();
    const auto output_source = co_await get_int(*client, kOutputSource);
    if (!probe_answered && !output_source) {  // unreachable
        shared->note_unanswered(index, *client, discovered);
        co_return std::nullopt;
    }
    shared->note_answered(index);

    const auto battery_status = co_await get_int(*client, kBatteryStatus);
    const auto alarms = co_await get_active_alarms(*client);

    source::Snapshot s;
    s.status_flags = status_flags(output_source, battery_status, alarms);
    // One await site in a loop keeps the coroutine frame small; a thousand polls are in flight.
    for (const auto& step : kMeasurements) {
        const auto raw = co_await get_int(*client, step.oid);
        if (raw) record(s, step, *raw);  // absent stays absent
    }
    co_await follow_test_results(*client, *shared->commands, index, uid);
    co_return s;
}

asio::awaitable<std::optional<source::Snapshot>> poll(std::shared_ptr<SnmpSource::Shared> shared, std::string uid) {
    std::size_t index = 0;
    {
        std::lock_guard lock(shared->cache_mutex);  // only for the lookup
        auto it = shared->cache.uid_index.find(uid);
        if (it == shared->cache.uid_index.end()) co_return std::nullopt;
        index = it->second;
    }
    const auto asked = std::chrono::steady_clock::now();
    const Turn turn = co_await shared->engine.take_turn();
    // A poll whose turn came this late has long been given up by the tick that asked for it:
    // running it now would only delay the next tick's polls.
    if (std::chrono::steady_clock::now() - asked > kTurnPatience) co_return std::nullopt;
    co_return co_await poll_target(std::move(shared), index, std::move(uid));
}

// Why a target does not answer, told apart by the first two reads: silence, an SNMP agent
// without the UPS-MIB, or a UPS that stops answering half-way.
asio::awaitable<source::DeviceCheck> check_target(std::shared_ptr<SnmpSource::Shared> shared, std::size_t index) {
    const ResolvedTarget& target = shared->targets[index];
    source::DeviceCheck check;
    check.target = target.addr.to_string();
    if (!target.name.empty()) check.name = target.name;
    {
        bool discovered = false;
        auto client = co_await shared->connect(index, discovered);
        if (!client) {
            check.problem = "cannot open an SNMP socket for this address";
            co_return check;
        }
        auto probe = co_await client->get(constant_oid(kSysObjectId));
        if (!probe) {
            if (probe.error().message() == kTimedOut) {
                const auto seconds = std::chrono::duration<double>(shared->timeout).count();
                check.problem = fmt::format(
                    "timeout: no answer to {} tries of {:g} s (host down or unreachable, SNMP blocked, or a wrong "
                    "community, which agents ignore without a reply)",
                    shared->retries + 1, seconds);
            } else {
                check.problem = "no usable answer: " + probe.error().report();
            }
            co_return check;
        }
        auto ups = co_await client->get(constant_oid(kOutputSource));
        if (!ups) {
            const std::string why = ups.error().report();
            check.problem = ups.error().message() == kTimedOut
                                ? "stopped answering after its first answer (upsOutputSource: " + why + ")"
                                : "not a UPS: it answers SNMP but has no UPS-MIB (upsOutputSource: " + why + ")";
            co_return check;
        }
    }
    check.device = co_await identify(shared, index);
    check.snapshot = co_await poll_target(shared, index, check.device->device_uid);
    if (!check.snapshot) check.problem = "identified, but stopped answering during the poll";
    co_return check;
}

asio::awaitable<std::vector<source::DeviceCheck>> check_all(std::shared_ptr<SnmpSource::Shared> shared) {
    std::vector<asio::awaitable<source::DeviceCheck>> ops;
    ops.reserve(shared->targets.size());
    for (std::size_t i = 0; i < shared->targets.size(); ++i) ops.push_back(check_target(shared, i));
    co_return co_await util::when_all(std::move(ops), shared->engine.strand());
}

// An identification in its turn, so that a large fleet's do not all build their state at once.
asio::awaitable<model::DeviceDecl> identify_in_turn(std::shared_ptr<SnmpSource::Shared> shared, std::size_t index) {
    const Turn turn = co_await shared->engine.take_turn();
    co_return co_await identify(std::move(shared), index);
}

asio::awaitable<std::vector<model::DeviceDecl>> identify_all(std::shared_ptr<SnmpSource::Shared> shared) {
    std::vector<asio::awaitable<model::DeviceDecl>> ops;
    ops.reserve(shared->targets.size());
    for (std::size_t i = 0; i < shared->targets.size(); ++i) ops.push_back(identify_in_turn(shared, i));
    co_return co_await util::when_all(std::move(ops), shared->engine.strand());
}

}  // namespace

// ---- the source -------------------------------------------------------------------------------

SnmpSource::SnmpSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
SnmpSource::~SnmpSource() = default;

std::unique_ptr<SnmpSource> SnmpSource::with_params(const config::SnmpConfig& config,
                                                    const asio::any_io_executor& executor,
                                                    std::chrono::milliseconds timeout, unsigned retries,
                                                    std::chrono::steady_clock::duration cache_ttl) {
    std::vector<ResolvedTarget> targets;
    std::vector<source::DeviceCheck> skipped;
    auto skip = [&](const config::SnmpTarget& t, std::string why) {
        skipped.push_back(source::DeviceCheck{fmt::format("{}:{}", t.host, t.port), t.name, std::nullopt,
                                              std::nullopt, std::move(why)});
    };
    UsmKeyDeriver keys;
    for (const auto& t : config.targets) {
        std::shared_ptr<const UsmUser> usm;
        if (t.version == config::SnmpVersion::v3) {
            // Keys are derived here, once: the derivation is deliberately slow.
            auto user = t.v3 ? keys.derive(*t.v3) : Result<UsmUser>(Error("the `v3` block is missing"));
            if (!user) {
                AV_WARN(kTarget, "SNMP v3 target skipped: unusable credentials", logging::field("host", t.host),
                        logging::field("name", t.name.value_or("")), logging::field("reason", user.error().report()));
                skip(t, "not polled: unusable SNMPv3 credentials (" + user.error().report() + ")");
                continue;
            }
            usm = std::make_shared<const UsmUser>(std::move(*user));
        }
        auto addr = SocketAddress::resolve(t.host, t.port);
        if (!addr) {
            AV_WARN(kTarget, "could not resolve SNMP target; skipping", logging::field("host", t.host));
            skip(t, "not polled: the host name does not resolve");
            continue;
        }
        targets.push_back(ResolvedTarget{t.host, t.community.value_or("public"), *addr, t.port, t.write_community,
                                         t.takes_commands(), config.poll_mode(t), t.name.value_or(""),
                                         std::move(usm)});
    }
    if (targets.empty())
        AV_ERROR(kTarget,
                 "source=snmp but no usable SNMP targets remain (all unresolved or with unusable credentials); the "
                 "agent will ship no SNMP telemetry");
    auto shared =
        std::make_shared<Shared>(executor, std::move(targets), std::move(skipped), timeout, retries, cache_ttl);
    shared->engine.pacer()->set_ceiling(config.max_in_flight);
    return std::unique_ptr<SnmpSource>(new SnmpSource(std::move(shared)));
}

const std::vector<ResolvedTarget>& SnmpSource::targets() const { return shared_->targets; }

asio::awaitable<std::vector<model::DeviceDecl>> SnmpSource::devices() {
    auto shared = shared_;  // the work below must not depend on this object staying alive
    {
        std::lock_guard lock(shared->cache_mutex);
        const auto& cache = shared->cache;
        if (cache.refreshed_at && std::chrono::steady_clock::now() - *cache.refreshed_at < shared->cache_ttl)
            co_return cache.cached_devices;
    }
    auto fresh = co_await identify_all(shared);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < fresh.size(); ++i) index[fresh[i].device_uid] = i;  // a later duplicate wins
    {
        std::lock_guard lock(shared->cache_mutex);
        shared->cache.refreshed_at = std::chrono::steady_clock::now();
        shared->cache.cached_devices = fresh;
        shared->cache.uid_index = std::move(index);
    }
    co_return fresh;
}

asio::awaitable<std::optional<source::Snapshot>> SnmpSource::snapshot(std::string device_uid) {
    // The poll runs on the engine's strand and owns a share of the source's state, so a caller
    // may stop waiting for it (or drop the source) at any time.
    return asio::co_spawn(shared_->engine.strand(), poll(shared_, std::move(device_uid)), asio::use_awaitable);
}

std::unique_ptr<source::CommandExecutor> SnmpSource::command_executor() {
    const auto& targets = shared_->targets;
    if (std::none_of(targets.begin(), targets.end(), [](const auto& t) { return t.takes_commands; })) return nullptr;
    auto shared = shared_;
    SnmpCommandExecutor::Access access{
        shared->engine.strand(), shared->commands, [shared](const std::string& uid) { return shared->find(uid); },
        [shared](std::size_t index) { return shared->open_command_client(index); }};
    return std::make_unique<SnmpCommandExecutor>(std::move(access));
}

asio::awaitable<std::vector<source::DeviceCheck>> SnmpSource::check_devices() {
    auto shared = shared_;
    auto checks = co_await asio::co_spawn(shared->engine.strand(), check_all(shared), asio::use_awaitable);
    checks.insert(checks.end(), shared->skipped.begin(), shared->skipped.end());
    co_return checks;
}

}  // namespace ampvigil::source::snmp
