// The cloud client against the cloud emulator over real TLS.
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "client/client.hpp"
#include "client/url.hpp"
#include "command/verify.hpp"
#include "cloud_emulator_support.hpp"
#include "coro_support.hpp"
#include "logging/logging.hpp"

using namespace ampvigil;
using client::CloudClient;
using client::HttpSettings;
using ampvigil::testing::CloudEmulator;
using Clock = std::chrono::steady_clock;

namespace {

// The value mixes form separators, a space and a two-byte UTF-8 letter, so any encoding slip
// changes what the emulator receives. The emulator is started with the same raw string, which
// means a token is granted only when the client's encoding and the emulator's decoding agree.
const char* kSecret = "s3cr&t =+/\xC3\xA9";  // needs form encoding

using ampvigil::testing::run;

// A manual monotonic clock for the token cache.
struct FakeClock {
    // A fixed start well past the clock's epoch keeps the token tests independent of how long the
    // machine has been up.
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
    // The returned function reads now through this, so a test can advance time under a living
    // client. The FakeClock must outlive that client and stay where it is; the tests declare it
    // first for that reason.
    CloudClient::Clock fn() { return [this] { return now; }; }
};

// The fields are constant apart from the uid, so a second call yields an equal declaration. The
// tests rely on this when they build the expected body separately from the request they sent.
model::DeviceDecl device(const std::string& uid) {
    model::DeviceDecl d;
    d.device_uid = uid;
    d.source = model::kDeviceSourceMock;
    d.identity_method = model::kIdentityFixed;
    d.vendor = "Simulated";
    return d;
}

// Fixed sequence number and timestamp, so that encoding a second copy gives the bytes expected on
// the wire.
model::HeartbeatRequest heartbeat_request() {
    return {7, "2026-03-01T10:15:42Z", {"0.1.0", 3, std::nullopt}};
}

// One metric is a floating-point number and the other an integer, so the batch carries both JSON
// number forms.
model::IngestItem sample(const std::string& key, const std::string& uid) {
    model::IngestItem item;
    item.kind = model::kKindTelemetry;
    item.idempotency_key = key;
    item.device_uid = uid;
    item.ts_device = "2026-03-01T10:15:42Z";
    item.metrics = std::map<std::string, json::Value>{{"battery.charge", 100.0}, {"ups.load", 12}};
    return item;
}

// The first field is the status, and the emulator's record of acknowledgements is later checked
// for this same 3.
model::AckRequest ack_request() {
    return {3, json::Value{{"executed", "beeper.enable"}}, "2026-03-01T10:15:45Z"};
}

// Recorded headers are a list of name and value pairs. Names are compared without regard to case,
// as HTTP requires, and the first match wins. The marker for a missing header differs from an
// empty value, so a test can tell a header that was not sent from one sent empty.
std::string header(const json::Value& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
        std::string key = h[0].get<std::string>();
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    }
    return "<absent>";
}

// A loopback port with nothing listening on it.
int closed_port() {
    // The socket is bound but not put into the listening state, and closing it gives the port
    // back. A later connection attempt to that port is therefore refused at once instead of timing
    // out.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel to choose a free one;
    // getsockname then reads back the choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The kernel reports the port in network byte order, so it has to be converted before it goes
    // into a URL.
    return ntohs(addr.sin_port);
}

// A loopback listener that accepts connections into its backlog and never says a word.
struct SilentServer {
    // No code here calls accept. The kernel completes the TCP handshake for connections in the
    // backlog, so a client connects successfully and then waits for a TLS answer that does not
    // come. This exercises a different stage from a refused connection.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    SilentServer() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd); }
};

// One emulator serves the whole suite, while each test builds its own client with its own token
// cache. SetUp resets faults, recorded requests, path prefix and token lifetime. Nothing else is
// reset there: enrollment codes, queued commands and connection statistics have to be dealt with
// by the test that depends on them.
class CloudClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // cloud_ stays null on this path, so the requirement check in SetUp has to come before any
        // use of the pointer.
        if (ampvigil::testing::cloud_emulator_missing()) return;
        // Every peer here is on loopback, which libcurl would send through a configured proxy.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
            ::unsetenv(name);
        }
        // The agent and client ids given here are the ones the tests authenticate and queue
        // commands with. The heartbeat interval of 17 shows up again in config replies, where it
        // proves that the emulator's real answer was decoded.
        cloud_ = new CloudEmulator({"--agent", std::string("agent-1:client-1:") + kSecret, "--enrollment-code", "CODE-1",
                                    "--enrollment-code", "CODE-2", "--heartbeat-interval-s", "17"});
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when the emulator was not
        // started.
        delete cloud_;
        cloud_ = nullptr;
    }
    void SetUp() override {
        AMPVIGIL_REQUIRE_CLOUD_EMULATOR();
        cloud_->clear_faults();
        cloud_->clear_requests();
        cloud_->control("POST", "path-prefix", {{"prefix", ""}});
        cloud_->control("POST", "token-lifetime", {{"expires_in", 3600}});
    }

    // Trusts the emulator's private CA and leaves the time limits at their defaults. Tests that
    // need other limits or other trust change the returned copy.
    HttpSettings tls() const {
        HttpSettings s;
        s.ca_file = cloud_->ca_file();
        return s;
    }

    // Creating a client sends nothing. The first operation that needs a bearer token requests one,
    // so a new client adds one token request to the recorded traffic, after any enrollment that
    // precedes it. The base URL is handed on unchanged, without trimming or checking here.
    std::unique_ptr<CloudClient> make_client(std::string base, HttpSettings settings,
                                             CloudClient::Clock clock = Clock::now) const {
        auto c = std::make_unique<CloudClient>(std::move(base), client::make_curl_transport(std::move(settings)),
                                               std::move(clock));
        c->set_credentials({"client-1", kSecret});
        return c;
    }
    std::unique_ptr<CloudClient> make_client(CloudClient::Clock clock = Clock::now) const {
        return make_client(cloud_->url(), tls(), std::move(clock));
    }

    // Token requests the emulator has seen since the last clear.
    int token_requests() const {
        // Compares the exact path, so a token request sent under a path prefix or to a redirected
        // location would not be counted.
        int n = 0;
        for (const auto& r : cloud_->requests()) n += r["path"] == "/oauth/token" ? 1 : 0;
        return n;
    }

    static CloudEmulator* cloud_;
};
CloudEmulator* CloudClientTest::cloud_ = nullptr;

