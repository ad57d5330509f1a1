// Small coroutine helpers over asio: await many operations together, and bound one operation
// by a time limit without waiting for it once the limit has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ampvigil::util {

namespace detail {

// The bookkeeping of a group of operations run by index, at most `concurrency` at once: the next
// one starts when one finishes, so a large group holds no more coroutine frames than that. With a
// time limit, what has not finished when it passes (started or not) is absent: the ones under way
// are abandoned and finish on their own, the rest never start. Everything here runs on `strand`.
template <class T, class Make>
struct BoundedGroup : std::enable_shared_from_this<BoundedGroup<T, Make>> {
    BoundedGroup(const asio::any_io_executor& ex, std::size_t n, std::shared_ptr<Make> m, std::size_t most)
        : executor(ex), strand(asio::make_strand(ex)), timer(strand), done(ex, 1), make(std::move(m)),
          count(n), concurrency(most == 0 ? 1 : most), results(n), errors(n), resolved(n, false) {}

    asio::any_io_executor executor;               // where the operations run
    asio::strand<asio::any_io_executor> strand;  // resolves each operation exactly once
    asio::steady_timer timer;                     // the time limit, when there is one
    asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)> done;  // one message: all resolved
    std::shared_ptr<Make> make;
    std::size_t count, concurrency;
    std::size_t next = 0, running = 0, settled = 0;
    bool expired = false;
    std::vector<std::optional<T>> results;
    std::vector<std::exception_ptr> errors;
    std::vector<bool> resolved;

    void start(std::optional<std::chrono::steady_clock::duration> limit) {
        if (limit) {
            timer.expires_after(*limit);
            timer.async_wait([self = this->shared_from_this()](const asio::error_code& ec) {
                if (!ec) self->expire();
            });
        }
        launch_more();
    }

    void launch_more() {
        while (!expired && running < concurrency && next < count) {
            const std::size_t i = next++;
            ++running;
            asio::co_spawn(executor, (*make)(i),
                           asio::bind_executor(strand, [self = this->shared_from_this(), i](std::exception_ptr error,
                                                                                             T value) {
                               self->finished(i, error, std::move(value));
                           }));
        }
    }

    void finished(std::size_t i, std::exception_ptr error, T value) {
        --running;
        if (!resolved[i]) {
            resolved[i] = true;
            ++settled;
            if (error)
                errors[i] = error;
            else
                results[i].emplace(std::move(value));
        }
        launch_more();
        signal_if_settled();
    }

    void expire() {
        expired = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (resolved[i]) continue;
            resolved[i] = true;
            ++settled;
        }
        signal_if_settled();
    }

    void signal_if_settled() {
        if (settled != count) return;
        settled = count + 1;  // signalled once
        timer.cancel();
        done.try_send(asio::error_code{}, count);
    }
};

// Runs the group and waits until every operation is resolved. The channel orders every write of
// the strand before the caller's reads; a late completion only finds its slot resolved. `run_on`
// absent: the caller's executor.
//
// `make` comes in a shared pointer passed as an lvalue: g++ 12 destroys a temporary passed by
// value to a coroutine twice, so the public entry points below are plain functions that take the
// caller's (often temporary) function object and hand it on this way.
template <class T, class Make>
asio::awaitable<std::vector<std::optional<T>>> run_bounded(std::size_t count, std::shared_ptr<Make> make,
                                                           std::size_t concurrency,
                                                           std::optional<std::chrono::steady_clock::duration> limit,
                                                           std::optional<asio::any_io_executor> run_on) {
    if (count == 0) co_return std::vector<std::optional<T>>{};
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (run_on) executor = *run_on;
    auto group = std::make_shared<BoundedGroup<T, Make>>(executor, count, std::move(make), concurrency);
    asio::dispatch(group->strand, [group, limit] { group->start(limit); });
    co_await group->done.async_receive(asio::use_awaitable);
    for (const auto& error : group->errors)
        if (error) std::rethrow_exception(error);
    co_return std::move(group->results);
}

template <class T>
asio::awaitable<std::vector<T>> all_values(asio::awaitable<std::vector<std::optional<T>>> results) {
    auto settled = co_await std::move(results);
    std::vector<T> out;
    out.reserve(settled.size());
    for (auto& r : settled) out.push_back(std::move(*r));
    co_return out;
}

template <class T>
auto take_from(std::vector<asio::awaitable<T>> ops) {
    return [ops = std::make_shared<std::vector<asio::awaitable<T>>>(std::move(ops))](std::size_t i) {
        return std::move((*ops)[i]);
    };
}

}  // namespace detail

// Runs `make(0)` .. `make(count - 1)` on `run_on` (a strand, for example), at most `concurrency`
// at once in index order, and waits for all of them. `make` must own what it captures. Results
// keep the index order. If operations throw, the first exception (in index order) is rethrown
// after all of them have finished.
template <class T, class Make>
asio::awaitable<std::vector<T>> when_all(std::size_t count, Make make, std::size_t concurrency,
                                         asio::any_io_executor run_on) {
    auto shared = std::make_shared<Make>(std::move(make));
    std::optional<std::chrono::steady_clock::duration> no_limit;
    std::optional<asio::any_io_executor> executor(std::move(run_on));
    auto bounded = detail::run_bounded<T>(count, shared, concurrency, no_limit, executor);
    return detail::all_values<T>(std::move(bounded));
}

