/*
 * Checks how an AgentConfig comes out of a JSON file, how environment variables then override it,
 * and how the result is resolved and validated. Many cases go through load_text, which writes the
 * JSON to a temporary config.json, loads it with a lookup built by env_of from a plain map, and
 * returns the config by value. Cases about a load that must fail call AgentConfig::load_with_env
 * themselves, because load_text reports a failed load as a test failure. Warnings are checked by
 * creating a logging::Capture before the load and searching it afterwards.
 */
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using namespace ampvigil::config;
using ampvigil::testing::TempDir;
using ampvigil::testing::write_text;

namespace {

// The lambda holds its own copy of the map, so the lookup stays usable after the caller's map is
// gone. An absent name gives nullopt and a name mapped to "" gives an empty string; the override
// tests depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A failed load is recorded with EXPECT because gtest's ASSERT macros return without a value and
// so need a void function. The caller then goes on with a default AgentConfig, so later mismatches
// in the same test may be mere consequences of the failure reported here.
AgentConfig load_text(const std::string& text, std::map<std::string, std::string> vars = {}) {
    TempDir dir;
    write_text(dir / "config.json", text);
    auto cfg = AgentConfig::load_with_env(dir / "config.json", env_of(std::move(vars)));
    EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error().report());
    return cfg.ok() ? *cfg : AgentConfig{};
}

}  // namespace

// A missing file is not an error: it must give the same values as a file holding an empty object.
// One loop applies the same expectations to both configs, so the two cases cannot drift apart.
TEST(ConfigLoad, MissingFileAndEmptyObjectGiveTheDefaults) {
    TempDir dir;
    auto missing = AgentConfig::load_with_env(dir / "absent.json", env_of({}));
    ASSERT_TRUE(missing.ok());
    for (const AgentConfig& cfg : {*missing, load_text("{}")}) {
        EXPECT_EQ(cfg.cloud_url, "");
        EXPECT_EQ(cfg.identity_path, "/etc/ampvigil/identity.json");
        EXPECT_EQ(cfg.source, SourceKind::mock);
        EXPECT_EQ(cfg.log_level, "info");
        // These fields are optionals, and joining them with || makes the check fail as soon as one
        // holds a value, even an empty string.
        EXPECT_FALSE(cfg.log_dir || cfg.hostname || cfg.command_signing_public_key || cfg.buffer_path);
        EXPECT_EQ(cfg.max_events, 10000u);
        EXPECT_EQ(cfg.max_samples, 5000u);
        EXPECT_TRUE(cfg.snmp.targets.empty());
        EXPECT_EQ(cfg.resolved_buffer_path(), "/etc/ampvigil/buffer.db");
        EXPECT_EQ(cfg.resolved_log_dir(), "/var/log/ampvigil");
    }
    EXPECT_EQ(platform_config_path(), "/etc/ampvigil/config.json");
}

// Each key replaces just its own field: max_events becomes 50 while max_samples keeps its default
// of 5000. Unknown keys are accepted at the top level ("unknown") and inside a v3 block ("extra"),
// and null for the optional hostname means the same as leaving it out.
TEST(ConfigLoad, FileKeysReplaceFieldsOneByOne) {
    auto cfg = load_text(R"({"max_events": 50, "unknown": {"x": [1]}, "hostname": null,
        "snmp": {"targets": [{"host": "ups1"}, {"host": "ups2", "port": 1161, "version": "3",
                 "v3": {"user": "u", "security_level": "authnopriv", "auth_proto": "sha", "auth_key": "k", "extra": 1,
                        "context": "ups-a"},
                 "community": "c", "name": "rack"}]}})");
    EXPECT_EQ(cfg.max_events, 50u);
    EXPECT_EQ(cfg.max_samples, 5000u);
    EXPECT_EQ(cfg.log_level, "info");
    EXPECT_FALSE(cfg.hostname);
    ASSERT_EQ(cfg.snmp.targets.size(), 2u);
    // The first target names only its host, so its port and version show the defaults of a target:
    // 161 and v2c.
    EXPECT_EQ(cfg.snmp.targets[0].port, 161);
    EXPECT_EQ(cfg.snmp.targets[0].version, SnmpVersion::v2c);
    EXPECT_EQ(cfg.snmp.targets[1].port, 1161);
    EXPECT_EQ(cfg.snmp.targets[1].version, SnmpVersion::v3);
    EXPECT_EQ(cfg.snmp.targets[1].v3->security_level, SnmpSecurityLevel::auth_no_priv);
    EXPECT_EQ(cfg.snmp.targets[1].v3->auth_proto, SnmpAuthProto::sha);
    EXPECT_EQ(cfg.snmp.targets[1].v3->context, "ups-a");
    // A v3 block without a context must give an empty string.
    EXPECT_EQ(load_text(R"({"snmp": {"targets": [{"host": "h", "version": "3", "v3": {"user": "u"}}]}})")
                  .snmp.targets[0].v3->context,
              "");
    EXPECT_EQ(cfg.snmp.targets[1].community, "c");
}