// Every operation with the emulator's real answer, and the exact request it received.
TEST_F(CloudClientTest, EveryOperationSendsTheExactRequestAndDecodesTheReply) {
    auto c = make_client();

    // Enrollment runs first and needs no token. Its reply contains new credentials, but the client
    // goes on with those from make_client: the token request expected below still names client-1.
    auto enrolled = run<Result<model::EnrollResponse>>(
        [&] { return c->enroll({"CODE-1", {"host-a", 2, 1, "0.1.0"}}); });
    ASSERT_TRUE(enrolled) << enrolled.error().report();
    EXPECT_FALSE(enrolled->agent_id.empty());
    EXPECT_FALSE(enrolled->client_secret.empty());
    EXPECT_EQ(enrolled->token_url, cloud_->url() + "/oauth/token");
    EXPECT_EQ(enrolled->config_version, 1);

    // This has to precede the ingest step, because it makes mock-1 known to the emulator while
    // unknown-9 stays undeclared.
    auto devices = run<Result<model::DevicesSyncResponse>>(
        [&] { return c->put_devices({{device("mock-1"), device("mock-2")}}); });
    ASSERT_TRUE(devices) << devices.error().report();
    EXPECT_EQ(devices->mapping.size(), 2u);
    EXPECT_EQ(devices->mapping.count("mock-1"), 1u);

    auto config = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_TRUE(config) << config.error().report();
    // The value passed to the emulator when the suite started.
    EXPECT_EQ(config->heartbeat_interval_s, 17u);
    EXPECT_TRUE(config->sampling.is_null());

    auto beat = run<Result<model::HeartbeatResponse>>([&] { return c->heartbeat(heartbeat_request()); });
    ASSERT_TRUE(beat) << beat.error().report();
    // No command has been queued at this point; the one used below is added after the heartbeat.
    EXPECT_FALSE(beat->commands_pending);
    // A UTC time in whole seconds, such as 2026-03-01T10:15:42Z, has 10 date characters, the T, 8
    // time characters and the Z: 20 in all.
    EXPECT_EQ(beat->server_time.size(), 20u);

    // One good and one bad sample in the same batch. The results are matched to the items by
    // position, and a rejected item does not fail the call: mock-1 gets status 1, unknown-9 gets
    // status 3 with a reason.
    model::IngestBatch batch{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "2026-03-01T10:15:42Z", 7,
                             {sample("01J00000000000000000000001", "mock-1"),
                              sample("01J00000000000000000000002", "unknown-9")}};
    auto ingested = run<Result<model::IngestResponse>>([&] { return c->ingest(batch); });
    ASSERT_TRUE(ingested) << ingested.error().report();
    ASSERT_EQ(ingested->results.size(), 2u);
    EXPECT_EQ(ingested->results[0].status, 1);
    EXPECT_EQ(ingested->results[1].status, 3);
    EXPECT_EQ(ingested->results[1].reason, "unknown_device");

    cloud_->control("POST", "commands", {{"agent_id", "agent-1"}, {"device_uid", "mock-1"}, {"type", 1},
                                         {"command_id", "cmd-a"}, {"params", {{"b", 2.0}, {"a", 1}}}});
    auto commands = run<Result<model::CommandsResponse>>([&] { return c->get_commands(0); });
    ASSERT_TRUE(commands) << commands.error().report();
    ASSERT_EQ(commands->commands.size(), 1u);
    EXPECT_EQ(commands->commands[0].command_id, "cmd-a");
    EXPECT_EQ(commands->commands[0].signature.size(), 88u);
    EXPECT_EQ(commands->commands[0].params, (json::Value{{"a", 1}, {"b", 2.0}}));

    auto acked = run<Status>([&] { return c->ack_command("cmd-a", ack_request()); });
    ASSERT_TRUE(acked) << acked.error().report();
    // The client returns a bare status for an acknowledgement, so its content has to be checked on
    // the emulator's side.
    auto acks = cloud_->control("GET", "acks");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["body"]["status"], 3);

    // What went over the wire, in order: one token request serves every bearer operation.
    struct Expected {
        const char* method;
        std::string target;
        std::string body;
        const char* content_type;
        bool bearer;
    };
    // In a form a space becomes a plus sign, not %20 as in a path segment, and the literal plus
    // becomes %2B to stay distinct from it. The accented letter is escaped byte by byte as %C3%A9.
    // The order of the three fields is part of the exact comparison.
    const std::string form = "grant_type=client_credentials&client_id=client-1&client_secret=s3cr%26t+%3D%2B%2F%C3%A9";
    // The bodies are built with the client's own encoder. The comparison thus proves that the
    // encoded bytes arrive unaltered under the right method, target and headers; it does not test
    // the encoder itself.
    const Expected expected[] = {
        {"POST", "/v1/enroll", model::encode(model::EnrollRequest{"CODE-1", {"host-a", 2, 1, "0.1.0"}}),
         "application/json", false},
        {"POST", "/oauth/token", form, "application/x-www-form-urlencoded", false},
        {"PUT", "/v1/devices", model::encode(model::DevicesSyncRequest{{device("mock-1"), device("mock-2")}}),
         "application/json", true},
        {"GET", "/v1/config", "", "<absent>", true},
        {"POST", "/v1/heartbeat", model::encode(heartbeat_request()), "application/json", true},
        {"POST", "/v1/ingest", model::encode(batch), "application/json", true},
        {"GET", "/v1/commands?wait=0", "", "<absent>", true},
        {"POST", "/v1/commands/cmd-a/ack", model::encode(ack_request()), "application/json", true},
    };
    auto seen = cloud_->requests();
    // A fatal check, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(seen.size(), std::size(expected));
    std::string token;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        const auto& r = seen[i];
        SCOPED_TRACE(e.target);
        EXPECT_EQ(r["method"], e.method);
        EXPECT_EQ(r["target"], e.target);
        EXPECT_EQ(r["http_version"], "HTTP/1.1");
        EXPECT_EQ(r["body"], e.body);
        EXPECT_EQ(header(r, "Content-Type"), e.content_type);
        // libcurl may add Expect: 100-continue to requests with a body by itself, which makes it
        // wait for an interim reply before sending that body.
        EXPECT_EQ(header(r, "Expect"), "<absent>");
        const std::string auth = header(r, "Authorization");
        if (e.bearer) {
            ASSERT_TRUE(auth.starts_with("Bearer tok-")) << auth;
            // The first bearer request sets the reference and the later ones must repeat it, so a
            // second token minted along the way would fail here.
            if (token.empty()) token = auth;
            EXPECT_EQ(auth, token);
        } else {
            EXPECT_EQ(auth, "<absent>");
        }
    }
    // All of it over one kept-alive connection.
    EXPECT_EQ(seen[0]["connection"], seen[std::size(expected) - 1]["connection"]);
}

