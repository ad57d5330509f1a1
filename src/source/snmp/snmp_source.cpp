// The SNMP source: identification with its cache and one uid per device, and one poll per device.
#include "source/snmp/snmp_source.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair. Set before the
// asio headers: the warning is reported at their lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "source/snmp/engine.hpp"
#include "source/snmp/executor.hpp"
#include "source/snmp/reads.hpp"
#include "source/snmp/rules.hpp"
#include "util/async.hpp"

namespace ampvigil::source::snmp {
namespace {

constexpr const char* kTarget = "ampvigil::snmp_source";
// How long after its first ask a collection tick waits for its polls (the shipper waits as long):
// a poll still under way then is given up.
constexpr auto kTickPatience = std::chrono::seconds(15);

}  // namespace

// How a client is opened: outside the window for a silent target, and with its tick's end.
struct Reach {
    bool outside_window = false;
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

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
           std::chrono::steady_clock::duration ttl, std::shared_ptr<UidMemory> memory)
        : engine(executor),
          uid_memory(std::move(memory)),
          targets(std::move(t)),
          skipped(std::move(left_out)),
          timeout(to),
          retries(r),
          cache_ttl(ttl),
          refused_packing(std::make_unique<std::atomic<bool>[]>(targets.size())),
          silent(std::make_unique<std::atomic<bool>[]>(targets.size())),
          v3(targets.size()),
          profiles(targets.size(), nullptr),
          untrue(targets.size()),
          not_ups_said(targets.size()) {}

    Engine engine;
    const std::shared_ptr<UidMemory> uid_memory;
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

    // How many polls or identifications are worth having under way at once: as many as the window
    // can ever hold requests for, and every target known to be silent beside them, whose polls
    // take no turn and no slot (see `silent`).
    std::size_t most_under_way() const { return engine.pacer()->ceiling() + silent_count.load(); }

    // Per target: its last identification or poll found no answer. Its next one takes no turn
    // and its requests no slot in the window, until it answers: a silent UPS costs its own
    // timeout and never delays another target's poll. Written on the strand.
    std::unique_ptr<std::atomic<bool>[]> silent;
    std::atomic<std::size_t> silent_count{0};
    void note_silent(std::size_t index, bool now_silent) {
        if (silent[index].exchange(now_silent) == now_silent) return;
        if (now_silent)
            ++silent_count;
        else
            --silent_count;
    }

    // The tick the polls asked now belong to: its start is the first ask when no poll is under way
    // or the last tick's patience has run out. Polls are given up at its end, however late their
    // own start. On the strand.
    std::chrono::steady_clock::time_point tick_started{};
    std::size_t polls_under_way = 0;
    std::chrono::steady_clock::time_point tick_deadline(std::chrono::steady_clock::time_point now) {
        if (polls_under_way == 0 || now - tick_started >= kTickPatience) tick_started = now;
        return tick_started + kTickPatience;
    }

    ClientOptions options_for(const ResolvedTarget& target, const Reach& reach) const {
        ClientOptions options{target.addr, target.community, target.addr.unspecified_of_family(), timeout, retries};
        options.outside_window = reach.outside_window;
        options.deadline = reach.deadline;
        return options;
    }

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
    // Per target, touched on the strand only: the profile identification chose (nothing before
    // it, or for a target that is not a UPS), the readings currently left out as untrue, and
    // the "not a UPS" reason last logged.
    std::vector<const Profile*> profiles;
    std::vector<std::set<std::string_view>> untrue;
    std::vector<std::string> not_ups_said;
    // The identification under way, if any, for callers that come meanwhile to wait for; on the
    // strand. Its timer never expires: it is cancelled when the identification is done.
    struct Identification {
        explicit Identification(const asio::strand<asio::any_io_executor>& strand)
            : done(strand, std::chrono::steady_clock::time_point::max()) {}
        asio::steady_timer done;
        std::vector<model::DeviceDecl> devices;
    };
    std::shared_ptr<Identification> identifying;
    // The uid clashes already logged, so that each is said once; under cache_mutex.
    std::set<std::string> clashes_said;
    // Every uid a configured target produced, in this run or remembered from earlier ones, with
    // the places of the targets that produced it (see place_of), and the uids that clashed
    // (produced by two targets, now or before); under cache_mutex.
    UidPlaces uid_places;
    std::set<std::string> clashed;
    bool uid_places_loaded = false;

