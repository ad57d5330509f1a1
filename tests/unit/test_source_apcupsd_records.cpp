// apcupsd's status records as the snapshot, the status bits and the identity. The record lines
// are as Debian's apcupsd 3.14.14 printed them (its SNMP driver reading a Smart-UPS X 750's card
// through snmpsim), trailing blanks included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "source/apcupsd/apcupsd_source.hpp"
#include "source/apcupsd/nis.hpp"
#include "source/apcupsd/records.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::apcupsd;

namespace {

// One full answer while the UPS was on utility power.
const std::vector<std::string> kOnline = {
    "APC      : 001,030,0695",
    "DATE     : 2026-12-18 08:02:14 +0000  ",
    "HOSTNAME : vm",
    "VERSION  : 3.14.14 (31 May 2016) debian",
    "UPSNAME  : testups",
    "CABLE    : Ethernet Link",
    "DRIVER   : SNMP UPS Driver",
    "UPSMODE  : ",
    "STARTTIME: 2026-12-18 08:02:09 +0000  ",
    "SHARE    : ",
    "MODEL    : Smart-UPS X 750",
    "STATUS   : ONLINE ",
    "LINEV    : 232.0 Volts",
    "LOADPCT  : 20.0 Percent",
    "BCHARGE  : 100.0 Percent",
    "TIMELEFT : 95.0 Minutes",
    "MBATTCHG : 10 Percent",
    "MINTIMEL : 5 Minutes",
    "MAXTIME  : 0 Seconds",
    "OUTPUTV  : 232.0 Volts",
    "ITEMP    : 31.0 C",
    "BATTV    : 54.0 Volts",
    "LINEFREQ : 50.0 Hz",
    "NUMXFERS : 0",
    "TONBATT  : 0 Seconds",
    "CUMONBATT: 0 Seconds",
    "XOFFBATT : N/A",
    "STATFLAG : 0x05000008",
    "SERIALNO : <private>",
    "FIRMWARE : UPS 09.9 (ID20)",
    "END APC  : 2026-12-18 08:02:15 +0000  ",
};

// Builds records from a copy of the lines, so the caller's fixture stays as it was for the next
// case. The lines must not be empty, because a record without a match is inserted before the last
// one.
Records with(std::vector<std::string> lines, const std::vector<std::string>& replaced) {
    for (const auto& r : replaced) {
        // The name keeps the padding before the colon, so an override has to be padded like the
        // fixture. "STATUS: X" would not match "STATUS   : ONLINE "; it would be added near the
        // end, where it loses to the first record of that name.
        const auto name = r.substr(0, r.find(':'));
        bool found = false;
        for (auto& l : lines)
            if (l.substr(0, l.find(':')) == name) {
                l = r;
                found = true;
            }
        // Inserting one place before the end keeps the END APC record last.
        if (!found) lines.insert(lines.end() - 1, r);
    }
    return parse_records(lines).value();
}

// The configuration a file with `text` gives, or why none.
Result<config::AgentConfig> load_text(const std::string& text) {
    // The directory object has to live until the load is done, since the file is read from inside
    // it.
    ampvigil::testing::TempDir dir;
    ampvigil::testing::write_text(dir / "config.json", text);
    // The lookup answers every variable with nothing, so the environment of the machine running
    // the tests cannot change the result.
    return config::AgentConfig::load_with_env(dir / "config.json",
                                              [](const std::string&) { return std::optional<std::string>(); });
}

}  // namespace

// The whole snapshot is compared, so a field filled by mistake fails the test just as a missing
// one does.
TEST(ApcupsdRecords, AFullAnswerFillsEveryFieldItReports) {
    const auto records = parse_records(kOnline).value();
    const Reading r = read_snapshot(records);
    Snapshot expected;
    expected.status_flags = STATUS_ONLINE;
    // The record reads "ONLINE " with a trailing blank; the raw status is kept without it.
    expected.status_raw = "ONLINE";
    expected.input_voltage = 232.0;
    expected.output_voltage = 232.0;
    expected.load_pct = 20.0;
    expected.battery_charge = 100.0;
    // TIMELEFT is 95.0 Minutes and the snapshot holds seconds: 95 * 60 = 5700.
    expected.battery_runtime_s = 95 * 60;
    expected.temperature = 31.0;
    expected.battery_voltage = 54.0;
    expected.input_frequency = 50.0;
    EXPECT_EQ(r.snapshot, expected);
    EXPECT_FALSE(r.lost);
    // The answer also has blank records and an N/A in XOFFBATT; neither may count as an untrue
    // value.
    EXPECT_TRUE(r.untrue.empty());

    const Identity id = read_identity(records);
    EXPECT_EQ(id.model, "Smart-UPS X 750");
    EXPECT_EQ(id.serial, "<private>");
    EXPECT_EQ(id.firmware, "UPS 09.9 (ID20)");
    // The name comes from UPSNAME, not from HOSTNAME, which is "vm" in the same answer.
    EXPECT_EQ(id.upsname, "testups");
    EXPECT_EQ(id.driver, "SNMP UPS Driver");
}