// Each case breaks the exchange at a different stage, yet all must end in the same two-part error:
// the operation's label with the word send, then the cause with the URL. A status error would mean
// that a reply had arrived.
TEST_F(CloudClientTest, SendFailuresCarryTheSendContext) {
    SilentServer silent;
    HttpSettings short_limits = tls();
    short_limits.connect_timeout = std::chrono::milliseconds(500);
    short_limits.request_timeout = std::chrono::milliseconds(1500);
    HttpSettings system_roots = tls();
    system_roots.ca_file.reset();  // the emulator's throwaway CA is not among them

    struct Case {
        const char* name;
        std::string base;
        HttpSettings settings;
        // Set only for the two cases that fail after the TLS handshake. The other three do not get
        // as far as an HTTP request, so a fault on a path could not act on them.
        std::optional<json::Value> fault;  // on /v1/enroll
    };
    const Case cases[] = {
        {"refused connection", "https://127.0.0.1:" + std::to_string(closed_port()), tls(), std::nullopt},
        {"untrusted certificate", cloud_->url(), system_roots, std::nullopt},
        {"server never answers the handshake", "https://127.0.0.1:" + std::to_string(silent.port), short_limits,
         std::nullopt},
        {"reply never comes", cloud_->url(), short_limits, json::Value{{"hang", true}}},
        {"connection dropped", cloud_->url(), tls(), json::Value{{"drop", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier case may have left behind, so that each failure has just the
        // cause named in its row.
        cloud_->clear_faults();
        if (c.fault) cloud_->fault("/v1/enroll", *c.fault);
        // The base URL and limits are fixed when a client is made, so each case needs its own.
        auto cc = make_client(c.base, c.settings);
        const auto started = Clock::now();
        auto r = run<Result<model::EnrollResponse>>([&] { return cc->enroll({"CODE-X", {"h", 2, 1, "0.1.0"}}); });
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().chain().size(), 2u) << r.error().report();
        EXPECT_EQ(r.error().message(), "POST /v1/enroll send");
        // Only the start is compared, because the text after the URL describes the particular
        // transport failure and differs between cases.
        EXPECT_TRUE(r.error().chain()[1].starts_with("error sending request for url (" + c.base + "/v1/enroll)"))
            << r.error().chain()[1];
        // Bounded by the limits, not by the server's patience.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    }
    // A bearer operation names its own step; the token was minted over the same path first.
    cloud_->fault("/v1/config", {{"hang", true}});
    // The hang is set on the config path alone. The token request therefore succeeds under the
    // same short limits, and the failure must carry the label of the config request rather than
    // that of the token request.
    auto c = make_client(cloud_->url(), short_limits);
    auto r = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET /v1/config send");
}

TEST_F(CloudClientTest, StatusErrorsAndBadBodies) {
    using Op = std::function<asio::awaitable<Status>(CloudClient&)>;
    // Drops the decoded value and passes the error on unchanged. This lets operations with
    // different reply types share the single Op signature without losing the error chain the
    // checks below inspect.
    auto discard = [](auto result) -> Status {
        if (!result) return std::move(result).error();
        return {};
    };
    struct Operation {
        const char* path;
        const char* label;
        const char* record;  // nullptr: the body is not read
        Op call;
    };
    const Operation ops[] = {
        {"/v1/enroll", "POST /v1/enroll", "EnrollResponse",
         [&](CloudClient& c) -> asio::awaitable<Status> {
             // The request is a local of the coroutine, so it stays alive across the co_await
             // until the operation has finished. The other entries hold their arguments the same
             // way.
             const model::EnrollRequest request{"CODE-X", {"h", 2, 1, "0.1.0"}};
             auto r = co_await c.enroll(request);
             co_return discard(std::move(r));
         }},
        {"/v1/config", "GET /v1/config", "ConfigResponse",
         [&](CloudClient& c) -> asio::awaitable<Status> {
             auto r = co_await c.get_config();
             co_return discard(std::move(r));
         }},
        {"/v1/heartbeat", "POST /v1/heartbeat", "HeartbeatResponse",
         [&](CloudClient& c) -> asio::awaitable<Status> {
             const auto request = heartbeat_request();
             auto r = co_await c.heartbeat(request);
             co_return discard(std::move(r));
         }},
        {"/v1/ingest", "POST /v1/ingest", "IngestResponse",
         [&](CloudClient& c) -> asio::awaitable<Status> {
             const model::IngestBatch batch{"01HZZZZZZZZZZZZZZZZZZZZZZZ", "2026-03-01T10:15:42Z", 1, {}};
             auto r = co_await c.ingest(batch);
             co_return discard(std::move(r));
         }},
        {"/v1/devices", "PUT /v1/devices", "DevicesSyncResponse",
         [&](CloudClient& c) -> asio::awaitable<Status> {
             const model::DevicesSyncRequest request{};
             auto r = co_await c.put_devices(request);
             co_return discard(std::move(r));
         }},
        {"/v1/commands", "GET /v1/commands", "CommandsResponse",
         [&](CloudClient& c) -> asio::awaitable<Status> {
             auto r = co_await c.get_commands(0);
             co_return discard(std::move(r));
         }},
        {"/v1/commands/cmd-z/ack", "POST /v1/commands/{id}/ack", nullptr,
         [&](CloudClient& c) -> asio::awaitable<Status> {
             const auto ack = ack_request();
             const std::string id = "cmd-z";
             auto r = co_await c.ack_command(id, ack);
             co_return r;
         }},
    };
    auto c = make_client();
    // One client serves all rows, so after the first bearer operation the cached token is reused
    // and only the faulted path answers differently.
    for (const auto& op : ops) {
        SCOPED_TRACE(op.label);
        for (int status : {400, 404, 500, 503}) {
            // A well-formed body does not rescue an error status: it is never parsed.
            cloud_->fault(op.path, {{"status", status}, {"body", "{}"}});
            auto r = run<Status>([&] { return op.call(*c); });
            ASSERT_FALSE(r);
            ASSERT_EQ(r.error().chain().size(), 2u) << r.error().report();
            EXPECT_EQ(r.error().message(), std::string(op.label) + " status");
            // The two parts name the request differently. The label is constant, without query and
            // with {id} as a placeholder, while the URL is the one actually used. For the commands
            // row the first part reads GET /v1/commands status and the second ends in
            // /v1/commands?wait=0.
            EXPECT_EQ(r.error().chain()[1], "http status " + std::to_string(status) + " for url (" + cloud_->url() +
                                                    (std::string(op.path) == "/v1/commands" ? "/v1/commands?wait=0"
                                                                                            : op.path) +
                                                    ")");
        }
        struct BadBody {
            int status;
            json::Value fault;
        };
        // Every one of these has a success status, so the failure must come from decoding. They
        // cover text that is not JSON, an empty body with 200 and with 204, and a valid object
        // followed by a second one, which shows that trailing content is refused.
        const BadBody bodies[] = {
            {200, {{"status", 200}, {"body", "<html>not json</html>"}}},
            {200, {{"status", 200}, {"empty", true}}},
            {204, {{"status", 204}, {"empty", true}}},
            {200, {{"status", 200}, {"body", "{} {}"}}},
        };
        for (const auto& b : bodies) {
            SCOPED_TRACE(b.fault.dump());
            cloud_->fault(op.path, b.fault);
            auto r = run<Status>([&] { return op.call(*c); });
            if (op.record == nullptr) {
                EXPECT_TRUE(r) << r.error().report();  // an acknowledgement only needs the status
            } else {
                ASSERT_FALSE(r);
                // The message names the record that could not be decoded, not the request, which
                // sets these failures apart from send and status errors.
                EXPECT_EQ(r.error().message(), std::string("decode ") + op.record);
                EXPECT_EQ(r.error().chain().size(), 2u) << r.error().report();
            }
        }
    }
}

TEST_F(CloudClientTest, TokenIsReusedUntilThirtySecondsBeforeExpiry) {
    struct Case {
        std::uint64_t expires_in;
        std::chrono::seconds step;  // clock advance between the two operations
        int token_requests;
    };
    // The token counts as valid while the clock is before mint time plus lifetime minus 30
    // seconds. With 3600 that limit is 3570: a step of 3569 reuses the token, 3570 mints a second.
    // A lifetime of 30 or less is used up at once. Read as signed 64-bit numbers, the two huge
    // lifetimes would be negative, yet they must still give a single token request.
    const Case cases[] = {
        {3600, std::chrono::seconds(0), 1},    {3600, std::chrono::seconds(3569), 1},
        {3600, std::chrono::seconds(3570), 2}, {31, std::chrono::seconds(0), 1},
        {31, std::chrono::seconds(1), 2},      {30, std::chrono::seconds(0), 2},
        {29, std::chrono::seconds(0), 2},      {0, std::chrono::seconds(0), 2},
        // Lifetimes beyond the clock's range are long, not negative.
        {std::numeric_limits<std::uint64_t>::max(), std::chrono::hours(24 * 365), 1},
        {std::uint64_t{1} << 63, std::chrono::seconds(0), 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(::testing::Message() << "expires_in " << tc.expires_in << " step " << tc.step.count());
        cloud_->control("POST", "token-lifetime", {{"expires_in", tc.expires_in}});
        cloud_->clear_requests();
        FakeClock clock;
        // A new client starts with an empty cache, so the heartbeat accounts for the first token
        // request of every case.
        auto c = make_client(clock.fn());
        auto first = run<Result<model::HeartbeatResponse>>([&] { return c->heartbeat(heartbeat_request()); });
        // Only the client's clock moves; the emulator keeps its own time. The second operation is
        // bearer_token because it needs no reply from an API endpoint, so the count depends on the
        // client's caching decision alone.
        clock.now += tc.step;
        auto second = run<Result<std::string>>([&] { return c->bearer_token(); });
        ASSERT_TRUE(second) << second.error().report();
        EXPECT_EQ(token_requests(), tc.token_requests);
        // The emulator honours its own expiry; with a lifetime of 0 the first use already fails.
        if (tc.expires_in > 0) EXPECT_TRUE(first) << first.error().report();
    }
}

TEST_F(CloudClientTest, FailedMintLeavesTheCacheAndSurfacesInsideTheOperation) {
    FakeClock clock;
    auto c = make_client(clock.fn());
    auto t1 = run<Result<std::string>>([&] { return c->bearer_token(); });
    ASSERT_TRUE(t1) << t1.error().report();

    // SetUp set the lifetime to 3600 seconds, and 3600 minus the 30-second margin is 3570.
    clock.now += std::chrono::seconds(3570);  // past the deadline
    cloud_->clear_requests();
    cloud_->fault("/oauth/token", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}});
    auto r = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_FALSE(r);
    // The error is that of the token request, with no extra layer for the config call. The JSON
    // error body sent by the emulator does not appear in it either.
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"POST /oauth/token status",
                                                           "http status 400 for url (" + cloud_->url() + "/oauth/token)"}));
    // No request was sent without a token.
    auto seen = cloud_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/oauth/token");

    // The stale token is not used again; the next operation mints a new one.
    auto t2 = run<Result<std::string>>([&] { return c->bearer_token(); });
    ASSERT_TRUE(t2);
    EXPECT_NE(*t2, *t1);

    // Wrong credentials are a status error of the token request; the secret never shows.
    c->set_credentials({"client-1", "wrong-secret"});
    // Two hours exceed the one-hour lifetime of the last token, so the ingest call must mint again
    // and present the changed credentials. The test thus does not depend on whether
    // set_credentials discards a cached token.
    clock.now += std::chrono::hours(2);
    auto bad = run<Result<model::IngestResponse>>(
        [&] { return c->ingest({"01HZZZZZZZZZZZZZZZZZZZZZZZ", "2026-03-01T10:15:42Z", 1, {}}); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "POST /oauth/token status");
    EXPECT_EQ(bad.error().report().find("wrong-secret"), std::string::npos);
}

