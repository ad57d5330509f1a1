// The `usb` section of the configuration: reading it, its checks, and which UPSes it accepts.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using namespace ampvigil::config;
using ampvigil::testing::TempDir;
using ampvigil::testing::write_text;

namespace {

// The stubbed environment lookup finds nothing, so what comes back depends on the text and the
// built-in defaults alone.
Result<AgentConfig> load_text(const std::string& text) {
    TempDir dir;
    write_text(dir / "config.json", text);
    return AgentConfig::load_with_env(dir / "config.json", [](const std::string&) { return std::nullopt; });
}

}  // namespace

TEST(UsbConfig, ReadFromTheFile) {
    auto defaults = load_text("{}");
    ASSERT_TRUE(defaults.ok());
    EXPECT_TRUE(defaults->usb.match.empty());
    EXPECT_FALSE(defaults->usb.commands);
    EXPECT_EQ(defaults->usb.poll, UsbPollMode::on_demand);
    EXPECT_EQ(defaults->usb.identify_interval_s, 300u);

    // One entry gives only the ids and the other only the serial. The half that is not given stays
    // nullopt, and the ids keep their capital letters as written.
    auto cfg = load_text(R"({"source": "usb", "usb": {"match": [{"vid_pid": "051D:0002"}, {"serial": "AB12"}],
                             "commands": true, "poll": "interrupt_only", "identify_interval_s": 15}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().report();
    EXPECT_EQ(cfg->source, SourceKind::usb);
    ASSERT_EQ(cfg->usb.match.size(), 2u);
    EXPECT_EQ(cfg->usb.match[0].vid_pid, "051D:0002");
    EXPECT_FALSE(cfg->usb.match[0].serial.has_value());
    EXPECT_EQ(cfg->usb.match[1].serial, "AB12");
    EXPECT_TRUE(cfg->usb.commands);
    EXPECT_EQ(cfg->usb.poll, UsbPollMode::interrupt_only);
    EXPECT_EQ(cfg->usb.identify_interval_s, 15u);
    EXPECT_TRUE(cfg->usb.validate().ok());
    UsbConfig never;
    // The zero is set on the struct directly, so this exercises validate() alone. A negative
    // interval, in the table below, does not get that far because loading refuses it.
    never.identify_interval_s = 0;
    EXPECT_EQ(never.validate().error().report(), "usb.identify_interval_s must be at least 1");

    // Wrong names and wrong JSON types stop the load: a bare object where match needs a list, a
    // number as serial, a string as interval.
    for (const char* bad : {R"({"usb": {"poll": "sometimes"}})", R"({"usb": {"commands": "yes"}})",
                            R"({"usb": {"match": {"serial": "x"}}})", R"({"usb": {"match": [{"serial": 7}]}})",
                            R"({"usb": {"identify_interval_s": -1}})", R"({"usb": {"identify_interval_s": "10"}})"}) {
        auto r = load_text(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
}

TEST(UsbConfig, ValidationNamesTheEntry) {
    struct Case {
        std::vector<UsbMatch> match;
        std::string error;  // empty: valid
    };
    // No entries at all is valid. An empty string differs from nullopt: a serial of "" counts as
    // given, so it gets "serial is empty" and not "give vid_pid, serial or both".
    const Case cases[] = {
        {{}, ""},
        {{{"fff0:0001", std::nullopt}, {std::nullopt, "S1"}, {"ABCD:ef01", "S2"}}, ""},
        {{{std::nullopt, std::nullopt}}, "usb.match[0]: give vid_pid, serial or both"},
        {{{"fff0:0001", std::nullopt}, {"fff00001", std::nullopt}},
         "usb.match[1]: vid_pid \"fff00001\" is not four hex digits, a colon and four hex digits"},
        {{{"fff0:00g1", std::nullopt}}, "usb.match[0]: vid_pid \"fff0:00g1\" is not four hex digits, a colon and four hex digits"},
        {{{std::nullopt, ""}}, "usb.match[0]: serial is empty"},
    };
    for (const auto& c : cases) {
        UsbConfig cfg;
        cfg.match = c.match;
        auto s = cfg.validate();
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a result that is ok.
            EXPECT_TRUE(s.ok()) << s.error().report();
        } else {
            ASSERT_FALSE(s.ok()) << c.error;
            EXPECT_EQ(s.error().report(), c.error);
        }
    }
}

TEST(UsbConfig, WhichUpsesAreAccepted) {
    using O = std::optional<std::string>;
    UsbConfig any;
    // Without match entries every UPS is accepted, even one that reports neither ids nor serial.
    EXPECT_TRUE(any.accepts(O{}, O{}));
    UsbConfig cfg;
    // The entries are alternatives, but within one entry each given field must agree. So fff0:0002
    // with S-9 passes by the second entry, while fff1:0601 with S-2 agrees with the third on ids
    // only and fails.
    cfg.match = {{"FFF0:0001", std::nullopt}, {std::nullopt, "S-9"}, {"fff1:0601", "S-1"}};
    struct Case {
        O vid_pid, serial;
        bool accepted;
    };
    const Case cases[] = {
        {"fff0:0001", O{}, true},       // ids in another case
        {"fff0:0002", "S-9", true},     // serial alone
        {"fff1:0601", "S-1", true},     // both
        {"fff1:0601", "S-2", false},    // both given, one differs
        {"fff1:0601", O{}, false},      // no serial to match
        {O{}, "s-9", false},            // serials compare exactly
        {O{}, O{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cfg.accepts(c.vid_pid, c.serial), c.accepted) << c.vid_pid.value_or("-") << " " << c.serial.value_or("-");
}
