// The asynchronous runtime: one multi-threaded io_context per process.
#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "util/error.hpp"

namespace ampvigil::util {

using Task = std::function<asio::awaitable<Status>(asio::any_io_executor)>;

// Builds a fresh multi-threaded runtime, runs `task` on a strand of it to completion, shuts
// the runtime down (dropping tasks still pending) and returns the task's result.
Status block_on(Task task);

}  // namespace ampvigil::util
