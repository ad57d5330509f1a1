// SNMPv3 (authPriv SHA-256/AES) against SNMPv2c over the same N simulated UPSes, one UDP
// endpoint each (127.0.0.1:BASE .. BASE+N-1), in one process: identification pass (engine-id
// discovery included), poll passes (wall, CPU), peak RSS, and the longest event-loop stall seen
// by a 1 ms ticker sharing the single I/O thread. A last round replaces SILENT of the v3
// targets with sockets that never answer. Run by bench/snmp_v3_bench.sh, which starts the
// simulator.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "source/snmp/snmp_source.hpp"
#include "util/async.hpp"

using namespace ampvigil;
using Clock = std::chrono::steady_clock;

namespace {

// Sums user and system time over all threads of the process, so a difference of two calls includes
// the ticker and the main thread too. User 1 s and system 2 s with 250000 and 500000 µs give 3 +
// 0.75 = 3.75.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmHWM, reset between rounds through clear_refs.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    // A line such as "VmHWM:   20480 kB" matches at position 0; skipping its 6 characters leaves
    // the number for atof, which stops at the unit, and 20480 / 1024 gives 20.0 MiB. Without such
    // a line the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}
// Lowers the mark to the present resident size, not to zero: memory still held from an earlier
// round counts in the next.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A socket bound on loopback that never reads: a silent agent.
int silent_socket(std::uint16_t& port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one, which getsockname reads back
    // for the caller. The caller owns the descriptor.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Wakes every millisecond on the I/O thread and records the longest gap between two wake-ups.
struct StallMeter {
    // Set by the main thread and read on the I/O thread, hence atomic; the loop sees it at its
    // next wake-up, about a millisecond later.
    std::atomic<bool> stop{false};
    std::atomic<long> longest_us{0};
    std::atomic<bool> done{false};
    asio::awaitable<void> run() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = Clock::now();
        while (!stop) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            const auto now = Clock::now();
            // The gap includes the timer's own wait, so an idle thread shows about 1 ms rather
            // than 0, and a handler that blocks for 40 ms shows as 40 ms or slightly more.
            const long gap = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
            if (gap > longest_us) longest_us = gap;
            last = now;
        }
        done = true;
    }
};

struct Round {
    const char* label;
    config::SnmpConfig cfg;
    int passes;
};

