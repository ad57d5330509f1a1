#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "util/async.hpp"

using namespace ampvigil;
using namespace std::chrono_literals;

namespace {

asio::awaitable<int> after(std::chrono::milliseconds delay, int value) {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return value;
}

asio::awaitable<int> failing() {
    co_await after(1ms, 0);
    throw std::runtime_error("boom");
}

template <class T>
T run_on_pool(asio::awaitable<T> task) {
    asio::thread_pool pool(4);
    auto future = asio::co_spawn(pool, std::move(task), asio::use_future);
    T result = future.get();
    pool.join();
    return result;
}

}  // namespace

TEST(AsyncWhenAll, KeepsInputOrderAndRunsConcurrently) {
    struct Gauge {
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
    };
    auto gauge = std::make_shared<Gauge>();
    auto tracked = [](std::shared_ptr<Gauge> g, int i) -> asio::awaitable<int> {
        int now = ++g->active;
        for (int seen = g->peak.load(); now > seen && !g->peak.compare_exchange_weak(seen, now);) {}
        // Later inputs finish first, so completion order differs from input order. Every wait is
        // long enough (500 ms or more) for all fifty to start even on a loaded machine.
        int value = co_await after(std::chrono::milliseconds(745 - 5 * i), i);
        --g->active;
        co_return value;
    };
    auto results = run_on_pool([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<asio::awaitable<int>> ops;
        for (int i = 0; i < 50; ++i) ops.push_back(tracked(gauge, i));
        co_return co_await util::when_all(std::move(ops));
    }());
    ASSERT_EQ(results.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i], i);
    EXPECT_EQ(gauge->peak.load(), 50);  // all were waiting at the same time
}

