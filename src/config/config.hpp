// The agent's local configuration: defaults, then the JSON file, then UPS_* variables, then
// the command-line overrides (applied by the caller).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace ampvigil::config {

enum class SourceKind { mock, usb, snmp, nut, apcupsd, serial };
enum class SnmpVersion { v2c, v3 };
enum class SnmpAuthProto { md5, sha, sha256 };
enum class SnmpPrivProto { des, aes };
enum class SnmpSecurityLevel { no_auth_no_priv, auth_no_priv, auth_priv };
// How a UPS is polled: one request per object, or all values in one GET and the alarm column
// in GETBULK requests.
enum class SnmpPollMode { per_object, packed };
// Which MIB a UPS is read through: detected at identification, or fixed by the configuration.
enum class SnmpMib { automatic, ups_mib, apc, xups };

// Trimmed, ASCII-lowered "1", "true", "yes", "on" or "0", "false", "no", "off"; for switches
// set through the environment.
std::optional<bool> parse_switch(std::string_view text);

// Trimmed, ASCII-lowered "mock", "usb", "snmp", "nut", "apcupsd" or "serial".
std::optional<SourceKind> parse_source_kind(std::string_view text);
std::string_view to_string(SourceKind kind);

// The sources the agent reads, in the order named: one, or several watched together
// ("usb,snmp"). Converts from a single kind, so that one source reads and compares as before.
class SourceSet {
public:
    SourceSet(SourceKind kind = SourceKind::mock) : kinds_{kind} {}  // NOLINT: one source is a set

    // Names separated by commas, each "mock", "usb", "snmp", "nut", "apcupsd" or "serial" once;
    // blanks around names are ignored. `lenient` also ignores case and Unicode blanks (for UPS_SOURCE and the command
    // line). Nothing for an empty list, an unknown name or a name given twice.
    static std::optional<SourceSet> parse(std::string_view text, bool lenient = true);

    const std::vector<SourceKind>& kinds() const { return kinds_; }
    bool contains(SourceKind kind) const;
    bool several() const { return kinds_.size() > 1; }
    // Adds a kind at the end, unless it is there already. A lone mock source is replaced: the
    // simulated UPSes only stand in while no real source is configured.
    void add(SourceKind kind);
    // "snmp", or "usb,snmp" for several: what the configuration file holds.
    std::string to_string() const;

    bool operator==(const SourceSet&) const = default;
    friend bool operator==(const SourceSet& set, SourceKind kind) {
        return set.kinds_.size() == 1 && set.kinds_.front() == kind;
    }

private:
    std::vector<SourceKind> kinds_;
};

struct SnmpV3 {
    std::string user;
    SnmpSecurityLevel security_level = SnmpSecurityLevel::no_auth_no_priv;
    std::optional<SnmpAuthProto> auth_proto;
    std::optional<std::string> auth_key;
    std::optional<SnmpPrivProto> priv_proto;
    std::optional<std::string> priv_key;
    std::string context;  // context name the agent serves the data under; empty by default
};

struct SnmpTarget {
    std::string host;
    std::uint16_t port = 161;
    SnmpVersion version = SnmpVersion::v2c;
    std::optional<std::string> community;
    std::optional<SnmpV3> v3;
    std::optional<std::string> name;
    // Downlink commands are opt-in per target: a v2c target takes them through its own write
    // community (the read community stays read-only), a v3 target when `commands` is true.
    std::optional<std::string> write_community;
    std::optional<bool> commands;

    bool takes_commands() const;
    std::optional<SnmpPollMode> poll;  // absent: the section's mode
    SnmpMib mib = SnmpMib::automatic;
};

// The most SNMP requests in flight at once over all targets, unless configured: the largest window
// the agent grows to when every answer comes back quickly.
inline constexpr std::uint32_t kDefaultSnmpMaxInFlight = 256;

struct SnmpConfig {
    std::vector<SnmpTarget> targets;
    SnmpPollMode poll = SnmpPollMode::per_object;
    std::uint32_t max_in_flight = kDefaultSnmpMaxInFlight;  // at least 1

    // The mode of one target: its own, else the section's.
    SnmpPollMode poll_mode(const SnmpTarget& target) const { return target.poll.value_or(poll); }