// Each numeric record alone: its unit read and checked, its range kept; a wrong unit, a value
// that is no number or out of range leaves the field out and is said.
TEST(ApcupsdRecords, ValuesAreReadInTheirUnitsOrLeftOut) {
    struct Case {
        const char* line;
        // A pointer to member lets one loop check a different snapshot field in each row.
        std::optional<double> Snapshot::*field;
        std::optional<double> expected;
    };
    // A reading of zero is not the same as no reading: "0.0 Volts" on LINEV is kept as 0.0, while
    // "N/A" leaves the field out. Words after the unit do no harm, so "29.2 C Internal" still
    // gives 29.2, but a missing unit does: "232.0" alone is refused.
    const Case cases[] = {
        {"LINEV    : 229.5 Volts", &Snapshot::input_voltage, 229.5},
        {"LINEV    : 0.0 Volts", &Snapshot::input_voltage, 0.0},  // a dead line on battery
        {"LINEV    : 232.0 Amps", &Snapshot::input_voltage, std::nullopt},
        {"LINEV    : 232.0", &Snapshot::input_voltage, std::nullopt},
        {"LINEV    : 2320.0 Volts", &Snapshot::input_voltage, std::nullopt},
        {"LINEV    : N/A", &Snapshot::input_voltage, std::nullopt},
        {"LINEV    : nan Volts", &Snapshot::input_voltage, std::nullopt},
        {"OUTPUTV  : 120.0 Volts", &Snapshot::output_voltage, 120.0},
        {"BATTV    : 13.6 Volts", &Snapshot::battery_voltage, 13.6},
        {"BATTV    : 0.3 Volts", &Snapshot::battery_voltage, std::nullopt},
        {"BCHARGE  : 87.0 Percent", &Snapshot::battery_charge, 87.0},
        {"BCHARGE  : 120.0 Percent", &Snapshot::battery_charge, std::nullopt},
        {"BCHARGE  : -1.0 Percent", &Snapshot::battery_charge, std::nullopt},
        {"LOADPCT  : 13.0 Percent", &Snapshot::load_pct, 13.0},
        {"LOADPCT  :  13.0 Percent Load Capacity", &Snapshot::load_pct, 13.0},  // older apcupsd
        {"LOADPCT  : 13.0 Volts", &Snapshot::load_pct, std::nullopt},
        {"LINEFREQ : 60.0 Hz", &Snapshot::input_frequency, 60.0},
        {"LINEFREQ : 5000.0 Hz", &Snapshot::input_frequency, std::nullopt},
        {"ITEMP    : 29.2 C", &Snapshot::temperature, 29.2},
        {"ITEMP    : 29.2 C Internal", &Snapshot::temperature, 29.2},
        {"ITEMP    : 84.6 F", &Snapshot::temperature, std::nullopt},
        {"ITEMP    : 302.4 C", &Snapshot::temperature, std::nullopt},
    };
    for (const auto& c : cases) {
        // The name ends at the first blank, so "LINEV    : 229.5 Volts" gives "LINEV".
        const std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
        auto lines = kOnline;
        // The fixture's own record has to go first, because the first of a repeated record counts
        // and would hide the one under test. This is a prefix match: a name that begins another
        // record's name would remove that one too.
        std::erase_if(lines, [&](const std::string& l) { return l.rfind(name, 0) == 0; });
        lines.insert(lines.end() - 1, c.line);
        const Reading r = read_snapshot(parse_records(lines).value());
        EXPECT_EQ(r.snapshot.*(c.field), c.expected) << c.line;
        // The other fixture records are all good, so a refused value must account for exactly one
        // entry and an accepted one for none.
        EXPECT_EQ(r.untrue.size(), c.expected ? 0u : 1u) << c.line;
    }
}

