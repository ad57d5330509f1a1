// The USB source against emulated UPSes (umockdev): enumeration, identification, every mapped
// field, status changes, unplug and replug, commands, and devices that are not UPSes. The binary
// runs under umockdev's preload library, which points /sys and /dev at the testbed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "../unit/coro_support.hpp"
#include "emulated_ups.hpp"
#include "logging/logging.hpp"
#include "source/usb/usages.hpp"
#include "source/usb/usb_source.hpp"
#include "ups_descriptors.hpp"

using namespace ampvigil;
using namespace ampvigil::source;
using namespace ampvigil::source::usb;
using namespace ampvigil::source::usb::usages;
using ampvigil::testing::line_interactive_model;
using ampvigil::testing::nested_converter_model;
using ampvigil::testing::UpsModel;
using ampvigil::testing::UsbTestbed;

namespace {

template <class F>
auto run(F make) {
    using T = typename decltype(make())::value_type;
    return ampvigil::testing::run<T>(std::function<asio::awaitable<T>()>(make));
}

class UsbSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbTestbed::preloaded()) << "needs umockdev's preload library (run through ctest)";
        bed_ = std::make_unique<UsbTestbed>();
    }

    std::unique_ptr<UsbSource> source(config::UsbConfig config = {},
                                      std::chrono::steady_clock::duration ttl = UsbSource::kDefaultCacheTtl) {
        return UsbSource::create(config, ttl);
    }

    int plug(UpsModel model) {
        int i = bed_->plug(std::move(model));
        bed_->start_values(i);
        return i;
    }

    static std::vector<model::DeviceDecl> devices(Source& s) {
        return run([&] { return s.devices(); });
    }
    static std::optional<Snapshot> poll(Source& s, const std::string& uid) {
        return run([&] { return s.snapshot(uid); });
    }

    std::unique_ptr<UsbTestbed> bed_;
};

}  // namespace

TEST_F(UsbSourceTest, FindsUpsesAndIgnoresOtherHidDevices) {
    UpsModel mouse;
    mouse.descriptor = ampvigil::testing::kMouse;
    mouse.vendor_id = "fff9";
    mouse.port = "5";
    bed_->plug_device(mouse);
    UpsModel malformed = mouse;
    malformed.descriptor = {0x05, 0x84, 0x09, 0x04, 0xA1, 0x01};  // never closed
    malformed.port = "6";
    bed_->plug_device(malformed);
    plug(line_interactive_model("LI-0042", "1.3"));
    plug(nested_converter_model(std::nullopt, "2"));

    auto src = source();
    const auto decls = devices(*src);
    ASSERT_EQ(decls.size(), 2u);

    const auto& li = decls[0];
    EXPECT_EQ(li.device_uid, "usb-fff0:0001-LI-0042");
    EXPECT_EQ(li.source, model::kDeviceSourceUsb);
    EXPECT_EQ(li.identity_method, model::kIdentityUsbSerial);
    EXPECT_EQ(li.vendor, "Northwind Power");
    EXPECT_EQ(li.model, "LI 1500");
    EXPECT_EQ(li.serial_raw, "LI-0042");
    EXPECT_EQ(li.vid_pid, "fff0:0001");
    EXPECT_EQ(li.port_path, "1-1.3");
    EXPECT_FALSE(li.capabilities.has_value()) << "commands are off by default";

    // No serial number: known by its port.
    const auto& nc = decls[1];
    EXPECT_EQ(nc.device_uid, "usb-fff1:0601-port-1-2");
    EXPECT_EQ(nc.identity_method, model::kIdentityUsbPortPath);
    EXPECT_FALSE(nc.serial_raw.has_value());
    EXPECT_EQ(nc.vid_pid, "fff1:0601");
}

