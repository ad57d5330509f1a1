// The process entry: command line, configuration, logging, then the chosen command.
#include "app/app.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <variant>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/cli.hpp"
#include "config/config.hpp"
#include "config/identity.hpp"
#include "logging/logging.hpp"
#include "shipper/agent.hpp"
#include "shipper/check.hpp"
#include "shipper/is_ups.hpp"
#include "shipper/scan.hpp"
#include "util/cancel.hpp"
#include "util/env.hpp"
#include "util/runtime.hpp"

// g++ 12 at -O1 (the sanitizer build) mistakes asio's coroutine-frame allocator, which pairs
// aligned_alloc with its own operator delete, for a mismatched pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ampvigil {
namespace {

constexpr const char* kTarget = "ampvigil";

// Cancels the token at the first Ctrl-C or SIGTERM (what `kill`, container runtimes and a
// shutdown send): both stop the agent gracefully. The registration stays for the life of the
// runtime, so a second signal cannot cut the graceful shutdown short.
asio::awaitable<void> stop_signal_watcher(asio::any_io_executor ex, util::CancellationToken cancel) {
    asio::error_code ec;
    asio::signal_set signals(ex);
    signals.add(SIGINT, ec);
    if (ec) co_return;
    signals.add(SIGTERM, ec);
    if (ec) co_return;
    const int received = co_await signals.async_wait(asio::use_awaitable);
    if (received == SIGTERM) {
        AV_INFO(kTarget, "SIGTERM received; initiating graceful shutdown");
    } else {
        AV_INFO(kTarget, "ctrl-c received; initiating graceful shutdown");
    }
    cancel.cancel();
    for (;;) co_await signals.async_wait(asio::use_awaitable);
}

asio::awaitable<Status> run_interactive(config::AgentConfig cfg, asio::any_io_executor ex) {
    util::CancellationToken cancel;
    asio::co_spawn(ex, stop_signal_watcher(ex, cancel), asio::detached);
    auto result = co_await shipper::run_agent(std::move(cfg), cancel);
    if (result) AV_INFO(kTarget, "agent stopped");
    co_return result;
}

// The `check` command: the findings on standard output; `all_well` says whether every device
// answered and the cloud accepted the identity.
asio::awaitable<Status> check_and_print(config::AgentConfig cfg, std::filesystem::path config_path, bool as_json,
                                        bool* all_well) {
    auto report = co_await shipper::check(std::move(cfg), std::move(config_path));
    const auto no_color = util::env("NO_COLOR");
    const bool colour = !as_json && ::isatty(STDOUT_FILENO) == 1 && !(no_color && !no_color->empty());
    const std::string text = as_json ? shipper::render_json(report) : shipper::render_text(report, colour);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    *all_well = report.ok();
    co_return Status{};
}

// The `scan` command: findings on standard output, a progress line on a terminal's standard
// error once the scan has taken a second. 0 when a UPS was found, 1 when none, 2 for targets
// that do not expand to a usable list.
asio::awaitable<int> scan_exit_status(config::AgentConfig cfg, std::filesystem::path config_path, cli::Scan args) {
    shipper::ScanRequest request;
    request.usb = args.usb;
    request.snmp = std::move(args.snmp);
    request.port = args.port;
    request.credentials = std::move(args.credentials);
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(args.timeout_s * 1000.0));
    request.max_addresses = args.max_addresses;
    if (args.nut) request.nut = *args.nut;
    request.apcupsd = std::move(args.apcupsd);
    request.serial = std::move(args.serial);

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto started = std::chrono::steady_clock::now();
    bool progress_shown = false;
    auto progress = [&](std::size_t done, std::size_t total) {
        if (!terminal || std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) return;
        std::fprintf(stderr, "\rscanning: %zu/%zu addresses", done, total);
        std::fflush(stderr);
        progress_shown = true;
    };
    auto report = co_await shipper::scan(cfg, std::move(request), progress);
    if (progress_shown) std::fputs("\r\x1b[K", stderr);
    if (!report) {
        std::fprintf(stderr, "ampvigil scan: %s\n", report.error().report().c_str());
        co_return 2;
    }
    const std::string text = args.json ? shipper::render_scan_json(*report) : shipper::render_scan_text(*report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);

