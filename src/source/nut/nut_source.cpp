// The upsd source. Everything one server's connection touches runs on that server's strand, one
// request at a time (a gate lets the next poll in when the last one is done); servers work apart
// from each other, so a dead or hostile server costs only its own UPSes.
#include "source/nut/nut_source.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/nut/mapping.hpp"
#include "source/nut/protocol.hpp"
#include "util/async.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::nut {
namespace {

// Passed as the first argument of the AV_ log calls below, so the lines of this source share one
// log target.
constexpr const char* kTarget = "ampvigil::source::nut";
// Written by device_uid and checked by Shared::find, which takes the UID apart again. The two have
// to agree on the prefix and on the '@' before the address.
constexpr const char* kUidPrefix = "nut:";
// The longest a `check` waits for one server, whatever it does.
constexpr auto kCheckLimit = std::chrono::seconds(30);
// The longest an identification of one server or a poll's wait for its turn may take, inside the
// collection tick's limit: past it the UPSes known before stand, and the poll gives way.
constexpr auto kIdentifyLimit = std::chrono::seconds(10);
// Measured in `poll` from the moment it queues for the gate, not from its first request. A poll
// that comes to its turn after 11 s sends nothing and gives the gate straight back.
constexpr auto kTurnLimit = std::chrono::seconds(10);

// The agent's command names are upsd's instant-command names already.
constexpr std::string_view kAgentCommands[] = {"beeper.enable",           "beeper.disable",
                                               "beeper.mute",             "test.battery.start.quick",
                                               "test.battery.start.deep", "test.battery.stop"};

using Clock = std::chrono::steady_clock;

// One UPS as the last successful identification left it. `identify` builds a whole new list and
// swaps it in, so an entry may vanish or be replaced at a later suspension point.
struct Ups {
    std::string name;
    std::optional<std::string> description;
    model::DeviceDecl decl;
    // Unfiltered: `decl.capabilities` holds the ones that are also in kAgentCommands. Stays empty
    // when commands are off for the server, as LIST CMD is then not asked.
    std::vector<std::string> commands;  // what LIST CMD offered at identification
};

// What a UPS's last polls found, for one WARN per streak of failures.
struct UpsHealth {
    // The text of the last failure, or nothing if the last poll read the UPS. `note_ups` compares
    // it with the new result to log changes only.
    std::optional<std::string> problem;
    bool polling = false;
};

// All state of one upsd server. What changes here is touched on `strand` alone and has no lock,
// except `last_declared`, which has its own mutex. Held by shared_ptr, so that a running coroutine
// can keep it alive.
struct Server {
    // Members are initialised in the order they are declared, and each builds on the one before:
    // `address` reads the stored config, `connection` takes the strand and the config. Reordering
    // the declarations would pass on members not yet constructed.
    Server(const asio::any_io_executor& executor, config::NutServer c, const Options& options)
        : config(std::move(c)), address(config.address()), strand(asio::make_strand(executor)),
          connection(strand, config, options.tls_context, options.limits), gate(strand, 1) {}

    // Constant, as is `address`: `find`, `check_devices` and `command_executor` read them from
    // outside the strand.
    const config::NutServer config;
    const std::string address;
    asio::strand<asio::any_io_executor> strand;
    // The reading connection, kept open between polls and used for LIST requests. Instant commands
    // open one of their own.
    Connection connection;
    // Holds one message while a request sequence is under way: the next one waits to send its own.
    asio::experimental::channel<void(asio::error_code, bool)> gate;

    // Connection health: one WARN when it starts failing, one INFO when it answers again.
    bool failing = false;
    // The report of the last failure, given again to callers that are turned away while the
    // backoff runs.
    std::optional<std::string> last_error;
    // Zero while the server answers; `note_failure` raises it and `note_answer` sets it back.
    Clock::duration backoff{0};
    Clock::time_point retry_at{};

    std::vector<Ups> upses;
    // Empty means that the next `devices` call identifies the server, whatever the cache age.
    // `poll` resets it when it finds that the known UPSes are out of date.
    std::optional<Clock::time_point> identified_at;
    std::map<std::string, UpsHealth, std::less<>> health;
    bool plaintext_warned = false;

