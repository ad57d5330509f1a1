// Heartbeat round trips against the local cloud emulator over TLS (loopback): over the one
// kept-alive connection of a client versus a new connection each time, and how many TLS
// handshakes 100 consecutive operations of one client cost.
#include <functional>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "../tests/unit/cloud_emulator_support.hpp"
#include "../tests/unit/coro_support.hpp"
#include "client/client.hpp"
#include "model/model.hpp"

using namespace ampvigil;

namespace {

testing::CloudEmulator& cloud() {
    static testing::CloudEmulator emulator({"--agent", "agent-1:client-1:secret-1", "--agent", "agent-2:client-2:secret-2"});
    return emulator;
}

using testing::run;

client::HttpSettings tls() {
    client::HttpSettings s;
    s.ca_file = cloud().ca_file();
    return s;
}

const model::HeartbeatRequest beat{1, "2026-03-01T10:15:42Z", {"0.1.0", 0, std::nullopt}};

std::string token_for(const std::string& client_id, const std::string& secret) {
    client::CloudClient c(cloud().url(), client::make_curl_transport(tls()));
    c.set_credentials({client_id, secret});
    auto t = run<Result<std::string>>([&] { return c.bearer_token(); });
    if (!t) throw std::runtime_error(t.error().report());
    return *t;
}

client::HttpRequest heartbeat_request(const std::string& token) {
    return {client::Method::post, cloud().url() + "/v1/heartbeat",
            {"Authorization: Bearer " + token, "Content-Type: application/json"}, model::encode(beat)};
}

void send_or_fail(benchmark::State& state, client::HttpTransport& http, const client::HttpRequest& request) {
    auto r = run<Result<client::HttpResponse>>([&] { return http.send(request); });
    if (!r || r->status != 200) state.SkipWithError("heartbeat failed");
}

// The steady state of the agent: every heartbeat over the client's kept-alive connection.
void BM_HeartbeatReusedConnection(benchmark::State& state) {
    const auto request = heartbeat_request(token_for("client-1", "secret-1"));
    auto http = client::make_curl_transport(tls());
    send_or_fail(state, *http, request);  // opens the connection
    cloud().reset_stats();
    for (auto _ : state) send_or_fail(state, *http, request);
    state.counters["tls_handshakes"] = cloud().stats()["api_handshakes"].get<double>();
}
BENCHMARK(BM_HeartbeatReusedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each heartbeat through a new transport: TCP connect and a full TLS handshake every time
// (plus starting the transport's worker thread, a few tens of microseconds).
void BM_HeartbeatFreshConnection(benchmark::State& state) {
    const auto request = heartbeat_request(token_for("client-1", "secret-1"));
    cloud().reset_stats();
    for (auto _ : state) {
        auto http = client::make_curl_transport(tls());
        send_or_fail(state, *http, request);
    }
    state.counters["tls_handshakes"] = cloud().stats()["api_handshakes"].get<double>();
}
BENCHMARK(BM_HeartbeatFreshConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 100 consecutive operations of one new client (its first token request included): the
// handshake count is the figure, reported as a counter.
void BM_HandshakesIn100Operations(benchmark::State& state) {
    double handshakes = 0;
    for (auto _ : state) {
        cloud().reset_stats();
        client::CloudClient c(cloud().url(), client::make_curl_transport(tls()));
        c.set_credentials({"client-2", "secret-2"});
        for (int i = 0; i < 100; ++i) {
            bool ok = false;
            switch (i % 4) {
                case 0: ok = bool(run<Result<model::HeartbeatResponse>>([&] { return c.heartbeat(beat); })); break;
                case 1: ok = bool(run<Result<model::ConfigResponse>>([&] { return c.get_config(); })); break;
                case 2: ok = bool(run<Result<model::CommandsResponse>>([&] { return c.get_commands(0); })); break;
                default: {
                    const model::DevicesSyncRequest none{};
                    ok = bool(run<Result<model::DevicesSyncResponse>>([&] { return c.put_devices(none); }));
                }
            }
            if (!ok) state.SkipWithError("operation failed");
        }
        auto stats = cloud().stats();
        handshakes = stats["api_handshakes"].get<double>();
        state.counters["requests"] = stats["requests"].get<double>();
    }
    state.counters["tls_handshakes"] = handshakes;
}
BENCHMARK(BM_HandshakesIn100Operations)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