    // A new client with these options, or nothing (logged) when it cannot be opened.
    std::unique_ptr<Client> open_logged(const ClientOptions& options) const {
        auto client = Client::open(engine, options);
        if (!client) {
            AV_WARN(kTarget, "SNMP client init failed", logging::field("addr", options.target.to_string()),
                    logging::field("error", client.error().report()));
            return nullptr;
        }
        return std::move(*client);
    }

    // A new client for the target, or nothing (logged) when it cannot be opened. Runs on the strand.
    std::unique_ptr<Client> open_client(const ResolvedTarget& target, const Reach& reach = Reach{}) const {
        return open_logged(options_for(target, reach));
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
    std::unique_ptr<Client> open_v3_client(std::size_t index, const Reach& reach = Reach{}) const {
        const ResolvedTarget& target = targets[index];
        ClientOptions options = options_for(target, reach);
        options.community.clear();
        options.usm = target.usm.get();
        options.engine_id = v3[index].engine_id;
        return open_logged(options);
    }

    // A client ready for requests to the target. A v3 target's engine id is discovered first
    // when not yet known (without blocking the loop) and kept for later exchanges. Nothing when
    // the client cannot be opened or the agent does not answer discovery (both logged).
    // `discovered` tells whether this call ran discovery. Runs on the strand.
    asio::awaitable<std::unique_ptr<Client>> connect(std::size_t index, bool& discovered, Reach reach = Reach{}) {
        const ResolvedTarget& target = targets[index];
        discovered = false;
        if (!target.usm) co_return open_client(target, reach);
        V3State& state = v3[index];
        if (state.engine_id.empty()) {
            ClientOptions probe = options_for(target, reach);
            probe.community.clear();
            probe.discovery = true;
            auto prober = open_logged(probe);
            if (!prober) co_return nullptr;
            auto engine_id = co_await prober->discover();
            if (!engine_id) {
                if (prober->gave_up()) note_silent(index, true);
                note_failure(index, "engine-id discovery failed: " + engine_id.error().report());
                co_return nullptr;
            }
            state.engine_id = std::move(*engine_id);
            discovered = true;
            AV_DEBUG(kTarget, "SNMP v3 engine id discovered", logging::field("host", target.host),
                     logging::field("engine_id", engine_id_hex(state.engine_id)));
        }
        co_return open_v3_client(index, reach);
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

// ---- identification and polling (on the engine's strand; they own what they use) -------------

namespace {

// One target's identification: its device, or none for a target that is not a UPS, with what
// the reads found.
struct Identified {
    std::optional<model::DeviceDecl> device;
    Identification found;
};

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

asio::awaitable<Identified> identify(std::shared_ptr<SnmpSource::Shared> shared, std::size_t index,
                                     Reach reach = Reach{}) {
    const ResolvedTarget& target = shared->targets[index];
    Identified out;
    bool discovered = false;
    auto client = co_await shared->connect(index, discovered, reach);
    std::vector<std::string> supported;
    if (client) {
        out.found = co_await identify_device(*client, target.mib, shared->packs(index));
        if (out.found.refused) {
            shared->stop_packing(index, *out.found.refused);
            out.found = co_await identify_device(*client, target.mib, false);
        }
        if (out.found.answered)
            shared->note_answered(index);
        else
            shared->note_unanswered(index, *client, discovered);
        if (out.found.answered || client->gave_up()) shared->note_silent(index, !out.found.answered);
        if (out.found.answered && out.found.profile)
            supported = co_await probe_supported(*client, out.found.profile->commands, target.takes_commands);
    } else if (auto configured = profile_for(target.mib)) {
        out.found.profile = configured;
    } else {
        out.found.profile = &ups_mib_profile();  // unreachable: polled as before, detected again later
    }
    const Profile* profile = out.found.profile;
    shared->profiles[index] = profile;
    shared->commands->learn(index, std::move(supported), profile ? &profile->commands : nullptr);
    client.reset();

    std::string& said = shared->not_ups_said[index];
    if (!profile) {
        if (said != out.found.not_a_ups)
            AV_WARN(kTarget, "SNMP target is not a UPS; it is not declared", logging::field("host", target.host),
                    logging::field("port", target.port), logging::field("position", target.position),
                    logging::field("name", target.name), logging::field("reason", out.found.not_a_ups));
        said = out.found.not_a_ups;
        co_return out;
    }
    said.clear();
    auto identity = device_identity(target.host, target.port, out.found.sysname, out.found.sysobjectid);
    model::DeviceDecl decl;
    decl.device_uid = std::move(identity.device_uid);
    decl.source = model::kDeviceSourceSnmp;
    decl.identity_method = identity.identity_method;
    decl.vendor = non_empty(out.found.vendor);
    decl.model = non_empty(out.found.model);
    decl.serial_raw = non_empty(out.found.serial);
    decl.sysname = non_empty(out.found.sysname);
    decl.ip = target.host;
    out.device = std::move(decl);
    co_return out;
}

// Logs the readings that became untrue since the last poll of the target, once each.
void note_untrue(SnmpSource::Shared& shared, std::size_t index, const std::vector<Untrue>& untrue) {
    std::set<std::string_view> now;
    const ResolvedTarget& target = shared.targets[index];
    for (const auto& u : untrue) {
        now.insert(u.reading->name);
        if (shared.untrue[index].count(u.reading->name)) continue;
        AV_DEBUG(kTarget, "SNMP value left out: not a true reading", logging::field("host", target.host),
                 logging::field("port", target.port), logging::field("position", target.position),
                 logging::field("object", u.reading->name), logging::field("value", u.raw),
                 logging::field("why", u.why));
    }
    shared.untrue[index] = std::move(now);
}

// One poll of the target at `index`; `uid` names its device in the log lines of a battery test
// being followed.
asio::awaitable<std::optional<source::Snapshot>> poll_target(std::shared_ptr<SnmpSource::Shared> shared,
                                                              std::size_t index, std::string uid,
                                                              Reach reach = Reach{}) {
    const Profile* profile = shared->profiles[index];
    if (!profile) co_return std::nullopt;
    bool discovered = false;
    auto client = co_await shared->connect(index, discovered, reach);
    if (!client) co_return std::nullopt;

    auto polled = co_await poll_device(*client, *profile, shared->packs(index));
    if (polled.refused) {
        shared->stop_packing(index, *polled.refused);
        if (!polled.snapshot && !client->gave_up()) polled = co_await poll_device(*client, *profile, false);
    }
    if (!polled.snapshot) {
        if (client->gave_up()) shared->note_silent(index, true);
        if (!client->out_of_time()) shared->note_unanswered(index, *client, discovered);
        co_return std::nullopt;
    }
    shared->note_silent(index, false);
    shared->note_answered(index);
    note_untrue(*shared, index, polled.untrue);
    co_await follow_test_results(*client, *shared->commands, index, uid);
    co_return std::move(polled.snapshot);
}

asio::awaitable<std::optional<source::Snapshot>> poll(std::shared_ptr<SnmpSource::Shared> shared, std::string uid) {
    std::size_t index = 0;
    {
        std::lock_guard lock(shared->cache_mutex);  // only for the lookup
        auto it = shared->cache.uid_index.find(uid);
        if (it == shared->cache.uid_index.end()) co_return std::nullopt;
        index = it->second;
    }
    Reach reach;
    reach.deadline = shared->tick_deadline(std::chrono::steady_clock::now());
    reach.outside_window = shared->silent[index].load();
    ++shared->polls_under_way;
    struct UnderWay {
        SnmpSource::Shared& shared;
        ~UnderWay() { --shared.polls_under_way; }
    } under_way{*shared};
    // A silent target's poll takes no turn: its requests hold no slot either.
    std::optional<Turn> turn;
    if (!reach.outside_window) turn.emplace(co_await shared->engine.take_turn());
    // A poll whose turn came after its tick's end has been given up by the tick that asked for
    // it: running it now would only delay the next tick's polls.
    if (std::chrono::steady_clock::now() >= *reach.deadline) co_return std::nullopt;
    co_return co_await poll_target(shared, index, std::move(uid), reach);
}

// "host:port" of a target, an IPv6 literal in brackets.
std::string host_port(const ResolvedTarget& target) {
    if (target.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", target.host, target.port);
    return fmt::format("{}:{}", target.host, target.port);
}

// A target as the uid memory names it: "host:port#rank", its rank among the targets at that address.
std::string place_of(const ResolvedTarget& target) {
    return fmt::format("{}#{}", host_port(target), target.rank_at_address);
}

// The clashes a memory of an earlier version kept, its places ("host:port#index") named anew: by
// the target now at that index when it has that address, else by the only target configured at
// it. A place no configured target answers to any more is dropped.
UidPlaces renamed_by_rank(const UidPlaces& by_index, const std::vector<ResolvedTarget>& targets) {
    UidPlaces out;
    for (const auto& [uid, places] : by_index) {
        for (const auto& place : places) {
            const auto hash = place.rfind('#');
            if (hash == std::string::npos) continue;
            const std::string address = place.substr(0, hash);
            std::size_t index = 0;
            const auto digits = std::string_view(place).substr(hash + 1);
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), index);
            const bool numbered = parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size();
            const ResolvedTarget* named = nullptr;
            std::size_t at_address = 0;
            for (const auto& t : targets) {
                if (host_port(t) != address) continue;
                ++at_address;
                if (numbered && t.position == index) named = &t;
            }
            if (!named && at_address == 1)
                for (const auto& t : targets)
                    if (host_port(t) == address) named = &t;
            if (named) out[uid].insert(place_of(*named));
        }
    }
    return out;
}

// What the memory is to hold: every uid that clashed, with the places of its configured targets
// (the only places the source keeps).
UidPlaces to_remember(const SnmpSource::Shared& shared) {
    UidPlaces out;
    for (const auto& uid : shared.clashed)
        if (auto it = shared.uid_places.find(uid); it != shared.uid_places.end()) out.emplace(uid, it->second);
    return out;
}

// Learns which targets produced each uid of this identification, and hands back, for each uid
// that clashed, in this run or an earlier one, the configured targets known to have produced it
// (a uid that never clashed is not listed). The memory is written when what it is to hold
// changes: a clash learnt, or, at the first identification, places pruned or renamed.
std::map<std::string, std::vector<std::size_t>> producers(SnmpSource::Shared& shared,
                                                          const std::map<std::string, std::vector<std::size_t>>& now) {
    std::map<std::string, std::size_t> configured;  // place → target
    for (std::size_t i = 0; i < shared.targets.size(); ++i) configured[place_of(shared.targets[i])] = i;
    std::map<std::string, std::vector<std::size_t>> out;
    std::optional<UidPlaces> to_store;
    {
        std::lock_guard lock(shared.cache_mutex);
        bool changed = false;
        if (!shared.uid_places_loaded && shared.uid_memory) {
            // Only the places of configured targets are kept: a uid whose targets are all gone is
            // free again for whichever target produces it next.
            const auto remembered = shared.uid_memory->load();
            const UidPlaces clashes = remembered.by_list_index ? renamed_by_rank(remembered.clashes, shared.targets)
                                                               : remembered.clashes;
            for (const auto& [uid, places] : clashes)
                for (const auto& place : places)
                    if (configured.count(place) != 0) {
                        shared.clashed.insert(uid);
                        shared.uid_places[uid].insert(place);
                    }
            changed = remembered.by_list_index || to_remember(shared) != remembered.clashes;
        }
        shared.uid_places_loaded = true;
        for (const auto& [uid, indices] : now) {
            auto& places = shared.uid_places[uid];
            bool added = false;
            for (auto i : indices) added = places.insert(place_of(shared.targets[i])).second || added;
            if (places.size() > 1 && (shared.clashed.insert(uid).second || added)) changed = true;
        }
        for (const auto& [uid, indices] : now) {
            if (shared.clashed.count(uid) == 0) continue;
            auto& targets = out[uid];
            for (const auto& place : shared.uid_places[uid])
                if (auto it = configured.find(place); it != configured.end()) targets.push_back(it->second);
            std::sort(targets.begin(), targets.end());  // in configuration order
        }
        if (changed && shared.uid_memory) to_store = to_remember(shared);
    }
    if (to_store) shared.uid_memory->store(*to_store);
    return out;
}

// Gives each device whose uid another target's device also has, or had in this run or an earlier
// one, a uid of its own: the uid with "@host:port" of its target, and "#rank" too when the
// clashing targets share host and port (a gateway, or one card read with several communities;
// the rank counts only the targets at that address, so edits elsewhere in the list change
// nothing). So a device keeps its uid while its namesake is unreachable, or after it has been
// taken out of the configuration. A uid only one target ever produced stays as it is. Each clash
// is logged once, naming the targets by position, host and port.
void separate_clashes(SnmpSource::Shared& shared, std::vector<std::optional<model::DeviceDecl>*> devices) {
    std::map<std::string, std::vector<std::size_t>> by_uid;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (*devices[i]) by_uid[(*devices[i])->device_uid].push_back(i);
    const auto known = producers(shared, by_uid);
    for (const auto& [uid, indices] : by_uid) {
        auto it = known.find(uid);
        if (it == known.end()) continue;
        std::map<std::string, int> per_place;
        std::vector<std::string> named;
        for (auto i : it->second) {
            const ResolvedTarget& target = shared.targets[i];
            ++per_place[host_port(target)];
            named.push_back(fmt::format("snmp.targets[{}] {}", target.position, host_port(target)));
        }
        for (auto i : indices) {
            const ResolvedTarget& target = shared.targets[i];
            const std::string place = host_port(target);
            std::string& own = (*devices[i])->device_uid;
            own += "@" + place;
            if (per_place[place] > 1) own += fmt::format("#{}", target.rank_at_address);
        }
        if (it->second.size() < 2) continue;  // its namesakes are no longer configured: nothing to say
        const std::string said = uid + " " + fmt::format("{}", fmt::join(named, ", "));
        {
            std::lock_guard lock(shared.cache_mutex);
            if (!shared.clashes_said.insert(said).second) continue;
        }
        AV_WARN(kTarget, "several SNMP targets report the same device; each is declared under a uid of its own",
                logging::field("uid", uid), logging::field("targets", fmt::format("{}", fmt::join(named, ", "))));
    }
}

// Why a target does not answer, told apart by the first reads: silence, an SNMP agent without
// a UPS MIB, or a UPS that stops answering half-way.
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
        auto probe = co_await client->get(constant_oid(mib2::kSysObjectId));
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
    }
    auto identified = co_await identify(shared, index);
    if (!identified.found.not_a_ups.empty()) {
        check.problem = identified.found.not_a_ups;
        co_return check;
    }
    if (!identified.found.answered) {
        check.problem = "stopped answering after its first answer (" + identified.found.stopped + ")";
        co_return check;
    }
    check.device = std::move(identified.device);
    check.profile = std::string(identified.found.profile->name);
    co_return check;
}

// Polls each identified device of a check once, under its final uid.
asio::awaitable<source::DeviceCheck> poll_checked(std::shared_ptr<SnmpSource::Shared> shared, std::size_t index,
                                                  source::DeviceCheck check) {
    if (!check.device) co_return check;
    check.snapshot = co_await poll_target(shared, index, check.device->device_uid);
    if (!check.snapshot) check.problem = "identified, but stopped answering during the poll";
    co_return check;
}

asio::awaitable<std::vector<source::DeviceCheck>> check_all(std::shared_ptr<SnmpSource::Shared> shared) {
    // Function objects named, not temporaries in the awaited expression: g++ 12 mishandles those.
    auto start_check = [shared](std::size_t i) { return check_target(shared, i); };
    auto checking = util::when_all<source::DeviceCheck>(shared->targets.size(), std::move(start_check),
                                                        shared->most_under_way(), shared->engine.strand());
    auto checks = co_await std::move(checking);
    std::vector<std::optional<model::DeviceDecl>*> devices;
    for (auto& c : checks) devices.push_back(&c.device);
    separate_clashes(*shared, devices);
    for (std::size_t i = 0; i < checks.size(); ++i) checks[i].position = shared->targets[i].position;
    auto identified = std::make_shared<std::vector<source::DeviceCheck>>(std::move(checks));
    auto start_poll = [shared, identified](std::size_t i) {
        return poll_checked(shared, i, std::move((*identified)[i]));
    };
    auto polling = util::when_all<source::DeviceCheck>(identified->size(), std::move(start_poll),
                                                       shared->most_under_way(), shared->engine.strand());
    co_return co_await std::move(polling);
}

// An identification in its turn, so that a large fleet's do not all build their state at once.
asio::awaitable<Identified> identify_in_turn(std::shared_ptr<SnmpSource::Shared> shared, std::size_t index) {
    // A target silent last time takes no turn, and its requests no slot (see Shared::silent).
    Reach reach;
    reach.outside_window = shared->silent[index].load();
    std::optional<Turn> turn;
    if (!reach.outside_window) turn.emplace(co_await shared->engine.take_turn());
    co_return co_await identify(std::move(shared), index, reach);
}

asio::awaitable<std::vector<Identified>> identify_all(std::shared_ptr<SnmpSource::Shared> shared) {
    // Started as turns come free, so that a large fleet does not hold a frame per target at once.
    auto start_identifying = [shared](std::size_t i) { return identify_in_turn(shared, i); };
    auto identifying = util::when_all<Identified>(shared->targets.size(), std::move(start_identifying),
                                                  shared->most_under_way(), shared->engine.strand());
    auto identified = co_await std::move(identifying);
    std::vector<std::optional<model::DeviceDecl>*> devices;
    for (auto& one : identified) devices.push_back(&one.device);
    separate_clashes(*shared, devices);
    co_return identified;
}

}  // namespace

