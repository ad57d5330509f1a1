// What a long outage costs with offline collection on: the outbox after a day of ticks whose
// heartbeat fails, and the cycles it takes to drain once the cloud answers again.
//
// The outage runs the real tick (heartbeat to a port that refuses, so it fails at once, then
// the polls and the one-commit enqueue into the SQLite outbox file with the configured caps) for
// every cycle of the outage, back to back instead of one interval apart: the outbox sees the
// same items in the same order, only the timestamps are compressed. A scripted source answers
// for every device with a full set of readings and flips each device between online and on
// battery every `change` seconds of simulated time, so each flip is one status event per device.
// Then the cloud emulator (tools/cloud-emulator, TLS on loopback) comes up and the real cycle
// runs: tick (heartbeat, polls, enqueue; the devices keep flipping), declaration when needed,
// drain. Cycles are counted until the outbox holds only what the last tick queued; the time to
// drain is that many intervals plus the work of the cycles, which is measured.
//
// Run: build/release/bench/offline_outage_bench [dir] [devices=100] [hours=24] [interval_s=30]
//      [change_s=60] [max_events=10000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

#include "../tests/unit/cloud_emulator_support.hpp"
#include "buffer/sqlite.hpp"
#include "logging/logging.hpp"
#include "shipper/shipper.hpp"

using namespace ampvigil;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Every device answers every poll; the flags follow the simulated clock the bench advances.
class FlippingSource : public source::Source {
public:
    FlippingSource(int devices, const std::int64_t& now_s, std::int64_t change_s)
        : devices_(devices), now_s_(now_s), change_s_(change_s) {}

    asio::awaitable<std::vector<model::DeviceDecl>> devices() override {
        std::vector<model::DeviceDecl> out;
        for (int i = 0; i < devices_; ++i) {
            model::DeviceDecl d;
            d.device_uid = fmt::format("ups-{:03}", i);
            d.source = model::kDeviceSourceMock;
            d.identity_method = model::kIdentityFixed;
            out.push_back(std::move(d));
        }
        co_return out;
    }

    asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string) override {
        const bool on_battery = (now_s_ / change_s_) % 2 == 1;
        source::Snapshot s;
        s.load_pct = 42.0;
        s.battery_charge = on_battery ? 87.0 : 100.0;
        s.battery_voltage = 27.1;
        s.input_voltage = on_battery ? 0.0 : 231.0;
        s.output_voltage = 230.0;
        s.input_frequency = on_battery ? 0.0 : 50.0;
        s.output_frequency = 50.0;
        s.temperature = 31.0;
        s.battery_runtime_s = 2700;
        s.status_flags = on_battery ? source::STATUS_ON_BATTERY : source::STATUS_ONLINE;
        co_return s;
    }

private:
    int devices_;
    const std::int64_t& now_s_;
    std::int64_t change_s_;
};

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

