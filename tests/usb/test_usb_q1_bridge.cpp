// Q1 units behind a USB-serial bridge, read through the USB source (umockdev): a bridge told from a
// HID UPS with the same ids by its descriptor, output reports in and input reports out, values,
// identity from I, commands as the text the unit receives, a silent unit costing only its own
// snapshot, and bridges the configuration adds. Runs under umockdev's preload library.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../../tools/usb-ups-emulator/recorded_unit.hpp"
#include "../unit/coro_support.hpp"
#include "emulated_ups.hpp"
#include "source/usb/descriptor.hpp"
#include "source/usb/q1_bridge.hpp"
#include "source/usb/usb_source.hpp"
#include "ups_descriptors.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::usb;
using ampvigil::testing::line_interactive_model;
using ampvigil::testing::q1_bridge_model;
using ampvigil::testing::UpsModel;
using ampvigil::testing::UsbTestbed;

namespace {

// Takes a callable that makes the awaitable, not the awaitable itself. decltype reads the result
// type T from it without calling it, so the coroutine is first created when the testing helper
// invokes the function.
template <class F>
auto run(F make) {
    using T = typename decltype(make())::value_type;
    return ampvigil::testing::run<T>(std::function<asio::awaitable<T>()>(make));
}

// The uid of a bridge plugged at port "3". It is made of the ids and the port path, so a test that
// plugs the bridge elsewhere needs another uid, as port "5" gives usb-0665:5161-port-1-5.
const std::string kBridgeUid = "usb-0665:5161-port-1-3";

class Q1BridgeTest : public ::testing::Test {
protected:
    // A failed ASSERT here leaves bed_ null, and gtest then skips the test body, so the tests use
    // bed_ without checking it.
    void SetUp() override {
        ASSERT_TRUE(UsbTestbed::preloaded()) << "needs umockdev's preload library (run through ctest)";
        bed_ = std::make_unique<UsbTestbed>();
    }

    static std::vector<model::DeviceDecl> devices(Source& s) {
        return run([&] { return s.devices(); });
    }
    static std::optional<Snapshot> poll(Source& s, const std::string& uid) {
        return run([&] { return s.snapshot(uid); });
    }
    // Drops the queries that polling and identification send (Q1, I, F) and keeps the rest in the
    // order the unit received them. Any other query the source sent would therefore show up as a
    // command.
    std::vector<std::string> commands_sent(int ups) const {
        std::vector<std::string> out;
        for (auto& c : bed_->q1_received(ups))
            if (c != "Q1" && c != "I" && c != "F") out.push_back(c);
        return out;
    }

    // Made anew for each test. The sources are locals of the test bodies, so they end before the
    // testbed does.
    std::unique_ptr<UsbTestbed> bed_;
};

// The Legrand Keor DK 3k: a real HID Power Device with a bridge's ids (descriptor from
// tests/fixtures/usb-units, first application collection on page 0x86).
UpsModel keor_model() {
    UpsModel m;
    m.descriptor = ampvigil::testing::load_recorded_unit(AMPVIGIL_SOURCE_DIR "/tests/fixtures/usb-units",
                                                         "legrand-keor-dk-3k-0665_5161")
                       .descriptor;
    m.vendor_id = "0665";
    m.product_id = "5161";
    m.manufacturer = "Legrand";
    m.product = "Keor DK";
    // A port other than the bridge's "3", because the two share their ids and are told apart in
    // the uid by port alone.
    m.port = "4";
    return m;
}

}  // namespace

