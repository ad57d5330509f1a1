// The command processor against the cloud emulator, which signs the commands it queues.
#include <gtest/gtest.h>

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "client/client.hpp"
#include "cloud_emulator_support.hpp"
#include "coro_support.hpp"
#include "command/processor.hpp"
#include "logging/logging.hpp"

using namespace ampvigil;
using ampvigil::testing::CloudEmulator;

namespace {

using ampvigil::testing::run;

// Offers the same commands on every device unless told per device; records what it ran, and
// on which device, in `ran` ("name") and `ran_on` ("device name").
class ScriptedExecutor : public source::CommandExecutor {
public:
    // The records are shared pointers because the processor takes ownership of the executor, so a
    // test can still read them after handing it over. `ran` must not be null, while `ran_on` may
    // be.
    ScriptedExecutor(std::vector<std::string> supported, std::shared_ptr<std::vector<std::string>> ran,
                     std::optional<std::string> failure = std::nullopt,
                     std::map<std::string, std::vector<std::string>> per_device = {},
                     std::shared_ptr<std::vector<std::string>> ran_on = nullptr)
        : supported_(std::move(supported)), ran_(std::move(ran)), failure_(std::move(failure)),
          per_device_(std::move(per_device)), ran_on_(std::move(ran_on)) {}
    // A device listed in `per_device_` gets its own list. The general list applies only when
    // `per_device_` is empty; otherwise an unlisted device supports nothing, as with "ups-c"
    // beside entries for "ups-a" and "ups-b".
    asio::awaitable<std::vector<std::string>> supported_commands(std::string device_uid) override {
        if (auto it = per_device_.find(device_uid); it != per_device_.end()) co_return it->second;
        co_return per_device_.empty() ? supported_ : std::vector<std::string>{};
    }
    asio::awaitable<Status> execute(std::string device_uid, std::string name) override {
        // Recorded before the failure is returned, so a run that ends in an error still counts as
        // an attempt.
        ran_->push_back(name);
        if (ran_on_) ran_on_->push_back(device_uid + " " + name);
        if (failure_) co_return Error(*failure_);
        co_return Status{};
    }

private:
    std::vector<std::string> supported_;
    std::shared_ptr<std::vector<std::string>> ran_;
    std::optional<std::string> failure_;
    std::map<std::string, std::vector<std::string>> per_device_;
    std::shared_ptr<std::vector<std::string>> ran_on_;
};

// Gives each test a signing emulator, its public key and a client with matching credentials. Tests
// build their own processor, queue commands, call process() and then compare acks().
class CommandProcessorTest : public ::testing::Test {
protected:
    // A fresh cloud per test: commands stay queued there until acknowledged.
    void SetUp() override {
        AMPVIGIL_REQUIRE_CLOUD_EMULATOR();
        // The agent, client id and secret here must agree with set_credentials() below, with
        // queue() and with the "agent-1" given to each processor.
        emulator_ = std::make_unique<CloudEmulator>(std::vector<std::string>{"--agent", "agent-1:client-1:secret-1"});
        ::setenv("SSL_CERT_FILE", emulator_->ca_file().c_str(), 1);
        // The key is read from the emulator that signs, so a command it signed for this agent can
        // verify.
        key_ = emulator_->control("GET", "info")["signing_public_key"].get<std::string>();
        client_ = std::make_unique<client::CloudClient>(emulator_->url());
        client_->set_credentials({"client-1", "secret-1"});
        // Marks where this test's acknowledgements begin; acks() skips whatever came earlier.
        acks_before_ = emulator_->control("GET", "acks").size();
    }

    // The command is taken by value, so stamping the agent id changes only this copy. It also
    // replaces an "agent_id" given by the caller; use "sign_for_agent" to have another agent
    // signed.
    void queue(json::Value command) {
        command["agent_id"] = "agent-1";
        emulator_->control("POST", "commands", command);
    }
    // The acknowledgements received since the test began, as (command_id, status, result).
    std::vector<std::tuple<std::string, int, std::string>> acks() {
        std::vector<std::tuple<std::string, int, std::string>> out;
        auto all = emulator_->control("GET", "acks");
        for (std::size_t i = acks_before_; i < all.size(); ++i) {
            // The emulator may report the body as JSON text or as a value already parsed; text is
            // parsed first so both are read alike.
            const auto& body = all[i]["body"].is_string() ? *json::parse_value(all[i]["body"].get<std::string>())
                                                         : all[i]["body"];
            // The result is flattened to compact text, so expectations match it character for
            // character, key names included.
            out.emplace_back(all[i]["command_id"].get<std::string>(), body["status"].get<int>(),
                             json::write_compact(body["result"]));
        }
        return out;
    }
    // Runs one fetch and its processing to the end. The status concerns the fetch: a rejected
    // command or a failed acknowledgement still leaves it ok.
    Status process(command::CommandProcessor& p) {
        return run<Status>([&] { return p.fetch_and_process(*client_, 0); });
    }