TEST_F(CloudClientTest, NoSecretOrTokenInErrorsOrLogs) {
    // Created before the client, so that log records from its construction would be captured too.
    logging::Capture capture;
    auto c = make_client();
    auto token = run<Result<std::string>>([&] { return c->bearer_token(); });
    ASSERT_TRUE(token);
    std::vector<Error> errors;
    cloud_->fault("/v1/heartbeat", {{"status", 401}});
    // The reply body repeats the token, which would show up if a status error quoted the body. The
    // next fault does the same with valid JSON of the wrong shape, which would show up if a decode
    // error quoted its input.
    cloud_->fault("/v1/config", {{"status", 500}, {"body", *token}});
    cloud_->fault("/v1/ingest", {{"status", 200}, {"body", std::string("{\"echo\":\"") + *token + "\"}"}});
    auto a = run<Result<model::HeartbeatResponse>>([&] { return c->heartbeat(heartbeat_request()); });
    auto b = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    auto d = run<Result<model::IngestResponse>>(
        [&] { return c->ingest({"01HZZZZZZZZZZZZZZZZZZZZZZZ", "2026-03-01T10:15:42Z", 1, {}}); });
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    ASSERT_FALSE(d);
    // A separate client, because the first one holds a valid token and would not need to present
    // these credentials.
    auto bad_token = make_client(cloud_->url(), tls());
    bad_token->set_credentials({"client-1", "not-the-secret"});
    auto e = run<Result<std::string>>([&] { return bad_token->bearer_token(); });
    ASSERT_FALSE(e);
    for (const auto& err : {a.error(), b.error(), d.error(), e.error()}) {
        const auto text = err.report();
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        EXPECT_EQ(text.find("not-the-secret"), std::string::npos) << text;
        EXPECT_EQ(text.find(*token), std::string::npos) << text;
    }
    EXPECT_TRUE(capture.records().empty());  // the client does not log at all
}

