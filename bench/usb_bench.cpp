// One poll of every USB UPS the machine shows, timed: wall time and CPU (user + system) of this
// process per poll, identification once. Meant to run under ups_emulator (bench/usb_bench.sh), so
// the emulated devices' work is the emulator's and the figures are the agent side's alone.
//   usb_bench [POLLS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "source/usb/usb_source.hpp"
#include "util/async.hpp"

using namespace ampvigil;

namespace {

double cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(r.ru_utime) + s(r.ru_stime);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

}  // namespace

int main(int argc, char** argv) {
    const int polls = argc > 1 ? std::atoi(argv[1]) : 200;
    asio::io_context io;
    auto source = source::usb::UsbSource::create({});
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    const auto decls = run(io, source->devices());
    const double id_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double id_cpu = (cpu_seconds() - c0) * 1e3;
    std::size_t answered = 0;
    // The latest time an answered snapshot arrived, from the start of its poll round: with a hung
    // UPS among them (ups_emulator's ",hang"), what the others cost while it hangs.
    double slowest_answer_ms = 0;
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu_seconds();
    for (int i = 0; i < polls; ++i) {
        const auto round = std::chrono::steady_clock::now();
        auto timed = [&](std::string uid) -> asio::awaitable<std::optional<source::Snapshot>> {
            auto s = co_await source->snapshot(std::move(uid));
            if (s) {
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - round).count();
                slowest_answer_ms = std::max(slowest_answer_ms, ms);
            }
            co_return s;
        };
        std::vector<asio::awaitable<std::optional<source::Snapshot>>> all;
        for (const auto& d : decls) all.push_back(timed(d.device_uid));
        for (const auto& s : run(io, util::when_all(std::move(all), io.get_executor())))
            if (s) ++answered;
    }
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
    const double cpu = (cpu_seconds() - c1) * 1e3;
    const std::size_t expected = std::getenv("HUNG") ? decls.size() - 1 : decls.size();
    std::printf("upses %zu  identification %.2f ms (cpu %.2f ms)  poll of all: %.3f ms wall, %.3f ms cpu "
                "(mean of %d)  slowest answered snapshot %.3f ms  snapshots %zu/%zu\n",
                decls.size(), id_ms, id_cpu, wall / polls, cpu / polls, polls, slowest_answer_ms, answered,
                decls.size() * static_cast<std::size_t>(polls));
    return answered == expected * static_cast<std::size_t>(polls) ? 0 : 1;
}