TEST_F(UsbSourceTest, IdentityTellsIdenticalUpsesApart) {
    // Serial numbers that identify nothing: none, zeros, blanks, or one shared by two units.
    plug(line_interactive_model("000000000", "1"));
    plug(line_interactive_model("  ", "2"));
    plug(line_interactive_model("SAME", "3"));
    plug(line_interactive_model("SAME", "4"));
    plug(line_interactive_model("Q7", "5"));
    auto src = source();
    std::vector<std::pair<std::string, std::uint8_t>> got;
    for (const auto& d : devices(*src)) got.emplace_back(d.device_uid, d.identity_method);
    const std::vector<std::pair<std::string, std::uint8_t>> expected = {
        {"usb-fff0:0001-port-1-1", model::kIdentityUsbPortPath}, {"usb-fff0:0001-port-1-2", model::kIdentityUsbPortPath},
        {"usb-fff0:0001-port-1-3", model::kIdentityUsbPortPath}, {"usb-fff0:0001-port-1-4", model::kIdentityUsbPortPath},
        {"usb-fff0:0001-Q7", model::kIdentityUsbSerial},
    };
    EXPECT_EQ(got, expected);
}

TEST_F(UsbSourceTest, EveryMappedFieldOfBothShapes) {
    const int li = plug(line_interactive_model("LI-1", "1"));
    const int nc = plug(nested_converter_model("NC-1", "2"));
    bed_->set(li, kTemperature, 0, 3032);  // 303.2 K
    bed_->set(nc, kRemainingCapacity, 0, 64);
    auto src = source();
    ASSERT_EQ(devices(*src).size(), 2u);

    auto a = poll(*src, "usb-fff0:0001-LI-1");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->battery_charge, 100.0);
    EXPECT_EQ(a->battery_runtime_s, 2400u);
    EXPECT_NEAR(a->battery_voltage.value_or(0), 13.65, 1e-9);
    EXPECT_NEAR(a->temperature.value_or(0), 30.05, 1e-9);
    EXPECT_EQ(a->input_voltage, 230.0);
    EXPECT_NEAR(a->input_frequency.value_or(0), 50.0, 1e-9);
    EXPECT_EQ(a->output_voltage, 230.0);
    EXPECT_NEAR(a->output_frequency.value_or(0), 50.0, 1e-9);
    EXPECT_EQ(a->load_pct, 30.0);
    EXPECT_EQ(a->status_flags, STATUS_ONLINE);

    // Input reports only, which the device will not be asked for: read from what it sent.
    auto b = poll(*src, "usb-fff1:0601-NC-1");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->battery_charge, 64.0);
    EXPECT_EQ(b->battery_runtime_s, 2400u);
    EXPECT_NEAR(b->battery_voltage.value_or(0), 27.3, 1e-9);
    EXPECT_NEAR(b->temperature.value_or(0), 24.85, 1e-9);
    EXPECT_EQ(b->input_voltage, 120.0);
    EXPECT_EQ(b->input_frequency, 60.0);
    EXPECT_EQ(b->output_voltage, 120.0);
    EXPECT_FALSE(b->output_frequency.has_value());
    EXPECT_EQ(b->load_pct, 30.0);
    EXPECT_EQ(b->status_flags, STATUS_ONLINE);

    EXPECT_FALSE(poll(*src, "usb-fff0:0001-nope").has_value());
}

TEST_F(UsbSourceTest, ValuesAndStatusFollowTheDeviceBetweenPolls) {
    struct Step {
        const char* what;
        std::vector<std::pair<Usage, std::int64_t>> changes;
        std::uint32_t status;
        double charge;
    };
    const Step steps[] = {
        {"on utility", {}, STATUS_ONLINE, 100},
        {"utility lost", {{kAcPresent, 0}, {kCharging, 0}, {kDischarging, 1}, {kRemainingCapacity, 80}},
         STATUS_ON_BATTERY | STATUS_DISCHARGING, 80},
        {"battery low", {{kBelowRemainingCapacityLimit, 1}, {kRemainingCapacity, 9}},
         STATUS_ON_BATTERY | STATUS_DISCHARGING | STATUS_LOW_BATTERY, 9},
        {"utility back, overloaded", {{kAcPresent, 1}, {kDischarging, 0}, {kBelowRemainingCapacityLimit, 0},
                                      {kOverload, 1}}, STATUS_ONLINE | STATUS_OVERLOAD, 9},
        {"overload cleared", {{kOverload, 0}, {kRemainingCapacity, 12}}, STATUS_ONLINE, 12},
    };
    // Both shapes: feature reports read on demand, and input reports only sent by the UPS.
    const int upses[] = {plug(line_interactive_model("S-1", "1")), plug(nested_converter_model("S-2", "2"))};
    auto src = source();
    const auto decls = devices(*src);
    ASSERT_EQ(decls.size(), 2u);
    for (const auto& step : steps) {
        for (std::size_t i = 0; i < 2; ++i) {
            for (const auto& [usage, raw] : step.changes) bed_->set(upses[i], usage, 0, raw);
            auto s = poll(*src, decls[i].device_uid);
            ASSERT_TRUE(s.has_value()) << step.what;
            EXPECT_EQ(s->status_flags, step.status) << decls[i].device_uid << ": " << step.what;
            EXPECT_EQ(s->battery_charge, step.charge) << decls[i].device_uid << ": " << step.what;
        }
    }
}