    // The last declarations, for a caller that cannot wait for a busy strand.
    std::mutex declared_lock;
    // A copy of what `server_devices` returned last, empty until it has finished once. Written on
    // the strand and read by `NutSource::devices` outside it, hence the lock.
    std::vector<model::DeviceDecl> last_declared;
};

// The gate held for a sequence of requests; released when it goes out of scope.
class Turn {
public:
    // The gate must already hold this turn's message, so create a Turn through `take_turn`. The
    // pointer does not own the server: the calling coroutine has to keep it alive for longer than
    // the Turn.
    explicit Turn(Server* server) : server_(server) {}
    // The moved-from Turn is left with null, so the message is taken out of the gate once and not
    // a second time for a turn that someone else holds by then.
    Turn(Turn&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    // A destructor cannot suspend, so the message is taken out with try_receive. That frees the
    // one slot and lets the next waiting `async_send` complete.
    ~Turn() {
        if (server_) server_->gate.try_receive([](asio::error_code, bool) {});
    }

private:
    Server* server_;
};

// The gate has room for one message: the first send completes at once, a second suspends until the
// first Turn is destroyed. A coroutine that already holds a Turn must not call this again for the
// same server, or it waits for itself.
asio::awaitable<Turn> take_turn(Server& server) {
    co_await server.gate.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Turn(&server);
}

// Runs `work` on the server's strand and resumes the caller on its own executor. An asio awaitable
// does not start until it is awaited or spawned, so no part of `work` runs before it is on the
// strand. `server` is taken by value, to live as long as the wait.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<Server> server, asio::awaitable<T> work) {
    co_return co_await asio::co_spawn(server->strand, std::move(work), asio::use_awaitable);
}

// Turns an empty text into an absent one, so that a declaration carries no blank description.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

// A quick look at whether a upsd runs on this machine and what it serves, without a login and
// apart from any NutSource. Nothing comes back if the server cannot be opened, is not on loopback,
// or fails or refuses the listing; an empty vector means that it answered and no line named a UPS.
asio::awaitable<std::optional<std::vector<std::string>>> local_upsd_upses(config::NutServer server) {
    server.tls = config::NutTls::off;  // listing needs nothing else
    Limits quick;
    quick.request = std::chrono::seconds(1);
    auto executor = co_await asio::this_coro::executor;
    Connection c(executor, server, make_tls_context, quick);
    auto opened = co_await c.open();
    // The loopback test needs the open connection and comes before LIST UPS, so a server elsewhere
    // is not asked for its list.
    if (!opened || !c.to_loopback()) co_return std::nullopt;
    const std::string ups_list = "UPS";
    auto listed = co_await c.list(ups_list);
    c.close();
    if (!listed || listed->refused) co_return std::nullopt;
    std::vector<std::string> names;
    for (const auto& line : listed->lines)
        if (auto e = parse_ups_line(line)) names.push_back(std::move(e->name));
    co_return names;
}

// The address is part of the UID, so the same UPS name on two servers gives two devices. It also
// means that a changed address makes a new UID. `Shared::find` does the reverse.
std::string device_uid(const config::NutServer& server, const std::string& ups) {
    return fmt::format("{}{}@{}", kUidPrefix, ups, server.address());
}

// The state behind NutSource and its command executor. Both hold it by shared_ptr, so work still
// under way can outlive either. Methods that take a Server are written to run on that server's
// strand; `list` also needs the caller to hold the server's Turn.
struct NutSource::Shared {
    Shared(const config::NutConfig& config, const asio::any_io_executor& ex, Options o)
        : executor(ex), options(std::move(o)) {
        for (auto& server : config.effective_servers())
            servers.push_back(std::make_shared<Server>(executor, std::move(server), options));
    }

    asio::any_io_executor executor;
    const Options options;
    // Filled in the constructor and not changed afterwards, which is why `find` and the fan-out in
    // `devices` and `check_devices` can read it without a lock.
    std::vector<std::shared_ptr<Server>> servers;