TEST_F(CloudClientTest, BaseUrlIsUsedVerbatim) {
    // The emulator now serves everything below the prefix, the token endpoint included, so both
    // requests of the next operation must carry it.
    cloud_->control("POST", "path-prefix", {{"prefix", "/tenant-a"}});
    auto prefixed = make_client(cloud_->url() + "/tenant-a", tls());
    auto ok = run<Result<model::ConfigResponse>>([&] { return prefixed->get_config(); });
    ASSERT_TRUE(ok) << ok.error().report();

    cloud_->control("POST", "path-prefix", {{"prefix", ""}});
    // The paths begin with a slash themselves, so a base ending in one yields a double slash.
    // Enrollment is used because it needs no token and adds exactly one request to the list
    // checked below.
    auto slash = make_client(cloud_->url() + "/", tls());
    auto r = run<Result<model::EnrollResponse>>([&] { return slash->enroll({"CODE-X", {"h", 2, 1, "0.1.0"}}); });
    EXPECT_FALSE(r);  // "//v1/enroll" is no endpoint of the cloud

    std::vector<std::string> targets;
    for (const auto& req : cloud_->requests()) targets.push_back(req["target"].get<std::string>());
    EXPECT_EQ(targets, (std::vector<std::string>{"/tenant-a/oauth/token", "/tenant-a/v1/config", "//v1/enroll"}));
}

// The status that counts is the one after redirects; a redirect never leaves HTTPS.
TEST_F(CloudClientTest, RedirectsAreFollowedButNeverToPlainHttp) {
    auto c = make_client();
    // A fault applies to one request unless told otherwise. The call therefore goes to /v1/config,
    // on to /moved/v1/config and back to /v1/config, which by then gives its real answer with the
    // interval of 17.
    cloud_->fault("/v1/config", {{"status", 307}, {"empty", true}, {"headers", {{"Location", "/moved/v1/config"}}}});
    cloud_->fault("/moved/v1/config", {{"status", 302}, {"empty", true}, {"headers", {{"Location", "/v1/config"}}}});
    auto followed = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_TRUE(followed) << followed.error().report();
    EXPECT_EQ(followed->heartbeat_interval_s, 17u);

    cloud_->fault("/v1/config", {{"status", 308}, {"empty", true}, {"headers", {{"Location", "/v1/nowhere"}}}});
    auto missing = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "GET /v1/config status");
    // The message keeps the name of the operation, but the URL is the one that finally answered,
    // which is where the 404 came from.
    EXPECT_EQ(missing.error().chain()[1], "http status 404 for url (" + cloud_->url() + "/v1/nowhere)");

    const std::string plain = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/config";
    cloud_->fault("/v1/config", {{"status", 301}, {"empty", true}, {"headers", {{"Location", plain}}}});
    auto downgraded = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_FALSE(downgraded);
    // The refused hop yields no final status, so this is a send error, unlike the 404 above.
    EXPECT_EQ(downgraded.error().message(), "GET /v1/config send");
}

