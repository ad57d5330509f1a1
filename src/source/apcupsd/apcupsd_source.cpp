// The apcupsd source: which server serves which UPS (asked again once per cache lifetime, and
// whenever a server answers for another UPS), one status exchange per poll, the commissioning
// rows, and the refusal of commands. The state of every server is kept under one mutex that is
// never held across a wait; each exchange has a socket of its own.
#include "source/apcupsd/apcupsd_source.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/usb/sysfs.hpp"
#include "util/async.hpp"
#include "util/text.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::apcupsd {
namespace {

constexpr const char* kTarget = "ampvigil::source::apcupsd";
constexpr const char* kLostUps = "apcupsd has lost contact with its UPS (COMMLOST)";

std::string lowered(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The answer of one server: its records, or why there are none.
asio::awaitable<Result<Records>> ask_status(config::ApcupsdServer server, NisLimits limits) {
    auto lines = co_await exchange(server.host, server.port, "status", limits);
    if (!lines) co_return std::move(lines).error().context("apcupsd at " + server.label());
    auto records = parse_records(*lines);
    if (!records) co_return std::move(records).error().context("apcupsd at " + server.label());
    co_return std::move(*records);
}

// In an optional: asio's completion of a spawned coroutine needs a value it can default-construct.
asio::awaitable<std::optional<Result<Records>>> ask_one(config::ApcupsdServer server, NisLimits limits) {
    co_return co_await ask_status(std::move(server), limits);
}

// Every server asked at once; the answers in the order given.
asio::awaitable<std::vector<Result<Records>>> ask_all(std::vector<config::ApcupsdServer> servers, NisLimits limits) {
    std::vector<asio::awaitable<std::optional<Result<Records>>>> asking;
    for (auto& server : servers) asking.push_back(ask_one(std::move(server), limits));
    auto answered = co_await util::when_all(std::move(asking));
    std::vector<Result<Records>> answers;
    for (auto& a : answered) answers.push_back(std::move(*a));
    co_return answers;
}

// A UPS is known by its serial number once apcupsd has read one; a server that lost its UPS
// before it read one cannot say which UPS it is yet.
bool identifiable(const Identity& identity, const Reading& reading) {
    return !reading.lost || usb::usable_serial(identity.serial);
}

// The serial number that tells the UPS apart, when there is one.
std::optional<std::string> telling_serial(const std::optional<std::string>& serial) {
    return usb::usable_serial(serial) ? serial : std::nullopt;
}

// Two servers serving one UPS (a master and its slave) would declare it twice: the first in
// the configuration keeps the serial's uid, the others are known by their address. `labels`
// are the servers of the declarations, in the same order.
void part_shared_serials(std::vector<model::DeviceDecl>& decls, const std::vector<std::string>& labels) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < decls.size(); ++i) {
        if (seen.insert(decls[i].device_uid).second) continue;
        decls[i].device_uid = "apcupsd:server:" + lowered(labels[i]);
        decls[i].identity_method = model::kIdentityApcupsdServer;
    }
}

}  // namespace

ApcupsdIdentity apcupsd_identity(const config::ApcupsdServer& server, const Identity& identity) {
    if (usb::usable_serial(identity.serial)) return {"apcupsd:serial:" + *identity.serial, model::kIdentityApcupsdSerial};
    return {"apcupsd:server:" + lowered(server.label()), model::kIdentityApcupsdServer};
}

model::DeviceDecl declaration(const config::ApcupsdServer& server, const Identity& identity) {
    auto uid = apcupsd_identity(server, identity);
    model::DeviceDecl d;
    d.device_uid = std::move(uid.device_uid);
    d.source = model::kDeviceSourceApcupsd;
    d.identity_method = uid.identity_method;
    d.model = identity.model;
    d.serial_raw = identity.serial;
    d.sysname = identity.upsname;
    d.ip = std::string(util::trim_unicode_space(server.host));
    return d;
}

struct ServerState {
    explicit ServerState(config::ApcupsdServer c) : config(std::move(c)) {}

    config::ApcupsdServer config;
    std::optional<model::DeviceDecl> decl;  // once it answered for a UPS it can name
    std::optional<std::chrono::steady_clock::time_point> identified_at;
    bool stale = false;  // an answer named another UPS: ask again at the next declaration
    // While it has never answered: when to ask again, less often each time.
    std::chrono::steady_clock::duration backoff{0};
    std::chrono::steady_clock::time_point retry_at{};
    bool failing = false;  // a streak of failed exchanges is under way (said once)
    bool lost = false;     // apcupsd says it lost its UPS (said once)
    std::vector<std::string> untrue_said;  // the records left out, as last said
};