// ---- the source -------------------------------------------------------------------------------

SnmpSource::SnmpSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
SnmpSource::~SnmpSource() = default;

std::unique_ptr<SnmpSource> SnmpSource::with_params(const config::SnmpConfig& config,
                                                    const asio::any_io_executor& executor,
                                                    std::chrono::milliseconds timeout, unsigned retries,
                                                    std::chrono::steady_clock::duration cache_ttl,
                                                    std::shared_ptr<UidMemory> uid_memory) {
    std::vector<ResolvedTarget> targets;
    std::vector<source::DeviceCheck> skipped;
    auto skip = [&](const config::SnmpTarget& t, std::string why) {
        source::DeviceCheck row;
        row.target = fmt::format("{}:{}", t.host, t.port);
        row.name = t.name;
        row.problem = std::move(why);
        row.position = static_cast<std::size_t>(&t - config.targets.data());
        skipped.push_back(std::move(row));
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
        // Ranked among every configured target at its address, polled or not, so that one that
        // stops resolving moves no other's rank.
        const auto same_address = [&](const config::SnmpTarget& other) {
            return other.host == t.host && other.port == t.port;
        };
        const auto rank = static_cast<std::size_t>(std::count_if(config.targets.data(), &t, same_address));
        targets.push_back(ResolvedTarget{t.host, t.community.value_or("public"), *addr, t.port, t.write_community,
                                         t.takes_commands(), config.poll_mode(t), t.name.value_or(""),
                                         std::move(usm), t.mib,
                                         static_cast<std::size_t>(&t - config.targets.data()), rank});
    }
    if (targets.empty())
        AV_ERROR(kTarget,
                 "source=snmp but no usable SNMP targets remain (all unresolved or with unusable credentials); the "
                 "agent will ship no SNMP telemetry");
    if (!uid_memory) uid_memory = std::make_shared<HeldUidMemory>();
    auto shared = std::make_shared<Shared>(executor, std::move(targets), std::move(skipped), timeout, retries,
                                           cache_ttl, std::move(uid_memory));
    shared->engine.pacer()->set_ceiling(config.max_in_flight);
    return std::unique_ptr<SnmpSource>(new SnmpSource(std::move(shared)));
}

