// One identification pass and poll passes of the SNMP source over N simulated UPSes, one UDP
// endpoint each (127.0.0.1:BASE .. BASE+N-1), in one poll mode. Prints wall time, CPU seconds,
// SNMP requests per UPS, peak RSS, the thread count and the longest stall of the event loop (a
// 10-ms timer's lateness; meaningful with one io thread). With DELAY_MS, every target is reached
// through a relay on loopback that holds each datagram DELAY_MS in each direction (a round trip
// of twice that). With SILENT_PCT, that share of the targets is a socket that never answers;
// the passes then count the healthy UPSes that missed their sample. Run by bench/snmp_bench.sh,
// which starts the simulator.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "source/snmp/snmp_source.hpp"
#include "util/async.hpp"

using namespace ampvigil;
using Clock = std::chrono::steady_clock;

namespace {
std::atomic<unsigned long> datagrams_sent{0};
}  // namespace

// The socket calls of this process, counted on their way to the C library: the SNMP library
// sends each request with one of them.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>(
        dlsym(RTLD_NEXT, "sendto"));
    datagrams_sent.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buf, len, flags, to, tolen);
}
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const msghdr*, int)>(dlsym(RTLD_NEXT, "sendmsg"));
    datagrams_sent.fetch_add(1, std::memory_order_relaxed);
    return real(fd, msg, flags);
}
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, int)>(dlsym(RTLD_NEXT, "send"));
    datagrams_sent.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buf, len, flags);
}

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

// Datagrams this process has sent: every SNMP request, retries included (and, with a relay,
// the relay's datagrams too, so the figure is printed only without one).
unsigned long requests_sent() { return datagrams_sent.load(); }

// A UDP relay on loopback in front of one agent that holds every datagram `delay` in each
// direction, for one client at a time.
class DelayRelay {
public:
    DelayRelay(std::uint16_t upstream_port, std::chrono::milliseconds delay)
        : front_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          back_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          upstream_(asio::ip::make_address("127.0.0.1"), upstream_port),
          delay_(delay) {
        receive(front_, true);
        receive(back_, false);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DelayRelay() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return front_.local_endpoint().port(); }

private:
    void receive(asio::ip::udp::socket& from, bool from_client) {
        auto buffer = std::make_shared<std::array<char, 65536>>();
        auto sender = std::make_shared<asio::ip::udp::endpoint>();
        from.async_receive_from(asio::buffer(*buffer), *sender,
                                [this, &from, from_client, buffer, sender](asio::error_code ec, std::size_t n) {
                                    if (ec) return;
                                    if (from_client) client_ = *sender;
                                    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
                                    timer->async_wait([this, timer, buffer, n, from_client](asio::error_code) {
                                        auto& out = from_client ? back_ : front_;
                                        const auto& to = from_client ? upstream_ : client_;
                                        // A datagram nobody can take is dropped, as a network would.
                                        asio::error_code dropped;
                                        if (to.port() != 0) out.send_to(asio::buffer(buffer->data(), n), to, 0, dropped);
                                    });
                                    receive(from, from_client);
                                });
    }

