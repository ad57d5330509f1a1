// The `serial` section of the configuration, and the USB bridges beside the USB matches.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "test_support.hpp"

using namespace ampvigil;
using namespace ampvigil::config;
using ampvigil::testing::TempDir;
using ampvigil::testing::write_text;

namespace {

// Reads the text through a real file, with an environment lookup that answers nullopt for every
// name, so a variable set on the machine running the tests cannot change the result.
Result<AgentConfig> load_text(const std::string& text) {
    TempDir dir;
    write_text(dir / "config.json", text);
    return AgentConfig::load_with_env(dir / "config.json", [](const std::string&) { return std::nullopt; });
}

}  // namespace

TEST(SerialConfig, ReadFromTheFileWithDefaults) {
    // The first port gives only a path and a name, so the checks on it show the defaults: q1, 2400
    // baud, commands off. The second sets baud and commands to other values, so a reader that
    // ignored them would fail.
    auto cfg = load_text(R"({"source": "serial,snmp", "serial": {"ports": [
        {"path": "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "name": "rack 2"},
        {"path": "/dev/ttyS0", "protocol": "q1", "baud": 9600, "commands": true}]}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().report();
    EXPECT_TRUE(cfg->source.contains(SourceKind::serial));
    EXPECT_EQ(cfg->source.to_string(), "serial,snmp");
    ASSERT_EQ(cfg->serial.ports.size(), 2u);
    const auto& first = cfg->serial.ports[0];
    EXPECT_EQ(first.name, "rack 2");
    EXPECT_EQ(first.protocol, SerialProtocol::q1);
    EXPECT_EQ(first.baud, 2400u);
    EXPECT_FALSE(first.commands);
    EXPECT_EQ(cfg->serial.ports[1].baud, 9600u);
    EXPECT_TRUE(cfg->serial.ports[1].commands);
    EXPECT_TRUE(cfg->serial.validate().ok());

    // These four fail while loading, before validate() is reached: an unknown protocol name, a
    // port without a path, a baud given as a string and an unknown wrapping.
    for (const char* bad : {R"({"serial": {"ports": [{"path": "/dev/ttyS0", "protocol": "megatec"}]}})",
                            R"({"serial": {"ports": [{"baud": 2400}]}})",
                            R"({"serial": {"ports": [{"path": "/dev/ttyS0", "baud": "2400"}]}})",
                            R"({"usb": {"bridges": [{"vid_pid": "0665:5161", "wrapping": "strings"}]}})"}) {
        EXPECT_FALSE(load_text(bad).ok()) << bad;
    }
}

TEST(SerialConfig, ValidationNamesThePort) {
    struct Case {
        const char* ports;
        const char* message;
    };
    // Ports are numbered from 0 in the messages. In the last row /dev//ttyS0 counts as the same
    // port as /dev/ttyS0, so the comparison is not on the plain text, yet the message quotes the
    // second path as written.
    const Case kCases[] = {
        {"[]", "source=serial but serial.ports is empty \u2014 configure at least one serial port"},
        {R"([{"path": "ttyUSB0"}])",
         "serial.ports[0]: path \"ttyUSB0\" is not an absolute path (/dev/ttyUSB0, or better a /dev/serial/by-id/ "
         "path)"},
        {R"([{"path": "/dev/ttyS0"}, {"path": "/dev/ttyS1", "baud": 2401}])",
         "serial.ports[1]: baud 2401 is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
        {R"([{"path": "/dev/ttyS0"}, {"path": "/dev//ttyS0"}])", "serial.ports[1]: /dev//ttyS0 is listed twice"},
    };
    for (const auto& c : kCases) {
        auto cfg = load_text(std::string(R"({"serial": {"ports": )") + c.ports + "}}");
        // Loading has to succeed: the shape of these texts is right and only the values are wrong,
        // which is for validate() to report.
        ASSERT_TRUE(cfg.ok()) << c.ports;
        auto s = cfg->serial.validate();
        ASSERT_FALSE(s.ok()) << c.ports;
        EXPECT_EQ(s.error().message(), c.message);
    }
}

TEST(SerialConfig, SourceNamesFromTheEnvironmentAndTheCommandLine) {
    auto lenient = SourceSet::parse(" Serial , usb");
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(lenient->to_string(), "serial,usb");
    // With false as the second argument the capital S is no longer forgiven. A repeated source is
    // refused in the lenient mode too.
    EXPECT_FALSE(SourceSet::parse("Serial", false).has_value());
    EXPECT_FALSE(SourceSet::parse("serial,serial").has_value());
}

TEST(UsbConfig, BridgesAreCheckedLikeMatches) {
    auto cfg = load_text(R"({"usb": {"bridges": [{"vid_pid": "0665:5161"}, {"vid_pid": "06DA:0003"}]}})");
    ASSERT_TRUE(cfg.ok()) << cfg.error().report();
    ASSERT_EQ(cfg->usb.bridges.size(), 2u);
    EXPECT_EQ(cfg->usb.bridges[1].wrapping, UsbBridgeWrapping::hid_report8);
    EXPECT_TRUE(cfg->usb.validate().ok());
    // Capital hex digits passed just above, so it is the dash in place of the colon that fails
    // here.
    cfg->usb.bridges[1].vid_pid = "06da-0003";
    auto s = cfg->usb.validate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "usb.bridges[1]: vid_pid \"06da-0003\" is not four hex digits, a colon and four hex digits");
}