    // The server and UPS name a uid stands for; nothing for a uid of no configured server.
    std::pair<std::shared_ptr<Server>, std::string> find(const std::string& uid) const {
        // With the position 0, rfind looks at the start of the text alone, so this is a plain
        // prefix test.
        if (uid.rfind(kUidPrefix, 0) != 0) return {};
        // Splits at the last '@'. For "nut:rack@hall" it is at index 8: the address is what
        // follows, "hall", and the name is the 8 - 4 = 4 characters after the prefix, "rack". The
        // prefix holds no '@', so the subtraction cannot go below zero.
        const auto at = uid.rfind('@');
        if (at == std::string::npos) return {};
        const std::string address = uid.substr(at + 1);
        std::string name = uid.substr(std::string_view(kUidPrefix).size(), at - std::string_view(kUidPrefix).size());
        for (const auto& s : servers)
            if (s->address == address) return {s, std::move(name)};
        // An empty pair: callers test the server pointer before they use the name. A name that the
        // server does not serve still passes here and is dealt with later, on the strand.
        return {};
    }

    // ---- connection health --------------------------------------------------------------

    void note_failure(Server& s, const Error& error) {
        s.last_error = error.report();
        if (!s.failing)
            AV_WARN(kTarget, "upsd server does not answer; its UPSes go unread until it does",
                    logging::field("server", s.address), logging::field("error", *s.last_error));
        s.failing = true;
        // From zero, doubling gives zero and the clamp lifts it to `first_backoff`. With 5 s and
        // 60 s as the two options, failures in a row wait 5, 10, 20, 40, 60 and then 60 s again.
        s.backoff = std::clamp<Clock::duration>(s.backoff * 2, options.first_backoff, options.longest_backoff);
        s.retry_at = Clock::now() + s.backoff;
    }

    // Called for a LIST reply, not for a successful open. A server that accepts connections but
    // then fails its requests therefore keeps its growing backoff.
    void note_answer(Server& s) {
        if (s.failing) AV_INFO(kTarget, "upsd server answers again", logging::field("server", s.address));
        s.failing = false;
        s.backoff = {};
        s.last_error.reset();
    }

    // While the backoff runs, the last error is handed back without touching the network. That
    // path skips `note_failure`, so frequent polls do not push the next attempt further away.
    asio::awaitable<Status> connect(Server& s) {
        if (s.failing && Clock::now() < s.retry_at)
            co_return Error(s.last_error.value_or("the server failed")).context("not tried again yet");
        auto opened = co_await s.connection.open();
        if (!opened) note_failure(s, opened.error());
        co_return opened;
    }

    // A list request on the kept connection. A kept connection the server dropped (a restart)
    // is opened again once at once; a failure closes it and counts against the server.
    asio::awaitable<Result<ListReply>> list(Server& s, const std::string& what) {
        // Read before the request, since afterwards it can no longer be told whether a failure hit
        // an old connection or a fresh one. Only the old one earns a second attempt; a fresh one
        // that fails is counted at once.
        const bool reused = s.connection.is_open();
        if (!reused) {
            if (auto opened = co_await connect(s); !opened) co_return std::move(opened).error();
        }
        auto reply = co_await s.connection.list(what);
        if (!reply && reused) {
            AV_DEBUG(kTarget, "kept upsd connection failed; connecting again", logging::field("server", s.address),
                     logging::field("error", reply.error().report()));
            if (auto opened = co_await connect(s); !opened) co_return std::move(opened).error();
            reply = co_await s.connection.list(what);
        }
        // A refusal is a reply too: the server is alive, so it clears the failure state. Callers
        // have to look at `refused` themselves.
        if (!reply)
            note_failure(s, reply.error());
        else
            note_answer(s);
        co_return reply;
    }

    // ---- identification -----------------------------------------------------------------

