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
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ampvigil::util {

// Starts every operation at once on the caller's executor and waits for all of them. Results
// keep the input order. If operations throw, the first exception (in input order) is rethrown
// after all of them have finished.
template <class T>
asio::awaitable<std::vector<T>> when_all(std::vector<asio::awaitable<T>> ops) {
    auto executor = co_await asio::this_coro::executor;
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

// Runs `op` as its own task and waits for it at most `limit`. Past the limit the result is
// absent and the caller goes on at once; the task is abandoned and finishes on its own, its
// late result discarded. The task must therefore own everything it touches.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;

    struct State {
        explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
        asio::experimental::concurrent_channel<void(asio::error_code, std::optional<T>)> done;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>(executor);
    asio::co_spawn(executor, std::move(op), [state](std::exception_ptr error, T value) {
        if (error) {
            state->error = error;
            state->done.try_send(asio::error_code{}, std::nullopt);
        } else {
            state->done.try_send(asio::error_code{}, std::optional<T>(std::move(value)));
        }
    });

    asio::steady_timer timer(executor, limit);
    auto outcome = co_await (state->done.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::nullopt;
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(std::get<0>(outcome));
}

}  // namespace ampvigil::util
