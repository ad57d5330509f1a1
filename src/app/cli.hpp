// The command line: ampvigil [OPTIONS] [COMMAND].
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace ampvigil::cli {

enum class ServiceAction { install, uninstall, start, stop, run };

struct Run {};
struct Enroll {
    std::string code;
    std::optional<std::string> url;
};
struct Service {
    ServiceAction action = ServiceAction::run;
};
struct Check {
    bool json = false;
};
struct Scan {
    bool usb = false;
    std::vector<std::string> snmp;  // what to ask: addresses, host names, ranges, CIDR blocks
    std::uint16_t port = 161;
    std::vector<config::SnmpTarget> credentials;  // communities in the order given, then the v3 user
    double timeout_s = 1.0;
    std::size_t max_addresses = 1024;
    bool json = false;
    bool write = false;
    // upsd servers to list, "HOST[:PORT]"; given with no server, the local one.
    std::optional<std::vector<config::NutServer>> nut;
    // apcupsd servers to ask (--apcupsd alone: the one of this host); absent without --apcupsd.
    std::optional<std::vector<config::ApcupsdServer>> apcupsd;
    std::vector<std::string> serial;  // serial port paths to try the Q1 protocol on
};
// Whether a report descriptor file is a UPS's (the udev rule's question).
struct IsUps {
    std::filesystem::path descriptor;
};
using Command = std::variant<Run, Enroll, Service, Check, Scan, IsUps>;

struct Cli {
    std::optional<std::filesystem::path> config;
    std::optional<config::SourceSet> source;
    std::uint8_t verbose = 0;
    std::optional<Command> command;

    // The subcommand, or Run when none was given.
    Command command_or_default() const {
        if (command) return *command;
        return Run{};
    }
};

// Either the parsed command line, or the exit status to end with at once (help and version
// print to standard output and give 0; errors print to standard error and give 2).
struct ParseOutcome {
    std::optional<Cli> cli;
    int exit_status = 0;
};

ParseOutcome parse(int argc, const char* const* argv);

}  // namespace ampvigil::cli