    model::DeviceDecl declaration(const Server& s, const std::string& name, const std::optional<std::string>& desc,
                                  const Vars& vars, const std::vector<std::string>& commands) const {
        // Also called with empty `vars` and `commands`, for a UPS known by name alone. The UID,
        // name, source and host are then still filled, and the identity fields stay absent.
        model::DeviceDecl d;
        d.device_uid = device_uid(s.config, name);
        d.source = model::kDeviceSourceNut;
        d.identity_method = model::kIdentityNutServerName;
        const auto id = identity_of(vars);
        d.vendor = id.vendor;
        d.model = id.model;
        d.serial_raw = id.serial;
        d.firmware = id.firmware;
        d.ip = s.config.host;
        d.name = name;
        d.description = non_empty(desc);
        if (s.config.commands) {
            // The agent's commands that the UPS offers as well, in the order of kAgentCommands. If
            // LIST CMD gives "shutdown.return" and "beeper.mute", the result is just
            // "beeper.mute". With no match, `capabilities` is left unset instead of set to an
            // empty list.
            std::vector<std::string> usable;
            for (auto c : kAgentCommands)
                if (std::find(commands.begin(), commands.end(), c) != commands.end()) usable.emplace_back(c);
            if (!usable.empty()) d.capabilities = std::move(usable);
        }
        return d;
    }

    // Lines that do not parse as a variable of this UPS are skipped. If a name comes twice, the
    // later value wins.
    static Vars vars_of(const ListReply& reply, const std::string& ups) {
        Vars vars;
        for (const auto& line : reply.lines)
            if (auto v = parse_var_line(line, ups)) vars.insert_or_assign(std::move(v->name), std::move(v->value));
        return vars;
    }

    // The UPSes the server serves, as configured (`ups`) or as it lists them, each identified.
    // On failure the UPSes known before stay; a server never read declares its configured names.
    asio::awaitable<Status> identify(Server& s) {
        // Held until the function returns, so polls of this server queue behind the whole
        // identification and not behind single requests.
        auto turn = co_await take_turn(s);
        const std::string ups_list = "UPS";
        auto listed = co_await list(s, ups_list);
        if (!listed) co_return std::move(listed).error().context("LIST UPS");
        if (listed->refused) co_return Error(explain_error(*listed->refused)).context("LIST UPS");
        std::vector<UpsEntry> entries;
        // Listed names that fail the check are dropped here, because a name goes as it stands into
        // the "VAR <name>" and "CMD <name>" requests below.
        for (const auto& line : listed->lines)
            if (auto e = parse_ups_line(line); e && config::is_nut_ups_name(e->name)) entries.push_back(std::move(*e));
        std::vector<std::pair<std::string, std::optional<std::string>>> wanted;
        // A configured list decides alone which UPSes are read. A name that the server does not
        // list is kept, without a description; a listed UPS that is not configured is left out.
        if (s.config.ups) {
            for (const auto& name : *s.config.ups) {
                auto e = std::find_if(entries.begin(), entries.end(), [&](const UpsEntry& x) { return x.name == name; });
                wanted.emplace_back(name, e == entries.end() ? std::nullopt : std::optional(e->description));
            }
        } else {
            for (auto& e : entries) wanted.emplace_back(e.name, e.description);
        }
        std::vector<Ups> upses;
        // The clock starts after LIST UPS and is looked at before each UPS, so a UPS that has been
        // started is finished even if that runs past the limit.
        const auto started = Clock::now();
        for (const auto& entry : wanted) {
            const std::string& name = entry.first;  // named: clang 14 captures no structured binding
            const std::optional<std::string>& desc = entry.second;
            // Past the limit (a slow server with many UPSes) the rest are declared by name alone,
            // as they were known before when they were: every UPS is still read.
            if (Clock::now() - started > kIdentifyLimit) {
                auto before = std::find_if(s.upses.begin(), s.upses.end(), [&](const Ups& u) { return u.name == name; });
                if (before != s.upses.end())
                    upses.push_back(*before);
                else
                    upses.push_back(Ups{name, desc, declaration(s, name, desc, {}, {}), {}});
                continue;
            }
            const std::string var_list = "VAR " + name, cmd_list = "CMD " + name;
            auto vars = co_await list(s, var_list);
            // A failed request ends the identification before `s.upses` is replaced, so no
            // half-finished list is kept. A refusal for one UPS does not come this way: it is
            // declared from whatever lines the reply holds.
            if (!vars) co_return std::move(vars).error().context("LIST VAR " + name);
            std::vector<std::string> commands;
            if (s.config.commands) {
                auto cmds = co_await list(s, cmd_list);
                if (!cmds) co_return std::move(cmds).error().context("LIST CMD " + name);
                for (const auto& line : cmds->lines)
                    if (auto c = parse_cmd_line(line, name)) commands.push_back(std::move(*c));
            }
            // Braced initialisers are evaluated from left to right, so `declaration` reads
            // `commands` before the last member moves them away. The order of the fields in Ups
            // matters for this.
            Ups ups{name, desc, declaration(s, name, desc, vars_of(*vars, name), commands), std::move(commands)};
            upses.push_back(std::move(ups));
        }
        for (const auto& u : upses) {
            // Compared with the list from before, so the regular identification logs new UPSes and
            // stays quiet about the ones already known.
            const bool known = std::any_of(s.upses.begin(), s.upses.end(), [&](const Ups& k) { return k.name == u.name; });
            if (!known)
                AV_INFO(kTarget, "UPS found on upsd", logging::field("device_uid", u.decl.device_uid),
                        logging::field("model", u.decl.model.value_or("")));
        }
        // Replaced together with the time and without a suspension in between, so other work on
        // the strand sees either the old list or the new one. An empty list counts as success:
        // nothing is asked again until the cache runs out.
        s.upses = std::move(upses);
        s.identified_at = Clock::now();
        co_return Status{};
    }