// A request whose body carries a credential (the token request, enrollment) follows redirects
// only within its origin; to another origin it is refused before a byte goes there. Requests
// with only the bearer header still follow anywhere, without that header.
TEST_F(CloudClientTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
    const std::string other = cloud_->control("POST", "second-origin")["url"].get<std::string>();
    const std::string other_origin = other.substr(0, other.find('/', std::string("https://").size()));
    cloud_->control("POST", "enrollment-codes", {{"code", "CODE-R"}});
    auto c = make_client();
    const std::string refused = "refused to follow a redirect to another origin (" + other_origin + ")";

    // No token is cached while these attempts fail, so each status is met by a fresh token request
    // carrying the client secret.
    for (int status : {301, 302, 303, 307, 308}) {
        cloud_->fault("/oauth/token",
                      {{"status", status}, {"empty", true}, {"headers", {{"Location", other + "/oauth/token"}}}});
        auto token = run<Result<std::string>>([&] { return c->bearer_token(); });
        ASSERT_FALSE(token) << status;
        // The refusal names only the other origin, not the full redirect target, and it follows
        // the URL that was requested first.
        EXPECT_EQ(token.error().chain(), (std::vector<std::string>{"POST /oauth/token send",
                                                                   "error sending request for url (" + cloud_->url() +
                                                                       "/oauth/token): " + refused}))
            << status;
    }
    cloud_->fault("/v1/enroll", {{"status", 307}, {"empty", true}, {"headers", {{"Location", other + "/v1/enroll"}}}});
    auto enrolled = run<Result<model::EnrollResponse>>([&] { return c->enroll({"CODE-R", {"h", 2, 1, "0.1.0"}}); });
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error().message(), "POST /v1/enroll send");
    EXPECT_NE(enrolled.error().report().find(refused), std::string::npos) << enrolled.error().report();
    EXPECT_EQ(enrolled.error().report().find("CODE-R"), std::string::npos);
    // The recorded origin tells which listener received a request, so this shows that nothing
    // arrived there, not merely that the client reported an error.
    for (const auto& req : cloud_->requests()) EXPECT_NE(req["origin"].get<std::string>(), other_origin) << req["path"];

    // Within the origin the token request and enrollment still follow, body and all; a loop
    // ends after ten hops.
    cloud_->clear_requests();
    cloud_->fault("/oauth/token", {{"status", 307}, {"empty", true}, {"headers", {{"Location", "/moved/oauth/token"}}}});
    cloud_->fault("/moved/oauth/token", {{"status", 308}, {"empty", true}, {"headers", {{"Location", "/oauth/token"}}}});
    auto token = run<Result<std::string>>([&] { return c->bearer_token(); });
    ASSERT_TRUE(token) << token.error().report();
    // An absolute URL pointing back to the same origin must count as the same origin, just like
    // the relative locations above.
    cloud_->fault("/v1/enroll", {{"status", 302}, {"empty", true}, {"headers", {{"Location", cloud_->url() + "/v1/enroll"}}}});
    auto same = run<Result<model::EnrollResponse>>([&] { return c->enroll({"CODE-R", {"h", 2, 1, "0.1.0"}}); });
    ASSERT_TRUE(same) << same.error().report();
    std::vector<std::string> bodies;
    for (const auto& req : cloud_->requests()) bodies.push_back(req["body"].get<std::string>());
    // Three token requests (original, moved, back again) and two enrollment requests. Enrollment
    // uses no bearer token, so nothing else is recorded. Equal bodies within each group show that
    // 302 and 307 alike repeated the POST with its content.
    ASSERT_EQ(bodies.size(), 5u);
    EXPECT_EQ(bodies[0], bodies[1]);
    EXPECT_EQ(bodies[1], bodies[2]);
    EXPECT_NE(bodies[2].find("client_secret="), std::string::npos);
    EXPECT_EQ(bodies[3], bodies[4]);
    // The original request and ten followed redirects consume all eleven faults, and the last one
    // asks for an eleventh hop. With ten faults the tenth hop would reach the real endpoint and
    // enrollment would be attempted.
    cloud_->fault("/v1/enroll", {{"status", 307}, {"empty", true}, {"times", 11}, {"headers", {{"Location", "/v1/enroll"}}}});
    auto looped = run<Result<model::EnrollResponse>>([&] { return c->enroll({"CODE-R", {"h", 2, 1, "0.1.0"}}); });
    ASSERT_FALSE(looped);
    EXPECT_NE(looped.error().report().find("Maximum (10) redirects followed"), std::string::npos)
        << looped.error().report();

    // A bearer request goes on to the other origin, without the Authorization header.
    cloud_->clear_requests();
    cloud_->fault("/v1/config", {{"status", 307}, {"empty", true}, {"headers", {{"Location", other + "/v1/config"}}}});
    auto config = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    EXPECT_FALSE(config);  // the other origin cannot tell who asks
    auto requests = cloud_->requests();
    // The token obtained earlier in this test is still cached, so only the config request and its
    // redirected repeat are recorded.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["origin"].get<std::string>(), other_origin);
    EXPECT_EQ(header(requests[1], "Authorization"), "<absent>");
}

// Whatever redirect status the cloud answers with, the request is repeated with its body.
TEST_F(CloudClientTest, RedirectedRequestsKeepTheirMethodAndBody) {
    auto c = make_client();
    for (int status : {301, 302, 303, 307, 308}) {
        cloud_->clear_requests();
        for (const char* path : {"/v1/devices", "/v1/heartbeat"})
            cloud_->fault(path, {{"status", status}, {"empty", true}, {"headers", {{"Location", path}}}});
        auto devices = run<Result<model::DevicesSyncResponse>>([&] { return c->put_devices({{device("mock-1")}}); });
        ASSERT_TRUE(devices) << status << ": " << devices.error().report();
        auto beat = run<Result<model::HeartbeatResponse>>([&] { return c->heartbeat(heartbeat_request()); });
        ASSERT_TRUE(beat) << status << ": " << beat.error().report();
        std::vector<std::pair<std::string, std::string>> seen;
        // Holds method and body joined by a space. Identical repeats collapse into one entry, so
        // two operations sent twice each must leave exactly two.
        std::set<std::string> bodies;
        for (const auto& req : cloud_->requests()) {
            // The client keeps its token across the rounds, so a token request appears only in the
            // first; skipping it lets one expected list fit every status.
            if (req["path"] == "/oauth/token") continue;
            seen.emplace_back(req["method"].get<std::string>(), req["path"].get<std::string>());
            bodies.insert(req["method"].get<std::string>() + " " + req["body"].get<std::string>());
        }
        const std::vector<std::pair<std::string, std::string>> expected{
            {"PUT", "/v1/devices"}, {"PUT", "/v1/devices"}, {"POST", "/v1/heartbeat"}, {"POST", "/v1/heartbeat"}};
        EXPECT_EQ(seen, expected) << status;
        // One distinct body per operation: the repeat carried the same bytes.
        EXPECT_EQ(bodies.size(), 2u) << status;
        // An entry that ends right after the space stands for a request with an empty body. The
        // size check alone would also pass if both operations had lost their bodies every time,
        // leaving one such entry for each method.
        EXPECT_EQ(bodies.count("PUT "), 0u) << status;
        EXPECT_EQ(bodies.count("POST "), 0u) << status;
    }
}