TEST_F(UsbSourceTest, UnpluggedUpsYieldsNothingAndComesBackWhenReplugged) {
    const int ups = plug(line_interactive_model("RP-1", "1.1"));
    auto src = source();
    ASSERT_EQ(devices(*src).size(), 1u);
    const std::string uid = "usb-fff0:0001-RP-1";
    ASSERT_TRUE(poll(*src, uid).has_value());

    logging::Capture capture;
    bed_->unplug(ups);
    EXPECT_FALSE(poll(*src, uid).has_value());
    EXPECT_FALSE(poll(*src, uid).has_value());
    EXPECT_EQ(capture.find("USB UPS unplugged or unreadable").size(), 1u) << "said once";
    EXPECT_EQ(devices(*src).size(), 1u) << "still declared within the cache lifetime";

    // Another device is plugged in meanwhile; the UPS comes back at another node.
    UpsModel mouse;
    mouse.descriptor = ampvigil::testing::kMouse;
    mouse.port = "7";
    bed_->plug_device(mouse);
    bed_->replug(ups);
    bed_->set(ups, kRemainingCapacity, 0, 55);
    auto back = poll(*src, uid);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->battery_charge, 55.0);
    EXPECT_EQ(capture.find("USB UPS back").size(), 1u);
}

TEST_F(UsbSourceTest, IdentificationFindsLaterUpsesAndDropsLongGoneOnes) {
    const int first = plug(line_interactive_model("HP-1", "1"));
    // A zero lifetime: every call identifies again.
    auto src = source({}, std::chrono::seconds(0));
    ASSERT_EQ(devices(*src).size(), 1u);
    plug(nested_converter_model("HP-2", "2"));
    ASSERT_EQ(devices(*src).size(), 2u);
    bed_->unplug(first);
    EXPECT_EQ(devices(*src).size(), 2u) << "missing once: still declared";
    const auto after = devices(*src);
    ASSERT_EQ(after.size(), 1u) << "missing twice: dropped";
    EXPECT_EQ(after[0].device_uid, "usb-fff1:0601-HP-2");
}

TEST_F(UsbSourceTest, ConfigurationFiltersWhichUpsesAreUsed) {
    plug(line_interactive_model("F-1", "1"));
    plug(line_interactive_model("F-2", "2"));
    plug(nested_converter_model("F-3", "3"));
    struct Case {
        const char* what;
        std::vector<config::UsbMatch> match;
        std::vector<std::string> uids;
    };
    const Case cases[] = {
        {"no filter", {}, {"usb-fff0:0001-F-1", "usb-fff0:0001-F-2", "usb-fff1:0601-F-3"}},
        {"by ids, any case", {{"FFF1:0601", std::nullopt}}, {"usb-fff1:0601-F-3"}},
        {"by serial", {{std::nullopt, "F-2"}}, {"usb-fff0:0001-F-2"}},
        {"ids and serial must both match", {{"fff0:0001", "F-3"}}, {}},
        {"either entry", {{std::nullopt, "F-1"}, {"fff1:0601", std::nullopt}},
         {"usb-fff0:0001-F-1", "usb-fff1:0601-F-3"}},
    };
    for (const auto& c : cases) {
        config::UsbConfig cfg;
        cfg.match = c.match;
        auto src = source(cfg);
        std::vector<std::string> uids;
        for (const auto& d : devices(*src)) uids.push_back(d.device_uid);
        EXPECT_EQ(uids, c.uids) << c.what;
    }
}

