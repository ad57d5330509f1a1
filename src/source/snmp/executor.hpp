// Downlink commands on SNMP UPSes: the instant commands of a profile's table as SET requests,
// what a device supports, the operator's words for a refused SET, and the follow-up of a
// battery test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "source/command_executor.hpp"
#include "source/snmp/client.hpp"
#include "source/snmp/profile.hpp"
#include "util/error.hpp"

namespace ampvigil::source::snmp {

// SNMP error-status codes a SET can return (RFC 3416).
namespace set_status {
inline constexpr long kNoError = 0;
inline constexpr long kTooBig = 1;
inline constexpr long kNoSuchName = 2;
inline constexpr long kBadValue = 3;
inline constexpr long kReadOnly = 4;
inline constexpr long kGenErr = 5;
inline constexpr long kNoAccess = 6;
inline constexpr long kWrongType = 7;
inline constexpr long kWrongLength = 8;
inline constexpr long kWrongEncoding = 9;
inline constexpr long kWrongValue = 10;
inline constexpr long kNoCreation = 11;
inline constexpr long kInconsistentValue = 12;
inline constexpr long kResourceUnavailable = 13;
inline constexpr long kCommitFailed = 14;
inline constexpr long kUndoFailed = 15;
inline constexpr long kAuthorizationError = 16;
inline constexpr long kNotWritable = 17;
inline constexpr long kInconsistentName = 18;
}  // namespace set_status

// Exception values (their BER tags) an agent may put in place of a value.
inline constexpr int kNoSuchObject = 0x80;
inline constexpr int kNoSuchInstance = 0x81;
inline constexpr int kEndOfMibView = 0x82;

// The SET of one instant command in a profile's table; absent for a name it does not offer.
std::optional<CommandSet> command_set(const CommandTable& table, std::string_view name);

// The operator's words for a SET that did not take effect; absent when it did.
// `test_start` says whether the SET started a battery test (a refusal as inconsistentValue
// then means a test is already running); `error_index` 1 of a two-object test start names the
// spin lock, which another manager changed in between.
std::optional<std::string> set_refusal(const SetReply& reply, bool test_start, bool with_spin_lock = false);

// The instant commands a device offers, from what identification read: the beeper commands when
// the target takes commands and answers the table's beeper object with a valid value, the
// battery tests when it takes commands and answers the test object at all.
std::vector<std::string> supported_for(const CommandTable& table, bool takes_commands,
                                       std::optional<std::int64_t> beeper_status, bool answers_test);

// Reads the two objects above with the client and applies supported_for.
asio::awaitable<std::vector<std::string>> probe_supported(Client& client, const CommandTable& table,
                                                          bool takes_commands);

// The outcome word of a finished test ("passed", "error", ...); absent while a test runs, when
// none was initiated or for an unknown value.
std::optional<std::string_view> test_outcome(const TestResult& result, std::int64_t value);

// Runs one instant command over `client`: success, or the reason the device did not carry it out.
// A test start on a device with a test spin lock first reads it; when the device implements it,
// the lock and the test go in one request so that two managers cannot start tests at once.
asio::awaitable<Status> run_command(Client& client, const CommandTable& table, std::string_view name);

// Per-target command state shared by the source (identification, polls) and its executor.
class CommandBook {
public:
    // What identification found: the commands the device offers through its profile's table.
    void learn(std::size_t target, std::vector<std::string> supported, const CommandTable* table);
    std::vector<std::string> supported(std::size_t target) const;
    // The command table of the target's profile; nothing before identification.
    const CommandTable* table(std::size_t target) const;

    // After a test command: the following polls read the result object of its table's entry
    // `result` (see CommandSet::result).
    void follow_test(std::size_t target, std::size_t result = 0);
    bool following_test(std::size_t target) const;
    // The result object followed for the target; nothing when no test is followed.
    const TestResult* followed_result(std::size_t target) const;
    // One poll's reading of the test results; logs the outcome once the test is over and stops
    // following. A device that never reports a result is given up after kMaxQuietPolls polls.
    void test_results(std::size_t target, const std::string& device_uid, std::optional<std::int64_t> summary,
                      std::optional<std::string> detail);

    static constexpr int kMaxQuietPolls = 20;

private:
    mutable std::mutex mutex_;
    std::map<std::size_t, std::vector<std::string>> supported_;
    std::map<std::size_t, const CommandTable*> tables_;
    struct Followed {
        std::size_t result = 0;  // the entry of the table's test results
        int quiet_polls = 0;     // polls without a result so far
    };
    std::map<std::size_t, Followed> following_;
    const TestResult* result_locked(std::size_t target, const Followed& followed) const;
};

// Reads the test results of a followed target during a poll (nothing when not followed).
asio::awaitable<void> follow_test_results(Client& client, CommandBook& book, std::size_t target,
                                          const std::string& device_uid);

// The SNMP source's executor. Everything runs on the source's strand; the executor owns, through
// the functions it is given, a share of the source's state.
class SnmpCommandExecutor final : public CommandExecutor {
public:
    struct Access {
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<CommandBook> book;
        // The target of an identified device, or nothing.
        std::function<std::optional<std::size_t>(const std::string& device_uid)> find;
        // A client that may write to the target (its write community or its v3 user), or nothing.
        std::function<std::unique_ptr<Client>(std::size_t target)> open_for_commands;
    };

    explicit SnmpCommandExecutor(Access access) : access_(std::move(access)) {}

    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override;
    asio::awaitable<Status> execute(std::string device_uid, std::string name) override;

private:
    Access access_;
};

}  // namespace ampvigil::source::snmp
