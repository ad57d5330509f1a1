// What upsd's replies mean: the status tokens as bits, values in each driver's format, reply
// lines split into words, and the nut section's addresses and rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "source/nut/mapping.hpp"
#include "source/nut/protocol.hpp"
#include "source/usb/sysfs.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::nut;

namespace {

// An absent `text` stands for a server that sends no status at all, which is a separate case from
// an empty one; both must read as unknown.
struct StatusCase {
    std::optional<std::string> text;
    bool known;
    std::uint32_t flags;
};

// `known` and `flags` are checked apart because zero flags can mean two things. "ol" is known but
// sets nothing, as tokens are case-sensitive, while "OL WAIT" is unknown and loses even the bit
// that OL would set.
TEST(NutStatus, TokensBecomeBitsAndUnreadableStatusIsUnknown) {
    const StatusCase cases[] = {
        {"OL", true, STATUS_ONLINE},
        {"OL CHRG", true, STATUS_ONLINE},
        {"OB DISCHRG", true, STATUS_ON_BATTERY | STATUS_DISCHARGING},
        {"OB LB DISCHRG", true, STATUS_ON_BATTERY | STATUS_LOW_BATTERY | STATUS_DISCHARGING},
        // Online is cleared when the battery feeds the load too.
        {"OL OB", true, STATUS_ON_BATTERY},
        {"ALARM OL RB", true, STATUS_FAULT | STATUS_ONLINE | STATUS_REPLACE_BATTERY},
        {"FSD OB LB", true, STATUS_FAULT | STATUS_ON_BATTERY | STATUS_LOW_BATTERY},
        {"OVER OL", true, STATUS_OVERLOAD | STATUS_ONLINE},
        {"BYPASS", true, STATUS_ON_BYPASS},
        {"OFF", true, STATUS_OUTPUT_OFF},
        {"OL TRIM", true, STATUS_ONLINE},
        {"BOOST", true, STATUS_ONLINE},
        {"OL HE CAL HB", true, STATUS_ONLINE},
        {"  OL\tCHRG  ", true, STATUS_ONLINE},
        // A token the table does not hold sets nothing; a status of such tokens alone is known.
        {"OL FROBNICATE", true, STATUS_ONLINE},
        {"ol", true, 0},
        {"WAIT", false, 0},
        {"OL WAIT", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("(absent)"));
        std::optional<std::string_view> text;
        // The view points into the row's own string, which outlives the call because `c` refers to
        // the array and is not a copy.
        if (c.text) text = *c.text;
        const auto reading = read_status(text);
        EXPECT_EQ(reading.known, c.known);
        EXPECT_EQ(reading.flags, c.flags);
    }
}

// Accepted are blanks around the number, a sign, leading zeros (read as decimal, so "01715" is
// 1715), a decimal comma and a trailing unit. A second number or a second point makes the text
// unreadable, and so do hex, "nan" and "inf", although common C parsers take those.
TEST(NutValues, NumbersInEachDriversFormat) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"100", 100},       {"100.00", 100},   {"01715", 1715},  {"98", 98},        {" 230.4 ", 230.4},
        {"+12", 12},        {"-5", -5},        {"229,5", 229.5}, {"230.0 V", 230},  {"55%", 55},
        {"24.5 \xc2\xb0""C", 24.5},            {"", std::nullopt}, {"n/a", std::nullopt},
        {"0x1F", std::nullopt}, {"1.2.3", std::nullopt}, {"12 34", std::nullopt}, {"nan", std::nullopt},
        {"inf", std::nullopt},  {".", std::nullopt},     {"-", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // An unreadable text must give no value at all; a 0 in its place would pass for a
        // measurement.
        EXPECT_EQ(parse_number(text), expected);
    }
}

