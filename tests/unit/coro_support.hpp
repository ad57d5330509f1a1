// Running one coroutine to completion in a test.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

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

}  // namespace ampvigil::testing
