// Reading, overriding, validating and writing back the agent configuration.
#include "config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace ampvigil::config {
namespace {

// Builds the agent's settings in two layers, a JSON file decoded into AgentConfig and then
// environment variables laid over it, and writes parts of them back. The decode overloads read one
// section each and hand nested sections to one another. Loading does not run the validate methods,
// which check rules that span fields or entries. The persist methods take another path: they edit
// the raw JSON tree, so keys unknown to this code survive, and the file is replaced once at the
// end, after each earlier step has succeeded.
constexpr const char* kTarget = "ampvigil::config";

// Both the file decoder and the strict form of SourceSet::parse read this table. The names that
// to_string gives for the same kinds have to match it, because a source list written to the file
// is read back strictly.
const json::Spelling<SourceKind> kSourceSpellings[] = {
    {"mock", SourceKind::mock}, {"usb", SourceKind::usb}, {"snmp", SourceKind::snmp}, {"nut", SourceKind::nut},
    {"apcupsd", SourceKind::apcupsd}, {"serial", SourceKind::serial}};
const json::Spelling<SerialProtocol> kSerialProtocolSpellings[] = {{"q1", SerialProtocol::q1}};
const json::Spelling<UsbBridgeWrapping> kBridgeWrappingSpellings[] = {{"hid-report8", UsbBridgeWrapping::hid_report8}};
// Several spellings may share a value: "2c", "v2c" and "2" all decode to v2c. encode_target writes
// "2c" or "3", and both have to stay in this table for a written target to load again.
const json::Spelling<SnmpVersion> kVersionSpellings[] = {
    {"2c", SnmpVersion::v2c}, {"v2c", SnmpVersion::v2c}, {"2", SnmpVersion::v2c},
    {"3", SnmpVersion::v3},   {"v3", SnmpVersion::v3}};
const json::Spelling<SnmpAuthProto> kAuthSpellings[] = {
    {"md5", SnmpAuthProto::md5}, {"sha", SnmpAuthProto::sha}, {"sha256", SnmpAuthProto::sha256}};
const json::Spelling<SnmpPrivProto> kPrivSpellings[] = {{"des", SnmpPrivProto::des}, {"aes", SnmpPrivProto::aes}};
// Order matters here: spelling_of writes the first spelling of a value, so auth_priv goes to the
// file as "auth_priv" and not as "authpriv", although both are read.
const json::Spelling<SnmpSecurityLevel> kLevelSpellings[] = {
    {"no_auth_no_priv", SnmpSecurityLevel::no_auth_no_priv}, {"noauthnopriv", SnmpSecurityLevel::no_auth_no_priv},
    {"auth_no_priv", SnmpSecurityLevel::auth_no_priv},       {"authnopriv", SnmpSecurityLevel::auth_no_priv},
    {"auth_priv", SnmpSecurityLevel::auth_priv},             {"authpriv", SnmpSecurityLevel::auth_priv}};
const json::Spelling<UsbPollMode> kUsbPollSpellings[] = {{"on_demand", UsbPollMode::on_demand},
                                                         {"interrupt_only", UsbPollMode::interrupt_only}};
const json::Spelling<SnmpPollMode> kPollSpellings[] = {{"per_object", SnmpPollMode::per_object},
                                                       {"packed", SnmpPollMode::packed}};
const json::Spelling<NutTls> kNutTlsSpellings[] = {
    {"auto", NutTls::automatic}, {"required", NutTls::required}, {"off", NutTls::off}};
const json::Spelling<SnmpMib> kMibSpellings[] = {
    {"auto", SnmpMib::automatic}, {"ups-mib", SnmpMib::ups_mib}, {"apc", SnmpMib::apc}, {"xups", SnmpMib::xups}};

}  // namespace

// Enumerations, read through the spellings above.
Status decode(const json::Node& n, SourceKind& out) { return json::decode_enum(n, out, kSourceSpellings); }

// One name ("snmp") or several separated by commas ("usb,snmp"), each spelt exactly as the
// other enumerations of the file are.
Status decode(const json::Node& n, SourceSet& out) {
    // A lone name takes the ordinary enumeration path, so a misspelt one gets the same kind of
    // error as other enumerations. Text with a comma, such as "usb,snmp", goes on to the list
    // parser below.
    if (n.kind == json::Node::Kind::string && n.text.find(',') == std::string::npos) {
        SourceKind kind = SourceKind::mock;
        if (auto s = decode(n, kind); !s) return s;
        out = kind;
        return {};
    }
    if (n.kind != json::Node::Kind::string) return json::type_error(n, "a string");
    // The false asks for exact spelling: "usb, snmp" passes because blanks around a name are
    // trimmed, while "USB,snmp" is refused.
    auto set = SourceSet::parse(n.text, false);
    if (!set)
        return Error(fmt::format("invalid source list `{}`: names are `mock`, `usb`, `snmp`, `nut`, `apcupsd` or "
                                 "`serial`, each at most once, "
                                 "separated by commas at line {} column {}",
                                 n.text, n.pos.line, n.pos.column));
    out = std::move(*set);
    return {};
}

Status decode(const json::Node& n, SnmpVersion& out) { return json::decode_enum(n, out, kVersionSpellings); }
Status decode(const json::Node& n, SnmpAuthProto& out) { return json::decode_enum(n, out, kAuthSpellings); }
Status decode(const json::Node& n, SnmpPrivProto& out) { return json::decode_enum(n, out, kPrivSpellings); }
Status decode(const json::Node& n, SnmpSecurityLevel& out) { return json::decode_enum(n, out, kLevelSpellings); }
Status decode(const json::Node& n, SnmpPollMode& out) { return json::decode_enum(n, out, kPollSpellings); }
Status decode(const json::Node& n, SnmpMib& out) { return json::decode_enum(n, out, kMibSpellings); }

Status decode(const json::Node& n, UsbPollMode& out) { return json::decode_enum(n, out, kUsbPollSpellings); }