TEST(Q1BridgeDescriptor, ABridgeIsToldFromAUpsWithItsIds) {
    auto bridge = parse_descriptor(ampvigil::testing::kQ1Bridge);
    ASSERT_TRUE(bridge);
    const auto keor_bytes = keor_model().descriptor;
    auto keor = parse_descriptor(keor_bytes);
    ASSERT_TRUE(keor) << keor.error().report();
    auto ups = parse_descriptor(ampvigil::testing::kLineInteractiveUps);
    ASSERT_TRUE(ups);
    config::UsbConfig none;
    // Ids and descriptor must both fit. These ids with a HID power descriptor give nothing, and so
    // does the bridge descriptor with ids that are neither known nor configured.
    EXPECT_EQ(q1_bridge("0665:5161", ampvigil::testing::kQ1Bridge, *bridge, none),
              config::UsbBridgeWrapping::hid_report8);
    EXPECT_EQ(q1_bridge("0665:5161", keor_bytes, *keor, none), std::nullopt) << "a HID Power Device with those ids";
    EXPECT_EQ(q1_bridge("0665:5161", ampvigil::testing::kLineInteractiveUps, *ups, none), std::nullopt);
    EXPECT_EQ(q1_bridge("1234:abcd", ampvigil::testing::kQ1Bridge, *bridge, none), std::nullopt) << "unknown ids";
    config::UsbConfig added;
    // Written in upper case and looked up in lower case below, so the match must ignore case.
    added.bridges.push_back({"1234:ABCD", config::UsbBridgeWrapping::hid_report8});
    EXPECT_EQ(q1_bridge("1234:abcd", ampvigil::testing::kQ1Bridge, *bridge, added),
              config::UsbBridgeWrapping::hid_report8);

    // Commands go out in 8-byte pieces after the report id 0, zero-padded.
    EXPECT_EQ(Q1Bridge::reports_for("Q1\r"),
              (std::vector<std::vector<std::uint8_t>>{{0, 'Q', '1', '\r', 0, 0, 0, 0, 0}}));
    // Ten bytes with the carriage return: eight fill the first report, and the last two go in a
    // second.
    EXPECT_EQ(Q1Bridge::reports_for("ABCDEFGHI\r").size(), 2u);
}

TEST_F(Q1BridgeTest, ABridgedUnitIsReadAsQ1AndAUpsWithItsIdsAsAHidUps) {
    const int bridge = bed_->plug(q1_bridge_model("3"));
    const int keor = bed_->plug(keor_model());
    const int hid = bed_->plug(line_interactive_model("LI-7", "1"));
    bed_->start_values(hid);
    auto src = UsbSource::create({});
    auto decls = devices(*src);
    std::vector<std::string> uids;
    for (const auto& d : decls) uids.push_back(d.device_uid);
    // The order is part of the check, and the decls[0] lines below rely on the bridge coming
    // first.
    ASSERT_EQ(uids, (std::vector<std::string>{kBridgeUid, "usb-0665:5161-port-1-4", "usb-fff0:0001-LI-7"}));
    EXPECT_EQ(decls[0].identity_method, model::kIdentityUsbPortPath);
    EXPECT_EQ(decls[0].vid_pid, "0665:5161");
    EXPECT_EQ(decls[0].model, "USB to Serial") << "the USB strings until the unit answers I";

    auto s = poll(*src, kBridgeUid);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->input_voltage, 229.4);
    EXPECT_EQ(s->output_voltage, 229.4);
    EXPECT_EQ(s->load_pct, 13.0);
    EXPECT_EQ(s->input_frequency, 49.9);
    EXPECT_EQ(s->battery_voltage, 13.1);
    EXPECT_EQ(s->temperature, 25.0);
    EXPECT_EQ(s->status_flags, STATUS_ONLINE);
    // The first digit is 0, so the unit is on utility power, and the second is 0, so the battery
    // is not low. The 1s further along set no flag.
    EXPECT_EQ(s->status_raw, "00001001");
    // A Q1 reply carries no charge or runtime, so both stay absent and are not estimated from the
    // battery voltage.
    EXPECT_FALSE(s->battery_charge.has_value());
    EXPECT_FALSE(s->battery_runtime_s.has_value());
    // Identity and ratings are each asked once, ahead of the first Q1.
    EXPECT_EQ(bed_->q1_received(bridge), (std::vector<std::string>{"I", "F", "Q1"}));

    decls = devices(*src);
    // The reply to I, read during the poll, now replaces the USB strings.
    EXPECT_EQ(decls[0].vendor, "BRIDGED POWER");
    EXPECT_EQ(decls[0].model, "BP-800");

    // Fields in order: input, fault and output voltage, load, frequency, battery voltage,
    // temperature, status. In 11000000 the first 1 means utility failed and the second means
    // battery low, which gives the two flags expected below.
    bed_->set_q1_reply(bridge, "Q1", "(000.0 000.0 229.0 050 50.1 10.2 30.0 11000000\r");
    s = poll(*src, kBridgeUid);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->status_flags, STATUS_ON_BATTERY | STATUS_LOW_BATTERY);

    // The HID UPS with the bridge's ids is never spoken Q1 to.
    (void)poll(*src, "usb-0665:5161-port-1-4");
    // The poll's result is ignored because no values were started for this unit. Only the absence
    // of Q1 text matters.
    EXPECT_TRUE(bed_->q1_received(keor).empty());
    EXPECT_EQ(poll(*src, "usb-fff0:0001-LI-7")->battery_charge, 100.0);
}