TEST(AsyncWhenAll, EmptyAndFailing) {
    auto empty = run_on_pool([]() -> asio::awaitable<std::vector<int>> {
        co_return co_await util::when_all(std::vector<asio::awaitable<int>>{});
    }());
    EXPECT_TRUE(empty.empty());

    auto caught = run_on_pool([]() -> asio::awaitable<bool> {
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(after(1ms, 1));
        ops.push_back(failing());
        try {
            co_await util::when_all(std::move(ops));
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
}

TEST(AsyncWithTimeout, ResultInTimeAndAbandonedWhenLate) {
    auto in_time = run_on_pool([]() -> asio::awaitable<std::optional<int>> {
        co_return co_await util::with_timeout(after(5ms, 7), 2s);
    }());
    EXPECT_EQ(in_time, 7);

    // The late task ignores cancellation entirely; the caller must not wait for it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto late = run_on_pool([finished]() -> asio::awaitable<std::optional<int>> {
        auto stubborn = [](std::shared_ptr<std::atomic<bool>> flag) -> asio::awaitable<int> {
            co_await after(1500ms, 0);
            flag->store(true);
            co_return 1;
        };
        auto r = co_await util::with_timeout(stubborn(finished), 10ms);
        EXPECT_FALSE(finished->load());
        co_return r;
    }());
    EXPECT_FALSE(late.has_value());
    // The pool's join waited for the abandoned task, which did run to its end.
    EXPECT_TRUE(finished->load());

    // A failure in time reaches the caller.
    auto rethrown = run_on_pool([]() -> asio::awaitable<bool> {
        try {
            co_await util::with_timeout(failing(), 2s);
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(rethrown);
}

// Work on another executor (a device's own thread, here a pool's) waited for at most a limit: in
// time its result reaches the caller, late it finishes where it runs, and a caller whose context
// is torn down while it waits is never reached again (the sanitizer build sees any use of it).
TEST(AsyncRunElsewhereWithin, InTimeLateAndAfterTheCallersContextIsGone) {
    asio::thread_pool elsewhere(1);
    // Blocks the other executor's thread, as a device request does.
    auto blocking = [](std::chrono::milliseconds hold, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<int> {
        std::this_thread::sleep_for(hold);
        done->store(true);
        co_return 7;
    };
    struct Case {
        const char* what;
        std::chrono::milliseconds hold, limit;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"in time", 5ms, 2s, 7},
        {"late", 400ms, 20ms, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto done = std::make_shared<std::atomic<bool>>(false);
        const auto start = std::chrono::steady_clock::now();
        auto got = run_on_pool(util::run_elsewhere_within(elsewhere.get_executor(), blocking(c.hold, done), c.limit));
        EXPECT_EQ(got, c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::min<std::chrono::milliseconds>(c.hold, c.limit) + 300ms);
        while (!done->load()) std::this_thread::sleep_for(5ms);  // the late one still runs to its end
    }

    auto rethrown = run_on_pool([&]() -> asio::awaitable<bool> {
        try {
            co_await util::run_elsewhere_within(elsewhere.get_executor(), failing(), 2s);
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(rethrown);

    // The caller's context ends while the work still holds the other thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto caller = std::make_unique<asio::io_context>();
    asio::co_spawn(*caller, util::run_elsewhere_within(elsewhere.get_executor(), blocking(300ms, done), 10s),
                   [](std::exception_ptr, std::optional<int>) { ADD_FAILURE() << "no caller left to resume"; });
    caller->run_for(50ms);
    caller.reset();
    elsewhere.join();
    EXPECT_TRUE(done->load());
}

TEST(AsyncWhenAllWithin, ResultsInOrderAndOverdueOnesAbsent) {
    auto finished_late = std::make_shared<std::atomic<int>>(0);
    auto results = run_on_pool([finished_late]() -> asio::awaitable<std::vector<std::optional<int>>> {
        auto slow = [](std::shared_ptr<std::atomic<int>> flag, int v) -> asio::awaitable<int> {
            co_await after(2000ms, 0);
            ++*flag;
            co_return v;
        };
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(after(5ms, 1));
        ops.push_back(slow(finished_late, 2));
        ops.push_back(after(1ms, 3));
        ops.push_back(slow(finished_late, 4));
        auto r = co_await util::when_all_within(std::move(ops), 400ms);
        EXPECT_EQ(finished_late->load(), 0);  // the caller did not wait for the overdue ones
        co_return r;
    }());
    EXPECT_EQ(results, (std::vector<std::optional<int>>{1, std::nullopt, 3, std::nullopt}));
    EXPECT_EQ(finished_late->load(), 2);  // they ran to their end on their own

    auto caught = run_on_pool([]() -> asio::awaitable<bool> {
        std::vector<asio::awaitable<int>> ops;
        ops.push_back(after(1ms, 1));
        ops.push_back(failing());
        try {
            co_await util::when_all_within(std::move(ops), 2s);
        } catch (const std::runtime_error&) {
            co_return true;
        }
        co_return false;
    }());
    EXPECT_TRUE(caught);
    auto none = run_on_pool([]() -> asio::awaitable<std::vector<std::optional<int>>> {
        co_return co_await util::when_all_within(std::vector<asio::awaitable<int>>{}, 1s);
    }());
    EXPECT_TRUE(none.empty());
}

// Operations under way now and at most, and how many were made.
struct UnderWay {
    std::atomic<std::size_t> now{0}, most{0}, made{0};
};

// Counts itself under way for a while; the higher the value, the sooner it ends, so that the
// order of results is not the order of finishing. The operations of a group run on one strand:
// no two of them touch the counts at once.
asio::awaitable<int> counted(std::shared_ptr<UnderWay> counts, int value) {
    const auto now = ++counts->now;
    if (now > counts->most) counts->most = now;
    co_await after(std::chrono::milliseconds(2 * (8 - value)), 0);
    --counts->now;
    co_return value;
}

asio::awaitable<std::vector<int>> run_counted(std::shared_ptr<UnderWay> counts, std::size_t count,
                                              std::size_t concurrency) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto make = [counts](std::size_t i) {
        ++counts->made;
        return counted(counts, static_cast<int>(i));
    };
    auto group = util::when_all<int>(count, std::move(make), concurrency, strand);
    co_return co_await std::move(group);
}

// A group run by index with at most so many operations under way: never more than that at once,
// the next one started as one finishes, results in index order whatever order they finish in.
TEST(AsyncBoundedGroup, NeverMoreUnderWayThanAllowed) {
    struct Case {
        std::size_t count, concurrency, expected_most;
    };
    for (const Case c : {Case{7, 1, 1}, Case{7, 3, 3}, Case{7, 7, 7}, Case{3, 10, 3}, Case{5, 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.count << " operations, at most " << c.concurrency);
        auto counts = std::make_shared<UnderWay>();
        auto results = run_on_pool(run_counted(counts, c.count, c.concurrency));
        std::vector<int> expected(c.count);
        for (std::size_t i = 0; i < c.count; ++i) expected[i] = static_cast<int>(i);
        EXPECT_EQ(results, expected);
        EXPECT_EQ(counts->most.load(), c.expected_most);
        EXPECT_EQ(counts->made.load(), c.count);
    }
}

// With a time limit, what is under way at the limit is abandoned and what has not started by then
// never starts: both are absent.
TEST(AsyncBoundedGroup, OperationsNotStartedByTheLimitNeverStart) {
    auto made = std::make_shared<std::atomic<int>>(0);
    auto results = run_on_pool([made]() -> asio::awaitable<std::vector<std::optional<int>>> {
        // Two at once: 0 and 1 finish quickly, 2 and 3 take far longer than the limit, 4 and 5
        // would start only after them.
        auto make = [made](std::size_t i) {
            ++*made;
            return after(i < 2 ? 1ms : 1500ms, static_cast<int>(i));
        };
        auto group = util::when_all_within<int>(6, std::move(make), 2, 300ms);
        co_return co_await std::move(group);
    }());
    EXPECT_EQ(results, (std::vector<std::optional<int>>{0, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(made->load(), 4);  // the pool's join waited for 2 and 3; 4 and 5 were never made
}