    // Declared before the client, so it is destroyed after it and outlives the client that talks
    // to it.
    std::unique_ptr<CloudEmulator> emulator_;
    std::string key_;
    std::unique_ptr<client::CloudClient> client_;
    std::size_t acks_before_ = 0;
};

}  // namespace

TEST_F(CommandProcessorTest, ScreensEachCommandInOrderAndAcknowledgesEveryOne) {
    auto ran = std::make_shared<std::vector<std::string>>();
    command::CommandProcessor p("agent-1", key_, std::make_unique<ScriptedExecutor>(
                                                    std::vector<std::string>{"beeper.enable"}, ran));
    // With a non-empty list the device check applies, which is what makes "ups-9" unknown.
    p.update_known_devices({"ups-1", "ups-2"});
    queue({{"command_id", "c-ok"}, {"device_uid", "ups-1"}, {"type", 1}});
    // Ids must be remembered while a batch is being worked through, not after it, or this copy
    // would run as well.
    queue({{"command_id", "c-ok"}, {"device_uid", "ups-1"}, {"type", 1}});  // same id in one reply
    queue({{"command_id", "c-unknown"}, {"device_uid", "ups-9"}, {"type", 1}});
    // Signed by the emulator like the first, so the deadline is what gets it refused.
    queue({{"command_id", "c-expired"}, {"device_uid", "ups-1"}, {"type", 1}, {"not_after", "2020-01-01T00:00:00Z"}});
    // A signature given here is sent in place of a computed one. It is well formed enough to reach
    // verification, hence a failed check and not "malformed signature".
    queue({{"command_id", "c-unsigned"}, {"device_uid", "ups-1"}, {"type", 1},
           {"signature", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}});
    // The agent id is among the signed bytes. The processor rebuilds them with "agent-1", so a
    // signature made for "agent-2" does not match.
    queue({{"command_id", "c-other-agent"}, {"device_uid", "ups-1"}, {"type", 1}, {"sign_for_agent", "agent-2"}});
    queue({{"command_id", "c-type7"}, {"device_uid", "ups-2"}, {"type", 7}});
    // Type 4 has a name, unlike type 7, but the executor offers only "beeper.enable", so it fails
    // one step later.
    queue({{"command_id", "c-quick"}, {"device_uid", "ups-2"}, {"type", 4}});
    logging::Capture capture;
    ASSERT_TRUE(process(p).ok());
    using A = std::tuple<std::string, int, std::string>;
    EXPECT_EQ(acks(), (std::vector<A>{
                          {"c-ok", 3, R"j({"executed":"beeper.enable"})j"},
                          {"c-ok", 4, R"j({"reason":"duplicate command (already processed)"})j"},
                          {"c-unknown", 4, R"j({"reason":"unknown device"})j"},
                          {"c-expired", 4, R"j({"reason":"command expired (past not_after)"})j"},
                          {"c-unsigned", 4, R"j({"reason":"signature verification failed"})j"},
                          {"c-other-agent", 4, R"j({"reason":"signature verification failed"})j"},
                          {"c-type7", 4, R"j({"reason":"unsupported command type 7"})j"},
                          {"c-quick", 4, R"j({"reason":"device does not support 'test.battery.start.quick'"})j"},
                      }));
    EXPECT_EQ(*ran, (std::vector<std::string>{"beeper.enable"}));
    // One summary line covers the batch, and its count of 8 includes the duplicate.
    ASSERT_EQ(capture.find("processing downlink commands").size(), 1u);
    EXPECT_EQ(capture.find("processing downlink commands")[0].get("count"), "8");
    EXPECT_EQ(capture.find("command rejected/failed").size(), 7u);
    // Eight commands carry seven distinct ids, so rejected ids are remembered along with the
    // executed one.
    EXPECT_EQ(p.processed_ids().size(), 7u);
}

// update_known_devices() is not called here, so the uid "anything" gets past the device check and
// the command reaches the executor.
TEST_F(CommandProcessorTest, EmptyKnownDevicesSkipTheDeviceCheckAndExecutorErrorsAreReasons) {
    auto ran = std::make_shared<std::vector<std::string>>();
    command::CommandProcessor p("agent-1", key_, std::make_unique<ScriptedExecutor>(
                                                    std::vector<std::string>{"beeper.mute"}, ran, "beeper is broken"));
    // The null and the 2.00 must be written identically by signer and verifier. Getting the
    // executor's own error back shows that the signature passed.
    queue({{"command_id", "m-1"}, {"device_uid", "anything"}, {"type", 3}, {"params", {{"b", 2.00}, {"a", nullptr}}}});
    ASSERT_TRUE(process(p).ok());
    using A = std::tuple<std::string, int, std::string>;
    EXPECT_EQ(acks(), (std::vector<A>{{"m-1", 4, R"j({"reason":"beeper is broken"})j"}}));
    EXPECT_EQ(*ran, (std::vector<std::string>{"beeper.mute"}));
}