TEST(NutValues, SnapshotKeepsPlausibleValuesOnlyAndNeverDefaults) {
    // Most readings here are chosen to fail: a charge of 250, an output of 5000 V, a load of -5, a
    // temperature of -60 and a frequency that is no number. The good ones between them show that
    // one bad value does not spoil its neighbours.
    const Vars vars = {{"ups.status", "OB DISCHRG"}, {"battery.charge", "250"},   {"battery.runtime", "01715.6"},
                       {"battery.voltage", "13.60"},  {"input.voltage", "0"},     {"output.voltage", "5000"},
                       {"input.frequency", "49.98"},  {"output.frequency", "x"},  {"ups.load", "-5"},
                       {"ups.temperature", "-60"},    {"ups.mfr", "  Maker  "},   {"device.model", "M1"},
                       {"ups.model", "ignored"}};
    const Snapshot s = snapshot_of(vars);
    EXPECT_EQ(s.status_flags, STATUS_ON_BATTERY | STATUS_DISCHARGING);
    EXPECT_TRUE(s.status_known);
    // The status text is kept as received, beside the bits made from it.
    EXPECT_EQ(s.status_raw, "OB DISCHRG");
    EXPECT_EQ(s.battery_charge, std::nullopt);  // above any charge
    // Fractions of a second are rounded, not cut: 01715.6 becomes 1716.
    EXPECT_EQ(s.battery_runtime_s, 1716u);
    EXPECT_EQ(s.battery_voltage, 13.6);
    EXPECT_EQ(s.input_voltage, 0);  // a dead line reads 0
    // 5000 is a readable number but no plausible output voltage, so the field stays empty instead
    // of being clamped to a limit.
    EXPECT_EQ(s.output_voltage, std::nullopt);
    EXPECT_EQ(s.input_frequency, 49.98);
    EXPECT_EQ(s.output_frequency, std::nullopt);
    EXPECT_EQ(s.load_pct, std::nullopt);
    EXPECT_EQ(s.temperature, std::nullopt);
    const auto id = identity_of(vars);
    // The blanks around "  Maker  " are trimmed. With no device.mfr in the list, the value comes
    // from ups.mfr.
    EXPECT_EQ(id.vendor, "Maker");
    EXPECT_EQ(id.model, "M1");  // device.* before ups.*
    // No variable carries a serial number, so the field is absent and not an empty string.
    EXPECT_EQ(id.serial, std::nullopt);

    // An unknown status does not discard the rest: the charge of 80 is still reported while the
    // flags stay 0.
    const Snapshot waiting = snapshot_of({{"ups.status", "WAIT"}, {"battery.charge", "80"}});
    EXPECT_FALSE(waiting.status_known);
    EXPECT_EQ(waiting.status_flags, 0u);
    EXPECT_EQ(waiting.battery_charge, 80);
}