TEST_F(UsbSourceTest, CommandsWriteTheControlsTheDeviceHas) {
    const int li = plug(line_interactive_model("C-1", "1"));
    const int nc = plug(nested_converter_model("C-2", "2"));
    config::UsbConfig cfg;
    cfg.commands = true;
    auto src = source(cfg);
    const auto decls = devices(*src);
    ASSERT_EQ(decls.size(), 2u);
    EXPECT_EQ(decls[0].capabilities->size(), 6u);
    EXPECT_EQ(decls[1].capabilities, (std::vector<std::string>{"test.battery.start.quick",
                                                               "test.battery.start.deep", "test.battery.stop"}));
    auto exec = src->command_executor();
    ASSERT_NE(exec, nullptr);
    auto execute = [&](const std::string& uid, const std::string& name) {
        return run([&] { return exec->execute(uid, name); });
    };

    struct Case {
        int ups;
        const char* name;
        Usage control;
        std::int64_t written;
    };
    const Case cases[] = {
        {li, "beeper.disable", kAudibleAlarmControl, 1}, {li, "beeper.enable", kAudibleAlarmControl, 2},
        {li, "beeper.mute", kAudibleAlarmControl, 3},    {li, "test.battery.start.quick", kTest, 1},
        {li, "test.battery.start.deep", kTest, 2},       {li, "test.battery.stop", kTest, 3},
        {nc, "test.battery.start.quick", kTest, 1},
    };
    for (const auto& c : cases) {
        const auto& uid = decls[c.ups == li ? 0 : 1].device_uid;
        auto s = execute(uid, c.name);
        ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().report();
        EXPECT_EQ(bed_->feature_value(c.ups, c.control), c.written) << c.name;
    }
    // The writes left the other values of the same device alone.
    auto after = poll(*src, decls[0].device_uid);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->battery_charge, 100.0);

    const int writes = bed_->feature_writes(nc);
    auto refused = execute(decls[1].device_uid, "beeper.mute");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().report(), "device refused: it has no such control");
    EXPECT_EQ(bed_->feature_writes(nc), writes) << "nothing written";
    EXPECT_EQ(execute("usb-ffff:ffff-none", "beeper.mute").error().report(), "unknown USB device");

    bed_->unplug(li);
    EXPECT_FALSE(execute(decls[0].device_uid, "beeper.mute").ok());
}

TEST_F(UsbSourceTest, CommandsAreOffUnlessConfigured) {
    plug(line_interactive_model("O-1", "1"));
    auto src = source();
    EXPECT_EQ(src->command_executor(), nullptr);
}

TEST_F(UsbSourceTest, CheckListsUpsesWithValuesAndWhyANodeFails) {
    plug(line_interactive_model("K-1", "1"));
    UpsModel malformed;
    malformed.descriptor = {0x05, 0x84, 0xC0};
    malformed.port = "4";
    bed_->plug_device(malformed);
    UpsModel mouse;
    mouse.descriptor = ampvigil::testing::kMouse;
    mouse.port = "5";
    bed_->plug_device(mouse);
    auto src = source();
    auto checks = run([&] { return src->check_devices(); });
    ASSERT_EQ(checks.size(), 2u) << "the mouse is not listed";
    EXPECT_TRUE(checks[0].answered());
    EXPECT_EQ(checks[0].target, "/dev/hidraw0 (fff0:0001 at USB port 1-1)");
    ASSERT_TRUE(checks[0].device.has_value());
    EXPECT_EQ(checks[0].device->device_uid, "usb-fff0:0001-K-1");
    EXPECT_EQ(checks[0].snapshot->input_voltage, 230.0);
    EXPECT_FALSE(checks[1].answered());
    EXPECT_NE(checks[1].problem.find("malformed report descriptor"), std::string::npos) << checks[1].problem;
}

