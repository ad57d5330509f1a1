// The CPU one cycle of 1,000 UPSes costs the shipper around its outbox, the network left out:
// the tick's enqueue of 1,000 telemetry items (the real Shipper::enqueue_items into a SQLite
// outbox file), the drain of those 1,000 items (the real Shipper::drain, ten batches of 100,
// posted to an in-process cloud that answers at once), and the enqueue of 1,000 items into an
// outbox that already holds a backlog of 50,000 (a long cloud outage with offline collection:
// every sample's coalescing delete looks for that device's older sample among them).
//
// The drain runs twice per cycle: first against a cloud that gives no verdict, so nothing leaves
// and each batch peeks past the items already offered (peek and body building only), then
// against one that accepts every item (peek, body, reply and removal: the healthy cycle). The
// in-process cloud's own CPU (finding the keys in a body, writing the reply) is measured and
// taken off.
//
// Each figure is the process CPU time (user + system) per 1,000 items, averaged over the
// cycles, with the wall time beside it; logging runs at INFO into a file, as the service does,
// and the lines it wrote are counted. Prints the load average before and after.
//
// Run (release build): build/release/bench/outbox_cycle_bench [dir] [cycles=10] [backlog=50000]
// The directory defaults to the system temporary directory.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "buffer/sqlite.hpp"
#include "client/client.hpp"
#include "logging/logging.hpp"
#include "shipper/shipper.hpp"
#include "source/source.hpp"
#include "util/json.hpp"
#include "util/ulid.hpp"

using namespace ampvigil;
namespace fs = std::filesystem;

namespace {

constexpr int kDevices = 1000;
constexpr const char* kTs = "2026-03-01T10:15:42Z";

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Answers the token request and every ingest at once: with no verdict, or accepting every item
// of the body. Counts the bodies and its own CPU time.
class InstantCloud final : public client::HttpTransport {
public:
    bool accept = false;
    std::size_t ingests = 0;
    std::size_t body_bytes = 0;
    double own_cpu = 0;

    asio::awaitable<Result<client::HttpResponse>> send(client::HttpRequest request) override {
        const double started = cpu_seconds();
        client::HttpResponse response;
        response.status = 200;
        response.final_url = request.url;
        if (request.url.size() >= 12 && request.url.compare(request.url.size() - 12, 12, "/oauth/token") == 0) {
            response.body = R"({"access_token":"t","token_type":"Bearer","expires_in":86400})";
        } else {
            ++ingests;
            body_bytes += request.body.size();
            response.body = R"({"server_time":"2026-03-01T10:15:43Z","results":[)";
            if (accept) {
                // The keys are ULIDs: no escapes, 26 characters.
                const std::string marker = R"("idempotency_key":")";
                bool first = true;
                for (auto at = request.body.find(marker); at != std::string::npos;
                     at = request.body.find(marker, at + marker.size() + 26)) {
                    if (!first) response.body += ',';
                    first = false;
                    response.body += R"({"idempotency_key":")";
                    response.body.append(request.body, at + marker.size(), 26);
                    response.body += R"(","status":1})";
                }
            }
            response.body += R"(],"commands_pending":false,"config_version":1})";
        }
        own_cpu += cpu_seconds() - started;
        co_return response;
    }
};

std::string device_uid(int i) { return fmt::format("snmp:sysoid:1.3.6.1.4.1.318.1.3.27:10.0.{}.{}", i / 250, i % 250); }

// One tick's items: a full snapshot of every device, as the SNMP source reports it.
std::vector<model::IngestItem> tick_items(int cycle) {
    std::vector<model::IngestItem> items;
    items.reserve(kDevices);
    for (int i = 0; i < kDevices; ++i) {
        source::Snapshot snap;
        snap.status_flags = source::STATUS_ONLINE;
        snap.status_raw = "online";
        snap.load_pct = 23 + (i + cycle) % 40;
        snap.battery_charge = 100;
        snap.battery_voltage = 27.3 + 0.1 * (i % 7);
        snap.input_voltage = 229.8 + 0.1 * (cycle % 9);
        snap.output_voltage = 230.1;
        snap.input_frequency = 49.98;
        snap.output_frequency = 50.0;
        snap.temperature = 31.5;
        snap.battery_runtime_s = 3540 + static_cast<std::uint32_t>(i % 60);
        model::IngestItem item;
        item.kind = model::kKindTelemetry;
        item.idempotency_key = util::new_ulid();
        item.device_uid = device_uid(i);
        item.ts_device = kTs;
        item.metrics = snap.to_metrics();
        items.push_back(std::move(item));
    }
    return items;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

struct Cost {
    double cpu = 0;
    double wall = 0;
    template <class F>
    void add(F&& work) {
        const double c0 = cpu_seconds();
        const auto w0 = std::chrono::steady_clock::now();
        work();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        cpu += cpu_seconds() - c0;
    }
};

std::unique_ptr<shipper::Shipper> make_shipper(const fs::path& db, std::uint64_t max_events, InstantCloud*& cloud) {
    auto store = buffer::SqliteBuffer::open(db, max_events, 1000);
    if (!store) throw std::runtime_error(store.error().report());
    auto transport = std::make_unique<InstantCloud>();
    cloud = transport.get();
    auto client = std::make_unique<client::CloudClient>("https://cloud.invalid", std::move(transport));
    client->set_credentials({"client-1", "secret-1"});
    shipper::Config config;
    config.cloud_url = "https://cloud.invalid";
    config.version = "0.1.0";
    return std::make_unique<shipper::Shipper>(config, identity::Identity{"agent-1", "client-1", "secret-1"},
                                              std::move(client), nullptr, std::move(*store), nullptr);
}

// Fills the outbox with `events` status events of the fleet's devices in one transaction, through
// a connection of its own (not timed).
void add_backlog(const fs::path& db, int events) {
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("backlog open");
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at) "
                       "VALUES (?1, 2, ?2, ?3, ?4, ?3)",
                       -1, &ins, nullptr);
    for (int i = 0; i < events; ++i) {
        const std::string key = util::new_ulid();
        const std::string uid = device_uid(i % kDevices);
        json::Value payload = {{"kind", 2},    {"idempotency_key", key}, {"device_uid", uid}, {"ts_device", kTs},
                               {"type", 1},    {"severity", 2},          {"payload", {{"from", 1}, {"to", 3}}}};
        const std::string text = json::write_compact(payload);
        sqlite3_bind_text(ins, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, uid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 3, kTs, -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 4, text.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw));
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