TEST_F(CommandProcessorTest, SupportAndExecutionAreAskedOfTheCommandsOwnDevice) {
    auto ran = std::make_shared<std::vector<std::string>>();
    auto ran_on = std::make_shared<std::vector<std::string>>();
    // The general list is empty and per-device lists are set, so each answer depends on the uid
    // the processor passes on.
    command::CommandProcessor p(
        "agent-1", key_,
        std::make_unique<ScriptedExecutor>(std::vector<std::string>{}, ran, std::nullopt,
                                           std::map<std::string, std::vector<std::string>>{
                                               {"ups-a", {"beeper.mute"}}, {"ups-b", {"test.battery.start.quick"}}},
                                           ran_on));
    queue({{"command_id", "d-1"}, {"device_uid", "ups-a"}, {"type", 3}});
    queue({{"command_id", "d-2"}, {"device_uid", "ups-b"}, {"type", 3}});
    queue({{"command_id", "d-3"}, {"device_uid", "ups-b"}, {"type", 4}});
    queue({{"command_id", "d-4"}, {"device_uid", "ups-c"}, {"type", 4}});
    ASSERT_TRUE(process(p).ok());
    using A = std::tuple<std::string, int, std::string>;
    EXPECT_EQ(acks(), (std::vector<A>{{"d-1", 3, R"j({"executed":"beeper.mute"})j"},
                                      {"d-2", 4, R"j({"reason":"device does not support 'beeper.mute'"})j"},
                                      {"d-3", 3, R"j({"executed":"test.battery.start.quick"})j"},
                                      {"d-4", 4, R"j({"reason":"device does not support 'test.battery.start.quick'"})j"}}));
    // Two of the four commands reach execute(), each with its own device's uid; the refused ones
    // leave no entry.
    EXPECT_EQ(*ran_on, (std::vector<std::string>{"ups-a beeper.mute", "ups-b test.battery.start.quick"}));
}

TEST_F(CommandProcessorTest, WithoutAKeyEveryCommandIsRejectedAfterTheEarlierChecks) {
    // Capturing starts before the processor is built, because the warning is logged during
    // construction.
    logging::Capture capture;
    auto ran = std::make_shared<std::vector<std::string>>();
    command::CommandProcessor p("agent-1", std::nullopt,
                                std::make_unique<ScriptedExecutor>(std::vector<std::string>{"beeper.enable"}, ran));
    EXPECT_EQ(capture.find("no command_signing_public_key configured; all downlink commands will be rejected as unverifiable")
                  .size(),
              1u);
    p.update_known_devices({"ups-1"});
    queue({{"command_id", "k-1"}, {"device_uid", "ups-1"}, {"type", 1}});
    // The unknown device is reported instead of the missing key, which fixes the order of those
    // two checks.
    queue({{"command_id", "k-2"}, {"device_uid", "ups-2"}, {"type", 1}});
    ASSERT_TRUE(process(p).ok());
    using A = std::tuple<std::string, int, std::string>;
    EXPECT_EQ(acks(), (std::vector<A>{{"k-1", 4, R"j({"reason":"no command signing public key configured"})j"},
                                      {"k-2", 4, R"j({"reason":"unknown device"})j"}}));
    EXPECT_TRUE(ran->empty());
}

TEST_F(CommandProcessorTest, FetchFailureIsReturnedAndAckFailureIsLogged) {
    auto ran = std::make_shared<std::vector<std::string>>();
    command::CommandProcessor p("agent-1", key_, std::make_unique<ScriptedExecutor>(
                                                    std::vector<std::string>{"beeper.enable"}, ran));
    // The fault affects one request: the next fetch succeeds without anything being reset.
    emulator_->fault("/v1/commands", {{"status", 500}});
    auto failed = process(p);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "GET /v1/commands status");

    queue({{"command_id", "a/1"}, {"device_uid", "ups-1"}, {"type", 1}});
    // The slash in the id is percent-encoded in the path, so the fault must name "a%2F1"; the log
    // below shows the plain id.
    emulator_->fault("/v1/commands/a%2F1/ack", {{"status", 503}});
    logging::Capture capture;
    ASSERT_TRUE(process(p).ok());
    auto w = capture.find("ack failed");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].get("command_id"), "a/1");
    EXPECT_NE(w[0].get("error")->find("POST /v1/commands/{id}/ack status"), std::string::npos);
    // Execution comes before the acknowledgement, so the command has run even though the cloud was
    // not told.
    EXPECT_EQ(*ran, (std::vector<std::string>{"beeper.enable"}));
    // Offered again (its acknowledgement never arrived), it is a duplicate and never runs twice.
    EXPECT_TRUE(process(p).ok());
    EXPECT_EQ(ran->size(), 1u);
    using A = std::tuple<std::string, int, std::string>;
    // The refused first acknowledgement is not listed. The cloud ends up with status 4 for a
    // command that did run.
    EXPECT_EQ(acks(), (std::vector<A>{{"a/1", 4, R"j({"reason":"duplicate command (already processed)"})j"}}));
}