// A target's own poll key wins, and a target without one takes the section's mode. poll_mode works
// this out from the target it is given, so code that needs the mode in force has to ask it and not
// read the section's poll field.
TEST(ConfigLoad, PollModeOfTheSectionAndEachTarget) {
    const auto defaults = load_text(R"({"snmp": {"targets": [{"host": "a"}, {"host": "b", "poll": "packed"}]}})");
    EXPECT_EQ(defaults.snmp.poll, SnmpPollMode::per_object);
    EXPECT_EQ(defaults.snmp.poll_mode(defaults.snmp.targets[0]), SnmpPollMode::per_object);
    EXPECT_EQ(defaults.snmp.poll_mode(defaults.snmp.targets[1]), SnmpPollMode::packed);

    // With the section set to packed, target a inherits packed and b overrides it with per_object.
    // Target c spells null, which counts as not set and so inherits too; null for the section's
    // own poll is a parse error instead.
    const auto packed = load_text(R"({"snmp": {"poll": "packed", "targets": [{"host": "a"},
        {"host": "b", "poll": "per_object"}, {"host": "c", "poll": null}]}})");
    EXPECT_EQ(packed.snmp.poll, SnmpPollMode::packed);
    EXPECT_EQ(packed.snmp.poll_mode(packed.snmp.targets[0]), SnmpPollMode::packed);
    EXPECT_EQ(packed.snmp.poll_mode(packed.snmp.targets[1]), SnmpPollMode::per_object);
    EXPECT_EQ(packed.snmp.poll_mode(packed.snmp.targets[2]), SnmpPollMode::packed);
    EXPECT_TRUE(packed.snmp.validate().ok());
    // The ceiling of requests in flight: the default unless set; zero is refused.
    EXPECT_EQ(defaults.snmp.max_in_flight, 256u);
    auto paced = load_text(R"({"snmp": {"max_in_flight": 32, "targets": [{"host": "a"}]}})");
    EXPECT_EQ(paced.snmp.max_in_flight, 32u);
    EXPECT_TRUE(paced.snmp.validate().ok());
    // The zero is put into the loaded struct by hand, so this checks validate() itself and not the
    // JSON reader.
    paced.snmp.max_in_flight = 0;
    ASSERT_FALSE(paced.snmp.validate().ok());
    EXPECT_EQ(paced.snmp.validate().error().report(), "snmp.max_in_flight must be at least 1");

    // Targets from the environment carry their own mode; the section's mode stays the file's.
    const auto env = load_text(R"({"snmp": {"poll": "packed"}})",
                               {{"UPS_SNMP_TARGETS", R"([{"host":"a","poll":"per_object"},{"host":"b"}])"}});
    // The variable supplies a target list but no section, so b, which has no mode of its own,
    // falls back to the packed of the file.
    EXPECT_EQ(env.snmp.poll_mode(env.snmp.targets[0]), SnmpPollMode::per_object);
    EXPECT_EQ(env.snmp.poll_mode(env.snmp.targets[1]), SnmpPollMode::packed);
}