namespace {

// A UPS that numbers no reports: one feature report holding RemainingCapacity (8 bits, flagged
// Constant as many real units do), RunTimeToEmpty (16 bits), ACPresent and Charging (1 bit each,
// then 6 bits of padding) and AudibleAlarmControl (8 bits).
const std::vector<std::uint8_t> kUnnumberedUps = {
    0x05, 0x84, 0x09, 0x04, 0xA1, 0x01,                          // UPS application
    0x09, 0x24, 0xA1, 0x00,                                      //  PowerSummary
    0x05, 0x85, 0x09, 0x66, 0x75, 0x08, 0x95, 0x01, 0x15, 0x00,  //   RemainingCapacity
    0x25, 0x64, 0xB1, 0x03,                                      //   Feature (Constant, Variable)
    0x09, 0x68, 0x75, 0x10, 0x27, 0xFF, 0xFF, 0x00, 0x00,        //   RunTimeToEmpty 0..65535
    0x66, 0x01, 0x10, 0xB1, 0xA2,                                //   seconds; Feature
    0x05, 0x84, 0x09, 0x02, 0xA1, 0x02,                          //   PresentStatus
    0x05, 0x85, 0x09, 0xD0, 0x09, 0x44, 0x75, 0x01, 0x95, 0x02,  //    ACPresent, Charging
    0x25, 0x01, 0x65, 0x00, 0xB1, 0xA2,                          //    Feature
    0x95, 0x06, 0xB1, 0x01,                                      //    padding
    0xC0,                                                        //   end PresentStatus
    0x05, 0x84, 0x09, 0x5A, 0x75, 0x08, 0x95, 0x01, 0x15, 0x01,  //   AudibleAlarmControl 1..3
    0x25, 0x03, 0xB1, 0xA2,                                      //   Feature
    0xC0, 0xC0,
};

}  // namespace

TEST_F(UsbSourceTest, AUpsWithoutReportIdsIsReadAndWrittenBehindTheIdByte) {
    UpsModel m;
    m.descriptor = kUnnumberedUps;
    m.serial = "U-1";
    // As the kernel returns it: an id byte of 0, then charge 87, runtime 1800 (0x0708), AC
    // present and charging, the alarm enabled.
    m.recorded_features[0] = {0x00, 87, 0x08, 0x07, 0x03, 0x02};
    const int ups = bed_->plug(m);
    config::UsbConfig cfg;
    cfg.commands = true;
    auto src = source(cfg);
    const auto decls = devices(*src);
    ASSERT_EQ(decls.size(), 1u);
    auto s = poll(*src, decls[0].device_uid);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->battery_charge, 87.0);
    EXPECT_EQ(s->battery_runtime_s, 1800u);
    EXPECT_EQ(s->status_flags, STATUS_ONLINE);

    auto exec = src->command_executor();
    ASSERT_NE(exec, nullptr);
    auto done = run([&] { return exec->execute(decls[0].device_uid, "beeper.disable"); });
    ASSERT_TRUE(done.ok()) << done.error().report();
    EXPECT_EQ(bed_->feature_report(ups, 0), (std::vector<std::uint8_t>{0x00, 87, 0x08, 0x07, 0x03, 0x01}))
        << "the data after the id byte, the id byte left 0";
}

TEST_F(UsbSourceTest, AFailedReportLeavesItsValuesAbsentAndAFailedStatusLeavesTheStatusUnknown) {
    UpsModel m = line_interactive_model("FR-1", "1");
    m.refused_features = {4};  // the PresentStatus report
    const int ups = plug(m);
    auto src = source();
    ASSERT_EQ(devices(*src).size(), 1u);
    bed_->set(ups, kRemainingCapacity, 0, 77);
    auto s = poll(*src, "usb-fff0:0001-FR-1");
    ASSERT_TRUE(s.has_value()) << "the other reports answered";
    EXPECT_EQ(s->battery_charge, 77.0);
    EXPECT_EQ(s->input_voltage, 230.0);
    EXPECT_FALSE(s->status_known);
    EXPECT_EQ(s->status_flags, 0u);
}