// The fraction has to survive until after the multiplication: 7.5 minutes is 450 seconds, where
// cutting to 7 first would give 420. The upper limit applies as well: 99999 minutes is 5,999,940
// seconds, and two weeks are only 1,209,600.
TEST(ApcupsdRecords, TimeLeftInMinutesBecomesSecondsAndOtherUnitsAreLeftOut) {
    struct Case {
        const char* line;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"TIMELEFT : 45.0 Minutes", 2700u},
        {"TIMELEFT : 7.5 Minutes", 450u},
        {"TIMELEFT : 0.0 Minutes", 0u},
        {"TIMELEFT : 45.0 Seconds", std::nullopt},
        {"TIMELEFT : 99999.0 Minutes", std::nullopt},  // past two weeks
    };
    for (const auto& c : cases) {
        // The case replaces the fixture's TIMELEFT, so a refused value cannot fall back to the 95
        // minutes there.
        const Reading r = read_snapshot(with(kOnline, {c.line}));
        EXPECT_EQ(r.snapshot.battery_runtime_s, c.expected) << c.line;
    }
}

// A UPS that does not report a value has no such field: nothing is defaulted.
TEST(ApcupsdRecords, AbsentRecordsStayAbsent) {
    std::vector<std::string> lines = {"APC      : 001,004,0090", "STATUS   : ONBATT ", "LINEV    : 0.0 Volts",
                                      "END APC  : 2026-12-18 08:02:15 +0000  "};
    const Reading r = read_snapshot(parse_records(lines).value());
    Snapshot expected;
    // The single word ONBATT sets two bits, on battery and discharging.
    expected.status_flags = STATUS_ON_BATTERY | STATUS_DISCHARGING;
    expected.status_raw = "ONBATT";
    // The line voltage was reported as zero, so it is present; the output voltage was not reported
    // and stays empty.
    expected.input_voltage = 0.0;
    EXPECT_EQ(r.snapshot, expected);
    EXPECT_EQ(read_identity(parse_records(lines).value()).serial, std::nullopt);
}

TEST(ApcupsdRecords, StatusWordsBecomeStatusBits) {
    // A null statflag means the answer had no STATFLAG record. The last two fields tell apart two
    // ways of having no flags: lost means apcupsd has no contact with its UPS, while known false
    // without lost means the words gave no usable status.
    struct Case {
        const char* status;
        const char* statflag;
        std::uint32_t flags;
        bool known;
        bool lost;
    };
    // ONBATT wins when ONLINE stands beside it, and BOOST alone counts as online. The SHUTTING
    // DOWN rows share one text and differ only in STATFLAG, so their bits can come only from
    // there; with the number absent or unreadable the status stays unknown.
    const Case cases[] = {
        {"ONLINE ", "0x05000008", STATUS_ONLINE, true, false},
        {"ONBATT ", "0x05060010", STATUS_ON_BATTERY | STATUS_DISCHARGING, true, false},
        {"ONLINE LOWBATT ", "0x05000048", STATUS_ONLINE | STATUS_LOW_BATTERY, true, false},
        {"ONBATT LOWBATT ", "0x05040050", STATUS_ON_BATTERY | STATUS_DISCHARGING | STATUS_LOW_BATTERY, true, false},
        {"ONLINE REPLACEBATT ", nullptr, STATUS_ONLINE | STATUS_REPLACE_BATTERY, true, false},
        {"ONLINE OVERLOAD ", nullptr, STATUS_ONLINE | STATUS_OVERLOAD, true, false},
        {"TRIM ONLINE ", nullptr, STATUS_ONLINE, true, false},
        {"BOOST ONLINE ", nullptr, STATUS_ONLINE, true, false},
        {"BOOST ", nullptr, STATUS_ONLINE, true, false},
        {"CAL ONBATT ", nullptr, STATUS_ON_BATTERY | STATUS_DISCHARGING, true, false},
        {"ONLINE NOBATT ", nullptr, STATUS_ONLINE | STATUS_FAULT, true, false},
        {"ONLINE ONBATT ", nullptr, STATUS_ON_BATTERY | STATUS_DISCHARGING, true, false},  // never both
        {"ONLINE SLAVE ", nullptr, STATUS_ONLINE, true, false},
        // apcupsd lost its UPS: nothing is known, whatever STATFLAG still holds
        {"COMMLOST ", "0x05000148", 0, false, true},
        {"ONLINE SLAVEDOWN ", nullptr, 0, false, true},
        // SHUTTING DOWN hides the bits; STATFLAG carries them (seen: on battery, low battery)
        {"SHUTTING DOWN", "0x05040250", STATUS_ON_BATTERY | STATUS_DISCHARGING | STATUS_LOW_BATTERY, true, false},
        {"SHUTTING DOWN", "0x050E0210", STATUS_ON_BATTERY | STATUS_DISCHARGING, true, false},
        {"SHUTTING DOWN", nullptr, 0, false, false},
        {"SHUTTING DOWN", "garbage", 0, false, false},
        // words this agent does not know say nothing; the known ones beside them count
        {"ONLINE FROBNICATED ", nullptr, STATUS_ONLINE, true, false},
        {"FROBNICATED ", nullptr, 0, false, false},
        {"", nullptr, 0, false, false},
        {"SHUTTING", nullptr, 0, false, false},
    };
    for (const auto& c : cases) {
        // A string_view must not be built from a null pointer, so the null case becomes an empty
        // optional first.
        const auto statflag = c.statflag ? std::optional<std::string_view>(c.statflag) : std::nullopt;
        // The status goes in directly, without parse_records, so read_status itself has to cope
        // with the trailing blanks.
        const StatusReading r = read_status(c.status, statflag);
        // The quotes in the message make trailing blanks and an empty status visible when a row
        // fails.
        EXPECT_EQ(r.flags, c.flags) << '"' << c.status << '"';
        EXPECT_EQ(r.known, c.known) << '"' << c.status << '"';
        EXPECT_EQ(r.lost, c.lost) << '"' << c.status << '"';
    }
}

