// Small coroutine helpers over asio: await many operations together, and bound one operation
// by a time limit without waiting for it once the limit has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ampvigil::util {

// Starts every operation at once on `run_on` (a strand, for example) and waits for all of
// them. Results keep the input order. If operations throw, the first exception (in input
// order) is rethrown after all of them have finished.
template <class T>
asio::awaitable<std::vector<T>> when_all(std::vector<asio::awaitable<T>> ops, asio::any_io_executor run_on) {
    const asio::any_io_executor executor = run_on;
    const std::size_t count = ops.size();
    if (count == 0) co_return std::vector<T>{};

    struct State {
        State(const asio::any_io_executor& ex, std::size_t n) : done(ex, n), results(n), errors(n) {}
        asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)> done;
        std::vector<std::optional<T>> results;
        std::vector<std::exception_ptr> errors;
    };
    auto state = std::make_shared<State>(executor, count);
    for (std::size_t i = 0; i < count; ++i) {
        asio::co_spawn(executor, std::move(ops[i]), [state, i](std::exception_ptr error, T value) {
            // Each task writes only its own slot; the channel orders the write before the read.
            if (error)
                state->errors[i] = error;
            else
                state->results[i].emplace(std::move(value));
            state->done.try_send(asio::error_code{}, i);
        });
    }
    for (std::size_t received = 0; received < count; ++received)
        co_await state->done.async_receive(asio::use_awaitable);

    std::vector<T> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (state->errors[i]) std::rethrow_exception(state->errors[i]);
        out.push_back(std::move(*state->results[i]));
    }
    co_return out;
}

// Runs the operations on the caller's executor.
template <class T>
asio::awaitable<std::vector<T>> when_all(std::vector<asio::awaitable<T>> ops) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await when_all(std::move(ops), executor);
}

// Runs `op` as its own task and waits for it at most `limit`. Past the limit the result is
// absent and the caller goes on at once; the task is abandoned and finishes on its own, its
// late result discarded. The task must therefore own everything it touches. An exception
// thrown by the task in time is rethrown to the caller.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // The task's completion and the timer race on one strand; the first one resumes the caller.
    auto initiation = [executor, limit](auto handler, asio::awaitable<T> task) {
        using Handler = decltype(handler);
        struct Race {
            Race(const asio::any_io_executor& ex, Handler h)
                : strand(asio::make_strand(ex)), timer(strand), waiting(std::move(h)) {}
            asio::strand<asio::any_io_executor> strand;
            asio::steady_timer timer;
            std::optional<Handler> waiting;

            void finish(std::exception_ptr error, std::optional<T> result) {
                if (!waiting) return;  // the other side came first
                auto h = std::move(*waiting);
                waiting.reset();
                timer.cancel();
                auto resume_on = asio::get_associated_executor(h, strand);
                asio::post(resume_on, [h = std::move(h), error, r = std::move(result)]() mutable {
                    std::move(h)(error, std::move(r));
                });
            }
        };
        auto race = std::make_shared<Race>(executor, std::move(handler));
        race->timer.expires_after(limit);
        race->timer.async_wait([race](const asio::error_code& ec) {
            if (!ec) race->finish(nullptr, std::nullopt);
        });
        asio::co_spawn(executor, std::move(task),
                       asio::bind_executor(race->strand, [race](std::exception_ptr error, T value) {
                           if (error)
                               race->finish(error, std::nullopt);
                           else
                               race->finish(nullptr, std::optional<T>(std::move(value)));
                       }));
    };
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<T>)>(
        initiation, asio::use_awaitable, std::move(op));
    co_return outcome;
}

// Starts every operation at once and waits for each at most `limit`, counted from the start:
// one result per operation in input order, absent for those still running at their limit.
// Like with_timeout, an overdue operation is abandoned and finishes on its own; the caller
// does not wait for it. Cheaper than when_all over with_timeout (one task per operation, one
// shared strand and a timer each). The first exception of an operation that finished in time
// is rethrown once every operation is resolved.
template <class T>
asio::awaitable<std::vector<std::optional<T>>> when_all_within(std::vector<asio::awaitable<T>> ops,
                                                               std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    const std::size_t count = ops.size();
    if (count == 0) co_return std::vector<std::optional<T>>{};

    struct Group {
        Group(const asio::any_io_executor& ex, std::size_t n)
            : strand(asio::make_strand(ex)), done(ex, n), results(n), errors(n) {}
        asio::strand<asio::any_io_executor> strand;  // resolves each operation exactly once
        asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)> done;
        std::vector<std::optional<T>> results;
        std::vector<std::exception_ptr> errors;
    };
    struct Slot {
        Slot(std::shared_ptr<Group> g, std::size_t i) : group(std::move(g)), index(i), timer(group->strand) {}
        std::shared_ptr<Group> group;
        std::size_t index;
        asio::steady_timer timer;
        bool resolved = false;

        void resolve(std::exception_ptr error, std::optional<T> value) {
            if (resolved) return;
            resolved = true;
            timer.cancel();
            if (error)
                group->errors[index] = error;
            else
                group->results[index] = std::move(value);
            group->done.try_send(asio::error_code{}, index);
        }
    };
    auto group = std::make_shared<Group>(executor, count);
    for (std::size_t i = 0; i < count; ++i) {
        auto slot = std::make_shared<Slot>(group, i);
        slot->timer.expires_after(limit);
        slot->timer.async_wait([slot](const asio::error_code& ec) {
            if (!ec) slot->resolve(nullptr, std::nullopt);
        });
        asio::co_spawn(executor, std::move(ops[i]),
                       asio::bind_executor(group->strand, [slot](std::exception_ptr error, T value) {
                           if (error)
                               slot->resolve(error, std::nullopt);
                           else
                               slot->resolve(nullptr, std::optional<T>(std::move(value)));
                       }));
    }
    for (std::size_t received = 0; received < count; ++received)
        co_await group->done.async_receive(asio::use_awaitable);

    // Every slot is resolved and the channel ordered its writes before these reads; a late
    // completion only finds its slot resolved and touches nothing else.
    for (const auto& error : group->errors)
        if (error) std::rethrow_exception(error);
    co_return std::move(group->results);
}

}  // namespace ampvigil::util