// Starts every operation at once on `run_on` and waits for all of them, as above.
template <class T>
asio::awaitable<std::vector<T>> when_all(std::vector<asio::awaitable<T>> ops, asio::any_io_executor run_on) {
    const std::size_t count = ops.size();
    return when_all<T>(count, detail::take_from(std::move(ops)), count, std::move(run_on));
}

// Runs the operations on the caller's executor.
template <class T>
asio::awaitable<std::vector<T>> when_all(std::vector<asio::awaitable<T>> ops) {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await when_all(std::move(ops), executor);
}

namespace detail {

// A wait bounded by a timer: whichever of the timer and the operation comes first resumes the
// waiting handler, once, on a strand of the waiter's executor.
template <class T, class Handler>
struct TimedRace {
    TimedRace(const asio::any_io_executor& ex, Handler h)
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

}  // namespace detail

// Runs `op` as its own task and waits for it at most `limit`. Past the limit the result is
// absent and the caller goes on at once; the task is abandoned and finishes on its own, its
// late result discarded. The task must therefore own everything it touches. An exception
// thrown by the task in time is rethrown to the caller.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // The task's completion and the timer race on one strand; the first one resumes the caller.
    auto initiation = [executor, limit](auto handler, asio::awaitable<T> task) {
        using Race = detail::TimedRace<T, decltype(handler)>;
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

// Runs `op` on `elsewhere` (an executor whose threads are not the caller's: a device's own
// thread) and waits for it at most `limit`. Unlike with_timeout, nothing of the caller's is left
// in the work once the caller stops waiting: the work runs to its end on `elsewhere`, and its
// result reaches the caller only while the caller still waits for it — not once the limit has
// passed, nor once the caller's execution context has been torn down (the wait's timer is then
// destroyed unrun). So work that outlasts the caller's runtime never touches that runtime. An
// exception thrown by the work in time is rethrown to the caller.
template <class T>
asio::awaitable<std::optional<T>> run_elsewhere_within(asio::any_io_executor elsewhere, asio::awaitable<T> op,
                                                       std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [executor, elsewhere, limit](auto handler, asio::awaitable<T> task) {
        // The caller's side: resolved once, on a strand of the caller's executor.
        using Race = detail::TimedRace<T, decltype(handler)>;
        // What the work holds of the caller: the race, while the caller may still be reached.
        struct Link {
            std::mutex mutex;
            std::shared_ptr<Race> race;
        };
        // Cuts the link when the timer's handler is gone: run (the limit passed, or the work
        // finished and cancelled it) or destroyed with the caller's context.
        struct Cut {
            std::shared_ptr<Link> link;
            explicit Cut(std::shared_ptr<Link> l) : link(std::move(l)) {}
            Cut(Cut&& other) noexcept = default;
            Cut& operator=(Cut&&) = delete;
            ~Cut() {
                if (!link) return;
                std::lock_guard lock(link->mutex);
                link->race.reset();
            }
        };
        auto race = std::make_shared<Race>(executor, std::move(handler));
        auto link = std::make_shared<Link>();
        link->race = race;
        race->timer.expires_after(limit);
        race->timer.async_wait([race, cut = Cut(link)](const asio::error_code& ec) {
            if (!ec) race->finish(nullptr, std::nullopt);
        });
        asio::co_spawn(elsewhere, std::move(task), [link](std::exception_ptr error, T value) {
            // Under the lock the caller's context cannot finish tearing down: the timer's handler
            // is destroyed in that teardown, and its Cut waits for this lock.
            std::lock_guard lock(link->mutex);
            if (!link->race) return;
            auto waiting = link->race;
            asio::post(waiting->strand, [waiting, error, v = std::move(value)]() mutable {
                if (error)
                    waiting->finish(error, std::nullopt);
                else
                    waiting->finish(nullptr, std::optional<T>(std::move(v)));
            });
        });
    };
    auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                 void(std::exception_ptr, std::optional<T>)>(
        initiation, asio::use_awaitable, std::move(op));
    co_return outcome;
}

// Runs `make(0)` .. `make(count - 1)` on the caller's executor, at most `concurrency` at once in
// index order, and waits for each at most `limit`, counted from the start: one result per index,
// absent for those still running at the limit and for those never started by then. Like
// with_timeout, an overdue operation is abandoned and finishes on its own; the caller does not
// wait for it, so `make` must own what it captures. The first exception of an operation that
// finished in time is rethrown once every operation is resolved.
template <class T, class Make>
asio::awaitable<std::vector<std::optional<T>>> when_all_within(std::size_t count, Make make, std::size_t concurrency,
                                                               std::chrono::steady_clock::duration limit) {
    auto shared = std::make_shared<Make>(std::move(make));
    std::optional<std::chrono::steady_clock::duration> within(limit);
    std::optional<asio::any_io_executor> callers;
    return detail::run_bounded<T>(count, shared, concurrency, within, callers);
}

// Starts every operation at once and waits for each at most `limit`, as above.
template <class T>
asio::awaitable<std::vector<std::optional<T>>> when_all_within(std::vector<asio::awaitable<T>> ops,
                                                               std::chrono::steady_clock::duration limit) {
    const std::size_t count = ops.size();
    return when_all_within<T>(count, detail::take_from(std::move(ops)), count, limit);
}

}  // namespace ampvigil::util
