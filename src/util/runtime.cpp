// The asio runtime: its worker threads and block_on.
#include "util/runtime.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace ampvigil::util {

Status block_on(Task task) {
    std::optional<asio::io_context> ctx;
    try {
        ctx.emplace();
    } catch (const std::exception& e) {
        return Error(e.what()).context("building the asynchronous runtime failed");
    }
    std::optional<Status> result;
    {
        // The guard and the strand point into the context: they must end before it does.
        auto guard = asio::make_work_guard(*ctx);
        std::vector<std::thread> workers;
        try {
            for (std::size_t i = 1; i < kRuntimeThreads; ++i) workers.emplace_back([&] { ctx->run(); });
        } catch (const std::exception& e) {
            ctx->stop();
            for (auto& w : workers) w.join();
            return Error(e.what()).context("building the asynchronous runtime failed");
        }

        auto strand = asio::make_strand(*ctx);
        asio::co_spawn(strand, task(strand), [&](std::exception_ptr ep, Status s) {
            if (ep) {
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    s = Error(e.what()).context("task failed unexpectedly");
                } catch (...) {
                    s = Error("unknown exception").context("task failed unexpectedly");
                }
            }
            result = std::move(s);
            ctx->stop();
        });
        ctx->run();
        for (auto& w : workers) w.join();
    }
    ctx.reset();  // drops tasks that are still pending (the Ctrl-C watcher)
    if (!result) return Error("the runtime stopped before the task finished");
    return std::move(*result);
}

}  // namespace ampvigil::util