    // The first problem found, as the exact message; success when the section is usable.
    Status validate() const;
};

// USB UPSes read through hidraw. Without `match` entries every UPS found is used.
enum class UsbPollMode { on_demand, interrupt_only };

struct UsbMatch {
    std::optional<std::string> vid_pid;  // "051d:0002", hex, either case
    std::optional<std::string> serial;   // the USB serial number, exactly
};

// A USB-to-serial bridge that carries a serial UPS protocol in HID reports instead of being a
// HID Power Device: its ids and how it wraps the text.
enum class UsbBridgeWrapping { hid_report8 };

struct UsbBridge {
    std::string vid_pid;  // "0665:5161"
    UsbBridgeWrapping wrapping = UsbBridgeWrapping::hid_report8;
};

struct UsbConfig {
    std::vector<UsbMatch> match;
    // Bridges beside the built-in ones; a unit is read through one only when its report
    // descriptor is a bridge's (no Power Device or Battery System collections).
    std::vector<UsbBridge> bridges;
    // Downlink commands are opt-in, as for SNMP targets: false leaves every UPS read-only.
    bool commands = false;
    // on_demand asks the UPS for its reports at every poll (input reports it cannot be asked
    // for are taken from what it last sent); interrupt_only never asks, for devices that
    // misbehave when asked.
    UsbPollMode poll = UsbPollMode::on_demand;
    // How often the hidraw nodes are looked at again for UPSes plugged in or out, seconds.
    std::uint32_t identify_interval_s = 300;  // at least 1

    // Whether a UPS with these ids is used: no entries, or one entry whose given keys all match.
    bool accepts(const std::optional<std::string>& vid_pid, const std::optional<std::string>& serial) const;
    // The first problem found, as the exact message; success when the section is usable.
    Status validate() const;
};

// UPSes a Network UPS Tools server (upsd) already drives, read over its TCP protocol.
// How a connection is protected: `automatic` upgrades with STARTTLS when the server offers it,
// `required` refuses a server that does not, `off` never asks.
enum class NutTls { automatic, required, off };

inline constexpr std::uint16_t kDefaultNutPort = 3493;

struct NutServer {
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultNutPort;
    std::optional<std::vector<std::string>> ups;  // absent: every UPS the server lists
    std::optional<std::string> username;
    std::optional<std::string> password;
    NutTls tls = NutTls::automatic;
    // Instant commands are opt-in, as for the other sources, and need the username and password.
    bool commands = false;
    // Sending the password in clear to a host that is not this one is refused unless this is set.
    bool allow_plaintext_login = false;

    // "127.0.0.1:3493", "[::1]:3493": where the server is, as rows and uids show it.
    std::string address() const;
};

struct NutConfig {
    std::vector<NutServer> servers;  // empty: one server at 127.0.0.1:3493, every UPS it lists

    // The servers to read: the configured ones, or the default one.
    std::vector<NutServer> effective_servers() const;
    // The first problem found, as the exact message; success when the section is usable.
    Status validate() const;
};

// UPSes another program drives: apcupsd serves what it reads through its network information
// server (one UPS per server).
inline constexpr std::uint16_t kDefaultApcupsdPort = 3551;

struct ApcupsdServer {
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultApcupsdPort;
    std::optional<std::string> name;

    // "127.0.0.1:3551", or "[::1]:3551" for an IPv6 address: how the server is named in rows,
    // logs and the uid of a UPS without a serial number.
    std::string label() const;
};

struct ApcupsdConfig {
    // Without the section: the apcupsd of this host.
    std::vector<ApcupsdServer> servers{ApcupsdServer{}};

    // The first problem found, as the exact message; success when the section is usable.
    Status validate() const;
};

// "host", "host:port", "[v6]" or "[v6]:port" as a server at that address (defaults otherwise).
Result<NutServer> parse_nut_server(std::string_view text);

// Whether a text can be a UPS name on an upsd: printable ASCII without blanks or quotes.
bool is_nut_ups_name(std::string_view name);

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT" (a bare IPv6 address is a host); the port defaults
// to 3551. Fails on an empty host or a port that is not 1..65535.
Result<ApcupsdServer> parse_apcupsd_server(std::string_view text);