TEST(ConfigLoad, MibOfEachTargetFromTheFileAndTheEnvironment) {
    const auto cfg = load_text(R"({"snmp": {"targets": [{"host": "a"}, {"host": "b", "mib": "auto"},
        {"host": "c", "mib": "ups-mib"}, {"host": "d", "mib": "apc"}, {"host": "e", "mib": "xups"}]}})");
    // In the order of the targets in the JSON above. The first two entries are equal because a
    // target without a mib key and one that says "auto" both mean automatic detection in the
    // config.
    const SnmpMib expected[] = {SnmpMib::automatic, SnmpMib::automatic, SnmpMib::ups_mib, SnmpMib::apc, SnmpMib::xups};
    ASSERT_EQ(cfg.snmp.targets.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(cfg.snmp.targets[i].mib, expected[i]) << i;

    const auto env = load_text("{}", {{"UPS_SNMP_TARGETS", R"([{"host":"a","mib":"xups"},{"host":"b"}])"}});
    ASSERT_EQ(env.snmp.targets.size(), 2u);
    EXPECT_EQ(env.snmp.targets[0].mib, SnmpMib::xups);
    EXPECT_EQ(env.snmp.targets[1].mib, SnmpMib::automatic);
    // A misspelt MIB in the environment is refused like any other malformed target list.
    const auto bad = load_text("{}", {{"UPS_SNMP_TARGETS", R"([{"host":"a","mib":"APC"}])"}});
    // MIB names are case-sensitive, so "APC" does not match apc. The whole list is dropped instead
    // of keeping host a with a default MIB, and since the file has no targets either, none are
    // left.
    EXPECT_TRUE(bad.snmp.targets.empty());
}

