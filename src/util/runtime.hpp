// The asynchronous runtime: one multi-threaded io_context per process.
#pragma once

#include <cstddef>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "util/error.hpp"

namespace ampvigil::util {

using Task = std::function<asio::awaitable<Status>(asio::any_io_executor)>;

// The threads that run the context, the calling one included, whatever the host's core count.
// Nothing on them waits for long: SNMP I/O never blocks, and what can block has threads of its
// own (each USB UPS, the HTTPS worker, the log writer). The work is serialised on a few strands
// (the run loop, the SNMP engine), so two threads let the run loop's outbox calls overlap the
// polls; more threads only wake, contend and hand work across, for no gain in wall time.
inline constexpr std::size_t kRuntimeThreads = 2;

// Builds a fresh runtime of kRuntimeThreads threads, runs `task` on a strand of it to completion, shuts
// the runtime down (dropping tasks still pending) and returns the task's result.
Status block_on(Task task);

}  // namespace ampvigil::util