struct ApcupsdSource::Shared {
    static constexpr std::chrono::steady_clock::duration kFirstBackoff = std::chrono::seconds(30);
    static constexpr std::chrono::steady_clock::duration kLongestBackoff = std::chrono::minutes(10);

    NisLimits limits;
    std::chrono::steady_clock::duration cache_ttl;
    std::mutex mutex;  // guards servers; never held across a wait
    std::vector<ServerState> servers;

    // The logs of a server's health: one WARN when a streak of failures starts, one INFO when
    // it ends; the same for apcupsd losing its UPS, and for values that stop reading true.
    void failed(ServerState& s, const Error& error) {
        if (!s.failing)
            AV_WARN(kTarget, "apcupsd server does not answer; its UPS goes without snapshots until it does",
                    logging::field("server", s.config.label()), logging::field("error", error.report()));
        s.failing = true;
    }
    void answered(ServerState& s, const Reading& reading) {
        if (s.failing) AV_INFO(kTarget, "apcupsd server answers again", logging::field("server", s.config.label()));
        s.failing = false;
        if (reading.lost && !s.lost)
            AV_WARN(kTarget, "apcupsd has lost contact with its UPS; its status is unknown until it is back",
                    logging::field("server", s.config.label()));
        if (!reading.lost && s.lost)
            AV_INFO(kTarget, "apcupsd reads its UPS again", logging::field("server", s.config.label()));
        s.lost = reading.lost;
        // Said again when other records are left out, not each time a left-out value changes.
        std::vector<std::string> names;
        std::vector<std::string> said;
        for (const auto& u : reading.untrue) {
            names.push_back(u.record);
            said.push_back(u.record + " " + u.why);
        }
        if (names != s.untrue_said && !names.empty())
            AV_WARN(kTarget, "apcupsd records left out", logging::field("server", s.config.label()),
                    logging::field("records", fmt::format("{}", fmt::join(said, "; "))));
        s.untrue_said = std::move(names);
    }

    // Takes an identification answer (under the mutex).
    void identified(ServerState& s, const Result<Records>& answer, std::chrono::steady_clock::time_point now) {
        if (!answer) {
            failed(s, answer.error());
            if (!s.decl) back_off(s, now);
            return;
        }
        const Identity identity = read_identity(*answer);
        const Reading reading = read_snapshot(*answer);
        answered(s, reading);
        if (!identifiable(identity, reading)) {
            if (!s.decl) back_off(s, now);
            return;
        }
        auto decl = declaration(s.config, identity);
        if (!s.decl)
            AV_INFO(kTarget, "apcupsd UPS found", logging::field("server", s.config.label()),
                    logging::field("device_uid", decl.device_uid), logging::field("model", decl.model.value_or("")));
        else if (telling_serial(s.decl->serial_raw) != telling_serial(decl.serial_raw))
            AV_INFO(kTarget, "apcupsd server serves another UPS now", logging::field("server", s.config.label()),
                    logging::field("was", s.decl->device_uid), logging::field("device_uid", decl.device_uid));
        s.decl = std::move(decl);
        s.identified_at = now;
        s.stale = false;
        s.backoff = {};
    }

    static void back_off(ServerState& s, std::chrono::steady_clock::time_point now) {
        s.backoff = std::clamp<std::chrono::steady_clock::duration>(s.backoff * 2, kFirstBackoff, kLongestBackoff);
        s.retry_at = now + s.backoff;
    }

    bool due(const ServerState& s, std::chrono::steady_clock::time_point now) const {
        if (!s.decl) return now >= s.retry_at;
        return s.stale || !s.identified_at || now - *s.identified_at >= cache_ttl;
    }
};

namespace {

class RefusingExecutor final : public CommandExecutor {
public:
    asio::awaitable<std::vector<std::string>> supported_commands(std::string) override { co_return std::vector<std::string>{}; }
    asio::awaitable<Status> execute(std::string, std::string) override { co_return Error(kNoCommands); }
    std::optional<std::string> refusal(const std::string&) override { return std::string(kNoCommands); }
};

}  // namespace

ApcupsdSource::ApcupsdSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ApcupsdSource::~ApcupsdSource() = default;

