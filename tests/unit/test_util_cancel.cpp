/*
 * Checks that cancelling a token ends the waits on it, from another thread or before they begin,
 * and that finished waits are no longer counted. Each test races token.wait() against a timer with
 * the awaitable || operator, which cancels the loser and returns a variant whose index names the
 * winner: 0 for the timer on the left, 1 for the token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "coro_support.hpp"
#include "util/cancel.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(CancellationToken, CancelFromAnotherThreadWakesTheWaitAndLaterWaitsEndAtOnce) {
    util::CancellationToken token;
    // The thread holds its own copy of the token, so the wake-up depends on copies sharing one
    // cancelled state.
    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const bool woke = ampvigil::testing::run<bool>([&]() -> asio::awaitable<bool> {
        // Bounds the test: were the wake-up lost, the timer would win after 30 s and woke would be
        // false.
        asio::steady_timer fallback(co_await asio::this_coro::executor, 30s);
        auto r = co_await (fallback.async_wait(asio::use_awaitable) || token.wait());
        co_return r.index() == 1;
    });
    canceller.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(token.is_cancelled());
    token.cancel();  // idempotent
    ampvigil::testing::run<bool>([&]() -> asio::awaitable<bool> {
        // No timer stands beside this wait, so it returns only because the token is already
        // cancelled.
        co_await token.wait();
        co_return true;
    });
    EXPECT_EQ(token.waits_in_progress(), 0u);
}

TEST(CancellationToken, WaitsThatLoseARaceLeaveNothingBehind) {
    // The run loop races a wait against its interval timer once per cycle; the timer wins.
    util::CancellationToken token;
    const int lost = ampvigil::testing::run<int>([&]() -> asio::awaitable<int> {
        int timer_won = 0;
        for (int cycle = 0; cycle < 50; ++cycle) {
            asio::steady_timer interval(co_await asio::this_coro::executor, 1ms);
            auto r = co_await (interval.async_wait(asio::use_awaitable) || token.wait());
            if (r.index() == 0) ++timer_won;
        }
        co_return timer_won;
    });
    // Nothing cancels this token, so the timer wins all 50 races; a wait left registered by each
    // would show as 50 in the count below.
    EXPECT_EQ(lost, 50);
    EXPECT_EQ(token.waits_in_progress(), 0u);
}

TEST(CancellationToken, AWaitMayOutliveTheTokenItCameFrom) {
    const bool timer_won = ampvigil::testing::run<bool>([&]() -> asio::awaitable<bool> {
        auto token = std::make_unique<util::CancellationToken>();
        auto wait = token->wait();
        // The awaitable has not been awaited yet, so it must itself keep alive whatever it needs
        // from the token.
        token.reset();
        asio::steady_timer interval(co_await asio::this_coro::executor, 1ms);
        auto r = co_await (interval.async_wait(asio::use_awaitable) || std::move(wait));
        co_return r.index() == 0;
    });
    EXPECT_TRUE(timer_won);
}
