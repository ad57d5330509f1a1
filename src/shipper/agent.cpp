// Building the shipper from the configuration and running the agent in order.
#include "shipper/agent.hpp"

#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "buffer/sqlite.hpp"
#include "shipper/shipper.hpp"
#include "source/select.hpp"
#include "util/notify.hpp"

// g++ 12 mistakes asio's coroutine-frame allocator, which pairs aligned_alloc with its own
// operator delete, for a mismatched pair once the racing operators are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil::shipper {

namespace {

// Parameters are taken by value so that the coroutine frame owns them across its suspension
// points. The first step that fails ends the coroutine with its error, and each error gets a
// context naming the step.
asio::awaitable<Status> start_and_run(config::AgentConfig config, util::CancellationToken cancel,
                                      util::ServiceNotifier notifier) {
    // Just the sections of configured sources are validated, so a bad setting for an unused source
    // does not stop the agent.
    if (config.source.contains(config::SourceKind::snmp)) {
        if (auto s = config.snmp.validate(); !s) co_return std::move(s).error().context("invalid SNMP config");
    }
    if (config.source.contains(config::SourceKind::usb)) {
        if (auto s = config.usb.validate(); !s) co_return std::move(s).error().context("invalid USB config");
    }
    if (config.source.contains(config::SourceKind::nut)) {
        if (auto s = config.nut.validate(); !s) co_return std::move(s).error().context("invalid NUT config");
    }
    if (config.source.contains(config::SourceKind::apcupsd)) {
        if (auto s = config.apcupsd.validate(); !s) co_return std::move(s).error().context("invalid apcupsd config");
    }
    if (config.source.contains(config::SourceKind::serial)) {
        if (auto s = config.serial.validate(); !s) co_return std::move(s).error().context("invalid serial config");
    }
    auto executor = co_await asio::this_coro::executor;
    auto source = source::from_config(config, executor);
    auto buffer = buffer::SqliteBuffer::open(config.resolved_buffer_path(), config.max_events, config.max_samples);
    if (!buffer) co_return std::move(buffer).error().context("opening telemetry buffer");
    // Neither an enrollment code nor a URL override is passed, unlike in enroll(), so a failure
    // below is reported as a missing enrollment.
    auto settings = Config::from_agent_config(config, std::nullopt, std::nullopt);
    auto shipper = co_await Shipper::ensure_enrolled(std::move(settings), std::move(source), std::move(*buffer));
    if (!shipper)
        co_return std::move(shipper).error().context(
            "agent is not enrolled \u2014 run `ampvigil enroll --code <CODE>` first");
    (*shipper)->notifier = std::move(notifier);
    // The shipper is owned by this frame, so it stays alive until its own run() has finished.
    co_return co_await (*shipper)->run(std::move(cancel));
}

}  // namespace

asio::awaitable<Status> run_agent(config::AgentConfig config, util::CancellationToken cancel) {
    using namespace asio::experimental::awaitable_operators;
    auto notifier = util::ServiceNotifier::from_environment();
    // Without a watchdog period there is nothing to feed, so the agent is awaited directly and its
    // status returned as it is.
    if (!notifier.watchdog_period()) co_return co_await start_and_run(std::move(config), std::move(cancel), notifier);
    // The pings run on this strand beside start-up and the run loop, from start to stop: they
    // go on through a long cycle (which waits without holding the strand) and stop when the
    // strand or the runtime is stuck. They end when the agent does.
    auto run = start_and_run(std::move(config), std::move(cancel), notifier);
    // The side that finishes first cancels the other. A start-up error is an ordinary Status and
    // not an exception, so it ends the race at once, and index 0 of the variant carries it to the
    // caller.
    auto outcome = co_await (std::move(run) || util::feed_watchdog(notifier));
    if (auto* status = std::get_if<0>(&outcome)) co_return std::move(*status);
    co_return Error("the watchdog pings ended before the agent");
}

// Runs the same ensure_enrolled() step as start-up, but with a code, and never enters the run
// loop. The configuration is written last.
asio::awaitable<Status> enroll(config::AgentConfig config, std::filesystem::path config_path, std::string code,
                               std::optional<std::string> url) {
    // A bare file name has an empty parent and needs no directory. A failure to create one is
    // ignored here and does not end the command.
    if (auto dir = config.identity_path.parent_path(); !dir.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
    }
    // A URL given on the command line wins over the configured one, and the chosen value is also
    // what gets persisted below.
    const std::string cloud_url = url.value_or(config.cloud_url);
    auto executor = co_await asio::this_coro::executor;
    auto source = source::from_config(config, executor);
    auto settings = Config::from_agent_config(config, std::move(code), cloud_url);
    // The shipper must be given a buffer, but nothing is run here, so a minimal one in memory
    // avoids touching the outbox file.
    auto buffer = buffer::SqliteBuffer::open_in_memory(1, 1);
    if (!buffer) co_return std::move(buffer).error().context("creating buffer");
    auto shipper = co_await Shipper::ensure_enrolled(std::move(settings), std::move(source), std::move(*buffer));
    if (!shipper) co_return std::move(shipper).error().context("enrollment failed");
    // Reached after enrollment has succeeded, so a refused code leaves the configuration file as
    // it was.
    if (auto s = config::AgentConfig::persist_enrollment(config_path, cloud_url, config.source); !s)
        co_return std::move(s).error().context("persisting config to " + config_path.string());
    std::printf("Enrolled. agent_id = %s\nIdentity written to %s\nConfig written to %s\n",
                (*shipper)->identity.agent_id.c_str(), config.identity_path.c_str(), config_path.c_str());
    std::fflush(stdout);
    co_return Status{};
}

}  // namespace ampvigil::shipper