// Pins the exact wording and position of reader errors. The outer message names the file and the
// second entry of the chain gives the cause.
TEST(ConfigLoad, MalformedFilesFailWithTheReaderMessage) {
    struct Case {
        const char* text;
        const char* cause;
    };
    // The column tells where the reader stood. A bad value is reported at its first character: in
    // {"source": "SNMP"} the opening quote of the value is column 12. A repeated key is reported
    // at its second occurrence, column 19. A missing field is known only once its object has
    // ended, so the position is one past the closing brace: the target {"port": 161} ends at
    // column 35 and the error says 36. Changing the spacing of a text therefore changes its
    // expected column.
    const Case cases[] = {
        {R"({"source": "SNMP"})",
         "unknown variant `SNMP`, expected one of `mock`, `usb`, `snmp`, `nut`, `apcupsd` or `serial` at line 1 column 12"},
        {R"({"cloud_url": 5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        {R"({"max_events": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
        {R"({"log_level": null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"max_events": 1, "max_events": 2})", "duplicate field `max_events` at line 1 column 19"},
        {R"({"snmp": {"targets": [{"port": 161}]}})", "missing field `host` at line 1 column 36"},
        {R"({"snmp": {"targets": [{"host": "h", "port": 70000}]}})", "invalid value: integer `70000`, expected u16 at line 1 column 45"},
        {R"({"snmp": {"targets": [{"host": "h", "v3": {}}]}})", "missing field `user` at line 1 column 45"},
        {R"({"snmp": {"targets": [{"host": "h", "version": "v4"}]}})",
         "unknown variant `v4`, expected one of `2c`, `v2c`, `2`, `3` or `v3` at line 1 column 48"},
        {R"({"snmp": {"poll": "Packed"}})", "unknown variant `Packed`, expected one of `per_object` or `packed` at line 1 column 19"},
        {R"({"snmp": {"poll": null}})", "invalid type: null, expected a string at line 1 column 19"},
        {R"({"snmp": {"max_in_flight": -4}})", "invalid value: integer `-4`, expected u32 at line 1 column 28"},
        {R"({"snmp": {"targets": [{"host": "h", "poll": "bulk"}]}})",
         "unknown variant `bulk`, expected one of `per_object` or `packed` at line 1 column 45"},
        {R"({"snmp": {"targets": [{"host": "h", "mib": "powernet"}]}})",
         "unknown variant `powernet`, expected one of `auto`, `ups-mib`, `apc` or `xups` at line 1 column 44"},
        {"[]", "invalid type: sequence, expected struct AgentConfig at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 2"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "config.json", c.text);
        auto cfg = AgentConfig::load_with_env(dir / "config.json", env_of({}));
        ASSERT_FALSE(cfg.ok()) << c.text;
        // An ASSERT, because chain()[1] is read below and would be out of range if the cause were
        // missing.
        ASSERT_EQ(cfg.error().chain().size(), 2u) << c.text;
        EXPECT_EQ(cfg.error().message(), "parsing config file " + (dir / "config.json").string() + " as JSON");
        EXPECT_EQ(cfg.error().chain()[1], c.cause) << c.text;
    }
}

// Only absence means defaults. A path that exists but cannot be read as a file must fail, and with
// the "reading" message, so that it can be told from a file with bad JSON, which says "parsing".
TEST(ConfigLoad, UnreadableFileIsAReadError) {
    TempDir dir;
    auto cfg = AgentConfig::load_with_env(dir.path(), env_of({}));  // a directory
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "reading config file " + dir.path().string());
    EXPECT_EQ(cfg.error().chain().size(), 2u);
}

// The values are taken as they come: " debug " keeps its blanks, and an empty UPS_IDENTITY_PATH
// replaces the default path with "". UPS_SNMP_TARGETS replaces the file's list as a whole, so
// "fromfile" is gone and not merged with a and b.
TEST(ConfigEnv, VariablesOverrideTheFile) {
    auto cfg = load_text(R"({"cloud_url": "https://file", "snmp": {"targets": [{"host": "fromfile"}]}})",
                         {{"UPS_CLOUD_URL", "https://env"},
                          {"UPS_IDENTITY_PATH", ""},
                          {"UPS_LOG_LEVEL", " debug "},
                          {"UPS_LOG_DIR", "/tmp/logs"},
                          {"UPS_HOSTNAME", ""},
                          {"UPS_COMMAND_PUBKEY", "key"},
                          {"UPS_BUFFER_PATH", "/tmp/b.db"},
                          {"UPS_SNMP_TARGETS", R"([{"host":"a"},{"host":"b","port":2}])"}});
    EXPECT_EQ(cfg.cloud_url, "https://env");
    EXPECT_EQ(cfg.identity_path, "");
    EXPECT_EQ(cfg.log_level, " debug ");
    EXPECT_EQ(cfg.log_dir, "/tmp/logs");
    // The optional holds an empty string here. A hostname that was never set would be nullopt and
    // would not compare equal to "".
    EXPECT_EQ(cfg.hostname, "");
    EXPECT_EQ(cfg.command_signing_public_key, "key");
    EXPECT_EQ(cfg.resolved_buffer_path(), "/tmp/b.db");
    ASSERT_EQ(cfg.snmp.targets.size(), 2u);
    EXPECT_EQ(cfg.snmp.targets[0].host, "a");
    EXPECT_EQ(cfg.snmp.targets[1].port, 2);
}

// Where the outbox goes: UPS_BUFFER_PATH, then the file's buffer_path, then the state directory
// a unit's StateDirectory= names (its first, when it lists several), then the built-in place.
TEST(ConfigEnv, OutboxPlaceFollowsVariableFileStateDirectoryDefault) {
    struct Case {
        const char* file;
        std::map<std::string, std::string> vars;
        const char* expected;
    };
    // The rows climb the precedence: nothing set, the state directory alone, the file's key over
    // it, and the variable over both. For "/var/lib/ampvigil:/var/lib/other" the part before the
    // colon is used, with buffer.db added to it. An empty STATE_DIRECTORY counts as unset,
    // otherwise the outbox would end up at "/buffer.db" or in the working directory.
    const Case cases[] = {
        {"{}", {}, "/etc/ampvigil/buffer.db"},
        {"{}", {{"STATE_DIRECTORY", "/var/lib/ampvigil"}}, "/var/lib/ampvigil/buffer.db"},
        {"{}", {{"STATE_DIRECTORY", "/var/lib/ampvigil:/var/lib/other"}}, "/var/lib/ampvigil/buffer.db"},
        {"{}", {{"STATE_DIRECTORY", ""}}, "/etc/ampvigil/buffer.db"},
        {R"({"buffer_path": "/srv/outbox.db"})", {{"STATE_DIRECTORY", "/var/lib/ampvigil"}}, "/srv/outbox.db"},
        {R"({"buffer_path": "/srv/outbox.db"})",
         {{"STATE_DIRECTORY", "/var/lib/ampvigil"}, {"UPS_BUFFER_PATH", "/tmp/b.db"}},
         "/tmp/b.db"},
        {"{}", {{"STATE_DIRECTORY", "/var/lib/ampvigil"}, {"UPS_BUFFER_PATH", "/tmp/b.db"}}, "/tmp/b.db"},
    };
    for (const auto& c : cases) {
        auto cfg = load_text(c.file, c.vars);
        // resolved_buffer_path() takes no lookup, so what it needs from the environment has to be
        // recorded in the config during the load.
        EXPECT_EQ(cfg.resolved_buffer_path(), c.expected) << c.file;
    }
}

// The key is optional: without it the field holds no value, and with it the path is kept as
// written.
TEST(ConfigLoad, CaFileIsReadFromTheFile) {
    EXPECT_FALSE(load_text("{}").ca_file);
    EXPECT_EQ(load_text(R"({"ca_file": "/etc/ampvigil/private-ca.pem"})").ca_file, "/etc/ampvigil/private-ca.pem");
}

TEST(ConfigEnv, NumbersFollowTheUnsignedDecimalRule) {
    struct Case {
        const char* text;
        std::uint64_t expected;
    };
    // A single leading plus and leading zeros are accepted, so "+008" is 8. Blanks, a minus sign,
    // an exponent, a hex prefix or no digits at all make the value unusable, and 7 from the file
    // stays. 18446744073709551615 is the largest 64-bit unsigned number; one more overflows and is
    // ignored too, not clamped.
    const Case cases[] = {
        {"+20", 20},  {"20", 20},   {"0", 0},      {"20 ", 7},  {" 20", 7},
        {"-1", 7},    {"", 7},      {"+", 7},      {"1e3", 7},  {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 7}, {"0x10", 7},  {"+008", 8}, {"12", 12},
    };
    for (const auto& c : cases) {
        // The file sets 7 for both limits because it differs from their defaults, 10000 and 5000.
        // A result of 7 thus proves that a refused variable falls back to the file and not to the
        // default.
        auto cfg = load_text(R"({"max_events": 7, "max_samples": 7})",
                             {{"UPS_MAX_EVENTS", c.text}, {"UPS_MAX_SAMPLES", c.text}});
        EXPECT_EQ(cfg.max_events, c.expected) << "'" << c.text << "'";
        EXPECT_EQ(cfg.max_samples, c.expected) << "'" << c.text << "'";
    }
}

// The file says usb, which is not the default source, so an ignored variable shows up as usb and
// not as mock.
TEST(ConfigEnv, SourceIsTrimmedAndCaseFoldedOrIgnoredWithAWarning) {
    struct Case {
        const char* text;
        SourceKind expected;
        bool warns;
    };
    // Trimming covers Unicode blanks as well: U+00A0 and U+3000 around "snmp" are removed, just
    // like the plain spaces and the newline. An empty value is unknown here and warns, unlike an
    // empty UPS_HOSTNAME, which is taken over.
    const Case cases[] = {{" SNMP ", SourceKind::snmp, false}, {"\u00a0snmp\u3000", SourceKind::snmp, false},
                          {"Usb", SourceKind::usb, false},
                          {"mock\n", SourceKind::mock, false}, {"", SourceKind::usb, true},
                          {"modbus", SourceKind::usb, true}};
    for (const auto& c : cases) {
        logging::Capture capture;
        auto cfg = load_text(R"({"source": "usb"})", {{"UPS_SOURCE", c.text}});
        EXPECT_EQ(cfg.source, c.expected) << c.text;
        auto warnings = capture.find("ignoring unknown UPS_SOURCE");
        // An ASSERT, since warnings[0] is read next. It also checks that accepted values log no
        // such warning and that a refused one logs it exactly once.
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.text;
        if (c.warns) {
            EXPECT_EQ(warnings[0].target, "ampvigil::config");
            EXPECT_EQ(warnings[0].get("value"), c.text);
        }
    }
}

TEST(ConfigOfflineCollection, FileKeyThenEnvironmentSwitch) {
    EXPECT_FALSE(load_text("{}").offline_collection);
    EXPECT_TRUE(load_text(R"({"offline_collection": true})").offline_collection);
    struct Case {
        const char* file;  // the file's value
        const char* env;   // UPS_OFFLINE_COLLECTION
        bool expected;
        bool warns;
    };
    // After trimming and case folding, 1, true, yes and on switch it on, and 0, false, no and off
    // switch it off. In the rows with an accepted word the file holds the opposite value, so the
    // result can only come from the variable. In the warning rows the result equals the file's
    // value: "2", "enabled", "y" and "" change nothing.
    const Case cases[] = {
        {"false", "1", true, false},     {"false", " TRUE ", true, false}, {"false", "yes", true, false},
        {"false", "On", true, false},    {"true", "0", false, false},      {"true", "false", false, false},
        {"true", "NO", false, false},    {"true", "off\n", false, false},  {"true", "", true, true},
        {"false", "2", false, true},     {"false", "enabled", false, true}, {"true", "y", true, true},
    };
    for (const auto& c : cases) {
        logging::Capture capture;
        // Doubled braces are literal ones for fmt and the inner {} takes the value, so "false"
        // gives {"offline_collection": false}.
        auto cfg = load_text(fmt::format(R"({{"offline_collection": {}}})", c.file), {{"UPS_OFFLINE_COLLECTION", c.env}});
        EXPECT_EQ(cfg.offline_collection, c.expected) << "'" << c.env << "'";
        auto warnings = capture.find("ignoring UPS_OFFLINE_COLLECTION that is not a switch");
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << "'" << c.env << "'";
        if (c.warns) EXPECT_EQ(warnings[0].get("value"), c.env);
    }
    // Only a JSON boolean is a switch in the file.
    for (const char* bad : {R"({"offline_collection": "true"})", R"({"offline_collection": 1})"}) {
        // Loaded directly, because a failure is the expected outcome and load_text would count it
        // against the test.
        TempDir dir;
        write_text(dir / "config.json", bad);
        EXPECT_FALSE(AgentConfig::load_with_env(dir / "config.json", env_of({})).ok()) << bad;
    }
}

TEST(ConfigEnv, MalformedTargetsKeepTheFileTargetsWithAWarning) {
    // Three ways to be malformed: not JSON at all, an element without the required host, and a
    // single object where an array is expected. None of them may cost the targets the file already
    // lists.
    for (const char* bad : {"not json", R"([{"port":1}])", R"({"host":"a"})"}) {
        logging::Capture capture;
        auto cfg = load_text(R"({"snmp": {"targets": [{"host": "fromfile"}]}})", {{"UPS_SNMP_TARGETS", bad}});
        ASSERT_EQ(cfg.snmp.targets.size(), 1u) << bad;
        EXPECT_EQ(cfg.snmp.targets[0].host, "fromfile");
        auto w = capture.find("ignoring malformed UPS_SNMP_TARGETS");
        ASSERT_EQ(w.size(), 1u) << bad;
        EXPECT_TRUE(w[0].get("error").has_value());
    }
    // "[]" is a well-formed list, so it does replace the file's targets. The config still loads;
    // it is validate() that refuses the empty list.
    auto emptied = load_text(R"({"snmp": {"targets": [{"host": "fromfile"}]}})", {{"UPS_SNMP_TARGETS", "[]"}});
    EXPECT_TRUE(emptied.snmp.targets.empty());
    EXPECT_FALSE(emptied.snmp.validate().ok());
}

// The order is the configured hostname, then COMPUTERNAME, then HOSTNAME, then the word "unknown".
TEST(ConfigResolve, HostnamePrecedence) {
    AgentConfig cfg;
    EXPECT_EQ(cfg.resolved_hostname(env_of({})), "unknown");
    EXPECT_EQ(cfg.resolved_hostname(env_of({{"HOSTNAME", "h"}})), "h");
    // Being set is what counts, not having content: the empty COMPUTERNAME wins over HOSTNAME=h
    // and the result is "".
    EXPECT_EQ(cfg.resolved_hostname(env_of({{"HOSTNAME", "h"}, {"COMPUTERNAME", ""}})), "");
    cfg.hostname = "configured";
    EXPECT_EQ(cfg.resolved_hostname(env_of({{"HOSTNAME", "h"}, {"COMPUTERNAME", "c"}})), "configured");
}

TEST(SnmpValidation, FirstProblemIsReportedExactly) {
    auto target = [](std::string host) {
        SnmpTarget t;
        t.host = std::move(host);
        return t;
    };
    // The security level and the keys are chosen independently, so that a target can claim a level
    // its keys do not support, such as auth_priv with an authentication key but no privacy key.
    auto v3 = [&](SnmpSecurityLevel level, bool auth, bool priv, std::string user = "u") {
        SnmpTarget t = target("h");
        t.version = SnmpVersion::v3;
        SnmpV3 creds;
        creds.user = std::move(user);
        creds.security_level = level;
        if (auth) {
            creds.auth_proto = SnmpAuthProto::sha;
            creds.auth_key = "k";
        }
        if (priv) {
            creds.priv_proto = SnmpPrivProto::aes;
            creds.priv_key = "p";
        }
        t.v3 = creds;
        return t;
    };
    SnmpTarget no_block = target("h");
    no_block.version = SnmpVersion::v3;
    struct Case {
        std::vector<SnmpTarget> targets;
        const char* error;
    };
    // Indexes in the messages count from 0, so a blank second host is targets[1]. A host made only
    // of U+00A0 and U+2003 is blank too, and so is a user of one space. The level decides which
    // keys are needed: auth_no_priv asks for the auth pair, and auth_priv for the priv pair as
    // well. An empty error marks a valid list.
    const Case cases[] = {
        {{}, "source=snmp but snmp.targets is empty \u2014 configure at least one SNMP target"},
        {{target("ok"), target("  ")}, "snmp.targets[1]: host is empty"},
        {{target("\u00a0\u2003")}, "snmp.targets[0]: host is empty"},
        {{no_block}, "snmp.targets[0]: version 3 requires a `v3` block"},
        {{v3(SnmpSecurityLevel::no_auth_no_priv, false, false, " ")}, "snmp.targets[0].v3: user is empty"},
        {{v3(SnmpSecurityLevel::auth_no_priv, false, false)}, "snmp.targets[0].v3: security_level requires auth_proto + auth_key"},
        {{v3(SnmpSecurityLevel::auth_priv, true, false)}, "snmp.targets[0].v3: authpriv requires priv_proto + priv_key"},
        {{v3(SnmpSecurityLevel::auth_no_priv, true, false)}, ""},
        {{v3(SnmpSecurityLevel::auth_priv, true, true), target("x")}, ""},
    };
    for (const auto& c : cases) {
        // Brace initialization fills the first member, so targets has to stay the first field of
        // SnmpConfig. The other fields keep their defaults, which is why the max_in_flight rule
        // does not interfere.
        SnmpConfig cfg{c.targets};
        auto s = cfg.validate();
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(s.ok()) << s.error().report();
        } else {
            ASSERT_FALSE(s.ok()) << c.error;
            EXPECT_EQ(s.error().report(), c.error);
        }
    }
}

// Loading checks the form of the JSON and validate() checks that the fields fit together. A caller
// that skips validate() can therefore hold a version 3 target whose v3 optional is empty.
TEST(SnmpValidation, VersionThreeWithoutBlockLoadsButFailsValidation) {
    auto cfg = load_text(R"({"snmp": {"targets": [{"host": "h", "version": "3"}]}})");
    auto s = cfg.snmp.validate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "snmp.targets[0]: version 3 requires a `v3` block");
}

