// Instant commands as SET requests from a profile's table, and what the source learns and logs
// about them.
#include "source/snmp/executor.hpp"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/logging.hpp"
#include "source/snmp/reads.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::source::snmp {
namespace {

constexpr const char* kTarget = "ampvigil::snmp_source";

std::string_view exception_word(int exception) {
    switch (exception) {
        case kNoSuchObject: return "noSuchObject";
        case kNoSuchInstance: return "noSuchInstance";
        case kEndOfMibView: return "endOfMibView";
        default: return "exception";
    }
}

// What each error status means to an operator, with the status's own name for the expert.
struct StatusWords {
    long status;
    std::string_view words;
    std::string_view name;
};
constexpr StatusWords kStatusWords[] = {
    {set_status::kTooBig, "device refused: request too big", "tooBig"},
    {set_status::kNoSuchName, "device refused: no such object", "noSuchName"},
    {set_status::kBadValue, "device refused: value not accepted", "badValue"},
    {set_status::kReadOnly, "device refused: object is read-only", "readOnly"},
    {set_status::kGenErr, "device failed to carry out the command", "genErr"},
    {set_status::kNoAccess, "device refused: read-only community", "noAccess"},
    {set_status::kWrongType, "device refused: wrong value type", "wrongType"},
    {set_status::kWrongLength, "device refused: wrong value length", "wrongLength"},
    {set_status::kWrongEncoding, "device refused: wrong value encoding", "wrongEncoding"},
    {set_status::kWrongValue, "device refused: value not accepted", "wrongValue"},
    {set_status::kNoCreation, "device refused: object does not exist", "noCreation"},
    {set_status::kInconsistentValue, "device refused: not possible in its present state", "inconsistentValue"},
    {set_status::kResourceUnavailable, "device busy: resource unavailable", "resourceUnavailable"},
    {set_status::kCommitFailed, "device failed to apply the command", "commitFailed"},
    {set_status::kUndoFailed, "device failed to apply the command and to undo it", "undoFailed"},
    {set_status::kAuthorizationError, "device refused: not authorized", "authorizationError"},
    {set_status::kNotWritable, "device refused: object not writable", "notWritable"},
    {set_status::kInconsistentName, "device refused: inconsistent name", "inconsistentName"},
};

}  // namespace

std::optional<CommandSet> command_set(const CommandTable& table, std::string_view name) {
    for (const auto& set : table.sets)
        if (set.name == name) return set;
    return std::nullopt;
}

std::optional<std::string> set_refusal(const SetReply& reply, bool test_start, bool with_spin_lock) {
    if (!reply.answered) return "no answer from device (timeout)";
    if (reply.error_status == set_status::kNoError) {
        if (!reply.exception) return std::nullopt;
        return fmt::format("device refused: object not available ({})", exception_word(reply.exception));
    }
    if (reply.error_status == set_status::kInconsistentValue) {
        if (with_spin_lock && reply.error_index == 1)
            return "another manager is starting a battery test (test lock changed)";
        if (test_start) return "battery test already in progress";
    }
    for (const auto& w : kStatusWords)
        if (w.status == reply.error_status) return fmt::format("{} ({})", w.words, w.name);
    return fmt::format("device refused the command (error status {})", reply.error_status);
}

std::vector<std::string> supported_for(const CommandTable& table, bool takes_commands,
                                       std::optional<std::int64_t> beeper_status, bool answers_test) {
    std::vector<std::string> out;
    if (!takes_commands) return out;
    const bool beeper_ok = beeper_status && *beeper_status >= table.beeper_min && *beeper_status <= table.beeper_max;
    for (const auto& set : table.sets)
        if (set.battery_test ? answers_test : beeper_ok) out.emplace_back(set.name);
    return out;
}

asio::awaitable<std::vector<std::string>> probe_supported(Client& client, const CommandTable& table,
                                                          bool takes_commands) {
    if (!takes_commands) co_return std::vector<std::string>{};
    std::optional<std::int64_t> beeper;
    if (table.beeper_probe) beeper = co_await get_int(client, *table.beeper_probe);
    const bool test = table.test_probe && (co_await get_value(client, *table.test_probe)).has_value();
    co_return supported_for(table, true, beeper, test);
}

std::optional<std::string_view> test_outcome(const TestResult& result, std::int64_t value) {
    for (const auto& o : result.outcomes)
        if (o.value == value) return o.word;
    return std::nullopt;
}

asio::awaitable<Status> run_command(Client& client, const CommandTable& table, std::string_view name) {
    const auto set = command_set(table, name);
    if (!set) co_return Error(fmt::format("no SET known for '{}'", name));
    std::vector<Row> bindings;
    bool with_lock = false;
    if (set->starts_test && table.test_spin_lock) {
        // A device without the lock answers with an exception; one that does not answer at all
        // would not answer the SET either.
        auto lock = co_await client.get(constant_oid(*table.test_spin_lock));
        if (!lock && Client::timed_out(lock.error())) co_return Error("no answer from device (timeout)");
        if (lock) {
            if (const auto* n = std::get_if<Integer>(&*lock)) {
                bindings.emplace_back(constant_oid(*table.test_spin_lock), *n);
                with_lock = true;
            }
        }
    }
    bindings.emplace_back(constant_oid(set->object), set->value);
    auto reply = co_await client.set(std::move(bindings));
    if (!reply) co_return Error(fmt::format("command not sent ({})", reply.error().message()));
    if (auto refusal = set_refusal(*reply, set->starts_test, with_lock)) co_return Error(std::move(*refusal));
    co_return Status{};
}

