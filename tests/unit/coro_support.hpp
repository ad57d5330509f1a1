// Running one coroutine to completion in a test.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace ampvigil::testing {

// Runs the coroutine `make` returns on a fresh single-threaded runtime until every task on it
// has finished, and returns its result.
template <class T>
T run(std::function<asio::awaitable<T>()> make) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); },
                   [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    return std::move(*out);
}

// Runs `task` on `io`, which the objects under test are bound to, until `io` has no work left,
// and returns its result. `io` can be run again by the next call.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

}  // namespace ampvigil::testing