    // Steady clock, so a change of the system time neither ages nor refreshes the list.
    bool stale(const Server& s) const {
        return !s.identified_at || Clock::now() - *s.identified_at >= options.cache_ttl;
    }

    std::vector<model::DeviceDecl> declared(const Server& s) const {
        std::vector<model::DeviceDecl> out;
        for (const auto& u : s.upses) out.push_back(u.decl);
        // Only for a server that has no identification yet. One that was read and served no UPS
        // declares none.
        if (out.empty() && !s.identified_at && s.config.ups) {
            for (const auto& name : *s.config.ups) out.push_back(declaration(s, name, std::nullopt, {}, {}));
        }
        return out;
    }

    asio::awaitable<std::vector<model::DeviceDecl>> server_devices(std::shared_ptr<Server> s) {
        if (stale(*s)) {
            // A failure is logged at debug level and not passed on: the caller gets the UPSes
            // known before. `identified_at` stays as it was, so the next call tries again, within
            // the backoff.
            if (auto done = co_await identify(*s); !done)
                AV_DEBUG(kTarget, "upsd identification failed", logging::field("server", s->address),
                         logging::field("error", done.error().report()));
        }
        auto out = declared(*s);
        // Taken after the last suspension point. A lock held across a co_await would block the
        // thread of whoever reads `last_declared`.
        std::lock_guard<std::mutex> hold(s->declared_lock);
        s->last_declared = out;
        co_return out;
    }

    // ---- polls --------------------------------------------------------------------------

    struct Poll {
        std::optional<Snapshot> snapshot;
        std::string problem;  // why there is none
    };

    // Logs the two edges of a streak. With the results fail, fail, good there is one WARN at the
    // first and one INFO at the third; a different problem within the streak is stored but not
    // logged.
    void note_ups(Server& s, const std::string& name, const std::optional<std::string>& problem) {
        auto& health = s.health[name];
        const std::string uid = device_uid(s.config, name);
        if (problem && !health.problem)
            AV_WARN(kTarget, "UPS on upsd cannot be read", logging::field("device_uid", uid),
                    logging::field("error", *problem));
        else if (!problem && health.problem)
            AV_INFO(kTarget, "UPS on upsd read again", logging::field("device_uid", uid));
        health.problem = problem;
    }

