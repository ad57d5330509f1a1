// Screening, execution and acknowledgement of downlink commands.
#include "command/processor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/client.hpp"
#include "command/verify.hpp"
#include "command/command_types.hpp"
#include "logging/logging.hpp"
#include "util/time.hpp"

namespace ampvigil::command {
namespace {

// Fetches a batch of downlink commands and takes them one at a time through the checks, the
// execution and the acknowledgement, finishing each before the next starts. Every check that fails
// ends in the same kind of rejected acknowledgement with a reason text. The ids already seen and
// the devices last declared are kept between batches and decide what later commands may do.
constexpr const char* kTarget = "ampvigil::command";

CommandProcessor::Ack rejected(std::string reason) {
    json::Value result = json::Value::object();
    result["reason"] = std::move(reason);
    return {model::kAckRejected, std::move(result)};
}

}  // namespace

CommandProcessor::CommandProcessor(std::string agent_id, std::optional<std::string> public_key,
                                   std::unique_ptr<source::CommandExecutor> executor)
    : agent_id_(std::move(agent_id)), public_key_(std::move(public_key)), executor_(std::move(executor)) {
    if (!public_key_)
        AV_WARN(kTarget, "no command_signing_public_key configured; all downlink commands will be rejected as unverifiable");
}

// The new list replaces the old one whole, so a device missing from it is no longer known.
void CommandProcessor::update_known_devices(std::vector<std::string> device_uids) {
    known_devices_ = std::set<std::string>(std::make_move_iterator(device_uids.begin()),
                                           std::make_move_iterator(device_uids.end()));
}

// Only a failed fetch is returned as an error; a rejected command or a failed acknowledgement is
// logged and the batch goes on.
asio::awaitable<Status> CommandProcessor::fetch_and_process(client::CloudClient& client, std::uint32_t wait_s) {
    auto fetched = co_await client.get_commands(wait_s);
    if (!fetched) co_return std::move(fetched).error();
    const auto& commands = fetched->commands;
    if (!commands.empty()) AV_INFO(kTarget, "processing downlink commands", logging::field("count", commands.size()));
    for (const auto& command : commands) {
        // Taken before processing, so the acknowledgement carries the time work on the command
        // began, not when it ended.
        const std::string ts = util::now_rfc3339();
        Ack ack = co_await process_one(command);
        if (ack.status == model::kAckRejected) {
            AV_WARN(kTarget, "command rejected/failed", logging::field("command_id", command.command_id),
                    logging::field("reason", ack.result.value("reason", std::string())));
        }
        // Moves the result away, so the log above has to read the reason first.
        model::AckRequest request{ack.status, std::move(ack.result), ts};
        auto sent = co_await client.ack_command(command.command_id, request);
        if (!sent) {
            AV_WARN(kTarget, "ack failed", logging::field("command_id", command.command_id),
                    logging::field("error", sent.error().report()));
        }
    }
    co_return Status{};
}

asio::awaitable<CommandProcessor::Ack> CommandProcessor::process_one(const model::Command& command) {
    // Remembered before any other check, so a command rejected for any reason is never run later.
    if (!processed_ids_.insert(command.command_id).second) co_return rejected("duplicate command (already processed)");
    // While no device has been declared the set is empty and this check is skipped.
    if (!known_devices_.empty() && !known_devices_.count(command.device_uid)) co_return rejected("unknown device");
    // The agent id is part of the signed bytes, so a command signed for another agent fails here.
    // The type is looked up and the executor asked only after this passes.
    Outcome check = verify(command, agent_id_, public_key_, util::utc_now());
    if (check != Outcome::ok) co_return rejected(std::string(reason_text(check)));
    auto name = command::ctype_to_nut(command.type);
    if (!name) co_return rejected(fmt::format("unsupported command type {}", command.type));
    if (auto why = executor_->refusal(command.device_uid)) co_return rejected(std::move(*why));
    auto supported = co_await executor_->supported_commands(command.device_uid);
    if (std::find(supported.begin(), supported.end(), *name) == supported.end())
        co_return rejected(fmt::format("device does not support '{}'", *name));
    auto done = co_await executor_->execute(command.device_uid, std::string(*name));
    // A failed run is also reported as rejected. Its id is already recorded, so delivering the
    // same command again does not retry it.
    if (!done) co_return rejected(done.error().message());
    json::Value result = json::Value::object();
    result["executed"] = std::string(*name);
    co_return Ack{model::kAckExecuted, std::move(result)};
}

}  // namespace ampvigil::command
