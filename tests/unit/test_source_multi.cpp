// Several sources watched as one: declarations gathered, polls and commands routed by uid.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "coro_support.hpp"

#include "source/mock.hpp"
#include "source/multi.hpp"
#include "source/select.hpp"

using namespace ampvigil;
using ampvigil::testing::run;

namespace {

// What the scripted source's executor was asked, shared with the test.
struct Calls {
    // Entries are added in call order, so comparing the whole list also shows that no other
    // command got through.
    std::vector<std::string> executed;  // "uid name"
};

class ScriptedExecutor final : public source::CommandExecutor {
public:
    explicit ScriptedExecutor(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
    asio::awaitable<std::vector<std::string>> supported_commands(std::string uid) override {
        // The uid comes back inside the command name, so a test sees which uid the routing passed
        // on: "snmp:a" gives "beeper.enable:snmp:a".
        co_return std::vector<std::string>{"beeper.enable:" + uid};
    }
    asio::awaitable<Status> execute(std::string uid, std::string name) override {
        calls_->executed.push_back(uid + " " + name);
        co_return Status{};
    }

private:
    std::shared_ptr<Calls> calls_;
};

// A network-like source: its own devices with readings that tell them apart, commands, and a
// bound on polls under way.
class ScriptedSource final : public source::Source {
public:
    // A null `calls` makes a source without commands, because `command_executor` then returns
    // null.
    ScriptedSource(std::vector<std::string> uids, std::shared_ptr<Calls> calls, std::size_t concurrency)
        : uids_(std::move(uids)), calls_(std::move(calls)), concurrency_(concurrency) {}

    asio::awaitable<std::vector<model::DeviceDecl>> devices() override {
        std::vector<model::DeviceDecl> out;
        for (const auto& uid : uids_) {
            model::DeviceDecl d;
            d.device_uid = uid;
            d.source = model::kDeviceSourceSnmp;
            out.push_back(d);
        }
        co_return out;
    }
    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string uid) override {
        for (std::size_t i = 0; i < uids_.size(); ++i) {
            if (uids_[i] != uid) continue;
            source::Snapshot s;
            // The reading follows the uid's position in the list: "snmp:b" at index 1 reads 10.0 *
            // 2 = 20, while "snmp:a" reads 10.
            s.load_pct = 10.0 * static_cast<double>(i + 1);
            co_return s;
        }
        // A uid the source does not own yields no snapshot, which differs from a snapshot with
        // empty fields.
        co_return std::nullopt;
    }
    std::unique_ptr<source::CommandExecutor> command_executor() override {
        return calls_ ? std::make_unique<ScriptedExecutor>(calls_) : nullptr;
    }
    std::size_t poll_concurrency() const override { return concurrency_; }

private:
    std::vector<std::string> uids_;
    std::shared_ptr<Calls> calls_;
    std::size_t concurrency_;
};

// The mock comes first and the scripted source second; the device checks by index below rely on
// that order. With null `calls` neither source offers an executor.
std::unique_ptr<source::MultiSource> mock_and_scripted(std::shared_ptr<Calls> calls, std::size_t concurrency = 64) {
    std::vector<std::unique_ptr<source::Source>> sources;
    sources.push_back(std::make_unique<source::MockSource>());
    sources.push_back(std::make_unique<ScriptedSource>(std::vector<std::string>{"snmp:a", "snmp:b"}, calls, concurrency));
    return std::make_unique<source::MultiSource>(std::move(sources));
}

}  // namespace