    asio::awaitable<Poll> poll(Server& s, std::string name) {
        // A UID can name any UPS at a known address, so the configured list is enforced here
        // again, before the poll queues for the gate.
        if (s.config.ups && std::find(s.config.ups->begin(), s.config.ups->end(), name) == s.config.ups->end())
            co_return Poll{std::nullopt, "not a configured UPS of this server"};
        const auto queued = Clock::now();
        auto turn = co_await take_turn(s);
        if (Clock::now() - queued > kTurnLimit)  // the caller has given up on it by now
            co_return Poll{std::nullopt, fmt::format("waited longer than {} s for the server", kTurnLimit.count())};
        const std::string var_list = "VAR " + name;
        auto reply = co_await list(s, var_list);
        // No `note_ups` here: `list` has already recorded the failure for the server, and a dead
        // server would otherwise also give one WARN for each of its UPSes.
        if (!reply) co_return Poll{std::nullopt, reply.error().report()};
        if (reply->refused) {
            std::string why = explain_error(*reply->refused);
            note_ups(s, name, why);
            // A UPS taken off the server: the next identification lists the server again.
            if (*reply->refused == "UNKNOWN-UPS" && !s.config.ups) s.identified_at.reset();
            co_return Poll{std::nullopt, std::move(why)};
        }
        const Vars vars = vars_of(*reply, name);
        Snapshot snap = snapshot_of(vars);
        // What a reply without a usable value looks like. A snapshot equal to it counts as a
        // failure although the server answered, so the caller does not take an empty reading for a
        // good one.
        Snapshot nothing;
        nothing.status_known = false;
        if (snap == nothing) {
            note_ups(s, name, std::string("the server reports no readable value for the UPS"));
            co_return Poll{std::nullopt, "the server reports no readable value for the UPS"};
        }
        note_ups(s, name, std::nullopt);
        // Identified while its driver had no data yet (WAIT): identify it again now that it has.
        const auto known = std::find_if(s.upses.begin(), s.upses.end(), [&](const Ups& u) { return u.name == name; });
        // Asks for a model in the present variables too. A UPS that never reports one would
        // otherwise force a new identification after every poll.
        if (known != s.upses.end() && !known->decl.model && identity_of(vars).model) s.identified_at.reset();
        co_return Poll{std::move(snap), {}};
    }

    // Skips a UPS whose last poll is still under way (a slow server), so that polls do not pile up.
    asio::awaitable<std::optional<Snapshot>> server_snapshot(std::shared_ptr<Server> s, std::string name) {
        auto& health = s->health[name];
        // The skipped poll looks to the caller like one that failed, but it leaves the health
        // record and the log untouched. The flag needs no lock, as it is tested and set on the
        // strand without a suspension in between.
        if (health.polling) co_return std::nullopt;
        health.polling = true;
        auto result = co_await poll(*s, name);
        s->health[name].polling = false;
        co_return std::move(result.snapshot);
    }

    // ---- check --------------------------------------------------------------------------

    asio::awaitable<std::vector<DeviceCheck>> server_check(std::shared_ptr<Server> s) {
        std::vector<DeviceCheck> rows;
        if (auto done = co_await identify(*s); !done) {
            DeviceCheck row;
            row.target = s->address;
            row.problem = done.error().report();
            rows.push_back(std::move(row));
            co_return rows;
        }
        if (s->upses.empty()) {
            DeviceCheck row;
            row.target = s->address;
            row.problem = "the server lists no UPS";
            rows.push_back(std::move(row));
        }
        // Goes through a copy: each poll suspends, and an identification finishing meanwhile
        // replaces `s->upses`.
        for (const auto& u : std::vector<Ups>(s->upses)) {
            DeviceCheck row;
            row.target = fmt::format("{}@{}", u.name, s->address);
            row.name = u.name;
            row.device = u.decl;
            auto polled = co_await poll(*s, u.name);
            row.snapshot = std::move(polled.snapshot);
            row.problem = std::move(polled.problem);
            rows.push_back(std::move(row));
        }
        co_return rows;
    }

    // ---- commands -----------------------------------------------------------------------

    asio::awaitable<std::vector<std::string>> server_commands(std::shared_ptr<Server> s, std::string name) {
        if (!s->config.commands) co_return std::vector<std::string>{};
        for (const auto& u : s->upses)
            if (u.name == name) co_return u.commands;
        co_return std::vector<std::string>{};
    }