// While apcupsd has lost its UPS it still serves what it read before: none of it is the UPS now.
TEST(ApcupsdRecords, CommLostLeavesTheStatusUnknownAndTheStaleValuesOut) {
    // Only the two status records change. The fixture's 232.0 Volts, 100.0 Percent and 95.0
    // Minutes are still in the answer, which is what makes the empty fields below a real check.
    const Reading r = read_snapshot(with(kOnline, {"STATUS   : COMMLOST ", "STATFLAG : 0x05000148"}));
    EXPECT_TRUE(r.lost);
    // Zero flags alone would not say why they are zero; status_known marks them as unknown.
    EXPECT_FALSE(r.snapshot.status_known);
    EXPECT_EQ(r.snapshot.status_flags, 0u);
    // The raw text is kept even though the status is unknown, so the cause can still be read from
    // the snapshot.
    EXPECT_EQ(r.snapshot.status_raw, "COMMLOST");
    EXPECT_EQ(r.snapshot.input_voltage, std::nullopt);
    EXPECT_EQ(r.snapshot.battery_charge, std::nullopt);
    EXPECT_EQ(r.snapshot.battery_runtime_s, std::nullopt);
}

TEST(ApcupsdRecords, AnAnswerThatDoesNotStartWithTheApcRecordIsRejected) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"HTTP/1.1 400 Bad Request"},
        {"STATUS   : ONLINE ", "END APC  : x"},
        {"Invalid command"},
    };
    // The empty answer has no first line, so the message must not index it.
    for (const auto& lines : bad) EXPECT_FALSE(parse_records(lines)) << (lines.empty() ? "" : lines[0]);
    // The first of a repeated record counts; a line that is no record is skipped.
    auto records = parse_records({"APC      : 001,003,0050", "garbage without a colon", "STATUS   : ONLINE ",
                                  "STATUS   : ONBATT "})
                       .value();
    // ONLINE comes before ONBATT and wins. This answer has no END APC record either, and it is
    // still accepted.
    EXPECT_EQ(records.at("STATUS"), "ONLINE");
}

// The serial names the device when it is usable; otherwise the server's host and port do, and
// identity_method changes along with the uid. The host is lowercased, so two spellings of it give
// the same uid, while the serial keeps its case.
TEST(ApcupsdIdentity, SerialElseServerAddress) {
    config::ApcupsdServer server;
    server.host = "UPS-Host.example";
    server.port = 3552;
    Identity id;
    id.serial = "AS1234567890";
    EXPECT_EQ(apcupsd_identity(server, id).device_uid, "apcupsd:serial:AS1234567890");
    EXPECT_EQ(apcupsd_identity(server, id).identity_method, model::kIdentityApcupsdSerial);
    // A serial that is present but unusable must lead to the same uid as one that is absent, or
    // unrelated devices could share an identity.
    for (const char* unusable : {"", "000000000", "   "}) {
        id.serial = unusable;
        EXPECT_EQ(apcupsd_identity(server, id).device_uid, "apcupsd:server:ups-host.example:3552") << unusable;
    }
    id.serial.reset();
    // An IPv6 host is put in brackets so that its own colons stay apart from the one before the
    // port.
    server.host = "::1";
    EXPECT_EQ(apcupsd_identity(server, id).device_uid, "apcupsd:server:[::1]:3552");
    EXPECT_EQ(apcupsd_identity(server, id).identity_method, model::kIdentityApcupsdServer);
}

