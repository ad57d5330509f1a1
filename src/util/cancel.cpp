// The cancellation token: a flag and the waits that end when it is set.
#include "util/cancel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ampvigil::util {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        for (auto& w : state_->waiters)
            if (auto t = w.lock()) wake.push_back(std::move(t));
        state_->waiters.clear();
    }
    // Each timer is touched only on its own executor. Moving its expiry into the past both
    // cancels a pending wait and makes a wait that is about to start complete at once.
    for (auto& t : wake) {
        asio::post(t->get_executor(), [t] { t->expires_at(asio::steady_timer::time_point::min()); });
    }
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

// The frame holds the shared state, taken when the wait is created, not the token: a wait
// may outlive the token it came from.
asio::awaitable<void> CancellationToken::wait() const { return wait_on(state_); }

asio::awaitable<void> CancellationToken::wait_on(std::shared_ptr<State> state) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) co_return;
        state->waiters.push_back(timer);
    }
    // The run loop races one wait per cycle against its interval timer and usually drops the
    // wait unfinished: the entry leaves with the wait (also when its frame is destroyed), so
    // the list holds only waits in progress.
    struct Deregister {
        std::shared_ptr<State> state;
        const asio::steady_timer* timer;
        ~Deregister() {
            std::lock_guard lock(state->mutex);
            std::erase_if(state->waiters, [this](const std::weak_ptr<asio::steady_timer>& w) {
                auto t = w.lock();
                return !t || t.get() == timer;
            });
        }
    } deregister{state, timer.get()};
    // Wakes either because the token was cancelled or because the caller cancelled this wait
    // (the losing side of a race): in both cases there is nothing more to wait for.
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

std::size_t CancellationToken::waits_in_progress() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace ampvigil::util