// Runs on the main thread, which blocks in get() while the pool's single thread does the work. The
// order is build, identification, poll passes, then teardown, each measured from its own starting
// clock and CPU readings.
void run_round(const Round& round) {
    asio::thread_pool pool(1);  // one I/O thread: any blocking call shows as a stall
    reset_peak_rss();
    StallMeter meter;
    asio::co_spawn(pool, meter.run(), asio::detached);
    const auto n = round.cfg.targets.size();

    const double cpu_build = cpu_seconds();
    const auto t_build = Clock::now();
    // Runs on the calling thread before any request is awaited, so its cost is reported apart from
    // identification.
    auto source = source::snmp::SnmpSource::with_params(round.cfg, pool.get_executor(), std::chrono::seconds(2), 1);
    const double build_wall = std::chrono::duration<double>(Clock::now() - t_build).count();
    const double build_cpu = cpu_seconds() - cpu_build;

    // Drops the gaps recorded during the build, so that the figure printed below belongs to
    // identification alone.
    meter.longest_us = 0;
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto devices = asio::co_spawn(pool, source->devices(), asio::use_future).get();
    std::size_t identified = 0;
    std::vector<std::string> uids;
    for (const auto& d : devices) {
        uids.push_back(d.device_uid);
        // Devices identified in another way are not counted here, but their uids are still polled.
        if (d.identity_method == model::kIdentitySnmpSysname) ++identified;
    }
    std::printf("%-5s targets=%zu build (key derivation) %.3f s wall, %.3f s cpu\n", round.label, n, build_wall,
                build_cpu);
    std::printf("%-5s targets=%zu identification: wall %.2f s, cpu %.3f s, by sysName %zu/%zu, longest stall %.1f ms\n",
                round.label, n, std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - cpu0,
                identified, n, static_cast<double>(meter.longest_us.load()) / 1000.0);

    for (int pass = 1; pass <= round.passes; ++pass) {
        meter.longest_us = 0;
        cpu0 = cpu_seconds();
        t0 = Clock::now();
        auto task = [&]() -> asio::awaitable<std::size_t> {
            std::vector<asio::awaitable<std::optional<source::Snapshot>>> ops;
            // An asio awaitable starts only when awaited: this loop just collects the operations,
            // and when_all_within sets them going under one 15 s limit.
            for (const auto& uid : uids) ops.push_back(source->snapshot(uid));
            auto results = co_await util::when_all_within(std::move(ops), std::chrono::seconds(15));
            std::size_t ok = 0;
            for (const auto& r : results)
                if (r && *r) ++ok;
            co_return ok;
        };
        // The coroutine reaches `source` and `uids` through the `task` closure, which stays alive
        // because get() blocks until the coroutine has ended.
        const auto ok = asio::co_spawn(pool, task(), asio::use_future).get();
        std::printf("%-5s targets=%zu poll pass %d: wall %.2f s, cpu %.3f s, snapshots %zu/%zu, longest stall %.1f ms\n",
                    round.label, n, pass, std::chrono::duration<double>(Clock::now() - t0).count(),
                    cpu_seconds() - cpu0, ok, n, static_cast<double>(meter.longest_us.load()) / 1000.0);
    }
    std::printf("%-5s targets=%zu peak RSS %.1f MiB\n", round.label, n, peak_rss_mib());
    // The ticker must be told to stop before the join, which waits for outstanding work and would
    // otherwise never return. The join in turn must come before `meter` leaves scope, since the
    // ticker's coroutine uses it.
    meter.stop = true;
    source.reset();
    pool.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT_BASE TARGETS [SILENT] [POLL_PASSES]\n", argv[0]);
        return 2;
    }
    const int base = std::atoi(argv[1]);
    const int targets = std::atoi(argv[2]);
    const int silent = argc > 3 ? std::atoi(argv[3]) : 100;
    const int passes = argc > 4 ? std::atoi(argv[4]) : 2;

    // UPS i has its own data file, "ups-<i>": the community selects it over v2c, the context
    // name over v3.
    const auto target = [](std::uint16_t port, bool v3, int i) {
        config::SnmpTarget t;
        t.host = "127.0.0.1";
        t.port = port;
        const std::string file = "ups-" + std::to_string(i);
        if (!v3) {
            t.community = file;
            return t;
        }
        t.version = config::SnmpVersion::v3;
        t.v3 = config::SnmpV3{"benchuser", config::SnmpSecurityLevel::auth_priv, config::SnmpAuthProto::sha256,
                              "bench-auth-key", config::SnmpPrivProto::aes, "bench-priv-key", file};
        return t;
    };
    // The mixed round makes one poll pass whatever POLL_PASSES says.
    Round v2c{"v2c", {}, passes}, v3{"v3", {}, passes}, mixed{"v3+s", {}, 1};
    std::vector<int> silent_fds;
    for (int i = 0; i < targets; ++i) {
        // BASE + TARGETS - 1 must not exceed 65535, as the cast would wrap: base 65535 with i = 1
        // gives port 0.
        const auto port = static_cast<std::uint16_t>(base + i);
        v2c.cfg.targets.push_back(target(port, false, i));
        v3.cfg.targets.push_back(target(port, true, i));
        // With 300 targets and SILENT 100, indices 0 to 99 get quiet sockets and 100 to 299 keep
        // their simulator ports, so all three lists stay equally long.
        if (i < silent) {
            std::uint16_t quiet = 0;
            silent_fds.push_back(silent_socket(quiet));
            mixed.cfg.targets.push_back(target(quiet, true, i));
        } else {
            mixed.cfg.targets.push_back(target(port, true, i));
        }
    }
    run_round(v2c);
    run_round(v3);
    std::printf("v3+s  (%d of the %d v3 targets silent)\n", silent, targets);
    run_round(mixed);
    // The descriptors stay open through the mixed round: a closed port would be refused by the
    // kernel at once instead of staying silent.
    for (int fd : silent_fds) close(fd);
    return 0;
}