// Serial ports with a UPS on them, each read through the dialect its `protocol` names.
enum class SerialProtocol { q1 };

struct SerialPort {
    std::string path;  // a /dev/serial/by-id/ path stays the same across replugging and reboots
    SerialProtocol protocol = SerialProtocol::q1;
    std::optional<std::string> name;
    std::uint32_t baud = 2400;
    // Downlink commands are opt-in per port.
    bool commands = false;
};

struct SerialConfig {
    std::vector<SerialPort> ports;

    // The first problem found, as the exact message; success when the section is usable.
    Status validate() const;
};

// The rates a serial port is set to; anything else is refused by the configuration.
bool supported_baud(std::uint32_t baud);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The largest configuration file read: room for a thousand or more SNMP targets.
constexpr std::size_t kMaxConfigFileBytes = 512 * 1024;

struct AgentConfig {
    std::string cloud_url;
    std::filesystem::path identity_path = "/etc/ampvigil/identity.json";
    SourceSet source = SourceKind::mock;
    std::string log_level = "info";
    std::optional<std::filesystem::path> log_dir;
    std::optional<std::string> hostname;
    std::optional<std::string> command_signing_public_key;
    std::optional<std::filesystem::path> buffer_path;
    // The CA bundle the cloud's certificate is checked against instead of the system's, for a
    // private cloud; SSL_CERT_FILE, when set, overrides it.
    std::optional<std::string> ca_file;
    std::uint64_t max_events = 10000;
    std::uint64_t max_samples = 5000;
    // Poll and queue while the cloud cannot be reached (heartbeat failing, or at start-up)
    // instead of waiting for it; off keeps the cloud's view of the agent's behaviour unchanged.
    bool offline_collection = false;
    SnmpConfig snmp;
    UsbConfig usb;
    NutConfig nut;
    ApcupsdConfig apcupsd;
    SerialConfig serial;

    static AgentConfig defaults() { return {}; }
    static Result<AgentConfig> load(const std::optional<std::filesystem::path>& path);
    static Result<AgentConfig> load_with_env(const std::optional<std::filesystem::path>& path, const EnvLookup& env);

    std::filesystem::path resolved_log_dir() const;
    std::string resolved_hostname() const;
    std::string resolved_hostname(const EnvLookup& env) const;
    std::filesystem::path resolved_buffer_path() const;

    // Merges "cloud_url" and "source" into the configuration file, keeping its other keys.
    static Status persist_enrollment(const std::filesystem::path& path, const std::string& cloud_url,
                                     const SourceSet& source);
    // Appends the SNMP targets whose host and port the file does not list yet and adds "snmp"
    // (when there are targets) and "usb" (when `watch_usb`) to its "source", keeping every other
    // key; the file keeps its mode. The number of targets appended.
    static Result<std::size_t> persist_snmp_targets(const std::filesystem::path& path,
                                                    const std::vector<SnmpTarget>& targets, bool watch_usb = false);
    // Appends the upsd servers whose host and port `nut.servers` does not list yet (host, port and
    // the given keys only) and adds "nut" to "source", keeping every other key. The number appended.
    static Result<std::size_t> persist_nut_servers(const std::filesystem::path& path,
                                                   const std::vector<NutServer>& servers);
    // Appends the apcupsd servers whose host and port the file does not list yet and adds
    // "apcupsd" to its "source" when there are servers, keeping every other key. The number of
    // servers appended.
    static Result<std::size_t> persist_apcupsd_servers(const std::filesystem::path& path,
                                                       const std::vector<ApcupsdServer>& servers);
};

std::filesystem::path platform_config_path();

// Reads the process environment; unset or non-UTF-8 values are absent.
std::optional<std::string> process_env(const std::string& name);

// One target as the configuration file spells it (secrets included).
json::Value encode_target(const SnmpTarget& target);

// Parses a JSON array of SNMP targets (the UPS_SNMP_TARGETS format).
Result<std::vector<SnmpTarget>> parse_targets(std::string_view text);

}  // namespace ampvigil::config