    asio::io_context io_;
    asio::ip::udp::socket front_, back_;
    asio::ip::udp::endpoint upstream_, client_;
    std::chrono::milliseconds delay_;
    std::thread thread_;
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
        std::fprintf(stderr,
                     "usage: %s PORT_BASE TARGETS [THREADS] [POLL_PASSES] [per_object|packed] [DELAY_MS] [SILENT_PCT]\n",
                     argv[0]);
        return 2;
    }
    const int base = std::atoi(argv[1]);
    const int targets = std::atoi(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
    const int passes = argc > 4 ? std::atoi(argv[4]) : 2;
    const std::string mode = argc > 5 ? argv[5] : "per_object";
    const int delay_ms = argc > 6 ? std::atoi(argv[6]) : 0;
    const int silent_pct = argc > 7 ? std::atoi(argv[7]) : 0;

    // Silent targets: bound sockets nobody reads.
    asio::io_context silent_io;
    std::vector<std::unique_ptr<asio::ip::udp::socket>> silent;
    const auto is_silent = [&](int i) { return silent_pct > 0 && i % (100 / silent_pct) == 0; };

    std::vector<std::unique_ptr<DelayRelay>> relays;
    config::SnmpConfig cfg;
    cfg.poll = mode == "packed" ? config::SnmpPollMode::packed : config::SnmpPollMode::per_object;
    for (int i = 0; i < targets; ++i) {
        config::SnmpTarget t;
        t.host = "127.0.0.1";
        t.port = static_cast<std::uint16_t>(base + i);
        if (is_silent(i)) {
            silent.push_back(std::make_unique<asio::ip::udp::socket>(
                silent_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
            t.port = silent.back()->local_endpoint().port();
        } else if (delay_ms > 0) {
            relays.push_back(std::make_unique<DelayRelay>(t.port, std::chrono::milliseconds(delay_ms)));
            t.port = relays.back()->port();
        }
        t.community = "public";
        cfg.targets.push_back(t);
    }
    const char* label = cfg.poll == config::SnmpPollMode::packed ? "packed" : "per_object";
    asio::thread_pool pool(static_cast<std::size_t>(threads));
    auto source = source::snmp::SnmpSource::with_params(cfg, pool.get_executor(), std::chrono::seconds(2), 1);

    // The event loop's longest stall: how late a 10-ms timer fires, over each pass.
    std::atomic<long> stall_us{0};
    std::atomic<bool> probing{true};
    auto probe = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (probing) {
            const auto due = Clock::now() + std::chrono::milliseconds(10);
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            const long late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count();
            if (late > stall_us) stall_us = late;
        }
    };
    auto probe_done = asio::co_spawn(pool, probe(), asio::use_future);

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
    // With relays in the way their datagrams are counted too: no figure then.
    const auto per_ups = [&](unsigned long requests) {
        return delay_ms > 0 ? std::string("-") : std::to_string(static_cast<double>(requests) / targets).substr(0, 5);
    };
    unsigned long sent = requests_sent();
    std::printf("agent   targets=%d %-10s devices pass: wall %.3f s, cpu %.3f s, identified by sysName %zu/%d, "
                "requests/UPS %s, longest stall %.1f ms\n",
                targets, label, ident.wall, ident.cpu, ident.ok, targets, per_ups(sent).c_str(), stall_us / 1000.0);

    for (int pass = 1; pass <= passes; ++pass) {
        int threads_during = 0;
        std::size_t healthy_missed = 0;
        stall_us = 0;
        const Pass poll = measure([&] {
            auto task = [&]() -> asio::awaitable<std::size_t> {
                // As the collection tick does it: as many at once as the source serves, the next
                // as one finishes, each bounded by 15 s from the start.
                auto start_poll = [src = source.get(), &uids](std::size_t i) { return src->snapshot(uids[i]); };
                auto polling = util::when_all_within<std::optional<source::Snapshot>>(
                    uids.size(), std::move(start_poll), source->poll_concurrency(), std::chrono::seconds(15));
                auto results = co_await std::move(polling);
                threads_during = thread_count();
                std::size_t ok = 0;
                for (std::size_t i = 0; i < results.size(); ++i) {
                    const bool answered = results[i] && *results[i];
                    if (answered) ++ok;
                    // uids follow the target order: identification keeps it.
                    if (!answered && !is_silent(static_cast<int>(i))) ++healthy_missed;
                }
                co_return ok;
            };
            return asio::co_spawn(pool, task(), asio::use_future).get();
        });
        const unsigned long now_sent = requests_sent();
        std::printf("agent   targets=%d %-10s poll pass %d: wall %.3f s, cpu %.3f s, snapshots %zu/%d, requests/UPS %s, "
                    "threads %d, longest stall %.1f ms%s\n",
                    targets, label, pass, poll.wall, poll.cpu, poll.ok, targets, per_ups(now_sent - sent).c_str(),
                    threads_during, stall_us / 1000.0,
                    silent_pct > 0 ? (", silent " + std::to_string(silent.size()) + ", healthy missed " +
                                      std::to_string(healthy_missed))
                                         .c_str()
                                   : "");
        sent = now_sent;
    }
    std::printf("agent   targets=%d %-10s peak RSS %.1f MiB, io threads %d%s\n", targets, label, peak_rss_mib(), threads,
                delay_ms > 0 ? (", round trip +" + std::to_string(2 * delay_ms) + " ms").c_str() : "");
    probing = false;
    probe_done.get();
    source.reset();
    pool.join();
    return 0;
}