std::unique_ptr<ApcupsdSource> ApcupsdSource::create(const config::ApcupsdConfig& config, NisLimits limits,
                                                     std::chrono::steady_clock::duration cache_ttl) {
    auto shared = std::make_shared<Shared>();
    shared->limits = limits;
    shared->cache_ttl = cache_ttl;
    for (const auto& server : config.servers) shared->servers.emplace_back(server);
    return std::unique_ptr<ApcupsdSource>(new ApcupsdSource(std::move(shared)));
}

asio::awaitable<std::vector<model::DeviceDecl>> ApcupsdSource::devices() {
    auto shared = shared_;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::size_t> due;
    std::vector<config::ApcupsdServer> asked;
    {
        std::lock_guard lock(shared->mutex);
        for (std::size_t i = 0; i < shared->servers.size(); ++i) {
            if (!shared->due(shared->servers[i], now)) continue;
            due.push_back(i);
            asked.push_back(shared->servers[i].config);
        }
    }
    auto answers = co_await ask_all(std::move(asked), shared->limits);
    std::vector<model::DeviceDecl> decls;
    std::vector<std::string> labels;
    std::vector<std::size_t> owners;
    std::lock_guard lock(shared->mutex);
    for (std::size_t k = 0; k < due.size(); ++k) shared->identified(shared->servers[due[k]], answers[k], now);
    for (std::size_t i = 0; i < shared->servers.size(); ++i) {
        if (!shared->servers[i].decl) continue;
        decls.push_back(*shared->servers[i].decl);
        labels.push_back(shared->servers[i].config.label());
        owners.push_back(i);
    }
    part_shared_serials(decls, labels);
    for (std::size_t k = 0; k < decls.size(); ++k) shared->servers[owners[k]].decl = decls[k];
    co_return decls;
}

asio::awaitable<std::optional<source::Snapshot>> ApcupsdSource::snapshot(std::string device_uid) {
    auto shared = shared_;
    std::optional<std::size_t> index;
    config::ApcupsdServer server;
    {
        std::lock_guard lock(shared->mutex);
        for (std::size_t i = 0; i < shared->servers.size(); ++i) {
            const auto& s = shared->servers[i];
            if (s.decl && s.decl->device_uid == device_uid) {
                index = i;
                server = s.config;
                break;
            }
        }
    }
    if (!index) co_return std::nullopt;
    auto answer = co_await ask_status(server, shared->limits);
    std::lock_guard lock(shared->mutex);
    auto& s = shared->servers[*index];
    if (!answer) {
        shared->failed(s, answer.error());
        co_return std::nullopt;
    }
    Reading reading = read_snapshot(*answer);
    shared->answered(s, reading);
    // An answer for another UPS (the server serves a different one now) is no snapshot of this
    // one; the next declaration takes the new one. While apcupsd has lost its UPS, it says
    // nothing about which UPS that is.
    if (!reading.lost && s.decl && telling_serial(read_identity(*answer).serial) != telling_serial(s.decl->serial_raw))
        s.stale = true;
    if (s.stale) co_return std::nullopt;
    co_return std::move(reading.snapshot);
}

asio::awaitable<std::vector<source::DeviceCheck>> ApcupsdSource::check_devices() {
    auto shared = shared_;
    std::vector<config::ApcupsdServer> servers;
    {
        std::lock_guard lock(shared->mutex);
        for (const auto& s : shared->servers) servers.push_back(s.config);
    }
    auto answers = co_await ask_all(servers, shared->limits);
    std::vector<source::DeviceCheck> rows;
    std::vector<model::DeviceDecl> decls;
    std::vector<std::string> labels;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        source::DeviceCheck row;
        row.target = servers[i].label();
        row.name = servers[i].name;
        if (!answers[i]) {
            row.problem = answers[i].error().report();
            rows.push_back(std::move(row));
            continue;
        }
        const Identity identity = read_identity(*answers[i]);
        Reading reading = read_snapshot(*answers[i]);
        row.firmware = identity.firmware;
        if (identifiable(identity, reading)) {
            row.device = declaration(servers[i], identity);
            decls.push_back(*row.device);
            labels.push_back(row.target);
            owners.push_back(rows.size());
        }
        if (reading.lost) row.problem = kLostUps;
        row.snapshot = std::move(reading.snapshot);
        rows.push_back(std::move(row));
    }
    // The uids `run` would declare, a serial shared by two servers included.
    part_shared_serials(decls, labels);
    for (std::size_t k = 0; k < decls.size(); ++k) rows[owners[k]].device = decls[k];
    co_return rows;
}

std::unique_ptr<source::CommandExecutor> ApcupsdSource::command_executor() {
    return std::make_unique<RefusingExecutor>();
}

}  // namespace ampvigil::source::apcupsd