namespace {

// A runtime that keeps running in the background, as the agent's does: a call returns as soon
// as its own result is there, while a poll the caller stopped waiting for finishes on its own.
class BackgroundRuntime {
public:
    BackgroundRuntime() : thread_([this] { io_.run(); }) {}
    ~BackgroundRuntime() {
        guard_.reset();
        thread_.join();
    }
    template <class F>
    auto call(F make) {
        using T = typename decltype(make())::value_type;
        std::promise<T> result;
        asio::co_spawn(io_, [&]() -> asio::awaitable<void> { result.set_value(co_await make()); }, asio::detached);
        return result.get_future().get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    std::thread thread_;
};

}  // namespace

TEST_F(UsbSourceTest, AHungUpsCostsOnlyItsOwnSnapshot) {
    UpsModel hung = line_interactive_model("H-1", "1");
    hung.feature_delay = std::chrono::seconds(5);  // the kernel's USB control timeout
    plug(hung);
    plug(line_interactive_model("H-2", "2"));
    auto src = UsbSource::create({}, UsbSource::kDefaultCacheTtl, {}, std::chrono::seconds(1));
    BackgroundRuntime runtime;
    auto devices = [&] { return runtime.call([&] { return src->devices(); }); };
    auto poll = [&](const std::string& uid) { return runtime.call([&] { return src->snapshot(uid); }); };
    ASSERT_EQ(devices().size(), 2u);
    using Clock = std::chrono::steady_clock;
    auto took = [](Clock::time_point since) { return Clock::now() - since; };

    logging::Capture capture;
    auto start = Clock::now();
    EXPECT_FALSE(poll("usb-fff0:0001-H-1").has_value());
    EXPECT_LT(took(start), std::chrono::seconds(2)) << "waited for past the deadline only";

    // Its poll still waits on the device: the other UPS, identification and another poll of the
    // hung one go on without it.
    start = Clock::now();
    auto healthy = poll("usb-fff0:0001-H-2");
    ASSERT_TRUE(healthy.has_value());
    EXPECT_EQ(healthy->input_voltage, 230.0);
    EXPECT_EQ(devices().size(), 2u);
    EXPECT_FALSE(poll("usb-fff0:0001-H-1").has_value());
    EXPECT_LT(took(start), std::chrono::milliseconds(500));

    // Once the request it hung in returns, it is not asked again at every poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    start = Clock::now();
    EXPECT_FALSE(poll("usb-fff0:0001-H-1").has_value());
    EXPECT_LT(took(start), std::chrono::milliseconds(500)) << "backing off, no request made";
    EXPECT_EQ(capture.find("USB UPS answers none of its reports; asking again less often").size(), 1u);
    EXPECT_TRUE(poll("usb-fff0:0001-H-2").has_value());
}

// UPSes whose every feature request takes the kernel's full control timeout are checked side by
// side, each for the poll deadline less that timeout, so that the whole check, the requests they
// are still in included, ends within one poll deadline; the UPS that answers is listed as usual.
TEST_F(UsbSourceTest, ACheckWithHungUpsesEndsWithinOnePollDeadline) {
    for (const char* serial : {"HC-1", "HC-2"}) {
        UpsModel hung = line_interactive_model(serial, serial[3] == '1' ? "1" : "2");
        hung.feature_delay = std::chrono::seconds(5);
        plug(hung);
    }
    plug(line_interactive_model("HC-3", "3"));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<DeviceCheck> checks;
    {
        auto src = source();
        checks = run([&] { return src->check_devices(); });
    }
    const auto took = Clock::now() - start;
    EXPECT_LT(took, UsbSource::kDefaultPollDeadline) << "the source's end included";
    ASSERT_EQ(checks.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(checks[i].target);
        EXPECT_FALSE(checks[i].answered());
        EXPECT_EQ(checks[i].problem, "no answer within 5 s: the UPS answers too slowly");
        ASSERT_TRUE(checks[i].device.has_value()) << "identified, as run identifies it";
    }
    EXPECT_TRUE(checks[2].answered()) << checks[2].problem;
    EXPECT_EQ(checks[2].snapshot->input_voltage, 230.0);
}

// A command for a UPS whose thread is held by a hung poll waits for it no longer than a poll
// may, and once given up is never written when the thread frees up.
TEST_F(UsbSourceTest, ACommandBehindAHungPollIsBoundedAndNotWrittenLate) {
    UpsModel hung = line_interactive_model("HP-1", "1");
    hung.feature_delay = std::chrono::seconds(3);
    const int ups = plug(hung);
    config::UsbConfig cfg;
    cfg.commands = true;
    auto src = UsbSource::create(cfg, UsbSource::kDefaultCacheTtl, {}, std::chrono::seconds(1));
    auto exec = src->command_executor();
    BackgroundRuntime runtime;
    ASSERT_EQ(runtime.call([&] { return src->devices(); }).size(), 1u);
    using Clock = std::chrono::steady_clock;
    EXPECT_FALSE(runtime.call([&] { return src->snapshot("usb-fff0:0001-HP-1"); }).has_value());
    const int writes = bed_->feature_writes(ups);
    const auto start = Clock::now();
    auto sent = runtime.call([&] { return exec->execute("usb-fff0:0001-HP-1", "beeper.mute"); });
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().report(), "command not sent: the UPS was busy for 1 s (a poll it does not answer)");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the poll's request returns; the thread is free
    EXPECT_EQ(bed_->feature_writes(ups), writes) << "never written late";
}