    if (args.write) {
        const auto targets = report->snmp_targets();
        const bool usb_found = report->usb_upses() > 0;
        const auto nut_servers = report->nut_servers_found();
        const auto apcupsd_servers = report->apcupsd_servers();
        // Each kind of server found goes into its own section; a failed write ends the scan.
        auto persisted = [&](auto added, const char* what, std::size_t found) {
            if (!added) {
                std::fputs(added.error().context(fmt::format("adding the {} found to the configuration", what))
                               .render()
                               .c_str(),
                           stderr);
                return false;
            }
            std::fprintf(stderr, "Added %zu of %zu %s to %s (the others were there already).\n", *added, found, what,
                         config_path.c_str());
            return true;
        };
        if (!nut_servers.empty() &&
            !persisted(config::AgentConfig::persist_nut_servers(config_path, nut_servers), "upsd servers",
                       nut_servers.size()))
            co_return 1;
        if (!apcupsd_servers.empty() &&
            !persisted(config::AgentConfig::persist_apcupsd_servers(config_path, apcupsd_servers), "apcupsd servers",
                       apcupsd_servers.size()))
            co_return 1;
        if (report->serial_upses() > 0)
            std::fputs("Serial ports are not added by --write: list the ones that answered under serial.ports.\n",
                       stderr);
        if (!targets.empty() || usb_found) {
            auto added = config::AgentConfig::persist_snmp_targets(config_path, targets, usb_found);
            if (!added) {
                std::fputs(added.error().context("adding the UPSes found to the configuration").render().c_str(),
                           stderr);
                co_return 1;
            }
            if (!targets.empty())
                std::fprintf(stderr, "Added %zu of %zu SNMP targets to %s (the others were there already).\n",
                             *added, targets.size(), config_path.c_str());
            if (usb_found) std::fprintf(stderr, "The USB UPSes found are watched through the usb source.\n");
        }
        if (targets.empty() && !usb_found && nut_servers.empty() && apcupsd_servers.empty())
            std::fputs(report->serial_upses() > 0 ? "The configuration is unchanged.\n"
                                                  : "No UPS found; the configuration is unchanged.\n",
                       stderr);
        else
            std::fputs("Run `ampvigil check` to try them.\n", stderr);
    }
    co_return report->upses() > 0 ? 0 : 1;
}

asio::awaitable<Status> scan_and_print(config::AgentConfig cfg, std::filesystem::path config_path, cli::Scan args,
                                       int* exit_status) {
    *exit_status = co_await scan_exit_status(std::move(cfg), std::move(config_path), std::move(args));
    co_return Status{};
}

int finish(const Status& outcome) {
    if (outcome) return 0;
    std::string report = outcome.error().render();
    std::fputs(report.c_str(), stderr);
    return 1;
}

}  // namespace

int app_main(int argc, char** argv) {
    // A write to a pipe whose reader has gone (standard error of a logger that stopped) is an
    // error of that write, not the end of the agent.
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = cli::parse(argc, argv);
    if (!parsed.cli) return parsed.exit_status;
    const cli::Cli& args = *parsed.cli;
    const cli::Command command = args.command_or_default();
    // Asked by udev for every hidraw node: no configuration, no log, nothing written.
    if (const auto* u = std::get_if<cli::IsUps>(&command)) return shipper::is_ups_exit_status(u->descriptor);

    const std::filesystem::path config_path = args.config.value_or(config::platform_config_path());
    auto loaded = config::AgentConfig::load(config_path);
    if (!loaded) return finish(std::move(loaded).error());
    config::AgentConfig cfg = std::move(*loaded);
    if (args.source) cfg.source = *args.source;
    if (args.verbose == 1) cfg.log_level = "debug";
    if (args.verbose >= 2) cfg.log_level = "trace";

    if (const auto* c = std::get_if<cli::Check>(&command)) {
        // Writes nothing, not even a log file: warnings go to standard error.
        logging::init_stderr(args.verbose > 0 ? cfg.log_level : "warn");
        bool all_well = false;
        auto outcome = util::block_on([&, as_json = c->json](asio::any_io_executor) {
            return check_and_print(std::move(cfg), config_path, as_json, &all_well);
        });
        if (!outcome) return finish(outcome);
        return all_well ? 0 : 1;
    }

    if (auto* s = std::get_if<cli::Scan>(&command)) {
        logging::init_stderr(args.verbose > 0 ? cfg.log_level : "warn");
        int status = 1;
        auto outcome = util::block_on([&](asio::any_io_executor) {
            return scan_and_print(std::move(cfg), config_path, std::move(*s), &status);
        });
        if (!outcome) return finish(outcome);
        return status;
    }

    const bool runs_agent = std::holds_alternative<cli::Run>(command) ||
                            (std::holds_alternative<cli::Service>(command) &&
                             std::get<cli::Service>(command).action == cli::ServiceAction::run);
    // An identity path that names a device, a FIFO or a huge file stops the agent here, before
    // logging or any other work starts, as an unreadable configuration does.
    if (runs_agent || std::holds_alternative<cli::Enroll>(command)) {
        if (auto s = identity::Identity::check_path(cfg.identity_path); !s) return finish(s);
    }

    auto log_guard = logging::init(cfg.log_level, cfg.resolved_log_dir());

    Status outcome;
    if (runs_agent) {
        outcome = util::block_on([&cfg](asio::any_io_executor ex) { return run_interactive(std::move(cfg), ex); });
        // The runtime's signal watcher is gone and Ctrl-C or SIGTERM would kill the process
        // again: a late one must not cut short the flush of the log below.
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
    } else if (const auto* e = std::get_if<cli::Enroll>(&command)) {
        outcome = util::block_on([&](asio::any_io_executor) {
            return shipper::enroll(std::move(cfg), config_path, e->code, e->url);
        });
    } else {
        std::fputs("On Linux, manage the agent with systemd (see packaging/ampvigil.service): "
                   "`sudo systemctl enable --now ampvigil`.\n",
                   stderr);
    }
    int status = finish(outcome);
    log_guard.reset();
    return status;
}

}  // namespace ampvigil
