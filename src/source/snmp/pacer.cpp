// The adaptive window of SNMP requests in flight.
#include "source/snmp/pacer.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace ampvigil::source::snmp {
namespace {

using namespace std::chrono_literals;

// An answer that waited longer than this (beyond its path's own round trip) queued somewhere; a
// distant site may queue as long as its own round trip, so that it is not held to a loopback
// figure and its polls, each a sequence of round trips, still fit in the tick.
constexpr auto kLeastQueueTarget = 100ms;
// Cut factors: a late answer is an early, mild sign; a try that timed out is a late, strong one.
constexpr double kLateCut = 0.75;
constexpr double kTimeoutCut = 0.5;

constexpr const char* kTarget = "ampvigil::snmp_source";

}  // namespace

Pacer::Pacer(std::size_t ceiling)
    : ceiling_(std::max<std::size_t>(ceiling, 1)),
      window_(static_cast<double>(std::min(kInitialWindow, ceiling_))),
      slow_start_limit_(static_cast<double>(ceiling_)) {}

void Pacer::set_ceiling(std::size_t ceiling) {
    ceiling_ = std::max<std::size_t>(ceiling, 1);
    window_ = std::clamp(window_, static_cast<double>(std::min(kFloor, ceiling_)), static_cast<double>(ceiling_));
    // Slow start runs up to the ceiling until answers first queue; after that, never above it.
    slow_start_limit_ = slow_start_ended_ ? std::min(slow_start_limit_, static_cast<double>(ceiling_))
                                          : static_cast<double>(ceiling_);
    pump();
    pump_turns();
}

bool Pacer::try_acquire(std::uint64_t ticket) {
    if (in_flight_ >= window()) return false;
    if (!waiters_.empty() && waiters_.top().ticket < ticket) return false;
    ++in_flight_;
    burst_.most_in_flight = std::max(burst_.most_in_flight, in_flight_);
    return true;
}

void Pacer::wait(std::uint64_t ticket, std::weak_ptr<Waiter> waiter) {
    waiters_.push(Queued{ticket, std::move(waiter)});
    burst_.most_waiting = std::max(burst_.most_waiting, waiters_.size() + turn_waiters_.size());
    pump();
}

bool Pacer::try_turn() {
    if (turns_ >= window() + aside_ || !turn_waiters_.empty()) return false;
    ++turns_;
    return true;
}

void Pacer::wait_turn(std::unique_ptr<Waiter> waiter) {
    turn_waiters_.push_back(std::move(waiter));
    burst_.most_waiting = std::max(burst_.most_waiting, waiters_.size() + turn_waiters_.size());
    pump_turns();
}

void Pacer::end_turn() {
    if (turns_ > 0) --turns_;
    pump_turns();
    settle_if_idle();
}

void Pacer::pump_turns() {
    while (turns_ < window() + aside_ && !turn_waiters_.empty()) {
        auto next = std::move(turn_waiters_.front());
        turn_waiters_.pop_front();
        ++turns_;
        next->granted();
    }
}

void Pacer::release() {
    if (in_flight_ > 0) --in_flight_;
    pump();
    settle_if_idle();
}

// The last of a burst may be a request, a turn (a poll given up after its set-aside request ran
// out ends its turn last) or a set-aside request: each end checks.
void Pacer::settle_if_idle() {
    if (in_flight_ == 0 && aside_ == 0 && waiters_.empty() && turns_ == 0 && turn_waiters_.empty() &&
        burst_.requests > 0)
        log_burst();
}

void Pacer::log_burst() {
    AV_DEBUG(kTarget, "SNMP requests settled", logging::field("requests", burst_.requests),
             logging::field("expired_tries", burst_.expired_tries), logging::field("cuts", burst_.cuts),
             logging::field("most_in_flight", burst_.most_in_flight),
             logging::field("most_waiting", burst_.most_waiting),
             logging::field("window_min", std::min(burst_.smallest_window, window())),
             logging::field("window_max", std::max(burst_.largest_window, window())),
             logging::field("window", window()));
    burst_ = Burst{};
}