// A poll given up at its deadline while the UPS's thread is still blocked in its request, then
// the runtime that asked ends. Nothing of that runtime may be touched when the request returns
// (the sanitizer build catches a use after free), and the source, ending, waits for its thread.
TEST_F(UsbSourceTest, APollGivenUpAtItsDeadlineOutlivesNoRuntime) {
    UpsModel slow = line_interactive_model("S-1", "1");
    slow.feature_delay = std::chrono::seconds(3);
    plug(slow);
    using Clock = std::chrono::steady_clock;
    for (const bool request_returns_first : {true, false}) {
        SCOPED_TRACE(request_returns_first ? "the request returns, then the source ends"
                                           : "the source ends while the request still blocks");
        auto src = UsbSource::create({}, UsbSource::kDefaultCacheTtl, {}, std::chrono::seconds(1));
        auto io = std::make_unique<asio::io_context>();
        auto guard = std::make_optional(asio::make_work_guard(*io));
        std::thread runner([&] { io->run(); });
        auto ask = [&](auto make) {
            using T = typename decltype(make())::value_type;
            std::promise<T> result;
            asio::co_spawn(*io, [&]() -> asio::awaitable<void> { result.set_value(co_await make()); }, asio::detached);
            return result.get_future().get();
        };
        ASSERT_EQ(ask([&] { return src->devices(); }).size(), 1u);
        const auto asked = Clock::now();
        EXPECT_FALSE(ask([&] { return src->snapshot("usb-fff0:0001-S-1"); }).has_value());
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << "given up at the deadline";
        guard.reset();
        io->stop();
        runner.join();
        io.reset();
        if (request_returns_first) std::this_thread::sleep_for(std::chrono::seconds(3) - (Clock::now() - asked) +
                                                               std::chrono::milliseconds(500));
        const auto ending = Clock::now();
        src.reset();
        if (request_returns_first) continue;
        // Joined: it ended when the request it was blocked in returned, and no later.
        EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(2900));
        EXPECT_LT(Clock::now() - ending, std::chrono::seconds(3));
    }
}