TEST_F(CloudClientTest, OversizedReplyBodyIsRefusedNotHeld) {
    auto c = make_client();
    // Valid JSON whatever its length: the size alone must end the transfer.
    const std::string huge = "{\"heartbeat_interval_s\":1,\"pad\":\"" + std::string(9u << 20, 'x') + "\"}";
    cloud_->fault("/v1/config", {{"status", 200}, {"body", huge}});
    auto r = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    ASSERT_FALSE(r);
    // The status line had already arrived with 200, so exceeding the limit is reported as a
    // failure to decode the reply, not as a send error.
    EXPECT_EQ(r.error().report(), "decode ConfigResponse: error reading response body: response body exceeds 8388608 bytes");
    // The connection is not poisoned: the next operation works.
    auto next = run<Result<model::ConfigResponse>>([&] { return c->get_config(); });
    EXPECT_TRUE(next) << next.error().report();
}

TEST_F(CloudClientTest, CommandIdCannotChangeTheAcknowledgedEndpoint) {
    auto c = make_client();
    auto r = run<Status>([&] { return c->ack_command("../../v1/config?x=1#y", ack_request()); });
    ASSERT_FALSE(r);  // the emulator does not know that command
    // The label keeps the {id} placeholder, so the unusual command id does not change the wording
    // of the message.
    EXPECT_EQ(r.error().message(), "POST /v1/commands/{id}/ack status");
    auto seen = cloud_->requests();
    ASSERT_EQ(seen.size(), 2u);
    // The slashes, the question mark and the hash are escaped, so the whole id remains a single
    // path segment with no query or fragment. The dots can stay as they are because they are part
    // of a longer segment.
    EXPECT_EQ(seen[1]["target"], "/v1/commands/..%2F..%2Fv1%2Fconfig%3Fx%3D1%23y/ack");
}

TEST(UrlEncoding, SegmentsAndForms) {
    // A segment consisting of one or two dots is escaped although dots are otherwise left alone,
    // since URL handling would treat it as a step within the path. Letters, digits, hyphen, dot,
    // underscore and tilde pass unchanged; the accented letter is escaped per byte.
    const std::pair<const char*, const char*> segments[] = {
        {"cmd-01HZ_a.b~c", "cmd-01HZ_a.b~c"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {".", "%2E"},
        {"a b?c#d%", "a%20b%3Fc%23d%25"}, {"\xC3\xA9", "%C3%A9"}, {"", ""},
    };
    for (const auto& [in, out] : segments) EXPECT_EQ(client::percent_encode_segment(in), out) << in;
    // Form rules differ from segment rules: the space becomes a plus sign, the asterisk stays, and
    // the tilde is escaped as %7E although a segment keeps it.
    EXPECT_EQ(client::form_urlencode({{"grant_type", "client_credentials"}, {"a b", "x&y=z+*~"}}),
              "grant_type=client_credentials&a+b=x%26y%3Dz%2B*%7E");
}

TEST_F(CloudClientTest, ConnectionIsReusedAcrossOperations) {
    // SetUp does not reset these counters, so without this call they could include traffic from
    // earlier tests.
    cloud_->reset_stats();
    auto c = make_client();
    for (int i = 0; i < 5; ++i) {
        auto r = run<Result<model::HeartbeatResponse>>([&] { return c->heartbeat(heartbeat_request()); });
        ASSERT_TRUE(r) << r.error().report();
    }
    auto stats = cloud_->stats();
    EXPECT_EQ(stats["requests"], 6);        // one token request, five heartbeats
    EXPECT_EQ(stats["api_handshakes"], 1);  // over one TLS connection
}

// The request runs on the worker thread: the runtime thread keeps serving timers meanwhile,
// and a cancelled wait aborts the transfer instead of waiting for its limit.
TEST_F(CloudClientTest, WaitingNeverBlocksTheRuntimeAndCancellationAbortsTheTransfer) {
    using namespace asio::experimental::awaitable_operators;
    auto c = make_client();
    // Fetches the token beforehand, so the delay and the hang below act on a single config request
    // with nothing else in front of it.
    ASSERT_TRUE(run<Result<std::string>>([&] { return c->bearer_token(); }));

    cloud_->fault("/v1/config", {{"delay_s", 1.0}});
    asio::io_context io;
    int ticks = 0;
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await c->get_config();
        EXPECT_TRUE(r);
        done = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // A plain bool is enough because both coroutines run on the one thread that calls io.run.
        // Once it is set the timer loop ends, no work is left and run returns.
        while (!done) {
            t.expires_after(std::chrono::milliseconds(50));
            co_await t.async_wait(asio::use_awaitable);
            ++ticks;
        }
    }, asio::detached);
    io.run();  // one thread runs both
    // A one-second reply allows about 20 ticks of 50 ms. Requiring 5 leaves room for a slow
    // machine, while a blocked thread would manage hardly any.
    EXPECT_GE(ticks, 5);

    cloud_->fault("/v1/config", {{"hang", true}});
    const auto started = Clock::now();
    auto winner = run<std::size_t>([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        // The operator completes with the first side to succeed and cancels the other, but it also
        // waits for the cancelled side to finish. The elapsed time below therefore includes the
        // abort of the transfer. Index 1 is the timer, the second operand.
        auto v = co_await (c->get_config() || t.async_wait(asio::use_awaitable));
        co_return v.index();
    });
    EXPECT_EQ(winner, 1u);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));  // far below the 60-s request limit
}

