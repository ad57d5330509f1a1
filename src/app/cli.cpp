// The command line: options, subcommands and their help texts (CLI11).
#include "app/cli.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

#include "util/json.hpp"

namespace ampvigil::cli {
namespace {

// The v3 options as typed, not yet checked. An empty string means the option was not given, except
// for `user`, whose presence finish_scan receives separately.
struct V3Options {
    std::string user, level, auth_proto, auth_key, priv_proto, priv_key, context;
};

// The scan's credentials in the order they are tried, and the checks CLI11 cannot express.
Result<Scan> finish_scan(Scan scan, const std::vector<std::string>& communities, const V3Options& v3,
                         bool has_user, const std::optional<std::vector<std::string>>& nut,
                         const std::optional<std::vector<std::string>>& apcupsd) {
    // Three cases are kept apart: no value means --nut was absent, an empty list means it was
    // given alone, and a filled list names the servers. The first server that does not parse ends
    // the whole scan with an error.
    if (nut) {
        scan.nut.emplace();
        for (const auto& text : *nut) {
            if (text.empty()) continue;  // `--nut` with no server: CLI11 hands on one empty value
            auto server = config::parse_nut_server(text);
            if (!server) return Error("--nut " + server.error().message());
            scan.nut->push_back(std::move(*server));
        }
        // `--nut` alone becomes one default-constructed server, so the later steps see a list with
        // an entry in it.
        if (scan.nut->empty()) scan.nut->emplace_back();
    }
    if (apcupsd) {
        // Collected in a local list and handed to the scan only once every entry has parsed. Empty
        // values need no skipping here, because parse() has dropped them already.
        std::vector<config::ApcupsdServer> servers;
        for (const auto& text : *apcupsd) {
            auto server = config::parse_apcupsd_server(text);
            if (!server) return Error("--apcupsd: " + server.error().message());
            servers.push_back(std::move(*server));
        }
        if (servers.empty()) servers.emplace_back();
        scan.apcupsd = std::move(servers);
    }
    // Options such as --port or --community only refine a search; without at least one place to
    // look the command is refused.
    if (!scan.usb && scan.snmp.empty() && !scan.nut && !scan.apcupsd && scan.serial.empty())
        return Error("give --usb, --snmp TARGET..., --nut [HOST[:PORT]...], --apcupsd [HOST[:PORT]...], --serial "
                     "PATH..., or several");
    // Each community becomes a target entry with only that field set, in the order typed. Without
    // communities or v3 options nothing is added to the credentials here.
    for (const auto& c : communities) {
        if (c.empty()) return Error("--community is empty");
        config::SnmpTarget t;
        t.community = c;
        scan.credentials.push_back(std::move(t));
    }
    // Any single v3 option is enough, so `--auth-key` without `--user` goes through the checks
    // below instead of being silently ignored. `has_user` makes an explicitly empty user name
    // count as well.
    const bool v3_given = has_user || !v3.level.empty() || !v3.auth_proto.empty() || !v3.auth_key.empty() ||
                          !v3.priv_proto.empty() || !v3.priv_key.empty() || !v3.context.empty();
    if (v3_given) {
        // Read as a target's v3 block is, so that the names, spellings and rules are the configuration's.
        json::Value block = json::Value::object();
        // The user is written even when empty, while the other fields are left out unless given,
        // so that the configuration's parser sees a missing field as missing rather than as an
        // empty value.
        block["user"] = v3.user;
        if (!v3.level.empty()) block["security_level"] = v3.level;
        if (!v3.auth_proto.empty()) block["auth_proto"] = v3.auth_proto;
        if (!v3.auth_key.empty()) block["auth_key"] = v3.auth_key;
        if (!v3.priv_proto.empty()) block["priv_proto"] = v3.priv_proto;
        if (!v3.priv_key.empty()) block["priv_key"] = v3.priv_key;
        if (!v3.context.empty()) block["context"] = v3.context;
        json::Value target = json::Value::object();
        // There is no host to name for a credential; this text just fills the field of the target
        // entry.
        target["host"] = "scan";
        target["version"] = "3";
        target["v3"] = std::move(block);
        // parse_targets reads JSON text, so the entry is wrapped in an array of one and
        // serialised. `--user ops --security-level auth_priv` thus becomes one version 3 target
        // whose v3 block holds `user` and `security_level` and nothing else.
        auto parsed = config::parse_targets(json::write_compact(json::Value::array({target})));
        if (!parsed) return Error("v3 options: " + parsed.error().message());
        // Parsing is followed by validation, which works on a whole SnmpConfig, hence this
        // temporary one. It takes a copy of the list, so the parsed entry can still be moved into
        // the credentials afterwards.
        config::SnmpConfig check;
        check.targets = *parsed;
        if (auto s = check.validate(); !s) return Error("v3 options: " + s.error().message());
        // Added after the communities, so with both kinds given the v3 credential comes last.
        scan.credentials.push_back(std::move(parsed->front()));
    }
    return scan;
}

}  // namespace

// Declares the options, lets CLI11 fill local variables, then turns the subcommand that was used
// into one `Command` value. The outcome holds either a Cli or, when there is nothing to run, only
// an exit status: 0 after help or version output, 2 for a command line that cannot be used.
ParseOutcome parse(int argc, const char* const* argv) {
    CLI::App app{"ampvigil \u2014 headless UPS monitoring agent", "ampvigil"};
    // The version is joined to the name as adjacent string literals, so AMPVIGIL_VERSION must be
    // defined as a quoted string.
    app.set_version_flag("--version", "ampvigil " AMPVIGIL_VERSION);
    // Global options are accepted before or after any subcommand.
    app.fallthrough();

    // CLI11 keeps references to the variables bound below and writes to them during app.parse, so
    // each must be declared at this level and outlive that call.
    Cli out;
    std::string config_path;
    std::string source;
    int verbose = 0;
    auto* config_opt = app.add_option("--config", config_path,
                                      "Path to the JSON config file (overrides the platform default location)")
                           ->option_text("PATH");
    auto* source_opt =
        app.add_option("--source", source,
                       "Override the telemetry source (mock|usb|snmp|nut|apcupsd|serial)\n"
                       "  several at once: separated by commas, each once (usb,snmp)\n"
                       "  mock: Hardware-free mock (default; for tests / dry runs)\n"
                       "  usb: USB UPSes (HID Power Devices) read through the kernel's hidraw nodes\n"
                       "       (charge, runtime, voltages, frequencies, load, temperature, status flags;\n"
                       "       units as declared, known device mistakes corrected: see ampvigil(8))\n"
                       "  snmp: UPSes over SNMP v2c or v3 through the standard UPS-MIB, APC PowerNet-MIB or\n"
                       "        Eaton XUPS-MIB (targets from the config)\n"
                       "  nut: UPSes a Network UPS Tools server (upsd) drives, over its TCP protocol (servers\n"
                       "       from the config; by default every UPS of 127.0.0.1:3493). On a host where\n"
                       "       Network UPS Tools runs, use nut: its drivers hold the USB UPS\n"
                       "  apcupsd: the UPS each apcupsd serves through its network information server\n"
                       "           (servers from the config; default 127.0.0.1:3551; read-only)\n"
                       "  serial: UPSes on serial ports speaking the Q1 protocol (ports from the config:\n"
                       "          voltages, load, frequency, temperature, status flags; no charge or runtime)")
            ->option_text("SOURCE")
            ->check(CLI::Validator(
                [](const std::string& text) {
                    // A CLI11 validator reports success with an empty string and failure with the
                    // message. The same parse with the same arguments is repeated once the command
                    // line is accepted, so by then the text is known to be a valid list.
                    return config::SourceSet::parse(text, false) ? std::string()
                                                          : "not a source list: mock, usb, snmp, nut, apcupsd, "
                                                            "serial, or several separated by commas, each once";
                },
                "SOURCE[,SOURCE]"));
    // Bound to an integer, the flag counts its occurrences: `-vv` and `-v -v` both give 2.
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
    // One row per action supplies its name, its help and the value it stands for; a new row is
    // registered and recognised by the loops below without further code.
    const ActionDef actions[] = {
        {"install", "Register the service (auto-start) \u2014 Windows; needs admin at runtime", ServiceAction::install},
        {"uninstall", "Remove the service registration \u2014 Windows; needs admin", ServiceAction::uninstall},
        {"start", "Start the installed service \u2014 Windows", ServiceAction::start},
        {"stop", "Stop the running service \u2014 Windows", ServiceAction::stop},
        {"run", "Run under the service control manager (invoked by the SCM, not by hand)", ServiceAction::run},
    };
    // Remembers which action each subcommand stands for, so that the one parsed can be looked up
    // afterwards. The subcommands belong to `service`, which keeps the pointers valid.
    std::vector<std::pair<CLI::App*, ServiceAction>> action_cmds;
    for (const auto& a : actions) action_cmds.emplace_back(service->add_subcommand(a.name, a.help), a.action);
    auto* check = app.add_subcommand(
        "check", "Try the configured UPSes and the cloud once, changing nothing, and exit (0 when all answer)");
    bool check_json = false;
    check->add_flag("--json", check_json, "Print the findings as one JSON object");

    auto* scan = app.add_subcommand("scan",
                                    "Find UPSes on the USB bus (--usb), at network addresses (--snmp), on upsd "
                                    "servers (--nut), behind apcupsd servers (--apcupsd) and on serial ports "
                                    "(--serial), print how each would be watched, and exit (0 when one was found, 1 "
                                    "when none)");
    // Options that need no further check are bound straight to this Scan, so one not given keeps
    // the value Scan starts with. Communities, v3 options and server lists go to separate
    // variables first and are merged by finish_scan.
    Scan scan_args;
    std::vector<std::string> communities;
    std::string v3_user, v3_level, v3_auth_proto, v3_auth_key, v3_priv_proto, v3_priv_key, v3_context;
    scan->add_flag("--usb", scan_args.usb, "Find the USB UPSes the usb source would read");
    // Several targets may follow one --snmp, and the option may also be repeated; both forms fill
    // the same list.
    scan->add_option("--snmp", scan_args.snmp,
                     "Ask these for a UPS: an address, a host name, a range A-B or a CIDR block (IPv6: at most 256 "
                     "addresses); repeatable")
        ->option_text("TARGET...")
        ->allow_extra_args();
    std::vector<std::string> apcupsd_servers;
    // A minimum of zero values makes `--apcupsd` legal on its own. The option pointer is kept
    // because only its count tells that case from an absent option.
    auto* apcupsd_opt =
        scan->add_option("--apcupsd", apcupsd_servers,
                         "Ask these apcupsd servers (HOST, HOST:PORT or [IPv6]:PORT; port 3551 by default) for the "
                         "UPS each serves; alone: 127.0.0.1:3551")
            ->option_text("[HOST[:PORT]...]")
            ->expected(0, CLI::detail::expected_max_vector_size)
            ->allow_extra_args();
    scan->add_option("--serial", scan_args.serial,
                     "Try the Q1 protocol (2400 baud 8N1) on these serial ports; repeatable")
        ->option_text("PATH...")
        ->allow_extra_args();
    scan->add_option("--port", scan_args.port, "UDP port of the SNMP agents (default 161)")->option_text("PORT");
    // Takes exactly one value per use: `--community a --community b` gives two communities, while
    // in `--community a b` the second word is not taken as one.
    scan->add_option("--community", communities,
                     "SNMP v2c community, tried in the order given (default public); repeatable")
        ->option_text("C")
        ->allow_extra_args(false);
    // This and the other v3 options are taken as plain text; unknown protocol or level names are
    // rejected later, by the configuration's own parser in finish_scan.
    scan->add_option("--user", v3_user, "SNMP v3 user (as `user` of a target's v3 block)")->option_text("NAME");
    scan->add_option("--security-level", v3_level, "v3 security level: no_auth_no_priv, auth_no_priv or auth_priv")
        ->option_text("LEVEL");
    scan->add_option("--auth-proto", v3_auth_proto, "v3 authentication protocol: md5, sha or sha256")->option_text("P");
    scan->add_option("--auth-key", v3_auth_key, "v3 authentication passphrase")->option_text("KEY");
    scan->add_option("--priv-proto", v3_priv_proto, "v3 privacy protocol: des or aes")->option_text("P");
    scan->add_option("--priv-key", v3_priv_key, "v3 privacy passphrase")->option_text("KEY");
    scan->add_option("--context", v3_context, "v3 context name")->option_text("NAME");
    // The scan command turns this into whole milliseconds, dropping any fraction: the lower bound
    // of 0.01 gives 10 ms, whereas a value below 0.001 would give zero.
    scan->add_option("--timeout", scan_args.timeout_s, "Seconds to wait for each answer; one retry (default 1)")
        ->option_text("SECONDS")
        ->check(CLI::Range(0.01, 60.0));
    // The upper bound is 1 << 20, that is 1048576 addresses; zero is refused.
    scan->add_option("--max-addresses", scan_args.max_addresses,
                     "Refuse target lists that expand to more addresses than this (default 1024)")
        ->option_text("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    std::vector<std::string> nut_servers;
    // Takes 0 to 64 servers. As with --apcupsd, the pointer is kept to tell `--nut` alone from no
    // --nut.
    auto* nut_opt = scan->add_option("--nut", nut_servers,
                     "List the UPSes these upsd servers (Network UPS Tools) serve: HOST or HOST:PORT, [IPv6]:PORT; "
                     "none given: 127.0.0.1:3493. Reading needs no password")
        ->option_text("[HOST[:PORT]...]")
        ->expected(0, 64)
        ->allow_extra_args();
    scan->add_flag("--json", scan_args.json, "Print the findings as one JSON object, with snmp_targets for the config");
    scan->add_flag("--write", scan_args.write,
                   "Add the UPSes found to the configuration file and watch them (source gains snmp, usb when "
                   "--usb found one, nut when a --nut server lists one, apcupsd when --apcupsd did; no password is "
                   "written)");

    auto* is_ups = app.add_subcommand(
        "is-ups",
        "Exit 0 when a HID report descriptor file is a UPS's as the usb source counts them, 1 when it is not "
        "(the package's udev rule asks this of each hidraw node)");
    std::string descriptor_path;
    // A positional argument, without dashes, and required: `is-ups` without a path ends as a usage
    // error.
    is_ups->add_option("DESCRIPTOR", descriptor_path,
                       "The descriptor's bytes, as sysfs has them: /sys/class/hidraw/hidrawN/device/report_descriptor")
        ->required();

    // Zero actions are accepted here so that a bare `service` gets past CLI11 and is answered with
    // its own help at the end of this function.
    service->require_subcommand(0, 1);
    // No subcommand is valid too and leaves the command unset, which stands for the default.
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, with exit code 0. app.exit prints
        // the text in both branches; its return value is dropped, so that CLI11's various error
        // codes all become 2.
        if (e.get_exit_code() == 0) {
            app.exit(e, std::cout, std::cerr);
            return {std::nullopt, 0};
        }
        app.exit(e, std::cout, std::cerr);
        return {std::nullopt, 2};
    }

    // An option pointer tests true only when the option was on the command line, so the fields
    // stay empty otherwise and the caller's defaults apply.
    if (*config_opt) out.config = std::filesystem::path(config_path);
    if (*source_opt) out.source = config::SourceSet::parse(source, false);
    // Clamped before narrowing to 8 bits: 256 repetitions would otherwise wrap to 0 and turn
    // verbosity off.
    out.verbose = static_cast<std::uint8_t>(std::min(verbose, 255));

    if (run->parsed()) {
        out.command = Run{};
    } else if (enroll->parsed()) {
        Enroll e{code, std::nullopt};
        if (*url_opt) e.url = url;
        out.command = e;
    } else if (check->parsed()) {
        out.command = Check{check_json};
    } else if (scan->parsed()) {
        // CLI11 hands an option given without a value on as one empty value.
        auto servers_given = [](const CLI::Option* opt, std::vector<std::string>& values) {
            // Gives finish_scan its three cases: an absent option yields no value, `--nut` alone
            // arrives as one empty string and yields an empty list, and `--nut a b` yields both
            // names.
            std::optional<std::vector<std::string>> given;
            if (opt->count() == 0) return given;
            given.emplace();
            for (auto& s : values)
                if (!s.empty()) given->push_back(std::move(s));
            return given;
        };
        // `scan_args` is moved from here and must not be read afterwards. The user is passed on by
        // count rather than by text, so that `--user ""` still counts as given.
        auto finished = finish_scan(std::move(scan_args), communities,
                                    {v3_user, v3_level, v3_auth_proto, v3_auth_key, v3_priv_proto, v3_priv_key, v3_context},
                                    scan->count("--user") > 0, servers_given(nut_opt, nut_servers),
                                    servers_given(apcupsd_opt, apcupsd_servers));
        // CLI11 has already accepted the line at this point, so the message is printed by hand,
        // with the same status 2 as a parse error.
        if (!finished) {
            std::cerr << "ampvigil scan: " << finished.error().message() << "\n";
            return {std::nullopt, 2};
        }
        out.command = std::move(*finished);
    } else if (is_ups->parsed()) {
        out.command = IsUps{descriptor_path};
    } else if (service->parsed()) {
        std::optional<ServiceAction> chosen;
        // At most one action can have been parsed, as require_subcommand(0, 1) ensures, so the
        // order of the table does not affect the choice.
        for (const auto& [cmd, action] : action_cmds)
            if (cmd->parsed()) chosen = action;
        if (!chosen) {
            // No action: show what the service command offers instead of guessing.
            std::cerr << service->help();
            return {std::nullopt, 2};
        }
        out.command = Service{*chosen};
    }
    // The status is meaningful to app_main only when no Cli is returned; here it is just a neutral
    // 0.
    return {out, 0};
}

}  // namespace ampvigil::cli
