// One identification pass and poll passes of the SNMP source over N simulated UPSes, one UDP
// endpoint each (127.0.0.1:BASE .. BASE+N-1). Prints wall time, CPU seconds, peak RSS and the
// thread count. Run by bench/snmp_bench.sh, which starts the simulator.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "source/snmp/snmp_source.hpp"
#include "util/async.hpp"

using namespace ampvigil;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

struct Pass {
    double wall = 0, cpu = 0;
    std::size_t ok = 0;
};

template <class F>
Pass measure(F&& body) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    Pass p;
    p.ok = body();
    p.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    p.cpu = cpu_seconds() - cpu0;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT_BASE TARGETS [THREADS] [POLL_PASSES]\n", argv[0]);
        return 2;
    }
    const int base = std::atoi(argv[1]);
    const int targets = std::atoi(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
    const int passes = argc > 4 ? std::atoi(argv[4]) : 2;

    config::SnmpConfig cfg;
    for (int i = 0; i < targets; ++i) {
        config::SnmpTarget t;
        t.host = "127.0.0.1";
        t.port = static_cast<std::uint16_t>(base + i);
        t.community = "public";
        cfg.targets.push_back(t);
    }
    asio::thread_pool pool(static_cast<std::size_t>(threads));
    auto source = source::snmp::SnmpSource::with_params(cfg, pool.get_executor(), std::chrono::seconds(2), 1);

    std::vector<std::string> uids;
    const Pass ident = measure([&] {
        auto devices = asio::co_spawn(pool, source->devices(), asio::use_future).get();
        std::size_t identified = 0;
        for (const auto& d : devices) {
            uids.push_back(d.device_uid);
            if (d.identity_method == model::kIdentitySnmpSysname) ++identified;
        }
        return identified;
    });
    std::printf("agent   targets=%d devices pass: wall %.2f s, cpu %.3f s, identified by sysName %zu/%d\n", targets,
                ident.wall, ident.cpu, ident.ok, targets);

    for (int pass = 1; pass <= passes; ++pass) {
        int threads_during = 0;
        const Pass poll = measure([&] {
            auto task = [&]() -> asio::awaitable<std::size_t> {
                // As the collection tick does it: every device at once, each bounded by 15 s.
                std::vector<asio::awaitable<std::optional<source::Snapshot>>> ops;
                for (const auto& uid : uids) ops.push_back(source->snapshot(uid));
                auto results = co_await util::when_all_within(std::move(ops), std::chrono::seconds(15));
                threads_during = thread_count();
                std::size_t ok = 0;
                for (const auto& r : results)
                    if (r && *r) ++ok;
                co_return ok;
            };
            return asio::co_spawn(pool, task(), asio::use_future).get();
        });
        std::printf("agent   targets=%d poll pass %d: wall %.2f s, cpu %.3f s, snapshots %zu/%d, threads %d\n", targets,
                    pass, poll.wall, poll.cpu, poll.ok, targets, threads_during);
    }
    std::printf("agent   targets=%d peak RSS %.1f MiB, io threads %d\n", targets, peak_rss_mib(), threads);
    source.reset();
    pool.join();
    return 0;
}