TEST_F(Q1BridgeTest, ASilentBridgedUnitCostsOnlyItsOwnSnapshot) {
    UpsModel silent = q1_bridge_model("3");
    // Replaces the whole reply table, so I, F and Q1 have no entry.
    silent.q1_replies = {{"ignored", ""}};  // takes commands, answers none
    const int mute = bed_->plug(silent);
    const int other = bed_->plug(q1_bridge_model("5"));
    // 230.5 V differs from the model's usual 229.4 V, so the value read later must come from this
    // unit.
    bed_->set_q1_reply(other, "Q1", "(230.5 230.5 230.5 020 50.0 13.6 27.0 00001001\r");
    auto src = UsbSource::create({});
    // The silent unit is listed too, since listing needs no reply from it.
    ASSERT_EQ(devices(*src).size(), 2u);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(poll(*src, kBridgeUid).has_value());
    // With the 1.5 s wait reported below, one wait each for I, F and Q1 would come to 4.5 s,
    // inside this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << "bounded by its waits";
    // Shows that the snapshot was missing because the unit stayed silent, not because nothing was
    // sent.
    EXPECT_FALSE(bed_->q1_received(mute).empty());
    auto s = poll(*src, "usb-0665:5161-port-1-5");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->input_voltage, 230.5);

    auto rows = run([&] { return src->check_devices(); });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].answered());
    EXPECT_EQ(rows[0].problem, "no reply to Q1 within 1.5 s");
    EXPECT_TRUE(rows[1].answered());
    EXPECT_EQ(rows[1].profile, "q1");
    ASSERT_TRUE(rows[1].device.has_value());
    EXPECT_EQ(rows[1].device->model, "BP-800");
}

TEST_F(Q1BridgeTest, CommandsAreTheTextTheUnitReceives) {
    const int bridge = bed_->plug(q1_bridge_model("3"));  // beeper on
    config::UsbConfig config;
    // Without this, command_executor() returns null.
    config.commands = true;
    auto src = UsbSource::create(config);
    auto decls = devices(*src);
    ASSERT_EQ(decls.size(), 1u);
    EXPECT_EQ(decls[0].capabilities, serial::q1::supported_commands());
    auto exec = src->command_executor();
    ASSERT_NE(exec, nullptr);
    EXPECT_EQ(run([&] { return exec->supported_commands(kBridgeUid); }), serial::q1::supported_commands());
    auto execute = [&](const char* name) { return run([&] { return exec->execute(kBridgeUid, name); }); };
    // The order matters for the beeper, which starts on. Q only toggles it, so a Q sent by the
    // second disable would turn it back on.
    for (const char* name : {"test.battery.start.quick", "test.battery.start.deep", "test.battery.stop",
                             "beeper.enable", "beeper.disable", "beeper.disable"}) {
        auto done = execute(name);
        EXPECT_TRUE(done.ok()) << name << ": " << done.error().report();
    }
    // The beeper was on: enabling it sent nothing, the first disable toggled it, the second nothing.
    EXPECT_EQ(commands_sent(bridge), (std::vector<std::string>{"T", "TL", "CT", "Q"}));

    // Q can only toggle the beeper, so a mute is refused and not turned into a toggle.
    auto refused = execute("beeper.mute");
    EXPECT_FALSE(refused.ok());
}