std::uint64_t file_bytes(const fs::path& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

// Items by kind straight from the file.
std::pair<std::int64_t, std::int64_t> kinds(const fs::path& db_path) {
    sqlite3* db = nullptr;
    std::pair<std::int64_t, std::int64_t> out{0, 0};
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT kind, COUNT(*) FROM outbox GROUP BY kind", -1, &st, nullptr);
        while (st && sqlite3_step(st) == SQLITE_ROW) {
            if (sqlite3_column_int(st, 0) == model::kKindTelemetry) out.first = sqlite3_column_int64(st, 1);
            if (sqlite3_column_int(st, 0) == model::kKindEvent) out.second = sqlite3_column_int64(st, 1);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const int devices = argc > 2 ? std::atoi(argv[2]) : 100;
    const double hours = argc > 3 ? std::atof(argv[3]) : 24.0;
    const std::int64_t interval_s = argc > 4 ? std::atoll(argv[4]) : 30;
    const std::int64_t change_s = argc > 5 ? std::atoll(argv[5]) : 60;
    const std::uint64_t max_events = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 10000;
    const auto cycles = static_cast<std::int64_t>(hours * 3600 / static_cast<double>(interval_s));

    logging::init_stderr("error");  // the cap's warnings would be one line per tick
    const fs::path db_path = dir / fmt::format("offline-outage-{}.db", ::getpid());
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
    auto buffer = buffer::SqliteBuffer::open(db_path, max_events, 5000);
    if (!buffer) {
        std::fprintf(stderr, "%s\n", buffer.error().report().c_str());
        return 1;
    }
    std::int64_t now_s = 0;
    asio::io_context io;
    shipper::Config cfg;
    cfg.version = "0.1.0";
    cfg.offline_collection = true;
    auto refused = std::make_unique<client::CloudClient>("https://127.0.0.1:1");
    refused->set_credentials({"client-1", "secret-1"});
    shipper::Shipper s(cfg, identity::Identity{"agent-1", "client-1", "secret-1"}, std::move(refused),
                       std::make_unique<FlippingSource>(devices, now_s, change_s), std::move(*buffer), nullptr);
    s.interval = std::chrono::seconds(interval_s);

    std::printf("outage: %d devices, %.1f h, one cycle every %lld s (%lld cycles), a state change every %lld s, "
                "max_events %llu\n",
                devices, hours, static_cast<long long>(interval_s), static_cast<long long>(cycles),
                static_cast<long long>(change_s), static_cast<unsigned long long>(max_events));
    const auto outage_started = Clock::now();
    Clock::duration slowest{};
    std::uint64_t largest_file = 0;
    for (std::int64_t c = 0; c < cycles; ++c, now_s += interval_s) {
        const auto t0 = Clock::now();
        const Status ticked = run_on(io, s.tick());
        slowest = std::max(slowest, Clock::now() - t0);
        if (ticked.ok() || !s.last_tick_polled) {
            std::fprintf(stderr, "cycle %lld: expected a failed heartbeat and a poll\n", static_cast<long long>(c));
            return 1;
        }
        if (c % 60 == 0) largest_file = std::max(largest_file, file_bytes(db_path) + file_bytes(db_path.string() + "-wal"));
    }
    const auto outage_took = Clock::now() - outage_started;
    const auto [samples, events] = kinds(db_path);
    const auto depth = s.buffer->depth();
    largest_file = std::max(largest_file, file_bytes(db_path) + file_bytes(db_path.string() + "-wal"));
    std::printf("after the outage: outbox %llu items (%lld samples, %lld events); database %.2f MiB, journal %.2f MiB, "
                "largest seen %.2f MiB\n",
                static_cast<unsigned long long>(depth ? *depth : 0), static_cast<long long>(samples),
                static_cast<long long>(events), file_bytes(db_path) / 1048576.0,
                file_bytes(db_path.string() + "-wal") / 1048576.0, largest_file / 1048576.0);
    std::printf("  tick while offline: %.2f ms on average, %.2f ms at most (heartbeat refused, %d polls, one commit)\n",
                ms(outage_took) / static_cast<double>(cycles), ms(slowest), devices);

    // The cloud answers again.
    testing::CloudEmulator cloud({"--agent", "agent-1:client-1:secret-1", "--heartbeat-interval-s",
                                  std::to_string(interval_s)});
    ::setenv("SSL_CERT_FILE", cloud.ca_file().c_str(), 1);
    auto client = std::make_unique<client::CloudClient>(cloud.url());
    client->set_credentials({"client-1", "secret-1"});
    s.client = std::move(client);
    if (!run_on(io, s.sync_devices()).ok()) {
        std::fprintf(stderr, "device sync failed\n");
        return 1;
    }
    std::printf("drain once the cloud is back (one cycle = tick + drain, then %lld s of wait):\n",
                static_cast<long long>(interval_s));
    Clock::duration work{};
    std::uint64_t delivered = 0;
    int back_cycles = 0;
    for (; back_cycles < 1000; ++back_cycles, now_s += interval_s) {
        const auto t0 = Clock::now();
        const Status ticked = run_on(io, s.tick());
        if (!ticked.ok()) {
            std::fprintf(stderr, "heartbeat failed with the cloud back: %s\n", ticked.error().report().c_str());
            return 1;
        }
        run_on<void>(io, s.drain());
        const auto took = Clock::now() - t0;
        work += took;
        delivered += s.last_drain.offered;
        const auto left = s.buffer->depth();
        std::printf("  cycle %2d: %2zu batches, %4zu items sent, %5llu queued after, %.0f ms\n", back_cycles + 1,
                    s.last_drain.batches, s.last_drain.offered, static_cast<unsigned long long>(left ? *left : 0),
                    ms(took));
        if (left && *left == 0) {
            ++back_cycles;
            break;
        }
    }
    std::printf("drained in %d cycles: %lld s of intervals + %.1f s of work = about %.1f min; %llu items sent\n",
                back_cycles, static_cast<long long>((back_cycles - 1) * interval_s), ms(work) / 1000.0,
                (static_cast<double>((back_cycles - 1) * interval_s) + ms(work) / 1000.0) / 60.0,
                static_cast<unsigned long long>(delivered));
    s.buffer.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path.string() + suffix);
    return 0;
}