TEST(SnmpValidation, CommandKeysBelongToTheirVersion) {
    // Spliced into several rows below, so that each of them is a complete version 3 target apart
    // from the key under test.
    const std::string v3 = R"("version": "3", "v3": {"user": "ops"})";
    struct Case {
        std::string target;  // the members of one target object after "host"
        const char* error;   // "" when valid
        bool takes_commands;
    };
    // For v2c the presence of write_community decides and null counts as absent. An empty one
    // still makes takes_commands() true, and only validate() refuses it, so takes_commands() alone
    // does not show that a target is usable. On a v2c target even "commands": false is an error,
    // because the key itself does not belong there. A version 3 target needs commands to be true,
    // and a write_community does not count for it.
    const Case cases[] = {
        {R"()", "", false},
        {R"(, "community": "public")", "", false},
        {R"(, "write_community": "private")", "", true},
        {R"(, "write_community": null)", "", false},
        {R"(, "write_community": "")", "snmp.targets[0]: write_community is empty", true},
        {R"(, "commands": true)",
         "snmp.targets[0]: `commands` is for version 3 targets (a v2c target takes commands through `write_community`)",
         false},
        {R"(, "commands": false)",
         "snmp.targets[0]: `commands` is for version 3 targets (a v2c target takes commands through `write_community`)",
         false},
        {", " + v3, "", false},
        {", " + v3 + R"(, "commands": true)", "", true},
        {", " + v3 + R"(, "commands": false)", "", false},
        {", " + v3 + R"(, "write_community": "private")",
         "snmp.targets[0]: `write_community` is for v2c targets (a version 3 target takes commands with `commands: "
         "true`)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Each fragment starts with its own comma, so `, "community": "public"` turns into
        // {"host": "h", "community": "public"} and the empty fragment leaves just the host.
        auto cfg = load_text(R"({"snmp": {"targets": [{"host": "h")" + c.target + "}]}}");
        ASSERT_EQ(cfg.snmp.targets.size(), 1u);
        EXPECT_EQ(cfg.snmp.targets[0].takes_commands(), c.takes_commands);
        auto s = cfg.snmp.validate();
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(s.ok()) << s.error().report();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().report(), c.error);
        }
    }
    // A wrongly typed key is a parse error like any other.
    for (const char* bad : {R"("commands": "yes")", R"("write_community": 7)"}) {
        TempDir dir;
        write_text(dir / "config.json", std::string(R"({"snmp": {"targets": [{"host": "h", )") + bad + "}]}}");
        EXPECT_FALSE(AgentConfig::load_with_env(dir / "config.json", env_of({})).ok()) << bad;
    }
}

