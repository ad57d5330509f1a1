#include <gtest/gtest.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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