void drain_once(asio::io_context& io, shipper::Shipper& s) {
    auto done = asio::co_spawn(io, s.drain(), asio::use_future);
    io.restart();
    io.run();
    done.get();
}

void print_row(const char* what, const Cost& cost, int cycles) {
    std::printf("%-52s %10.2f %10.2f\n", what, cost.cpu * 1000 / cycles, cost.wall * 1000 / cycles);
}

std::size_t count_lines(const fs::path& dir) {
    std::size_t lines = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) ++lines;
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const int backlog = argc > 3 ? std::max(0, std::atoi(argv[3])) : 50000;
    const fs::path dir = base / fmt::format("outbox-cycle-bench-{}", ::getpid());
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);

    std::printf("outbox cycle bench: %d devices, %d cycles, backlog %d, files in %s\n", kDevices, cycles, backlog,
                dir.c_str());
    std::printf("load average before: %s\n", load_average().c_str());
    const int outage_cycles = std::max(1, cycles / 3);
    {
        auto guard = logging::init("info", logs);
        asio::io_context io;

        // Steady state: each cycle queues the fleet's samples, offers them once without a verdict
        // and once more to a cloud that accepts them all.
        Cost enqueue, offer, deliver;
        std::size_t ingests = 0, bytes = 0;
        {
            InstantCloud* cloud = nullptr;
            auto s = make_shipper(dir / "steady.db", 10000, cloud);
            for (int c = 0; c < cycles; ++c) {
                auto items = tick_items(c);
                enqueue.add([&] { s->enqueue_items(std::move(items)); });
                s->last_tick_items = 0;  // ten batches of 100: the backlog allowance
                cloud->accept = false;
                double cloud_cpu = cloud->own_cpu;
                offer.add([&] { drain_once(io, *s); });
                offer.cpu -= cloud->own_cpu - cloud_cpu;
                cloud->accept = true;
                cloud_cpu = cloud->own_cpu;
                deliver.add([&] { drain_once(io, *s); });
                deliver.cpu -= cloud->own_cpu - cloud_cpu;
                auto depth = s->buffer->depth();
                if (!depth || *depth != 0) throw std::runtime_error("the drain left items behind");
            }
            ingests = cloud->ingests;
            bytes = cloud->body_bytes;
        }

        // A long outage: the same enqueue with the backlog queued before it.
        Cost outage;
        {
            InstantCloud* cloud = nullptr;
            auto s = make_shipper(dir / "outage.db", static_cast<std::uint64_t>(backlog) + 1, cloud);
            add_backlog(dir / "outage.db", backlog);
            s->enqueue_items(tick_items(-1));
            for (int c = 0; c < outage_cycles; ++c) {
                auto items = tick_items(c);
                outage.add([&] { s->enqueue_items(std::move(items)); });
            }
        }

        std::printf("%-52s %10s %10s\n", "per 1,000 items", "CPU ms", "wall ms");
        print_row("enqueue (the last cycle's items delivered)", enqueue, cycles);
        print_row("drain, no verdict: peek + body (10 batches of 100)", offer, cycles);
        print_row("drain, all accepted: peek + body + reply + removal", deliver, cycles);
        print_row(fmt::format("enqueue with {} items queued", backlog).c_str(), outage, outage_cycles);
        std::printf("ingest requests %zu, %.0f body bytes per 1,000 items\n", ingests,
                    static_cast<double>(bytes) / (2.0 * cycles));
    }
    std::printf("log lines at INFO: %zu in %d cycles\n", count_lines(logs), cycles + outage_cycles);
    std::printf("load average after: %s\n", load_average().c_str());
    fs::remove_all(dir);
    return 0;
}
