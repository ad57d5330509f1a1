// Asking named addresses what they are: one GET of the system and UPS key objects first, then,
// for an agent that answers, the source's own identification of its MIB and device.
#include "source/snmp/scan.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair. Set before the
// asio headers: the warning is reported at their lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <map>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/snmp/client.hpp"
#include "source/snmp/engine.hpp"
#include "source/snmp/profile.hpp"
#include "source/snmp/reads.hpp"
#include "source/snmp/rules.hpp"
#include "source/snmp/usm.hpp"
#include "util/async.hpp"

namespace ampvigil::source::snmp {
namespace {

constexpr const char* kTarget = "ampvigil::snmp_scan";

// A credential ready for sessions: a community, or a v3 user with its keys.
struct Credential {
    std::string community;
    std::shared_ptr<const UsmUser> usm;
    std::string unusable;  // why a v3 user cannot be used (its keys could not be derived)
};

struct ScanState {
    ScanState(const asio::any_io_executor& executor, std::size_t max_in_flight) : engine(executor, max_in_flight) {}

    Engine engine;
    std::vector<ScanAddress> addresses;
    std::vector<Credential> credentials;
    std::chrono::milliseconds timeout{};
    unsigned retries = 0;
    std::function<void(std::size_t)> progress;
    std::size_t done = 0;  // on the strand only
};

std::optional<std::string> text_of(const Result<Value>& value) {
    if (!value) return std::nullopt;
    if (const auto* oid = std::get_if<ObjectId>(&*value)) return oid->oid.to_string();
    auto text = value_as_string(*value);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A client for one address and credential; a v3 user's engine id is discovered first. Nothing
// (with the reason in `problem`, left empty for silence) when no session can be made.
asio::awaitable<std::unique_ptr<Client>> open_for(const ScanState& state, const ScanAddress& address,
                                                  const Credential& credential, std::string& problem,
                                                  bool& silent) {
    ClientOptions options{address.addr, credential.community, address.addr.unspecified_of_family(), state.timeout,
                          state.retries};
    silent = false;
    if (credential.usm) {
        ClientOptions probe = options;
        probe.discovery = true;
        auto prober = Client::open(state.engine, probe);
        if (!prober) {
            problem = "cannot open an SNMP socket: " + prober.error().report();
            co_return nullptr;
        }
        auto engine_id = co_await (*prober)->discover();
        if (!engine_id) {
            silent = Client::timed_out(engine_id.error());
            if (!silent) problem = "engine-id discovery failed: " + engine_id.error().report();
            co_return nullptr;
        }
        options.usm = credential.usm.get();
        options.engine_id = std::move(*engine_id);
    }
    auto client = Client::open(state.engine, options);
    if (!client) {
        problem = "cannot open an SNMP socket: " + client.error().report();
        co_return nullptr;
    }
    co_return std::move(*client);
}

// The first question: what the agent is (sysObjectID, sysName) and whether it serves the
// UPS-MIB's key object, in one GET. Silence moves on to the next credential.
asio::awaitable<bool> first_get(Client& client, ScanFinding& finding) {
    // Named, not a temporary list in the awaited expression: g++ 12 mishandles those.
    std::vector<Oid> asked{constant_oid(mib2::kSysObjectId), constant_oid(mib2::kSysName),
                           constant_oid(upsmib::kOutputSource)};
    auto reply = co_await client.get_many(std::move(asked));
    if (!reply) {
        if (!Client::timed_out(reply.error())) finding.problem = "no usable answer: " + reply.error().report();
        co_return !Client::timed_out(reply.error());
    }
    if (!reply->refused && reply->values.size() == 3) {
        finding.sysobjectid = text_of(reply->values[0]);
        finding.sysname = text_of(reply->values[1]);
    }
    co_return true;
}

asio::awaitable<void> identify(Client& client, ScanFinding& finding) {
    auto found = co_await identify_device(client, config::SnmpMib::automatic, true);
    if (found.refused) found = co_await identify_device(client, config::SnmpMib::automatic, false);
    if (found.sysname) finding.sysname = found.sysname;
    if (found.sysobjectid) finding.sysobjectid = found.sysobjectid;
    if (!found.not_a_ups.empty() || !found.profile) {
        finding.problem = found.not_a_ups.empty() ? "not a UPS" : found.not_a_ups;
        co_return;
    }
    if (!found.answered) {
        finding.problem = "stopped answering after its first answer (" + found.stopped + ")";
        co_return;
    }
    auto non_empty = [](std::optional<std::string> s) { return s && s->empty() ? std::nullopt : s; };
    const ScanAddress& where = finding.address;
    auto identity = device_identity(where.host, where.addr.port(), found.sysname, found.sysobjectid);
    model::DeviceDecl decl;
    decl.device_uid = std::move(identity.device_uid);
    decl.source = model::kDeviceSourceSnmp;
    decl.identity_method = identity.identity_method;
    decl.vendor = non_empty(found.vendor);
    decl.model = non_empty(found.model);
    decl.serial_raw = non_empty(found.serial);
    decl.sysname = non_empty(found.sysname);
    decl.ip = where.host;
    finding.profile = std::string(found.profile->name);
    finding.device = std::move(decl);
}

// One address in its turn of the engine's window: each credential in order until one is
// answered, then identification through it.
asio::awaitable<ScanFinding> scan_one(std::shared_ptr<ScanState> state, std::size_t index) {
    const Turn turn = co_await state->engine.take_turn();
    ScanFinding finding;
    finding.address = state->addresses[index];
    std::optional<std::size_t> refused;
    std::string refused_why;
    for (std::size_t c = 0; c < state->credentials.size() && !finding.answered; ++c) {
        const Credential& credential = state->credentials[c];
        if (!credential.unusable.empty()) continue;
        std::string problem;
        bool silent = false;
        auto client = co_await open_for(*state, finding.address, credential, problem, silent);
        if (!client) {
            if (silent) continue;
            finding.answered = true;
            finding.credential = c;
            finding.problem = std::move(problem);
            break;
        }
        if (!co_await first_get(*client, finding)) {
            // A v3 agent that reports a refusal has answered: the credentials are wrong for it.
            const UsmProblem usm = client->usm_problem();
            if (usm != UsmProblem::none) {
                finding.answered = true;
                finding.credential = c;
                finding.problem = "refused the credentials: " + std::string(describe(usm));
                break;
            }
            // One that answered discovery but is silent to the requests most likely cannot
            // decrypt or verify them; said unless a later credential is answered.
            if (credential.usm && !refused) {
                refused = c;
                refused_why = "answered engine-id discovery but none of the requests (likely a wrong key, "
                              "protocol or context)";
            }
            continue;
        }
        finding.answered = true;
        finding.credential = c;
        if (finding.problem.empty()) co_await identify(*client, finding);
    }
    if (!finding.answered && refused) {
        finding.answered = true;
        finding.credential = refused;
        finding.problem = std::move(refused_why);
    }
    ++state->done;
    if (state->progress) state->progress(state->done);
    co_return finding;
}

// A uid that several found UPSes share (cards that report one sysName) is told apart by each
// card's address, as the source does for targets that clash.
void separate_shared_uids(std::vector<ScanFinding>& findings) {
    std::map<std::string, int> seen;
    for (const auto& f : findings)
        if (f.device) ++seen[f.device->device_uid];
    for (auto& f : findings)
        if (f.device && seen[f.device->device_uid] > 1) f.device->device_uid += "@" + f.address.addr.to_string();
}

asio::awaitable<std::vector<ScanFinding>> scan_all(std::shared_ptr<ScanState> state) {
    auto start = [state](std::size_t i) { return scan_one(state, i); };
    auto scanning = util::when_all<ScanFinding>(state->addresses.size(), std::move(start),
                                                state->engine.pacer()->ceiling(), state->engine.strand());
    auto findings = co_await std::move(scanning);
    separate_shared_uids(findings);
    co_return findings;
}

}  // namespace

asio::awaitable<std::vector<ScanFinding>> scan_addresses(std::vector<ScanAddress> addresses, ScanOptions options,
                                                         asio::any_io_executor executor,
                                                         std::function<void(std::size_t)> progress) {
    auto state = std::make_shared<ScanState>(executor, std::max<std::size_t>(1, options.max_in_flight));
    state->addresses = std::move(addresses);
    state->timeout = options.timeout;
    state->retries = options.retries;
    state->progress = std::move(progress);
    UsmKeyDeriver keys;
    for (const auto& c : options.credentials) {
        Credential credential;
        credential.community = c.community.value_or("public");
        if (c.version == config::SnmpVersion::v3) {
            auto user = c.v3 ? keys.derive(*c.v3) : Result<UsmUser>(Error("the v3 user is missing"));
            if (user)
                credential.usm = std::make_shared<const UsmUser>(std::move(*user));
            else
                credential.unusable = user.error().report();
            if (!user) AV_WARN(kTarget, "SNMP v3 credentials unusable", logging::field("reason", credential.unusable));
        }
        state->credentials.push_back(std::move(credential));
    }
    co_return co_await asio::co_spawn(state->engine.strand(), scan_all(state), asio::use_awaitable);
}

}  // namespace ampvigil::source::snmp