TEST(ConfigSources, SeveralSourcesInTheFileAndInUpsSource) {
    using Kinds = std::vector<SourceKind>;
    struct Case {
        const char* file;     // the file's "source" value, as JSON
        const char* env;      // UPS_SOURCE, or nullptr
        bool loads;
        Kinds expected;
        const char* written;  // how the file would be written back
    };
    // Blanks after a comma are accepted in the file and the order of the names is kept, so "snmp,
    // usb" is written back as "snmp,usb". The variable also folds case and trims, but it is used
    // whole or not at all: "snmp,snmp" is not reduced to one snmp, it is ignored and usb from the
    // file stays.
    const Case cases[] = {
        {R"("snmp")", nullptr, true, {SourceKind::snmp}, "snmp"},
        {R"("usb,snmp")", nullptr, true, {SourceKind::usb, SourceKind::snmp}, "usb,snmp"},
        {R"("snmp, usb")", nullptr, true, {SourceKind::snmp, SourceKind::usb}, "snmp,usb"},
        {R"("mock,usb,snmp")", nullptr, true, {SourceKind::mock, SourceKind::usb, SourceKind::snmp}, "mock,usb,snmp"},
        // The file spells names exactly and each once, as it does every enumeration.
        {R"("USB,snmp")", nullptr, false, {}, ""},
        {R"("usb,usb")", nullptr, false, {}, ""},
        {R"("usb,,snmp")", nullptr, false, {}, ""},
        {R"("usb,")", nullptr, false, {}, ""},
        {R"(["usb", "snmp"])", nullptr, false, {}, ""},
        // The variable is read leniently, and a list it cannot use leaves the file's value.
        {R"("usb")", " SNMP , Usb ", true, {SourceKind::snmp, SourceKind::usb}, "snmp,usb"},
        {R"("usb")", "snmp,snmp", true, {SourceKind::usb}, "usb"},
        {R"("usb")", "snmp;usb", true, {SourceKind::usb}, "usb"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir / "config.json", std::string(R"({"source": )") + c.file + "}");
        std::map<std::string, std::string> vars;
        // A null env leaves the variable out of the map. Setting it to "" instead would be a
        // different case, one that is ignored with a warning.
        if (c.env) vars["UPS_SOURCE"] = c.env;
        auto cfg = AgentConfig::load_with_env(dir / "config.json", env_of(vars));
        ASSERT_EQ(cfg.ok(), c.loads) << c.file;
        // {"source": takes ten columns and a space the eleventh, so the value starts at column 12
        // whichever text the row supplies. A fault inside a list, such as the second usb, is
        // reported at the start of the value too.
        if (!c.loads) {
            // The message points at the value of "source".
            EXPECT_NE(cfg.error().report().find("at line 1 column 12"), std::string::npos) << cfg.error().report();
            continue;
        }
        EXPECT_EQ(cfg->source.kinds(), c.expected) << c.file;
        EXPECT_EQ(cfg->source.to_string(), c.written) << c.file;
        EXPECT_EQ(cfg->source.several(), c.expected.size() > 1) << c.file;
    }
}

