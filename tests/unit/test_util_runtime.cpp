#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "util/runtime.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;

// The runtime is built and torn down once per command; under the sanitizers these also check
// that nothing outlives it (a work guard, a strand, a task still pending at the end).
TEST(BlockOn, ReturnsTheTaskResultAndDropsTasksStillPending) {
    auto ok = util::block_on([](asio::any_io_executor ex) -> asio::awaitable<Status> {
        // Left waiting, as the Ctrl-C watcher is when the agent stops.
        asio::co_spawn(
            ex,
            []() -> asio::awaitable<void> {
                asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            },
            asio::detached);
        asio::steady_timer t(ex, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return Status{};
    });
    EXPECT_TRUE(ok.ok());

    auto failed = util::block_on([](asio::any_io_executor) -> asio::awaitable<Status> {
        co_return Error("inner").context("outer");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().report(), "outer: inner");

    auto thrown = util::block_on([](asio::any_io_executor) -> asio::awaitable<Status> {
        throw std::runtime_error("boom");
        co_return Status{};
    });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().report(), "task failed unexpectedly: boom");
}

// The runtime runs on its fixed number of threads, not one per core of the host: handlers that
// each hold their thread for a while never run more of them at once than that, and as many.
TEST(BlockOn, RunsOnItsFixedNumberOfThreads) {
    std::atomic<std::size_t> running{0}, most{0}, done{0};
    constexpr std::size_t kHandlers = 8;
    auto ok = util::block_on([&](asio::any_io_executor ex) -> asio::awaitable<Status> {
        // The task runs on a strand; the handlers go to the context itself.
        auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
        if (!strand) co_return Error("the task's executor is not a strand of the context");
        for (std::size_t i = 0; i < kHandlers; ++i) {
            asio::post(strand->get_inner_executor(), [&] {
                const std::size_t now = ++running;
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(50ms);  // holds its thread, as a blocking call would
                --running;
                ++done;
            });
        }
        asio::steady_timer t(ex);
        while (done.load() < kHandlers) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return Status{};
    });
    ASSERT_TRUE(ok.ok()) << ok.error().report();
    EXPECT_EQ(most.load(), util::kRuntimeThreads);
}