const std::vector<ResolvedTarget>& SnmpSource::targets() const { return shared_->targets; }

namespace {

// The devices, on the engine's strand: the cached ones while they are fresh, else those of an
// identification. Callers that come while one is under way (the collection rounds and the
// cycle's device sync, say, when the cache has just expired) wait for it and take its result:
// the targets are never identified twice at once (a v3 target would be discovered twice).
asio::awaitable<std::vector<model::DeviceDecl>> current_devices(std::shared_ptr<SnmpSource::Shared> shared) {
    {
        std::lock_guard lock(shared->cache_mutex);
        const auto& cache = shared->cache;
        if (cache.refreshed_at && std::chrono::steady_clock::now() - *cache.refreshed_at < shared->cache_ttl)
            co_return cache.cached_devices;
    }
    if (auto under_way = shared->identifying) {
        asio::error_code ignored;  // cancelled when it is done
        co_await under_way->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return under_way->devices;
    }
    auto identification = std::make_shared<SnmpSource::Shared::Identification>(shared->engine.strand());
    shared->identifying = identification;
    struct Done {
        SnmpSource::Shared& shared;
        SnmpSource::Shared::Identification& identification;
        ~Done() {
            shared.identifying.reset();
            identification.done.cancel();
        }
    } done{*shared, *identification};
    auto identified = co_await identify_all(shared);
    std::vector<model::DeviceDecl> fresh;
    std::map<std::string, std::size_t> index;  // uid -> target; every uid is one target's alone
    for (std::size_t i = 0; i < identified.size(); ++i) {
        if (!identified[i].device) continue;
        index[identified[i].device->device_uid] = i;
        fresh.push_back(std::move(*identified[i].device));
    }
    {
        std::lock_guard lock(shared->cache_mutex);
        shared->cache.refreshed_at = std::chrono::steady_clock::now();
        shared->cache.cached_devices = fresh;
        shared->cache.uid_index = std::move(index);
    }
    identification->devices = fresh;
    co_return fresh;
}

}  // namespace

asio::awaitable<std::vector<model::DeviceDecl>> SnmpSource::devices() {
    // The work runs on the strand and owns a share of the state: it must not depend on this
    // object staying alive.
    return asio::co_spawn(shared_->engine.strand(), current_devices(shared_), asio::use_awaitable);
}

asio::awaitable<std::optional<source::Snapshot>> SnmpSource::snapshot(std::string device_uid) {
    // The poll runs on the engine's strand and owns a share of the source's state, so a caller
    // may stop waiting for it (or drop the source) at any time.
    return asio::co_spawn(shared_->engine.strand(), poll(shared_, std::move(device_uid)), asio::use_awaitable);
}

std::size_t SnmpSource::poll_concurrency() const {
    // A poll has one request in flight at a time, so more polls under way than the window can
    // ever hold would only wait for their turn; silent targets' polls, outside the window, come
    // on top so that they never hold back another target's poll.
    return shared_->most_under_way();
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
    std::stable_sort(checks.begin(), checks.end(), [](const source::DeviceCheck& a, const source::DeviceCheck& b) {
        return a.position < b.position;
    });
    co_return checks;
}

}  // namespace ampvigil::source::snmp
