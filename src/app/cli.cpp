// The command line: options, subcommands and their help texts (CLI11).
#include "app/cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

namespace ampvigil::cli {

ParseOutcome parse(int argc, const char* const* argv) {
    CLI::App app{"ampvigil \u2014 headless UPS monitoring agent", "ampvigil"};
    app.set_version_flag("--version", "ampvigil " AMPVIGIL_VERSION);
    // Global options are accepted before or after any subcommand.
    app.fallthrough();

    Cli out;
    std::string config_path;
    std::string source;
    int verbose = 0;
    auto* config_opt = app.add_option("--config", config_path,
                                      "Path to the JSON config file (overrides the platform default location)")
                           ->option_text("PATH");
    auto* source_opt =
        app.add_option("--source", source,
                       "Override the telemetry source (mock|usb|snmp)\n"
                       "  mock: Hardware-free mock (default; for tests / dry runs)\n"
                       "  usb: USB UPSes (HID Power Devices) read through the kernel's hidraw nodes\n"
                       "       (charge, runtime, voltages, frequencies, load, temperature, status flags;\n"
                       "       units as declared, known device mistakes corrected: see ampvigil(8))\n"
                       "  snmp: UPSes with the standard UPS-MIB over SNMP v2c or v3 (targets from the config)")
            ->option_text("SOURCE")
            ->check(CLI::IsMember({"mock", "usb", "snmp"}));
    app.add_flag("-v,--verbose", verbose, "Increase log verbosity: -v = debug, -vv = trace");

    auto* run = app.add_subcommand("run", "Run the service loop (this is the default when no subcommand is given)");
    auto* enroll =
        app.add_subcommand("enroll", "One-time enrollment: exchange a code for an identity, write it, and exit");
    std::string code;
    std::string url;
    enroll->add_option("--code", code, "The one-time enrollment code from the cloud")->option_text("CODE")->required();
    auto* url_opt = enroll->add_option("--url", url, "Override the cloud base URL for this enrollment")->option_text("URL");

    auto* service = app.add_subcommand("service", "Manage the OS service (Windows SCM; on Linux use systemd)");
    struct ActionDef {
        const char* name;
        const char* help;
        ServiceAction action;
    };
    const ActionDef actions[] = {
        {"install", "Register the service (auto-start) \u2014 Windows; needs admin at runtime", ServiceAction::install},
        {"uninstall", "Remove the service registration \u2014 Windows; needs admin", ServiceAction::uninstall},
        {"start", "Start the installed service \u2014 Windows", ServiceAction::start},
        {"stop", "Stop the running service \u2014 Windows", ServiceAction::stop},
        {"run", "Run under the service control manager (invoked by the SCM, not by hand)", ServiceAction::run},
    };
    std::vector<std::pair<CLI::App*, ServiceAction>> action_cmds;
    for (const auto& a : actions) action_cmds.emplace_back(service->add_subcommand(a.name, a.help), a.action);
    auto* check = app.add_subcommand(
        "check", "Try the configured UPSes and the cloud once, changing nothing, and exit (0 when all answer)");
    bool check_json = false;
    check->add_flag("--json", check_json, "Print the findings as one JSON object");

    service->require_subcommand(0, 1);
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e, std::cout, std::cerr);
            return {std::nullopt, 0};
        }
        app.exit(e, std::cout, std::cerr);
        return {std::nullopt, 2};
    }

    if (*config_opt) out.config = std::filesystem::path(config_path);
    if (*source_opt) out.source = config::parse_source_kind(source);
    out.verbose = static_cast<std::uint8_t>(std::min(verbose, 255));

    if (run->parsed()) {
        out.command = Run{};
    } else if (enroll->parsed()) {
        Enroll e{code, std::nullopt};
        if (*url_opt) e.url = url;
        out.command = e;
    } else if (check->parsed()) {
        out.command = Check{check_json};
    } else if (service->parsed()) {
        std::optional<ServiceAction> chosen;
        for (const auto& [cmd, action] : action_cmds)
            if (cmd->parsed()) chosen = action;
        if (!chosen) {
            // No action: show what the service command offers instead of guessing.
            std::cerr << service->help();
            return {std::nullopt, 2};
        }
        out.command = Service{*chosen};
    }
    return {out, 0};
}

}  // namespace ampvigil::cli