// Both fields may be absent as far as decoding goes, so an empty object gets through here;
// UsbConfig::validate is what refuses an entry that names neither. The result of the chained reads
// comes out of finish(), so that is the status to return.
Status decode(const json::Node& n, UsbMatch& out) {
    using R = json::ObjectReader;
    R r(n, "UsbMatch");
    r.field("vid_pid", out.vid_pid, R::optional).field("serial", out.serial, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, UsbBridgeWrapping& out) {
    return json::decode_enum(n, out, kBridgeWrappingSpellings);
}

// vid_pid is required, unlike in UsbMatch. Only its presence as a field is settled here; the form
// of four hex digits, colon, four hex digits is checked in UsbConfig::validate.
Status decode(const json::Node& n, UsbBridge& out) {
    using R = json::ObjectReader;
    R r(n, "UsbBridge");
    r.field("vid_pid", out.vid_pid).field("wrapping", out.wrapping, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, SerialProtocol& out) { return json::decode_enum(n, out, kSerialProtocolSpellings); }

// Only the path is required. Whether it is absolute, unique and paired with a usable speed is left
// to SerialConfig::validate.
Status decode(const json::Node& n, SerialPort& out) {
    using R = json::ObjectReader;
    R r(n, "SerialPort");
    r.field("path", out.path)
        .field("protocol", out.protocol, R::optional)
        .field("name", out.name, R::optional)
        .field("baud", out.baud, R::optional)
        .field("commands", out.commands, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, SerialConfig& out) {
    using R = json::ObjectReader;
    R r(n, "SerialConfig");
    r.field("ports", out.ports, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, UsbConfig& out) {
    using R = json::ObjectReader;
    R r(n, "UsbConfig");
    r.field("match", out.match, R::optional)
        .field("bridges", out.bridges, R::optional)
        .field("commands", out.commands, R::optional)
        .field("poll", out.poll, R::optional)
        .field("identify_interval_s", out.identify_interval_s, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, NutTls& out) { return json::decode_enum(n, out, kNutTlsSpellings); }

// Even the host may be left out, because a default NutServer is a usable entry, as
// effective_servers shows. Rules that tie fields together, such as a username needing a password,
// are in NutConfig::validate.
Status decode(const json::Node& n, NutServer& out) {
    using R = json::ObjectReader;
    R r(n, "NutServer");
    r.field("host", out.host, R::optional)
        .field("port", out.port, R::optional)
        .field("ups", out.ups, R::optional)
        .field("username", out.username, R::optional)
        .field("password", out.password, R::optional)
        .field("tls", out.tls, R::optional)
        .field("commands", out.commands, R::optional)
        .field("allow_plaintext_login", out.allow_plaintext_login, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, NutConfig& out) {
    using R = json::ObjectReader;
    R r(n, "NutConfig");
    r.field("servers", out.servers, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, ApcupsdServer& out) {
    using R = json::ObjectReader;
    R r(n, "ApcupsdServer");
    r.field("host", out.host).field("port", out.port, R::optional).field("name", out.name, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, ApcupsdConfig& out) {
    using R = json::ObjectReader;
    R r(n, "ApcupsdConfig");
    r.field("servers", out.servers, R::optional);
    return r.finish();
}

// Only the user is required at this point. Which of the other fields must be present depends on
// security_level, and SnmpConfig::validate decides that once the whole block has been read.
Status decode(const json::Node& n, SnmpV3& out) {
    using R = json::ObjectReader;
    R r(n, "SnmpV3");
    r.field("user", out.user)
        .field("security_level", out.security_level, R::optional)
        .field("auth_proto", out.auth_proto, R::optional)
        .field("auth_key", out.auth_key, R::optional)
        .field("priv_proto", out.priv_proto, R::optional)
        .field("priv_key", out.priv_key, R::optional)
        .field("context", out.context, R::optional);
    return r.finish();
}

// Fields of both protocol generations are accepted side by side here, whatever the version says.
// SnmpConfig::validate later refuses those that do not belong to the version, such as
// write_community on a version 3 target.
Status decode(const json::Node& n, SnmpTarget& out) {
    using R = json::ObjectReader;
    R r(n, "SnmpTarget");
    r.field("host", out.host)
        .field("port", out.port, R::optional)
        .field("version", out.version, R::optional)
        .field("community", out.community, R::optional)
        .field("v3", out.v3, R::optional)
        .field("name", out.name, R::optional)
        .field("write_community", out.write_community, R::optional)
        .field("commands", out.commands, R::optional)
        .field("poll", out.poll, R::optional)
        .field("mib", out.mib, R::optional);
    return r.finish();
}

Status decode(const json::Node& n, SnmpConfig& out) {
    using R = json::ObjectReader;
    R r(n, "SnmpConfig");
    r.field("targets", out.targets, R::optional)
        .field("poll", out.poll, R::optional)
        .field("max_in_flight", out.max_in_flight, R::optional);
    return r.finish();
}

// Every key is optional, so a file holding just {} decodes. A new setting needs a line here to be
// read from the file, and one in apply_env if the environment should override it.
Status decode(const json::Node& n, AgentConfig& out) {
    using R = json::ObjectReader;
    R r(n, "AgentConfig");
    r.field("cloud_url", out.cloud_url, R::optional)
        .field("identity_path", out.identity_path, R::optional)
        .field("source", out.source, R::optional)
        .field("log_level", out.log_level, R::optional)
        .field("log_dir", out.log_dir, R::optional)
        .field("hostname", out.hostname, R::optional)
        .field("command_signing_public_key", out.command_signing_public_key, R::optional)
        .field("buffer_path", out.buffer_path, R::optional)
        .field("ca_file", out.ca_file, R::optional)
        .field("max_events", out.max_events, R::optional)
        .field("max_samples", out.max_samples, R::optional)
        .field("offline_collection", out.offline_collection, R::optional)
        .field("snmp", out.snmp, R::optional)
        .field("usb", out.usb, R::optional)
        .field("nut", out.nut, R::optional)
        .field("apcupsd", out.apcupsd, R::optional)
        .field("serial", out.serial, R::optional);
    return r.finish();
}

namespace {

// Only A to Z are lowered, by arithmetic on the character and not through the C locale, so the
// result does not change with the system's language settings.
std::string trimmed_lower(std::string_view text) {
    std::string lowered(util::trim_unicode_space(text));
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

}  // namespace

// Blanks and case are ignored, so " Yes " gives true. Empty or unknown text gives nullopt and not
// false, which lets the caller keep the earlier setting and log a warning.
std::optional<bool> parse_switch(std::string_view text) {
    const std::string lowered = trimmed_lower(text);
    for (const char* on : {"1", "true", "yes", "on"})
        if (lowered == on) return true;
    for (const char* off : {"0", "false", "no", "off"})
        if (lowered == off) return false;
    return std::nullopt;
}

// The forgiving way to read a source name: " USB " gives usb. SourceSet::parse uses it for each
// name when lenient is set.
std::optional<SourceKind> parse_source_kind(std::string_view text) {
    const std::string lowered = trimmed_lower(text);
    if (lowered == "mock") return SourceKind::mock;
    if (lowered == "usb") return SourceKind::usb;
    if (lowered == "snmp") return SourceKind::snmp;
    if (lowered == "nut") return SourceKind::nut;
    if (lowered == "apcupsd") return SourceKind::apcupsd;
    if (lowered == "serial") return SourceKind::serial;
    return std::nullopt;
}

// Cuts the text at commas and looks each name up, leniently or by exact spelling. It is all or
// nothing: one unknown, empty or repeated name makes the whole list nullopt, so a caller does not
// receive part of a list.
std::optional<SourceSet> SourceSet::parse(std::string_view text, bool lenient) {
    SourceSet set;
    // A new set starts out with a default entry, which would otherwise stay in front of the parsed
    // names and make an explicit "mock" look like a duplicate.
    set.kinds_.clear();
    std::size_t start = 0;
    // The comparison includes the end of the text so that an empty last name is seen. For "usb,"
    // the second round starts at 4, equal to the size, finds an empty name and refuses the list;
    // empty text is refused the same way in the first round.
    while (start <= text.size()) {
        // find gives npos when no comma is left, and min turns that into the end of the text. For
        // "usb,snmp" the cuts fall at 3 and 8, and start then becomes 9, which ends the loop.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view name = text.substr(start, comma - start);
        std::optional<SourceKind> kind;
        if (lenient) {
            kind = parse_source_kind(name);
        } else {
            const std::string_view exact = util::trim_unicode_space(name);
            for (const auto& spelling : kSourceSpellings)
                if (exact == spelling.text) kind = spelling.value;
        }
        // Refusing duplicates here keeps the rule that a kind occurs at most once in a set; add
        // keeps the same rule by ignoring a kind that is present.
        if (!kind || set.contains(*kind)) return std::nullopt;
        set.kinds_.push_back(*kind);
        start = comma + 1;
    }
    return set;
}

bool SourceSet::contains(SourceKind kind) const {
    return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

// A set that is exactly mock gives way to the first other source: mock plus usb becomes usb alone,
// and adding snmp then gives usb,snmp. A set that holds mock next to another kind keeps it.
void SourceSet::add(SourceKind kind) {
    if (contains(kind)) return;
    if (*this == SourceKind::mock) kinds_.clear();
    kinds_.push_back(kind);
}

// Writes the kinds in the order they were added, in the form that SourceSet::parse reads back. An
// empty set would give empty text, which parse refuses.
std::string SourceSet::to_string() const {
    std::string text;
    for (auto kind : kinds_) {
        if (!text.empty()) text += ',';
        text += config::to_string(kind);
    }
    return text;
}

// These names go into the config file through SourceSet::to_string, and source_in_tree reads them
// again by exact spelling, so a new kind needs the same name here and in kSourceSpellings, and a
// case in parse_source_kind.
std::string_view to_string(SourceKind kind) {
    switch (kind) {
        case SourceKind::mock: return "mock";
        case SourceKind::usb: return "usb";
        case SourceKind::snmp: return "snmp";
        case SourceKind::nut: return "nut";
        case SourceKind::apcupsd: return "apcupsd";
        case SourceKind::serial: return "serial";
    }
    return "mock";
}

std::filesystem::path platform_config_path() { return std::filesystem::path("/etc/ampvigil") / "config.json"; }

namespace {

// An optional leading "+" then ASCII digits only, without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // One sign is dropped, so "+5" is 5. A bare "+" is then empty and refused, and the second sign
    // of "++5" fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // The test comes before the multiplication because unsigned overflow would wrap unnoticed.
        // With v at 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while
        // for 6 the limit drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Runs on a configuration that already holds the file's values, so a variable that is set replaces
// them. Text that cannot be parsed leaves the earlier value in place and does not make loading
// fail.
void apply_env(AgentConfig& cfg, const EnvLookup& env) {
    if (auto v = env("UPS_CLOUD_URL")) cfg.cloud_url = *v;
    if (auto v = env("UPS_IDENTITY_PATH")) cfg.identity_path = *v;
    if (auto v = env("UPS_SOURCE")) {
        // One bad name discards the whole variable, and the source from the file or the default
        // stays in force.
        if (auto set = SourceSet::parse(*v))
            cfg.source = std::move(*set);
        else
            AV_WARN(kTarget, "ignoring unknown UPS_SOURCE", logging::field("value", *v));
    }
    if (auto v = env("UPS_LOG_LEVEL")) cfg.log_level = *v;
    if (auto v = env("UPS_LOG_DIR")) cfg.log_dir = *v;
    if (auto v = env("UPS_HOSTNAME")) cfg.hostname = *v;
    if (auto v = env("UPS_COMMAND_PUBKEY")) cfg.command_signing_public_key = *v;
    // A unit with StateDirectory= is told where its state belongs: the outbox goes there unless
    // the file or UPS_BUFFER_PATH names its place. systemd lists several directories with ':'.
    if (auto v = env("STATE_DIRECTORY"); v && !v->empty() && !cfg.buffer_path)
        cfg.buffer_path = std::filesystem::path(v->substr(0, v->find(':'))) / "buffer.db";
    // Has to come after STATE_DIRECTORY, which fills buffer_path only when it is still unset; this
    // assignment then wins over both the file and systemd. With STATE_DIRECTORY as
    // /var/lib/a:/var/lib/b and this variable unset, the path is /var/lib/a/buffer.db.
    if (auto v = env("UPS_BUFFER_PATH")) cfg.buffer_path = *v;
    if (auto v = env("UPS_MAX_EVENTS"))
        if (auto n = parse_u64(*v)) cfg.max_events = *n;
    if (auto v = env("UPS_MAX_SAMPLES"))
        if (auto n = parse_u64(*v)) cfg.max_samples = *n;
    if (auto v = env("UPS_OFFLINE_COLLECTION")) {
        if (auto on = parse_switch(*v))
            cfg.offline_collection = *on;
        else
            AV_WARN(kTarget, "ignoring UPS_OFFLINE_COLLECTION that is not a switch", logging::field("value", *v));
    }
    // The variable holds a JSON list of targets in the same form as snmp.targets in the file. It
    // replaces that list as a whole; the two are not merged.
    if (auto v = env("UPS_SNMP_TARGETS")) {
        auto targets = parse_targets(*v);
        if (targets)
            cfg.snmp.targets = std::move(*targets);
        else
            AV_WARN(kTarget, "ignoring malformed UPS_SNMP_TARGETS", logging::field("error", targets.error().report()));
    }
}

}  // namespace

// Gives util::env the shape of an EnvLookup, so that load and resolved_hostname use the real
// environment while load_with_env can be handed another lookup.
std::optional<std::string> process_env(const std::string& name) { return util::env(name); }

Result<std::vector<SnmpTarget>> parse_targets(std::string_view text) {
    return json::decode_text<std::vector<SnmpTarget>>(text);
}

Result<AgentConfig> AgentConfig::load(const std::optional<std::filesystem::path>& path) {
    return load_with_env(path, process_env);
}

// Starts from default values, decodes the file over them if there is one, then applies the
// environment. The result has not been validated, so the caller still has to run validate on the
// sections it uses.
Result<AgentConfig> AgentConfig::load_with_env(const std::optional<std::filesystem::path>& path,
                                               const EnvLookup& env) {
    const std::filesystem::path file = path.value_or(platform_config_path());
    AgentConfig cfg;
    struct stat st {};
    // A missing file is no error: the defaults and the environment then make up the whole
    // configuration.
    if (::stat(file.c_str(), &st) == 0) {
        // The size limit bounds how much is read into memory, and this read is the first step
        // whose failure ends loading.
        auto text = util::read_regular_file(file, kMaxConfigFileBytes);
        if (!text) return std::move(text).error().context(fmt::format("reading config file {}", file.string()));
        auto node = json::parse(*text);
        // Folds a syntax error and a decoding error into one status, so that both get the same
        // context naming the file. A file that exists but cannot be understood stops loading and
        // does not fall back to defaults.
        Status s = node ? decode(*node, cfg) : Status(std::move(node).error());
        if (!s) return std::move(s).error().context(fmt::format("parsing config file {} as JSON", file.string()));
    }
    apply_env(cfg, env);
    return cfg;
}

std::filesystem::path AgentConfig::resolved_log_dir() const {
    return log_dir.value_or(std::filesystem::path("/var/log/ampvigil"));
}

// The configured name comes first, and it already includes UPS_HOSTNAME when apply_env has run.
// COMPUTERNAME is asked before HOSTNAME, and the fixed text at the end means that callers get a
// string in every case.
std::string AgentConfig::resolved_hostname(const EnvLookup& env) const {
    if (hostname) return *hostname;
    if (auto v = env("COMPUTERNAME")) return *v;
    if (auto v = env("HOSTNAME")) return *v;
    return "unknown";
}

std::string AgentConfig::resolved_hostname() const { return resolved_hostname(process_env); }

// The fallback applies only when neither the file, UPS_BUFFER_PATH nor STATE_DIRECTORY has filled
// buffer_path, since apply_env stores the last two in that same field.
std::filesystem::path AgentConfig::resolved_buffer_path() const {
    return buffer_path.value_or(std::filesystem::path("/etc/ampvigil") / "buffer.db");
}


// Version 3 has no separate write community, so commands need an explicit true, and an absent
// value counts as false. For v2c the presence of a write_community is itself the permission.
bool SnmpTarget::takes_commands() const {
    return version == SnmpVersion::v3 ? commands.value_or(false) : write_community.has_value();
}

// Returns the first problem found, with the index of the entry in the list. It is meant for when
// snmp is a chosen source, as an empty target list is an error here.
Status SnmpConfig::validate() const {
    if (targets.empty())
        return Error("source=snmp but snmp.targets is empty \u2014 configure at least one SNMP target");
    if (max_in_flight == 0) return Error("snmp.max_in_flight must be at least 1");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const auto& t = targets[i];
        if (util::trim_unicode_space(t.host).empty()) return Error(fmt::format("snmp.targets[{}]: host is empty", i));
        // Targets other than version 3 are finished inside this branch; the continue at its end
        // keeps them away from the v3 checks below, which would demand a v3 block.
        if (t.version != SnmpVersion::v3) {
            if (t.commands)
                return Error(fmt::format("snmp.targets[{}]: `commands` is for version 3 targets (a v2c target takes "
                                         "commands through `write_community`)", i));
            if (t.write_community && t.write_community->empty())
                return Error(fmt::format("snmp.targets[{}]: write_community is empty", i));
            continue;
        }
        if (t.write_community)
            return Error(fmt::format("snmp.targets[{}]: `write_community` is for v2c targets (a version 3 target takes "
                                     "commands with `commands: true`)", i));
        if (!t.v3) return Error(fmt::format("snmp.targets[{}]: version 3 requires a `v3` block", i));
        const auto& v3 = *t.v3;
        if (util::trim_unicode_space(v3.user).empty()) return Error(fmt::format("snmp.targets[{}].v3: user is empty", i));
        // The two tests build on each other: no_auth_no_priv passes both without any keys,
        // auth_no_priv needs the authentication pair, and auth_priv needs that pair and the
        // privacy pair as well.
        if (v3.security_level != SnmpSecurityLevel::no_auth_no_priv && (!v3.auth_proto || !v3.auth_key))
            return Error(fmt::format("snmp.targets[{}].v3: security_level requires auth_proto + auth_key", i));
        if (v3.security_level == SnmpSecurityLevel::auth_priv && (!v3.priv_proto || !v3.priv_key))
            return Error(fmt::format("snmp.targets[{}].v3: authpriv requires priv_proto + priv_key", i));
    }
    return {};
}

namespace {

// Accepts text such as "12ab:34CD": nine characters with the colon at index 4 and hex digits in
// either case elsewhere. The length is tested first, so index 4 exists when it is read.
bool is_vid_pid(std::string_view text) {
    if (text.size() != 9 || text[4] != ':') return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 4 && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 0x7f have where char is signed.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Entries are alternatives, while the fields inside one entry must all agree. An entry with both
// vid_pid and serial needs both to match, and a device that reports no serial cannot satisfy an
// entry that asks for one. Case is ignored for vid_pid only; the serial is compared exactly.
bool UsbConfig::accepts(const std::optional<std::string>& vid_pid, const std::optional<std::string>& serial) const {
    // Without this an empty list would fall through the loop and reject every device; no filter
    // means no restriction.
    if (match.empty()) return true;
    for (const auto& m : match) {
        if (m.vid_pid && (!vid_pid || lowered(*m.vid_pid) != lowered(*vid_pid))) continue;
        if (m.serial && (!serial || *m.serial != *serial)) continue;
        return true;
    }
    return false;
}

Status UsbConfig::validate() const {
    for (std::size_t i = 0; i < match.size(); ++i) {
        const auto& m = match[i];
        // Such an entry would skip both tests in accepts and so match every device, which would
        // turn the whole list into no filter at all.
        if (!m.vid_pid && !m.serial) return Error(fmt::format("usb.match[{}]: give vid_pid, serial or both", i));
        if (m.vid_pid && !is_vid_pid(*m.vid_pid))
            return Error(fmt::format("usb.match[{}]: vid_pid \"{}\" is not four hex digits, a colon and four hex digits",
                                     i, *m.vid_pid));
        if (m.serial && m.serial->empty()) return Error(fmt::format("usb.match[{}]: serial is empty", i));
    }
    for (std::size_t i = 0; i < bridges.size(); ++i)
        if (!is_vid_pid(bridges[i].vid_pid))
            return Error(fmt::format(
                "usb.bridges[{}]: vid_pid \"{}\" is not four hex digits, a colon and four hex digits", i,
                bridges[i].vid_pid));
    if (identify_interval_s == 0) return Error("usb.identify_interval_s must be at least 1");
    return {};
}

// The rates are also spelt out in the error text of SerialConfig::validate, so a change to one
// list needs the same change in the other.
bool supported_baud(std::uint32_t baud) {
    for (std::uint32_t rate : {1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u})
        if (baud == rate) return true;
    return false;
}

Status SerialConfig::validate() const {
    if (ports.empty()) return Error("source=serial but serial.ports is empty \u2014 configure at least one serial port");
    std::set<std::string> paths;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& p = ports[i];
        // The empty test has to come first, because front() on an empty string is undefined.
        if (p.path.empty() || p.path.front() != '/')
            return Error(fmt::format("serial.ports[{}]: path \"{}\" is not an absolute path (/dev/ttyUSB0, or "
                                     "better a /dev/serial/by-id/ path)",
                                     i, p.path));
        if (!supported_baud(p.baud))
            return Error(fmt::format("serial.ports[{}]: baud {} is not one of 1200, 2400, 4800, 9600, 19200, 38400, "
                                     "57600, 115200",
                                     i, p.baud));
        // Normalising makes different spellings of one path equal, so "/dev//ttyUSB0" and
        // "/dev/./ttyUSB0" are both "/dev/ttyUSB0" and the second is reported. This works on the
        // text alone and does not follow symbolic links.
        if (!paths.insert(std::filesystem::path(p.path).lexically_normal().string()).second)
            return Error(fmt::format("serial.ports[{}]: {} is listed twice", i, p.path));
    }
    return {};
}

// ---- apcupsd servers -------------------------------------------------------------------------

std::string ApcupsdServer::label() const {
    // A colon in the host marks an IPv6 address, which gets brackets so that the port stays
    // distinguishable: "::1" with port 3551 becomes "[::1]:3551", and "nas" becomes "nas:3551".
    const std::string_view trimmed = util::trim_unicode_space(host);
    if (trimmed.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", trimmed, port);
    return fmt::format("{}:{}", trimmed, port);
}

// Unlike NutConfig::validate, this refuses an empty list. Duplicates are found by the lowered
// label, so "NAS" and "nas" on the same port count as one server, while two ports on one host are
// two servers.
Status ApcupsdConfig::validate() const {
    if (servers.empty())
        return Error("source=apcupsd but apcupsd.servers is empty \u2014 list at least one server, or leave the "
                     "section out for the apcupsd of this host");
    std::set<std::string> seen;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        if (util::trim_unicode_space(s.host).empty()) return Error(fmt::format("apcupsd.servers[{}]: host is empty", i));
        if (s.port == 0) return Error(fmt::format("apcupsd.servers[{}]: port is 0", i));
        // The uid of a UPS without a serial number is its server's address: one server, one entry.
        if (!seen.insert(lowered(s.label())).second)
            return Error(fmt::format("apcupsd.servers[{}]: {} is listed twice", i, s.label()));
    }
    return {};
}

// Reads HOST, HOST:PORT, [HOST] or [HOST]:PORT. When no port is given, port stays an empty view
// and the default in ApcupsdServer is kept. Text with several colons and no brackets, such as
// "fe80::1", is taken as a host without a port.
Result<ApcupsdServer> parse_apcupsd_server(std::string_view text) {
    const std::string_view given = util::trim_unicode_space(text);
    ApcupsdServer server;
    std::string_view host = given, port;
    if (!given.empty() && given.front() == '[') {
        const auto close = given.find(']');
        if (close == std::string_view::npos) return Error(fmt::format("`{}`: no closing bracket", given));
        // For "[::1]:3551" the bracket closes at 4, so three characters from index 1 give "::1",
        // and the rest is ":3551".
        host = given.substr(1, close - 1);
        const std::string_view rest = given.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return Error(fmt::format("`{}`: expected `:PORT` after the bracket", given));
            port = rest.substr(1);
            if (port.empty()) return Error(fmt::format("`{}`: the port is empty", given));
        }
    } else if (const auto colon = given.find(':'); colon != std::string_view::npos &&
                                                  given.find(':', colon + 1) == std::string_view::npos) {
        // Reached only when there is exactly one colon, so this cannot cut an IPv6 address in two.
        host = given.substr(0, colon);
        port = given.substr(colon + 1);
        if (port.empty()) return Error(fmt::format("`{}`: the port is empty", given));
    }
    if (host.empty()) return Error(fmt::format("`{}`: the host is empty", given));
    server.host = std::string(host);
    if (!port.empty()) {
        auto number = parse_u64(port);
        // The range is checked on the 64-bit number before it is narrowed; a cast of 70000 to 16
        // bits would silently become 4464. Zero is refused because it is no port to connect to.
        if (!number || *number == 0 || *number > 65535)
            return Error(fmt::format("`{}`: the port is not a number from 1 to 65535", given));
        server.port = static_cast<std::uint16_t>(*number);
    }
    return server;
}

namespace {

// The first (canonical) spelling of an enumeration value.
template <class E, std::size_t N>
std::string_view spelling_of(E value, const json::Spelling<E> (&spellings)[N]) {
    // Takes the first match, so the order of the table decides which of several accepted spellings
    // is written to the file.
    for (const auto& s : spellings)
        if (s.value == value) return s.text;
    return spellings[0].text;
}

// The configuration file as a generic tree: an empty object when it does not exist yet.
Result<json::Value> read_config_tree(const std::filesystem::path& path, bool& exists) {
    // Returns the raw tree and not an AgentConfig because the persist methods write the whole
    // document back, and a decoded configuration would lose track of which keys the file really
    // held.
    struct stat st {};
    exists = ::stat(path.c_str(), &st) == 0;
    if (!exists) return json::Value::object();
    auto text = util::read_regular_file(path, kMaxConfigFileBytes);
    if (!text) return std::move(text).error().context(fmt::format("reading config file {}", path.string()));
    auto parsed = json::parse_value(*text);
    if (!parsed) return std::move(parsed).error().context(fmt::format("parsing config file {} as JSON", path.string()));
    // The callers add members by key straight away, which only an object allows; a file holding a
    // list or a bare number is refused before anything is changed.
    if (!parsed->is_object()) return Error(fmt::format("config file {} is not a JSON object", path.string()));
    return std::move(*parsed);
}

// Whether the tree holds a secret: a community or a v3 key of an SNMP target.
bool holds_credentials(const json::Value& doc) {
    // The tree is raw, so presence and type are checked at each level before going deeper. A shape
    // that does not fit counts as no credentials here and is not reported.
    if (!doc.contains("snmp") || !doc["snmp"].is_object() || !doc["snmp"].contains("targets")) return false;
    const auto& targets = doc["snmp"]["targets"];
    if (!targets.is_array()) return false;
    for (const auto& t : targets) {
        if (!t.is_object()) continue;
        // The presence of the key is enough; its value is not looked at, so even an empty
        // community causes the file to be closed to others.
        if (t.contains("community") || t.contains("write_community")) return true;
        if (t.contains("v3") && t["v3"].is_object() && (t["v3"].contains("auth_key") || t["v3"].contains("priv_key")))
            return true;
    }
    return false;
}

// Replaces the file atomically; an existing file keeps its mode, a new one gets `create_mode`. A
// file that holds credentials is left readable by its owner and group only: the bits it had
// for others are dropped, and that is said.
Status write_config_tree(const std::filesystem::path& path, const json::Value& doc, mode_t create_mode) {
    auto dir = path.parent_path();
    // A bare file name such as "config.json" has an empty parent path, and there is no directory
    // to create for it.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return Error(ec.message()).context(fmt::format("creating config directory {}", dir.string()));
    }
    const mode_t withheld = holds_credentials(doc) ? S_IRWXO : 0;
    // The old mode has to be read before the write, which changes it; afterwards there would be
    // nothing left to compare or to log. With credentials, a file of mode 0644 overlaps the
    // withheld 0007 in the read bit, and the message shows 0644 -> 0640.
    struct stat before {};
    const bool tightened = withheld != 0 && ::stat(path.c_str(), &before) == 0 && (before.st_mode & withheld) != 0;
    if (auto s = util::write_file_atomic(path, json::write_pretty(doc), create_mode, true, withheld); !s)
        return std::move(s).error().context(fmt::format("writing config file {}", path.string()));
    // Placed after the write so that the change of mode is only announced once the file has really
    // been replaced.
    if (tightened)
        AV_WARN(kTarget, "config file holds SNMP credentials; no longer readable by others",
                logging::field("path", path.string()),
                logging::field("mode", fmt::format("{:04o} -> {:04o}", before.st_mode & 07777,
                                                   before.st_mode & 07777 & ~withheld)));
    return {};
}

// Gives the form in which hosts are compared, so " NAS " and "nas" are one host. The entry written
// to the file keeps the caller's spelling.
std::string lowered_host(std::string_view host) {
    std::string out(util::trim_unicode_space(host));
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The list `section.key` of the tree, made an empty one when absent.
Result<json::Value*> list_in(json::Value& doc, const char* section, const char* key) {
    // Indexing creates a null member when the section is missing, so an absent section and an
    // explicit null are treated alike and become an object. Anything else that is not an object is
    // an error, so that existing content is not overwritten.
    json::Value& outer = doc[section];
    if (outer.is_null()) outer = json::Value::object();
    if (!outer.is_object()) return Error(fmt::format("`{}` is not an object", section));
    json::Value& listed = outer[key];
    if (listed.is_null()) listed = json::Value::array();
    if (!listed.is_array()) return Error(fmt::format("`{}.{}` is not a list", section, key));
    // The pointer leads into doc, which still owns the list: it may be used only while doc lives,
    // and pushing to it changes the document itself.
    return &listed;
}

// The host and port of every entry of a list (an entry without a port has `default_port`).
std::set<std::pair<std::string, std::uint64_t>> listed_hosts(const json::Value& listed, std::uint64_t default_port) {
    std::set<std::pair<std::string, std::uint64_t>> known;
    for (const auto& t : listed) {
        // Entries that are not objects or have no textual host are passed over, so one odd entry
        // in the file does not stop new ones from being added.
        if (!t.is_object() || !t.contains("host") || !t["host"].is_string()) continue;
        std::uint64_t port = default_port;
        // The port stays 64 bits wide, so a number too large for a port in the file is compared as
        // written and cannot wrap round to match a real one.
        if (t.contains("port") && t["port"].is_number_unsigned()) port = t["port"].get<std::uint64_t>();
        known.emplace(lowered_host(t["host"].get<std::string>()), port);
    }
    return known;
}

// Appends the targets whose host and port the tree does not list yet; the number appended.
Result<std::size_t> append_targets(json::Value& doc, const std::vector<SnmpTarget>& targets) {
    auto list = list_in(doc, "snmp", "targets");
    if (!list) return std::move(list).error();
    json::Value& listed = **list;
    // A target already listed is known by its host and port, whatever its credentials.
    auto known = listed_hosts(listed, 161);
    std::size_t added = 0;
    for (const auto& target : targets) {
        // emplace both tests and records the key, so repeats within the new targets are dropped
        // too. If the file lists "NAS" without a port, a target "nas" on 161 has the same key and
        // is skipped, and the stored entry keeps its credentials.
        if (!known.emplace(lowered_host(target.host), target.port).second) continue;
        listed.push_back(encode_target(target));
        ++added;
    }
    return added;
}

// The "source" list the file holds now (mock when it names none).
Result<SourceSet> source_in_tree(const json::Value& doc, const std::filesystem::path& path) {
    SourceSet source;
    if (doc.contains("source")) {
        const auto& now = doc["source"];
        // A value that is not a string takes the same error path as an unreadable list. Failing
        // here keeps the persist methods from replacing a source setting they could not
        // understand.
        auto parsed = now.is_string() ? SourceSet::parse(now.get<std::string>(), false) : std::nullopt;
        if (!parsed) return Error(fmt::format("config file {}: `source` is not a source list", path.string()));
        source = std::move(*parsed);
    }
    return source;
}

// Appends the apcupsd servers whose host and port the tree does not list yet; the number appended.
Result<std::size_t> append_apcupsd_servers(json::Value& doc, const std::vector<ApcupsdServer>& servers) {
    // Follows append_targets, with the apcupsd default port standing in for entries that name
    // none, so a listed "nas" and a new "nas" on that port are the same server.
    auto list = list_in(doc, "apcupsd", "servers");
    if (!list) return std::move(list).error();
    json::Value& listed = **list;
    auto known = listed_hosts(listed, kDefaultApcupsdPort);
    std::size_t added = 0;
    for (const auto& server : servers) {
        if (!known.emplace(lowered_host(server.host), server.port).second) continue;
        json::Value entry = json::Value::object();
        entry["host"] = server.host;
        entry["port"] = server.port;
        if (server.name) entry["name"] = *server.name;
        listed.push_back(std::move(entry));
        ++added;
    }
    return added;
}

}  // namespace

// Builds the JSON form of a target that append_targets stores. Optional values that are not set
// are left out and not written as null. Each version has its own branch, so a community does not
// end up in a version 3 entry, nor a v3 block in a v2c one.
json::Value encode_target(const SnmpTarget& target) {
    json::Value out = json::Value::object();
    out["host"] = target.host;
    out["port"] = target.port;
    if (target.name) out["name"] = *target.name;
    if (target.version == SnmpVersion::v2c) {
        out["version"] = "2c";
        if (target.community) out["community"] = *target.community;
        return out;
    }
    out["version"] = "3";
    if (target.v3) {
        const SnmpV3& v3 = *target.v3;
        json::Value block = json::Value::object();
        block["user"] = v3.user;
        // The enumerations are written through the same tables that decode them, which keeps the
        // file readable by the decode overloads above.
        block["security_level"] = std::string(spelling_of(v3.security_level, kLevelSpellings));
        if (v3.auth_proto) block["auth_proto"] = std::string(spelling_of(*v3.auth_proto, kAuthSpellings));
        if (v3.auth_key) block["auth_key"] = *v3.auth_key;
        if (v3.priv_proto) block["priv_proto"] = std::string(spelling_of(*v3.priv_proto, kPrivSpellings));
        if (v3.priv_key) block["priv_key"] = *v3.priv_key;
        if (!v3.context.empty()) block["context"] = v3.context;
        out["v3"] = std::move(block);
    }
    return out;
}

// Replaces cloud_url and source outright and leaves the other keys alone. Unlike the other persist
// methods it does not add to the existing source list.
Status AgentConfig::persist_enrollment(const std::filesystem::path& path, const std::string& cloud_url,
                                       const SourceSet& source) {
    bool exists = false;
    auto doc = read_config_tree(path, exists);
    if (!doc) return std::move(doc).error();
    (*doc)["cloud_url"] = cloud_url;
    (*doc)["source"] = source.to_string();
    // Neither of the two values is a secret, hence the wider mode for a new file. If the existing
    // file already holds SNMP credentials, write_config_tree still removes the access of others.
    return write_config_tree(path, *doc, 0666);
}

Result<std::size_t> AgentConfig::persist_snmp_targets(const std::filesystem::path& path,
                                                      const std::vector<SnmpTarget>& targets, bool watch_usb) {
    bool exists = false;
    auto doc = read_config_tree(path, exists);
    if (!doc) return std::move(doc).error();
    std::size_t added = 0;
    // Skipped for an empty list, because append_targets would otherwise leave an empty
    // snmp.targets in the file.
    if (!targets.empty()) {
        auto appended = append_targets(*doc, targets);
        if (!appended) return std::move(appended).error().context(fmt::format("config file {}", path.string()));
        added = *appended;
    }

    // The sources already in the file are kept and extended. With none named, the set starts as
    // mock; watch_usb turns it into usb, and a target then makes it "usb,snmp".
    auto source = source_in_tree(*doc, path);
    if (!source) return std::move(source).error();
    if (watch_usb) source->add(SourceKind::usb);
    if (!targets.empty()) source->add(SourceKind::snmp);
    (*doc)["source"] = source->to_string();
    // Communities and v3 keys go into the file: a new one is readable by its owner alone.
    if (auto s = write_config_tree(path, *doc, 0600); !s) return std::move(s).error();
    // Counts only targets that were new to the file; zero means that all were listed already or
    // none were given, though the file has still been rewritten.
    return added;
}

// ---- upsd servers ------------------------------------------------------------------------------

std::string NutServer::address() const {
    // Uses the trimmed, lowered host because this text also serves as the identity of a server in
    // validate and persist_nut_servers: " NAS " on port 3493 gives "nas:3493", and "::1" gives
    // "[::1]:3493".
    const std::string shown = lowered_host(host);
    if (shown.find(':') != std::string::npos) return fmt::format("[{}]:{}", shown, port);
    return fmt::format("{}:{}", shown, port);
}

// An empty list stands for one server with default settings, which is why NutConfig::validate does
// not treat it as an error.
std::vector<NutServer> NutConfig::effective_servers() const {
    if (servers.empty()) return {NutServer{}};
    return servers;
}

// Stricter about IPv6 than parse_apcupsd_server: an address with several colons must be in
// brackets, as it is otherwise unclear whether the last group is a port. Without a port the
// NutServer default stays.
Result<NutServer> parse_nut_server(std::string_view text) {
    NutServer server;
    text = util::trim_unicode_space(text);
    std::string_view host = text, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Error(fmt::format("\"{}\": no closing ]", text));
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return Error(fmt::format("\"{}\": junk after ]", text));
        if (!rest.empty()) port = rest.substr(1);
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos)
            return Error(fmt::format("\"{}\": an IPv6 address goes in brackets ([::1]:3493)", text));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) return Error(fmt::format("\"{}\": no host", text));
    server.host = std::string(host);
    // An empty view means that no port was given. "nas:" ends up here as well and is read like
    // "nas".
    if (!port.empty()) {
        auto n = parse_u64(port);
        if (!n || *n == 0 || *n > 65535) return Error(fmt::format("\"{}\": the port is not 1 to 65535", text));
        server.port = static_cast<std::uint16_t>(*n);
    }
    return server;
}

bool is_nut_ups_name(std::string_view name) {
    if (name.empty() || name.size() > 256) return false;
    // Non-ASCII bytes are refused whether char is signed or not: where it is signed they are
    // negative and fail the first comparison, otherwise they fail the second. Blanks, quotes and
    // backslashes have a meaning of their own in NUT's line protocol.
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != '\\'; });
}

Status NutConfig::validate() const {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        if (util::trim_unicode_space(s.host).empty()) return Error(fmt::format("nut.servers[{}]: host is empty", i));
        if (s.port == 0) return Error(fmt::format("nut.servers[{}]: port 0 is not a port", i));
        if (!seen.insert(s.address()).second)
            return Error(fmt::format("nut.servers[{}]: {} is listed twice", i, s.address()));
        // Absent and empty differ here: no list means every UPS of the server, while an empty list
        // would select none and is reported.
        if (s.ups) {
            if (s.ups->empty()) return Error(fmt::format("nut.servers[{}]: `ups` is empty (leave it out for every UPS)", i));
            for (const auto& name : *s.ups)
                if (!is_nut_ups_name(name))
                    return Error(fmt::format("nut.servers[{}]: \"{}\" is not a UPS name (printable, no blanks or quotes)",
                                             i, name));
        }
        if (s.username && !is_nut_ups_name(*s.username))
            return Error(fmt::format("nut.servers[{}]: username is empty or holds blanks or quotes", i));
        // A password may hold blanks and quotes, unlike a username, but no control characters,
        // because a line break would end the command early in NUT's line-based protocol. The cast
        // keeps bytes above 0x7f from counting as negative and so as control characters.
        const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
        if (s.password && (s.password->empty() || std::any_of(s.password->begin(), s.password->end(), control)))
            return Error(fmt::format("nut.servers[{}]: password is empty or holds control characters", i));
        // The comparison is true when exactly one of the two is set. After it, a username implies
        // a password, so the check for commands below needs to ask only for the username.
        if (s.password.has_value() != s.username.has_value())
            return Error(fmt::format("nut.servers[{}]: give both username and password, or neither", i));
        if (s.commands && !s.username)
            return Error(fmt::format("nut.servers[{}]: commands need a username and password", i));
    }
    return {};
}

// Adds the servers whose address the file does not list yet, switches the nut source on and
// returns how many were added. Entries already in the file are left as they are, so new
// credentials for a known address are not stored.
Result<std::size_t> AgentConfig::persist_nut_servers(const std::filesystem::path& path,
                                                     const std::vector<NutServer>& servers) {
    bool exists = false;
    auto doc = read_config_tree(path, exists);
    if (!doc) return std::move(doc).error();
    json::Value& nut = (*doc)["nut"];
    if (nut.is_null()) nut = json::Value::object();
    if (!nut.is_object()) return Error(fmt::format("config file {}: `nut` is not an object", path.string()));
    json::Value& listed = nut["servers"];
    if (listed.is_null()) listed = json::Value::array();
    if (!listed.is_array()) return Error(fmt::format("config file {}: `nut.servers` is not a list", path.string()));

    std::set<std::string> known;
    for (const auto& s : listed) {
        if (!s.is_object()) continue;
        // Starting from a default NutServer gives an entry without host or port the values it
        // would have when loaded, so it is recognised as the same server. listed_hosts differs in
        // that it skips entries without a host.
        NutServer there;
        if (s.contains("host") && s["host"].is_string()) there.host = s["host"].get<std::string>();
        if (s.contains("port") && s["port"].is_number_unsigned()) there.port = s["port"].get<std::uint16_t>();
        known.insert(there.address());
    }
    std::size_t added = 0;
    for (const auto& server : servers) {
        // insert also records the address, so a server given twice in one call is appended once.
        if (!known.insert(server.address()).second) continue;
        json::Value out = json::Value::object();
        out["host"] = server.host;
        out["port"] = server.port;
        if (server.ups) out["ups"] = *server.ups;
        if (server.username) out["username"] = *server.username;
        if (server.password) out["password"] = *server.password;
        if (server.tls != NutTls::automatic) out["tls"] = std::string(spelling_of(server.tls, kNutTlsSpellings));
        listed.push_back(std::move(out));
        ++added;
    }
    auto source = source_in_tree(*doc, path);
    if (!source) return std::move(source).error();
    // Done even when no server was given, since an empty list still means the default server;
    // persist_apcupsd_servers must not do so, because its section refuses an empty list.
    source->add(SourceKind::nut);
    (*doc)["source"] = source->to_string();
    // The entries may carry a password, so a file created here is readable and writable by its
    // owner alone. An error returned before this point leaves the file on disk unchanged.
    if (auto s = write_config_tree(path, *doc, 0600); !s) return std::move(s).error();
    return added;
}

Result<std::size_t> AgentConfig::persist_apcupsd_servers(const std::filesystem::path& path,
                                                         const std::vector<ApcupsdServer>& servers) {
    bool exists = false;
    auto doc = read_config_tree(path, exists);
    if (!doc) return std::move(doc).error();
    auto appended = append_apcupsd_servers(*doc, servers);
    if (!appended) return std::move(appended).error().context(fmt::format("config file {}", path.string()));
    auto source = source_in_tree(*doc, path);
    if (!source) return std::move(source).error();
    // apcupsd becomes a source only when there is a server to go with it. Servers that were
    // already listed count too, so a repeated call switches the source back on even if nothing is
    // appended.
    if (!servers.empty()) source->add(SourceKind::apcupsd);
    (*doc)["source"] = source->to_string();
    if (auto s = write_config_tree(path, *doc, 0600); !s) return std::move(s).error();
    return *appended;
}

}  // namespace ampvigil::config