// The emulator's signer and the agent's verifier agree byte for byte on the signed form.
TEST_F(CloudClientTest, EmulatorSignedCommandsPassTheAgentsVerifier) {
    struct Case {
        const char* id;
        json::Value fields;
        command::Outcome expected;
    };
    // The params row collects values that two JSON writers could easily render differently:
    // unsorted keys, very large and very small numbers, the highest unsigned 64-bit integer,
    // escapes, a control character, a non-ASCII key and null. Absent and empty params are separate
    // rows. The fourth row is signed for another agent, so its signature must fail for agent-1;
    // the fifth has a deadline in the past.
    const Case cases[] = {
        {"plain", {{"type", 4}}, command::Outcome::ok},
        {"params", {{"type", 1}, {"params", {{"z", 2.5}, {"b", 1e16}, {"a", {1, -2, 18446744073709551615u, 0.00001}},
                                              {"\xC3\xA9\"/", "x\n\x01y"}, {"n", nullptr}}}},
         command::Outcome::ok},
        {"empty-params", {{"type", 2}, {"params", json::Value::object()}}, command::Outcome::ok},
        {"other-agent", {{"type", 4}, {"sign_for_agent", "agent-2"}}, command::Outcome::bad_signature},
        {"expired", {{"type", 4}, {"not_after", "2020-01-01T00:00:00Z"}}, command::Outcome::expired},
    };
    for (const auto& c : cases) {
        json::Value body = c.fields;
        body["agent_id"] = "agent-1";
        body["device_uid"] = "mock-\xC3\xA9";
        body["command_id"] = c.id;
        cloud_->control("POST", "commands", body);
    }
    auto client = make_client();
    auto fetched = run<Result<model::CommandsResponse>>([&] { return client->get_commands(0); });
    ASSERT_TRUE(fetched) << fetched.error().report();
    // This holds only if no command from an earlier test is still waiting for agent-1; the first
    // test acknowledges the one it queues. The loop below also expects the commands in the order
    // they were queued.
    ASSERT_EQ(fetched->commands.size(), std::size(cases));
    const std::optional<std::string> key = cloud_->signing_public_key();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        const auto& cmd = fetched->commands[i];
        EXPECT_EQ(cmd.command_id, cases[i].id);
        // The agent id is passed in separately from the command. That is what makes the command
        // signed for agent-2 fail here although it was offered to agent-1.
        EXPECT_EQ(command::verify(cmd, "agent-1", key, util::utc_now()), cases[i].expected);
    }
    // Acknowledged commands are no longer offered.
    for (const auto& cmd : fetched->commands) {
        const auto ack = ack_request();
        auto acked = run<Status>([&] { return client->ack_command(cmd.command_id, ack); });
        ASSERT_TRUE(acked) << acked.error().report();
    }
    auto after = run<Result<model::CommandsResponse>>([&] { return client->get_commands(0); });
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->commands.empty());
}

// libcurl ignores SSL_CERT_FILE by itself; the client built from the environment passes it on.
TEST_F(CloudClientTest, TrustComesFromSslCertFileWhenSet) {
    ::setenv("SSL_CERT_FILE", cloud_->ca_file().c_str(), 1);
    // This constructor takes its settings from the environment, so the variable has to be set
    // beforehand.
    CloudClient trusting(cloud_->url());
    trusting.set_credentials({"client-1", kSecret});
    auto ok = run<Result<model::ConfigResponse>>([&] { return trusting.get_config(); });
    EXPECT_TRUE(ok) << ok.error().report();

    ::unsetenv("SSL_CERT_FILE");
    // A second client is needed to take up the changed environment. It falls back to the system's
    // roots, which do not include the emulator's CA.
    CloudClient system_roots(cloud_->url());
    system_roots.set_credentials({"client-1", kSecret});
    auto refused = run<Result<model::ConfigResponse>>([&] { return system_roots.get_config(); });
    ASSERT_FALSE(refused);
    // The token request is the first to open a connection, so it is the one that reports the
    // rejected certificate.
    EXPECT_EQ(refused.error().message(), "POST /oauth/token send");
}

// Proxies come from the standard variables: a dead proxy breaks the request unless no_proxy
// exempts the host.
TEST_F(CloudClientTest, ProxyComesFromTheEnvironment) {
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    ::setenv("https_proxy", dead_proxy.c_str(), 1);
    ::setenv("no_proxy", "example.invalid", 1);
    // The proxy variables are set before the client is created. The no_proxy value names an
    // unrelated host and replaces any inherited setting that might exempt loopback and hide the
    // dead proxy.
    auto proxied = make_client();
    auto r = run<Result<model::ConfigResponse>>([&] { return proxied->get_config(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "POST /oauth/token send");

    ::setenv("no_proxy", "127.0.0.1", 1);
    auto exempt = make_client();
    // The dead proxy is still configured here, so success shows that the exemption was applied and
    // the request went directly.
    auto ok = run<Result<model::ConfigResponse>>([&] { return exempt->get_config(); });
    EXPECT_TRUE(ok) << ok.error().report();
    ::unsetenv("https_proxy");
    ::unsetenv("no_proxy");
}

TEST(HttpSettings, DefaultsAndSslCertFile) {
    ::unsetenv("SSL_CERT_FILE");
    auto s = HttpSettings::from_environment();
    EXPECT_EQ(s.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(s.request_timeout, std::chrono::seconds(60));
    EXPECT_FALSE(s.ca_file);
    ::setenv("SSL_CERT_FILE", "/tmp/private-ca.pem", 1);
    EXPECT_EQ(HttpSettings::from_environment().ca_file, "/tmp/private-ca.pem");
    ::setenv("SSL_CERT_FILE", "", 1);
    // An empty variable counts as unset, so it does not produce an empty path as the CA file.
    EXPECT_FALSE(HttpSettings::from_environment().ca_file);
    ::unsetenv("SSL_CERT_FILE");
}

// The configured bundle counts when SSL_CERT_FILE is unset or empty; the variable overrides it.
TEST(HttpSettings, ConfiguredCaFileAndSslCertFile) {
    struct Case {
        const char* variable;  // nullptr: unset
        std::optional<std::string> configured;
        std::optional<std::string> expected;
        const char* origin;
    };
    // The origin records which source won, and it is empty when there is no bundle. An empty
    // variable leaves the configured path in force, and an empty configured path counts as none.
    const Case cases[] = {
        {nullptr, "/etc/ampvigil/ca.pem", "/etc/ampvigil/ca.pem", "ca_file"},
        {"", "/etc/ampvigil/ca.pem", "/etc/ampvigil/ca.pem", "ca_file"},
        {"/tmp/env-ca.pem", "/etc/ampvigil/ca.pem", "/tmp/env-ca.pem", "SSL_CERT_FILE"},
        {nullptr, "", std::nullopt, ""},
        {nullptr, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // A null pointer must not be passed to setenv, and unset and empty are distinct cases
        // here, so null is mapped to removing the variable.
        if (c.variable != nullptr)
            ::setenv("SSL_CERT_FILE", c.variable, 1);
        else
            ::unsetenv("SSL_CERT_FILE");
        const auto s = HttpSettings::from_environment(c.configured);
        EXPECT_EQ(s.ca_file, c.expected) << c.configured.value_or("(none)");
        EXPECT_EQ(s.ca_file_origin, c.origin);
        // Checked only when a bundle is expected. For the third row the text is /tmp/env-ca.pem
        // (SSL_CERT_FILE), naming the file and where the setting came from.
        if (c.expected) EXPECT_EQ(ca_bundle_in_use(s), *c.expected + " (" + c.origin + ")");
    }
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