// Hands free slots to waiters in ticket order. A waiter may end its request at once (a send that
// fails) and so release its slot from inside `granted`: the outer loop then carries on.
void Pacer::pump() {
    if (pumping_) return;
    pumping_ = true;
    while (in_flight_ < window() && !waiters_.empty()) {
        auto next = waiters_.top().waiter;
        waiters_.pop();
        if (auto waiter = next.lock()) {
            ++in_flight_;
            burst_.most_in_flight = std::max(burst_.most_in_flight, in_flight_);
            waiter->granted();
        }
    }
    pumping_ = false;
}

Pacer::Path& Pacer::path(const std::string& address) { return paths_[address]; }

void Pacer::note_rtt(Path& path, Clock::duration rtt, Clock::time_point now) {
    if (now - path.period_started >= kMinRttPeriod) {
        path.min_previous = path.min_current;
        path.min_current = Clock::duration::max();
        path.period_started = now;
    }
    path.min_current = std::min(path.min_current, rtt);
    const auto queued = rtt - path.least();
    path.smoothed_queue = path.have_rtt ? path.smoothed_queue + (queued - path.smoothed_queue) / 8 : queued;
    path.have_rtt = true;
}

Pacer::Clock::duration Pacer::queue_target(const Path& path, Clock::duration try_timeout) {
    const auto from_path = path.have_rtt ? path.least() : Clock::duration::zero();
    return std::min<Clock::duration>(std::max<Clock::duration>(kLeastQueueTarget, from_path), try_timeout / 4);
}

void Pacer::answered(Path& path, Clock::time_point sent, Clock::time_point now, Clock::duration try_timeout,
                     bool resent) {
    if (resent) return;
    const auto rtt = now - sent;
    note_rtt(path, rtt, now);
    const auto queued = rtt - path.least();
    const auto target = queue_target(path, try_timeout);
    queueing_share_ += ((queued > target ? 1.0 : 0.0) - queueing_share_) / 8;
    if (rtt >= try_timeout / 2 || queued > 2 * target) {
        cut(sent, now, kLateCut);
    } else if (queued <= target) {
        grow();
        pump();
        pump_turns();
    } else {
        slow_start_limit_ = std::min(slow_start_limit_, window_);  // answers begin to queue: hold
        slow_start_ended_ = true;
    }
}

bool Pacer::expired(Path& path, Clock::time_point sent, Clock::time_point now, Clock::duration try_timeout,
                    bool answered_before) {
    ++burst_.expired_tries;
    const bool path_queues = path.have_rtt && path.smoothed_queue > queue_target(path, try_timeout);
    const bool fleet_queues = queueing_share_ > 0.5;
    if (!(answered_before && path_queues) && !fleet_queues) return false;
    cut(sent, now, kTimeoutCut);
    return true;
}

void Pacer::set_aside() {
    ++aside_;
    if (in_flight_ > 0) --in_flight_;
    pump();
    pump_turns();
}

void Pacer::end_aside() {
    if (aside_ > 0) --aside_;
    settle_if_idle();
}

void Pacer::grow() {
    window_ += window_ < slow_start_limit_ ? 1.0 : 1.0 / window_;
    window_ = std::min(window_, static_cast<double>(ceiling_));
    burst_.largest_window = std::max(burst_.largest_window, window());
}

void Pacer::cut(Clock::time_point sent, Clock::time_point now, double factor) {
    if (sent <= last_cut_) return;  // in flight at the last cut, which already answered for it
    last_cut_ = now;
    window_ = std::max(window_ * factor, static_cast<double>(std::min(kFloor, ceiling_)));
    slow_start_limit_ = window_;
    slow_start_ended_ = true;
    ++burst_.cuts;
    burst_.smallest_window = std::min(burst_.smallest_window, window());
}

}  // namespace ampvigil::source::snmp