// The length is two bytes, high byte first: 6 is 00 06, and 300 is 01 2c, since 1 * 256 + 44 =
// 300. The second case needs both bytes, so it would catch a swapped order or a length cut to one
// byte.
TEST(ApcupsdNis, RequestFrameIsTheLengthThenTheCommand) {
    // The explicit size of 8 is needed because the frame begins with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(request_frame("status"), std::string("\x00\x06status", 8));
    EXPECT_EQ(request_frame(std::string(300, 'x')).substr(0, 2), std::string("\x01\x2c", 2));
}

TEST(ApcupsdConfig, ServersFromTheCommandLine) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        std::uint16_t port;
    };
    // Without a port, 3551 is used. A bare "::1" is taken whole as the host, so an IPv6 address
    // needs brackets only when a port follows. Blanks around the text are dropped. Port 65536 is
    // one more than 16 bits can hold and must be refused, not wrapped to 0.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 3551}, {"ups.example:3552", "ups.example", 3552}, {"[::1]:3553", "::1", 3553},
        {"[::1]", "::1", 3551},           {"::1", "::1", 3551},                     {" host ", "host", 3551},
        {"", nullptr, 0},                 {":3551", nullptr, 0},                    {"host:", nullptr, 0},
        {"host:0", nullptr, 0},           {"host:65536", nullptr, 0},               {"host:x1", nullptr, 0},
        {"[::1", nullptr, 0},             {"[::1]3551", nullptr, 0},                {"[]:3551", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto s = config::parse_apcupsd_server(c.text);
        if (!c.host) {
            EXPECT_FALSE(s) << c.text;
            // A refused text has no server to look at, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(s) << c.text << ": " << s.error().report();
        EXPECT_EQ(s->host, c.host) << c.text;
        EXPECT_EQ(s->port, c.port) << c.text;
    }
}

// Loading and validating are separate steps: load_text has to accept a well-formed section even
// when its values are unusable, and validate then names the problem.
TEST(ApcupsdConfig, SectionDefaultsAndValidation) {
    // There is no apcupsd section here, so the one server found below is the default.
    auto parsed = load_text(R"({"source": "usb,apcupsd"})");
    ASSERT_TRUE(parsed) << parsed.error().report();
    EXPECT_TRUE(parsed->source.contains(config::SourceKind::apcupsd));
    // This has to stop the test on failure, because the next line indexes the first server.
    ASSERT_EQ(parsed->apcupsd.servers.size(), 1u);
    EXPECT_EQ(parsed->apcupsd.servers[0].label(), "127.0.0.1:3551");
    EXPECT_TRUE(parsed->apcupsd.validate());

    struct Case {
        const char* section;
        const char* problem;  // nullptr: valid
    };
    // An empty section keeps the default server and is valid, whereas an explicit empty list
    // replaces it and is not. Duplicates are found after the default port is filled in and without
    // regard to case, so "A" equals "a" on 3551; the same host on another port is a different
    // server.
    const Case cases[] = {
        {R"({})", nullptr},
        {R"({"servers": [{"host": "10.0.0.2"}, {"host": "10.0.0.2", "port": 3552, "name": "rack 2"}]})", nullptr},
        {R"({"servers": []})", "source=apcupsd but apcupsd.servers is empty"},
        {R"({"servers": [{"host": " "}]})", "apcupsd.servers[0]: host is empty"},
        {R"({"servers": [{"host": "a", "port": 0}]})", "apcupsd.servers[0]: port is 0"},
        {R"({"servers": [{"host": "A"}, {"host": "a", "port": 3551}]})", "apcupsd.servers[1]: a:3551 is listed twice"},
    };
    for (const auto& c : cases) {
        // No source is named here, as validate is called on the section directly.
        auto cfg = load_text(std::string(R"({"apcupsd": )") + c.section + "}");
        ASSERT_TRUE(cfg) << c.section << ": " << cfg.error().report();
        auto s = cfg->apcupsd.validate();
        if (!c.problem) {
            EXPECT_TRUE(s) << c.section;
            continue;
        }
        ASSERT_FALSE(s) << c.section;
        // Only the start of the message is compared, so text may follow the problem.
        EXPECT_EQ(s.error().message().rfind(c.problem, 0), 0u) << s.error().message();
    }
    // A server with no host at all already fails to load, unlike the blank host above, which loads
    // and fails in validate.
    EXPECT_FALSE(load_text(R"({"apcupsd": {"servers": [{"port": 3551}]}})"));
}
