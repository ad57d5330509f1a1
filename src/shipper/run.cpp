// The run loop: tick, configuration follow-up, drain, re-sync, commands, then wait one interval.
// With offline collection on, the heartbeat takes the tick's place in that cycle and the devices
// are polled by a round of their own beside it.
#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/logging.hpp"
#include "shipper/shipper.hpp"
#include "util/memory.hpp"
#include "util/time.hpp"

namespace ampvigil::shipper {
namespace {
// Starts the agent's work and keeps it going until cancelled. The start declares the devices and
// fetches the configuration; after that each cycle contacts the cloud, settles what is owed,
// drains the outbox and handles commands. The steps speak to each other through members:
// devices_declared opens the drain, config_pending marks a fetch still owed, and the drain leaves
// resync_requested, commands_pending and seen_config_version for later steps. Cancellation is
// looked at between cycles and during waits, so work in progress finishes first.
constexpr const char* kTarget = "ampvigil::shipper";

// Tells the service manager at once that a graceful stop has begun, while the cycle in
// progress still finishes.
asio::awaitable<void> announce_stop(util::ServiceNotifier notifier, util::CancellationToken cancel) {
    co_await cancel.wait();
    notifier.stopping();
}
}

Shipper::Shipper(Config config_, identity::Identity identity_, std::unique_ptr<client::CloudClient> client_,
                 std::unique_ptr<source::Source> source_, std::unique_ptr<buffer::Buffer> buffer_,
                 std::unique_ptr<command::CommandProcessor> command_processor_)
    : config(std::move(config_)),
      identity(std::move(identity_)),
      client(std::move(client_)),
      command_processor(std::move(command_processor_)),
      source(std::move(source_)),
      buffer(std::move(buffer_)) {}

asio::awaitable<Status> Shipper::run(util::CancellationToken cancel) {
    using namespace asio::experimental::awaitable_operators;

    if (config.offline_collection) recall_kept_devices();
    if (auto s = co_await sync_devices(); !s) {
        // Without offline collection a failed first declaration ends the run here, before
        // readiness is announced, and the caller gets the error.
        if (!config.offline_collection) co_return s;
        AV_WARN(kTarget, "cloud unreachable at start; collecting offline until a heartbeat gets through",
                logging::field("error", s.error().report()));
        cloud_unreachable_since = std::chrono::system_clock::now();
        // The configuration waits too: it is fetched once the devices are declared.
        config_pending = true;
    } else if (auto c = co_await refresh_config(); !c) {
        // This failure leaves config_pending alone: the next fetch comes through
        // follow_config_version, once the version seen differs from the one applied.
        AV_WARN(kTarget, "initial GET /v1/config failed; using default interval",
                logging::field("error", c.error().report()));
    }

    notifier.ready();
    // Detached, so nothing waits for it; it takes the notifier and token by value and needs
    // nothing from this frame.
    if (notifier.active())
        asio::co_spawn(co_await asio::this_coro::executor, announce_stop(notifier, cancel), asio::detached);
    // The joined loops end the run only when both have returned, which is why both are given the
    // same token.
    if (config.offline_collection)
        co_await (cycle(cancel) && collect_every_interval(cancel));
    else
        co_await cycle(cancel);
    co_return Status{};
}

asio::awaitable<void> Shipper::cycle(util::CancellationToken cancel) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        if (cancel.is_cancelled()) {
            AV_INFO(kTarget, "shutdown requested; stopping run loop");
            break;
        }
        Status reached;
        if (!config.offline_collection) {
            reached = co_await tick();
            if (!reached)
                AV_WARN(kTarget, "tick failed \u2014 will retry next interval",
                        logging::field("error", reached.error().report()));
        } else {
            // The devices are polled by collect_every_interval, whatever the heartbeat does.
            reached = co_await heartbeat(util::now_rfc3339());
            if (!reached)
                AV_WARN(kTarget, "heartbeat failed \u2014 will retry next interval",
                        logging::field("error", reached.error().report()));
        }
        // At most one of the three follows a successful contact. Undeclared devices come first,
        // since declaring them also fetches a pending configuration; if only that fetch fails,
        // config_pending stays set for the second branch in a later cycle. The drain below looks
        // at devices_declared alone, so it runs even when this contact failed.
        if (reached) {
            if (!devices_declared)
                co_await declare_devices();
            else if (config_pending)
                co_await fetch_pending_config();
            else
                co_await follow_config_version();
        }
        // Until the cloud knows the devices, their items wait in the outbox.
        if (devices_declared) co_await drain();