// A set equals a kind only when that kind is its sole member, so after snmp is added it no longer
// equals usb. Code that wants to know whether a source is among several has to use contains().
TEST(ConfigSources, OneSourceComparesAsItsKindAndAddingReplacesOnlyALoneMock) {
    config::SourceSet set = SourceKind::usb;
    EXPECT_EQ(set, SourceKind::usb);
    EXPECT_FALSE(set == SourceKind::snmp);
    set.add(SourceKind::snmp);
    // Adding a kind that is already there changes nothing, hence one snmp in the text below.
    set.add(SourceKind::snmp);
    EXPECT_EQ(set.to_string(), "usb,snmp");
    EXPECT_FALSE(set == SourceKind::usb);
    EXPECT_TRUE(set.contains(SourceKind::usb) && set.contains(SourceKind::snmp));

    // A default set is mock alone and stands for nothing chosen yet, so the first real source
    // takes its place.
    config::SourceSet mock;  // the default
    mock.add(SourceKind::snmp);
    EXPECT_EQ(mock, SourceKind::snmp);
    // Here mock was listed next to another source, so it is a choice and stays when snmp is added.
    auto mixed = config::SourceSet::parse("mock,usb");
    ASSERT_TRUE(mixed);
    mixed->add(SourceKind::snmp);
    EXPECT_EQ(mixed->to_string(), "mock,usb,snmp");
}