    // A connection of its own, logged in, for one instant command; the reading connection never
    // carries credentials.
    asio::awaitable<Status> server_execute(std::shared_ptr<Server> s, std::string name, std::string command) {
        const std::string where = fmt::format("{}@{}", name, s->address);
        if (!s->config.commands)
            co_return Error(fmt::format("commands are not enabled for the upsd server {} (nut.servers[].commands)",
                                        s->address));
        auto ups = std::find_if(s->upses.begin(), s->upses.end(), [&](const Ups& u) { return u.name == name; });
        // Only identified UPSes count. A configured name on a server that was never read is
        // declared by `devices`, yet refused here, as its commands are unknown.
        if (ups == s->upses.end()) co_return Error(fmt::format("the UPS {} is not known to this agent", where));
        // Checked against the full LIST CMD list, not against kAgentCommands.
        if (std::find(ups->commands.begin(), ups->commands.end(), command) == ups->commands.end())
            co_return Error(fmt::format("the UPS {} does not offer '{}' (not in its LIST CMD)", where, command));
        Connection c(s->strand, s->config, options.tls_context, options.limits);
        // The command processor reports the outermost message alone: each refusal says it all in one.
        auto not_sent = [&](const Error& why) {
            return Error(fmt::format("command '{}' not sent to {}: {}", command, where, why.report()));
        };
        auto opened = co_await c.open();
        if (!opened) co_return not_sent(opened.error());
        // Logged ahead of the login, so the line is there even if the login then fails. The flag
        // is not reset, which makes it one WARN per server for the life of this source.
        if (!c.encrypted() && !c.to_loopback() && s->config.allow_plaintext_login && !s->plaintext_warned) {
            s->plaintext_warned = true;
            AV_WARN(kTarget, "sending the upsd password in clear: the server offers no TLS and allow_plaintext_login is set",
                    logging::field("server", s->address));
        }
        auto in = co_await c.login();
        if (!in) {
            c.close();
            co_return not_sent(in.error());
        }
        const std::string instcmd = fmt::format("INSTCMD {} {}", name, command);
        auto reply = co_await c.ask(instcmd);
        // Worded without "not sent", unlike the refusals above: the request may have reached the
        // server before the connection failed, so whether the UPS acted on it is open.
        if (!reply)
            co_return Error(fmt::format("command '{}' to {}: {}", command, where, reply.error().report()));
        Status outcome;
        const auto code = error_code(*reply);
        if (code)
            outcome = Error(fmt::format("{} refused '{}': {}", where, command, explain_error(*code)));
        else if (reply->rfind("OK", 0) != 0)
            outcome = Error(fmt::format("unexpected answer from {} to '{}': {}", where, command, reply->substr(0, 80)));
        else
            AV_INFO(kTarget, "instant command carried out", logging::field("device_uid", ups->decl.device_uid),
                    logging::field("command", command));
        // The outcome is settled by now, so the answer to LOGOUT is ignored and a failure here
        // does not turn a done command into an error.
        const std::string logout = "LOGOUT";
        (void)co_await c.ask(logout);
        c.close();
        co_return outcome;
    }
};

namespace {

// Finds the server and UPS behind a UID and runs the matching Shared method on that server's
// strand. It holds the shared state itself, so it stays usable after the NutSource is gone.
class NutCommandExecutor final : public CommandExecutor {
public:
    explicit NutCommandExecutor(std::shared_ptr<NutSource::Shared> shared) : shared_(std::move(shared)) {}

    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override {
        // A copy in the coroutine frame, so the state survives a suspension during which this
        // object is destroyed. `execute` and the NutSource methods do the same.
        auto shared = shared_;
        auto [server, name] = shared->find(device_uid);
        if (!server) co_return std::vector<std::string>{};
        auto work = shared->server_commands(server, name);
        co_return co_await on_strand(server, std::move(work));
    }