TEST_F(UsbSourceTest, UidsStayWhateverIsPluggedOrUnpluggedBeside) {
    const int a = plug(line_interactive_model("TWIN", "1"));
    auto src = source({}, std::chrono::seconds(0));  // every call identifies again
    auto uids = [&] {
        std::vector<std::string> out;
        for (const auto& d : devices(*src)) out.push_back(d.device_uid);
        return out;
    };
    EXPECT_EQ(uids(), std::vector<std::string>{"usb-fff0:0001-TWIN"});
    // A second unit with the same serial: it is known by its port, the first keeps its uid.
    const int b = plug(line_interactive_model("TWIN", "2"));
    EXPECT_EQ(uids(), (std::vector<std::string>{"usb-fff0:0001-TWIN", "usb-fff0:0001-port-1-2"}));
    // Unplugging the first leaves the second on its port uid, and check shows that same uid.
    bed_->unplug(a);
    EXPECT_EQ(uids(), (std::vector<std::string>{"usb-fff0:0001-port-1-2", "usb-fff0:0001-TWIN"}))
        << "the missing one stays declared once";
    auto checks = run([&] { return src->check_devices(); });
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_TRUE(checks[0].device.has_value());
    EXPECT_EQ(checks[0].device->device_uid, "usb-fff0:0001-port-1-2");
    // Gone long enough to be dropped, then plugged back: the serial is known to be shared now.
    EXPECT_EQ(uids(), std::vector<std::string>{"usb-fff0:0001-port-1-2"});
    bed_->replug(a);
    EXPECT_EQ(uids(), (std::vector<std::string>{"usb-fff0:0001-port-1-2", "usb-fff0:0001-port-1-1"}));
    bed_->unplug(b);
    bed_->replug(b);
    EXPECT_EQ(uids(), (std::vector<std::string>{"usb-fff0:0001-port-1-1", "usb-fff0:0001-port-1-2"}));
}

namespace {

// One feature report holding AudibleAlarmControl (1..3), Test (0..6) and DelayBeforeShutdown
// (-1..32767), as several real units lay them out.
const std::vector<std::uint8_t> kSharedControlsUps = {
    0x05, 0x84, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01,
    0x09, 0x5A, 0x75, 0x08, 0x95, 0x01, 0x15, 0x01, 0x25, 0x03, 0xB1, 0xA2,  // AudibleAlarmControl
    0x09, 0x58, 0x15, 0x00, 0x25, 0x06, 0xB1, 0xA2,                          // Test
    0x09, 0x57, 0x75, 0x10, 0x16, 0xFF, 0xFF, 0x26, 0xFF, 0x7F, 0xB1, 0xA2,  // DelayBeforeShutdown
    0xC0,
};
// AudibleAlarmControl beside SwitchOffControl, which has no value that does nothing.
const std::vector<std::uint8_t> kAlarmBesideSwitchUps = {
    0x05, 0x84, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x01,
    0x09, 0x5A, 0x75, 0x08, 0x95, 0x01, 0x15, 0x01, 0x25, 0x03, 0xB1, 0xA2,  // AudibleAlarmControl
    0x09, 0x51, 0x15, 0x00, 0x25, 0x01, 0xB1, 0xA2,                          // SwitchOffControl
    0xC0,
};

}  // namespace

TEST_F(UsbSourceTest, CommandsWriteOnlyWhatTheyChange) {
    UpsModel shared;
    shared.descriptor = kSharedControlsUps;
    shared.serial = "SC-1";
    // Read back: alarm enabled, last test passed (1), no countdown read as 0.
    shared.recorded_features[1] = {0x01, 0x02, 0x01, 0x00, 0x00};
    const int a = bed_->plug(shared);
    UpsModel switched;
    switched.descriptor = kAlarmBesideSwitchUps;
    switched.serial = "SC-2";
    switched.port = "2";
    switched.recorded_features[1] = {0x01, 0x02, 0x00};
    const int b = bed_->plug(switched);
    config::UsbConfig cfg;
    cfg.commands = true;
    auto src = source(cfg);
    ASSERT_EQ(devices(*src).size(), 2u);
    auto exec = src->command_executor();
    auto execute = [&](const std::string& uid, const std::string& name) {
        return run([&] { return exec->execute(uid, name); });
    };

    auto done = execute("usb-fff0:0001-SC-1", "beeper.disable");
    ASSERT_TRUE(done.ok()) << done.error().report();
    // The alarm set; Test written as "no test" rather than 1 ("quick test"), the delay as -1
    // (no countdown) rather than 0 (shut down now).
    EXPECT_EQ(bed_->feature_report(a, 1), (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0xFF, 0xFF}));

    auto refused = execute("usb-fff0:0001-SC-2", "beeper.mute");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().report().find("SwitchOffControl"), std::string::npos) << refused.error().report();
    EXPECT_EQ(bed_->feature_writes(b), 0) << "nothing written";
}