// ---- the command book ---------------------------------------------------------------------------

void CommandBook::learn(std::size_t target, std::vector<std::string> supported, const CommandTable* table) {
    std::lock_guard lock(mutex_);
    supported_[target] = std::move(supported);
    tables_[target] = table;
}

const CommandTable* CommandBook::table(std::size_t target) const {
    std::lock_guard lock(mutex_);
    auto it = tables_.find(target);
    return it == tables_.end() ? nullptr : it->second;
}

std::vector<std::string> CommandBook::supported(std::size_t target) const {
    std::lock_guard lock(mutex_);
    auto it = supported_.find(target);
    return it == supported_.end() ? std::vector<std::string>{} : it->second;
}

void CommandBook::follow_test(std::size_t target, std::size_t result) {
    std::lock_guard lock(mutex_);
    following_[target] = Followed{result, 0};
}

bool CommandBook::following_test(std::size_t target) const {
    std::lock_guard lock(mutex_);
    return following_.count(target) != 0;
}

const TestResult* CommandBook::result_locked(std::size_t target, const Followed& followed) const {
    auto known = tables_.find(target);
    const CommandTable& table =
        known != tables_.end() && known->second ? *known->second : ups_mib_profile().commands;
    if (followed.result >= table.test_results.size()) return nullptr;
    return &table.test_results[followed.result];
}

const TestResult* CommandBook::followed_result(std::size_t target) const {
    std::lock_guard lock(mutex_);
    auto it = following_.find(target);
    return it == following_.end() ? nullptr : result_locked(target, it->second);
}

void CommandBook::test_results(std::size_t target, const std::string& device_uid, std::optional<std::int64_t> summary,
                               std::optional<std::string> detail) {
    std::unique_lock lock(mutex_);
    auto it = following_.find(target);
    if (it == following_.end()) return;
    const TestResult* result = result_locked(target, it->second);
    if (!result) {
        following_.erase(it);
        return;
    }
    const auto& running = result->in_progress;
    if (summary && std::find(running.begin(), running.end(), *summary) != running.end()) return;
    if (auto outcome = summary ? test_outcome(*result, *summary) : std::nullopt) {
        following_.erase(it);
        lock.unlock();
        AV_INFO(kTarget, "battery test finished", logging::field("device_uid", device_uid),
                logging::field("outcome", *outcome), logging::field("detail", detail.value_or("")));
        return;
    }
    if (++it->second.quiet_polls < kMaxQuietPolls) return;
    following_.erase(it);
    lock.unlock();
    AV_WARN(kTarget, "battery test result not reported by the device; no longer reading it",
            logging::field("device_uid", device_uid));
}

asio::awaitable<void> follow_test_results(Client& client, CommandBook& book, std::size_t target,
                                          const std::string& device_uid) {
    const TestResult* result = book.followed_result(target);
    if (!result) co_return;
    std::optional<std::int64_t> summary = co_await get_int(client, result->object);
    std::optional<std::string> detail;
    const auto& running = result->in_progress;
    if (summary && std::find(running.begin(), running.end(), *summary) == running.end() && result->detail)
        detail = co_await get_string(client, *result->detail);
    book.test_results(target, device_uid, summary, std::move(detail));
}

// ---- the executor -------------------------------------------------------------------------------

namespace {

asio::awaitable<Status> execute_on_strand(SnmpCommandExecutor::Access access, std::string device_uid,
                                          std::string name) {
    const auto target = access.find(device_uid);
    if (!target) co_return Error("unknown SNMP device");
    auto client = access.open_for_commands(*target);
    if (!client) co_return Error("command not sent (no SNMP session for the device)");
    const CommandTable* table = access.book->table(*target);
    if (!table) co_return Error("unknown SNMP device");
    auto done = co_await run_command(*client, *table, name);
    if (!done) co_return done;
    AV_INFO(kTarget, "instant command carried out", logging::field("device_uid", device_uid),
            logging::field("command", name));
    if (auto set = command_set(*table, name); set && set->battery_test) access.book->follow_test(*target, set->result);
    co_return done;
}

}  // namespace

asio::awaitable<std::vector<std::string>> SnmpCommandExecutor::supported_commands(std::string device_uid) {
    const auto target = access_.find(device_uid);
    if (!target) co_return std::vector<std::string>{};
    co_return access_.book->supported(*target);
}

asio::awaitable<Status> SnmpCommandExecutor::execute(std::string device_uid, std::string name) {
    // The command runs on the source's strand and owns a share of the source's state.
    return asio::co_spawn(access_.strand, execute_on_strand(access_, std::move(device_uid), std::move(name)),
                          asio::use_awaitable);
}

}  // namespace ampvigil::source::snmp