        ++ticks_since_sync;
        // An unknown-device verdict in the drain above sets resync_requested, so the devices are
        // declared again before the next drain offers those items. Both triggers are reset before
        // the call: after a failure the next attempt waits for a new request or a full count.
        if (resync_requested || ticks_since_sync >= kResyncEveryTicks) {
            resync_requested = false;
            ticks_since_sync = 0;
            if (auto s = co_await declare(); !s)
                AV_WARN(kTarget, "device re-sync failed; will retry", logging::field("error", s.error().report()));
        }
        co_await process_commands();
        // With offline collection on, the collection rounds send the status line.
        if (!config.offline_collection) report_cycle();
        // The cycle's polls, items and batches are gone; the interval need not hold their pages.
        util::release_free_memory();

        // The wait is counted from the end of the cycle: with an interval of 60 s, a cycle that
        // takes 5 s makes the next one start after 65 s. The interval is read anew for each wait.
        asio::steady_timer timer(executor, interval);
        // Whichever finishes first cancels the other; index 1 means that the cancellation won.
        auto woke = co_await (timer.async_wait(asio::use_awaitable) || cancel.wait());
        if (woke.index() == 1) {
            AV_INFO(kTarget, "shutdown requested during interval; stopping");
            break;
        }
    }
}

asio::awaitable<void> Shipper::collect_every_interval(util::CancellationToken cancel) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The first round starts at once. With an interval of 60 s, a round begun at 0 that takes 20 s
    // is followed by one at 60; if it takes 75 s, the next starts at 75 and the one after is due
    // at 135, so missed rounds are not made up.
    auto next = std::chrono::steady_clock::now();
    while (!cancel.is_cancelled()) {
        co_await collect(std::nullopt);
        report_cycle();
        // A round starts one interval after the previous one began; after an overrun, at once.
        next = std::max<std::chrono::steady_clock::time_point>(next + interval, std::chrono::steady_clock::now());
        timer.expires_at(next);
        auto woke = co_await (timer.async_wait(asio::use_awaitable) || cancel.wait());
        if (woke.index() == 1) break;
    }
}

asio::awaitable<void> Shipper::follow_config_version() {
    if (seen_config_version == applied_config_version) co_return;
    if (seen_config_version != refetched_config_version) {
        // Marked before the fetch, so each newly seen version gets one attempt here, successful or
        // not. With 5 applied and 7 seen, the configuration is fetched once; if 5 still stands in
        // the next cycle only the debug line follows, until another version is seen.
        refetched_config_version = seen_config_version;
        AV_INFO(kTarget, "config_version changed; refetching /v1/config", logging::field("seen", seen_config_version),
                logging::field("applied", applied_config_version));
        if (auto s = co_await refresh_config(); !s)
            AV_WARN(kTarget, "refetch of /v1/config failed", logging::field("error", s.error().report()));
        co_return;
    }
    AV_DEBUG(kTarget, "config_version still disagrees with /v1/config; already refetched",
             logging::field("seen", seen_config_version), logging::field("applied", applied_config_version));
}

asio::awaitable<void> Shipper::declare_devices() {
    if (auto s = co_await declare(); !s) {
        AV_WARN(kTarget, "device declaration failed; will retry after the next heartbeat",
                logging::field("error", s.error().report()));
        co_return;
    }
    AV_INFO(kTarget, "cloud reachable again; devices declared");
}

// The status speaks for the devices only: a configuration fetch that fails is logged and leaves
// config_pending set, yet the declaration still counts as done.
asio::awaitable<Status> Shipper::declare() {
    auto s = co_await sync_devices();
    if (s && config_pending) co_await fetch_pending_config();
    co_return s;
}

asio::awaitable<void> Shipper::fetch_pending_config() {
    if (auto s = co_await refresh_config(); !s) {
        AV_WARN(kTarget, "GET /v1/config failed; using default interval until it succeeds",
                logging::field("error", s.error().report()));
        co_return;
    }
    config_pending = false;
}

asio::awaitable<void> Shipper::process_commands() {
    // A pending flag from the cloud skips the count. Otherwise, if kCommandPollSkips were 3, three
    // cycles would pass and the fourth would poll.
    if (!commands_pending && command_poll_skips < kCommandPollSkips) {
        ++command_poll_skips;
        co_return;
    }
    // Cleared before the fetch, so a failed one is not repeated in the next cycle unless a reply
    // raises the flag again.
    commands_pending = false;
    command_poll_skips = 0;
    if (!command_processor) co_return;
    if (auto s = co_await command_processor->fetch_and_process(*client, 0); !s)
        AV_WARN(kTarget, "command fetch/process failed", logging::field("error", s.error().report()));
}

}  // namespace ampvigil::shipper
