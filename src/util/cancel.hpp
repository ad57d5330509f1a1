// A shared, clonable cancellation signal: cancel from any thread; await from a coroutine that
// runs on a strand (the run loop does), which wakes at once when the token is cancelled.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace ampvigil::util {

class CancellationToken {
public:
    CancellationToken();

    // Idempotent; wakes every waiter.
    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled (at once when it already is).
    asio::awaitable<void> wait() const;
    // Waits registered and not yet finished or dropped.
    std::size_t waits_in_progress() const;

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        std::vector<std::weak_ptr<asio::steady_timer>> waiters;
    };
    static asio::awaitable<void> wait_on(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace ampvigil::util