TEST(MultiSource, DeclaresEverySourcesDevicesAndPollsEachThroughItsOwn) {
    asio::io_context io;
    auto multi = mock_and_scripted(nullptr);
    auto devices = run(io, multi->devices());
    auto expected = source::MockSource::fixed_devices();
    ASSERT_EQ(devices.size(), expected.size() + 2);
    // The mock's devices must come first and unchanged, since the scripted pair is looked up right
    // behind them.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(devices[i], expected[i]);
    EXPECT_EQ(devices[expected.size()].device_uid, "snmp:a");
    EXPECT_EQ(devices.back().device_uid, "snmp:b");

    for (const auto& mock : expected)
        EXPECT_EQ(run(io, multi->snapshot(mock.device_uid)), source::MockSource::fixed_snapshot(mock.device_uid));
    auto b = run(io, multi->snapshot("snmp:b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->load_pct, 20.0);
    // No source declared this uid, so the poll comes back empty.
    EXPECT_FALSE(run(io, multi->snapshot("snmp:nowhere")));

    auto checks = run(io, multi->check_devices());
    ASSERT_EQ(checks.size(), devices.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_TRUE(checks[i].answered()) << i;
        // The checks must keep the order of `devices()`, because they are matched by index alone.
        EXPECT_EQ(checks[i].device->device_uid, devices[i].device_uid);
    }
}

TEST(MultiSource, CommandsReachOnlyTheSourceThatDeclaredTheDevice) {
    asio::io_context io;
    auto calls = std::make_shared<Calls>();
    auto multi = mock_and_scripted(calls);
    // The executor is taken before `devices()` has run and is used again afterwards, so it must
    // see routes that are learned after it was made.
    auto executor = multi->command_executor();
    ASSERT_NE(executor, nullptr);
    // Before the devices are declared no uid has a source to go to.
    EXPECT_FALSE(run(io, executor->execute("snmp:a", "beeper.enable")).ok());
    // Run for its effect, not its result: declaring the devices is what ties each uid to its
    // source.
    run(io, multi->devices());

    EXPECT_EQ(run(io, executor->supported_commands("snmp:a")), std::vector<std::string>{"beeper.enable:snmp:a"});
    EXPECT_TRUE(run(io, executor->execute("snmp:b", "beeper.disable")).ok());
    // The mock source takes no commands: its devices support none and a command is refused.
    const auto mock_uid = source::MockSource::fixed_devices().front().device_uid;
    EXPECT_TRUE(run(io, executor->supported_commands(mock_uid)).empty());
    auto refused = run(io, executor->execute(mock_uid, "beeper.enable"));
    ASSERT_FALSE(refused.ok());
    // The refusal has to name the device, so that a reader of the message knows which one takes no
    // commands.
    EXPECT_NE(refused.error().message().find(mock_uid), std::string::npos);
    // One entry only: neither the command sent before the declaration nor the one for the mock
    // device reached the scripted source.
    EXPECT_EQ(calls->executed, std::vector<std::string>{"snmp:b beeper.disable"});
}

TEST(MultiSource, NoExecutorWithoutOneAndConcurrencyAddsUp) {
    auto without = mock_and_scripted(nullptr, 16);
    EXPECT_EQ(without->command_executor(), nullptr);
    // One source without a bound leaves the whole without one, whatever the other says. A plain
    // sum would go wrong here: the largest size_t plus 16 wraps round to 15.
    EXPECT_EQ(without->poll_concurrency(), std::numeric_limits<std::size_t>::max());  // the mock sets no bound

    std::vector<std::unique_ptr<source::Source>> two;
    two.push_back(std::make_unique<ScriptedSource>(std::vector<std::string>{"a"}, nullptr, 16));
    two.push_back(std::make_unique<ScriptedSource>(std::vector<std::string>{"b"}, nullptr, 256));
    // Bounds of separate sources are added, as each polls its own devices: 16 + 256 = 272.
    EXPECT_EQ(source::MultiSource(std::move(two)).poll_concurrency(), 272u);
}

TEST(SourceFromConfig, SeveralSourcesBecomeOneAndASingleOneStaysItself) {
    asio::io_context io;
    auto cfg = config::AgentConfig::defaults();
    // The default configuration names one source, which is returned as itself and not wrapped. The
    // cast pointer is only compared with null, while the temporary source still lives.
    EXPECT_NE(dynamic_cast<source::MockSource*>(source::from_config(cfg, io.get_executor()).get()), nullptr);

    auto both = config::SourceSet::parse("mock,usb");
    ASSERT_TRUE(both);
    cfg.source = *both;
    // Without this a UPS plugged into the test machine could join the list and break the exact
    // comparison below.
    cfg.usb.match = {config::UsbMatch{"0000:0000", std::nullopt}};  // no real UPS can match
    auto src = source::from_config(cfg, io.get_executor());
    ASSERT_NE(dynamic_cast<source::MultiSource*>(src.get()), nullptr);
    // The USB source is part of the set but finds nothing, so the list is the mock's alone.
    EXPECT_EQ(run(io, src->devices()), source::MockSource::fixed_devices());
}