TEST(NutProtocol, ReplyLinesSplitIntoWords) {
    // Quotes hold a value with blanks together as one word and are themselves removed.
    EXPECT_EQ(split_words(R"(VAR u1 ups.status "OL CHRG")"),
              (std::vector<std::string>{"VAR", "u1", "ups.status", "OL CHRG"}));
    // Inside quotes a backslash makes the next character literal, so an escaped quote does not end
    // the word.
    EXPECT_EQ(split_words(R"(UPS u1 "say \"hi\" \\ there")"),
              (std::vector<std::string>{"UPS", "u1", R"(say "hi" \ there)"}));
    // An empty quoted value is still a word. Dropping it would make a variable with an empty value
    // look like a line with its value missing.
    EXPECT_EQ(split_words(R"(VAR u1 x "")"), (std::vector<std::string>{"VAR", "u1", "x", ""}));
    // A quote that never closes makes the whole line unreadable; no partial list of words is
    // returned.
    EXPECT_EQ(split_words(R"(VAR u1 x "open)"), std::nullopt);
    // The reverse of the splitting: quotes and backslashes gain a backslash, and the result is
    // wrapped in quotes.
    EXPECT_EQ(quoted(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(error_code("ERR DATA-STALE"), "DATA-STALE");
    // An ERR without a code yields nothing, the same as a line that is no error.
    EXPECT_EQ(error_code("ERR"), std::nullopt);
    EXPECT_EQ(error_code("OK"), std::nullopt);

    auto var = parse_var_line(R"(VAR u1 battery.charge "100")", "u1");
    ASSERT_TRUE(var);
    EXPECT_EQ(var->name, "battery.charge");
    EXPECT_EQ(var->value, "100");
    EXPECT_FALSE(parse_var_line(R"(VAR u2 battery.charge "100")", "u1"));  // another UPS's line
    // The value is missing here, which must not be taken for an empty one.
    EXPECT_FALSE(parse_var_line(R"(VAR u1 battery.charge)", "u1"));
    auto ups = parse_ups_line(R"(UPS rack-1 "first rack")");
    ASSERT_TRUE(ups);
    EXPECT_EQ(ups->name, "rack-1");
    EXPECT_EQ(ups->description, "first rack");
    EXPECT_EQ(parse_cmd_line("CMD u1 beeper.enable", "u1"), "beeper.enable");
    EXPECT_EQ(parse_cmd_line("CMD u1", "u1"), std::nullopt);
}

TEST(NutConfig, ServerAddressesAndRules) {
    // The port defaults to 3493 and must lie in 1 to 65535, so 0 and 70000 are refused. An IPv6
    // address needs brackets, since its own colons cannot be told from the one before the port.
    const std::pair<const char*, std::optional<std::pair<const char*, int>>> addresses[] = {
        {"127.0.0.1", std::pair("127.0.0.1", 3493)}, {"ups-host:3500", std::pair("ups-host", 3500)},
        {"[::1]:3493", std::pair("::1", 3493)},       {"[fe80::1]", std::pair("fe80::1", 3493)},
        {"::1", std::nullopt},                        {"host:0", std::nullopt},
        {"host:70000", std::nullopt},                 {":3493", std::nullopt},
        {"[::1", std::nullopt},                       {"host:port", std::nullopt},
    };
    for (const auto& [text, expected] : addresses) {
        SCOPED_TRACE(text);
        auto parsed = config::parse_nut_server(text);
        // This must be an ASSERT: it leaves the test on a mismatch, so `parsed` is read below only
        // when it holds a value.
        ASSERT_EQ(static_cast<bool>(parsed), expected.has_value());
        if (!expected) continue;
        EXPECT_EQ(parsed->host, expected->first);
        EXPECT_EQ(parsed->port, expected->second);
    }
    config::NutServer v6;
    v6.host = "::1";
    // `address()` puts the brackets back around an IPv6 host, which gives a form that the parser
    // above accepts.
    EXPECT_EQ(v6.address(), "[::1]:3493");

    // Validates a configuration with one default server after `edit` has changed it, and returns
    // the error message, or an empty string when it is valid. Each check below therefore shows the
    // effect of its own edit alone.
    auto problem = [](auto edit) {
        config::NutConfig c;
        c.servers.emplace_back();
        edit(c.servers.back());
        auto s = c.validate();
        return s ? std::string() : s.error().message();
    };
    EXPECT_EQ(problem([](config::NutServer&) {}), "");
    EXPECT_NE(problem([](config::NutServer& s) { s.host = " "; }), "");
    // A list that is present but empty is refused, whereas the untouched default server passes.
    EXPECT_NE(problem([](config::NutServer& s) { s.ups = std::vector<std::string>{}; }), "");
    EXPECT_NE(problem([](config::NutServer& s) { s.ups = std::vector<std::string>{"two words"}; }), "");
    // Commands need a login: the same setting is accepted below once a user name and a password
    // are there.
    EXPECT_NE(problem([](config::NutServer& s) { s.commands = true; }), "");
    // A user name without a password is refused too.
    EXPECT_NE(problem([](config::NutServer& s) { s.username = "admin"; }), "");
    // A blank is allowed in a password, although it is not allowed in a UPS name.
    EXPECT_EQ(problem([](config::NutServer& s) {
                  s.username = "admin";
                  s.password = "with blank";
                  s.commands = true;
              }),
              "");
    // A line break in the password is refused. The password starts with a word that can be
    // searched for, so a message quoting it would be noticed.
    const std::string message = problem([](config::NutServer& s) {
        s.username = "admin";
        s.password = "bad\npassword";
    });
    EXPECT_NE(message, "");
    EXPECT_EQ(message.find("bad"), std::string::npos);  // never the password itself
    config::NutConfig twice;
    // Two default servers are the same server listed twice, which makes the configuration invalid.
    twice.servers = {config::NutServer{}, config::NutServer{}};
    EXPECT_FALSE(twice.validate());
    // With no server configured, one is still used.
    EXPECT_EQ(config::NutConfig{}.effective_servers().size(), 1u);
}

}  // namespace

namespace {

// A USB device in a sysfs tree of the test's own: its ids, strings and one interface.
void add_usb_device(const std::filesystem::path& root, const std::string& name, const std::string& vid,
                    const std::string& product, const std::string& interface_class, const std::string& driver) {
    auto write = [](const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary, so the file is written and closed by the end of the
        // statement. The newline is there because sysfs attributes end in one, and the reader has
        // to strip it.
        std::ofstream(p) << text << "\n";
    };
    write(root / name / "idVendor", vid);
    // The product id is the same for every device, hence "051d:0002" in the test below.
    write(root / name / "idProduct", "0002");
    write(root / name / "product", product);
    // sysfs names an interface after its device, configuration and number, so "1-1" gets "1-1:1.0"
    // beside it and not inside it.
    const auto interface = root / (name + ":1.0");
    write(interface / "bInterfaceClass", interface_class);
    // As in sysfs, the driver is the last part of the link's target. The link may dangle on a
    // machine without that driver. An empty name makes no link, which stands for an interface that
    // no driver has taken.
    if (!driver.empty()) std::filesystem::create_directory_symlink("/sys/bus/usb/drivers/" + driver, interface / "driver");
}

TEST(UsbHeldElsewhere, UpsesWithoutTheHidDriverAreFound) {
    // The process id keeps test processes that run at the same time out of each other's trees.
    const auto root = std::filesystem::temp_directory_path() / ("ampvigil-held-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, since old devices would be
    // counted too.
    std::filesystem::remove_all(root);
    add_usb_device(root, "1-1", "051d", "Back-UPS", "03", "usbfs");            // a UPS maker, held by libusb
    add_usb_device(root, "1-2", "046d", "USB Keyboard", "03", "usbfs");        // not a UPS
    add_usb_device(root, "1-3", "051d", "Back-UPS", "03", "usbhid");           // read through hidraw already
    add_usb_device(root, "1-4", "abcd", "Smart UPS 1500", "03", "");           // named a UPS, no driver
    add_usb_device(root, "1-5", "abcd", "GROUPSET", "03", "usbfs");            // "UPS" only inside a word
    add_usb_device(root, "1-6", "0764", "CP1500", "08", "usb-storage");        // not a HID interface
    const auto held = source::usb::usb_upses_held_elsewhere(root);
    // An ASSERT, because the checks below index both entries. Only 1-1 and 1-4 qualify, and they
    // are expected in that order.
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].vid_pid, "051d:0002");
    EXPECT_EQ(held[0].driver, "usbfs");
    EXPECT_EQ(held[1].product, "Smart UPS 1500");
    EXPECT_EQ(held[1].driver, "none");
    std::filesystem::remove_all(root);
}

}  // namespace