    asio::awaitable<Status> execute(std::string device_uid, std::string command) override {
        auto shared = shared_;
        auto [server, name] = shared->find(device_uid);
        if (!server) co_return Error("unknown upsd device");
        auto work = shared->server_execute(server, name, command);
        co_return co_await on_strand(server, std::move(work));
    }

private:
    std::shared_ptr<NutSource::Shared> shared_;
};

}  // namespace

NutSource::NutSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
NutSource::~NutSource() = default;

std::unique_ptr<NutSource> NutSource::create(const config::NutConfig& config, const asio::any_io_executor& executor,
                                             Options options) {
    return std::unique_ptr<NutSource>(new NutSource(std::make_shared<Shared>(config, executor, std::move(options))));
}

namespace {

// An identification that may be abandoned at its limit holds the source's state until it is done.
asio::awaitable<std::vector<model::DeviceDecl>> identified(std::shared_ptr<NutSource::Shared> shared,
                                                           std::shared_ptr<Server> server) {
    auto work = shared->server_devices(server);
    co_return co_await on_strand(server, std::move(work));
}

// A check that may be abandoned at its limit holds the source's state until it is done.
asio::awaitable<std::vector<DeviceCheck>> checked(std::shared_ptr<NutSource::Shared> shared,
                                                  std::shared_ptr<Server> server) {
    auto work = shared->server_check(server);
    co_return co_await on_strand(server, std::move(work));
}

}  // namespace

// Asks the servers side by side and joins their UPSes in the order of the configuration. A slow
// server delays the result up to its limit but does not lose the UPSes of the others.
asio::awaitable<std::vector<model::DeviceDecl>> NutSource::devices() {
    auto shared = shared_;
    std::vector<asio::awaitable<std::optional<std::vector<model::DeviceDecl>>>> each;
    for (const auto& s : shared->servers) {
        auto work = identified(shared, s);
        // 10 + 5 = 15 s. The extra time lets an identification that stops asking at its own limit
        // still deliver its result, before the wait for it is given up.
        each.push_back(util::with_timeout(std::move(work), kIdentifyLimit + std::chrono::seconds(5)));
    }
    auto all = co_await util::when_all(std::move(each));
    std::vector<model::DeviceDecl> out;
    // Relies on the results coming in the order of `each`, so that index i is also the server's
    // index.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i]) {  // a server busy past the limit: what it declared last
            auto& s = *shared->servers[i];
            // This coroutine is not on the server's strand, so the copy is made under the lock.
            std::lock_guard<std::mutex> hold(s.declared_lock);
            all[i] = s.last_declared;
        }
        for (auto& d : *all[i]) out.push_back(std::move(d));
    }
    co_return out;
}

// An unknown UID, a poll still under way and a failed poll all give nothing. There is no time
// limit here, unlike in `devices`: the caller sets its own.
asio::awaitable<std::optional<Snapshot>> NutSource::snapshot(std::string device_uid) {
    auto shared = shared_;
    auto [server, name] = shared->find(device_uid);
    if (!server) co_return std::nullopt;
    auto work = shared->server_snapshot(server, name);
    co_return co_await on_strand(server, std::move(work));
}

asio::awaitable<std::vector<DeviceCheck>> NutSource::check_devices() {
    auto shared = shared_;
    std::vector<asio::awaitable<std::optional<std::vector<DeviceCheck>>>> each;
    for (const auto& s : shared->servers)
    {
        auto work = checked(shared, s);
        each.push_back(util::with_timeout(std::move(work), kCheckLimit));
    }
    auto all = co_await util::when_all(std::move(each));
    std::vector<DeviceCheck> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Rows come back only when a server's check is complete, so one that runs out of time is
        // shown as a single row, without the UPSes it had already read.
        if (!all[i]) {
            DeviceCheck row;
            row.target = shared->servers[i]->address;
            row.problem = fmt::format("no answer within {} s", kCheckLimit.count());
            out.push_back(std::move(row));
            continue;
        }
        for (auto& row : *all[i]) out.push_back(std::move(row));
    }
    co_return out;
}

// Null when no server has commands enabled, so callers have to test for it. With one that does,
// the executor covers all servers, and `server_execute` refuses the ones where commands are off.
std::unique_ptr<CommandExecutor> NutSource::command_executor() {
    const bool any = std::any_of(shared_->servers.begin(), shared_->servers.end(),
                                 [](const std::shared_ptr<Server>& s) { return s->config.commands; });
    if (!any) return nullptr;
    return std::make_unique<NutCommandExecutor>(shared_);
}

}  // namespace ampvigil::source::nut
