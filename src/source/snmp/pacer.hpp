// The window of SNMP requests in flight, shared by every client of one engine (every target of a
// source, identification and polls alike). It bounds the requests sent and not yet answered,
// queues the others, and adapts its size to how fast the answers come back.
//
// UDP gives no loss signal until a try times out, and by then the burst that caused it has cost a
// resend and a slot held for a whole timeout. So the window reads the delay of every answer
// instead: it grows while answers come back quickly (slow start, then one slot per window's worth
// of answers), holds when they start to queue, and shrinks by a quarter when they come back late.
// A try that times out halves it when it looks like a queue: the agent's own answers were queueing,
// or most answers of the fleet are. Otherwise it is a silent UPS, and its request leaves the
// window. At most one cut per round trip: only a request sent after the last cut may cut again.
//
// Queueing is judged per path (an agent's address): an answer's delay is measured against the
// quickest recent answer over the same path, so that a site behind a 250-ms link is not taken for
// a queue because a UPS on the LAN answers in a millisecond. Agents behind one address (a
// simulator, a gateway) share their path, and the queue in front of it.
//
// A request waiting for a slot is not timing out: its timeout starts when it is sent. Waiters are
// served lowest ticket first; a client takes its ticket when it opens, so the polls started first
// finish first instead of every poll advancing in step to the end of the pass.
//
// Touched on the engine's strand only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"

namespace ampvigil::source::snmp {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    // Something queued for a slot; `granted` runs with the slot already counted as in flight.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void granted() = 0;
    };

    static constexpr std::size_t kDefaultCeiling = config::kDefaultSnmpMaxInFlight;
    // The window never shrinks below this (nor above the ceiling), so a small site never waits.
    static constexpr std::size_t kFloor = 8;
    static constexpr std::size_t kInitialWindow = 16;

    explicit Pacer(std::size_t ceiling = kDefaultCeiling);

    // The largest window allowed; at least 1.
    void set_ceiling(std::size_t ceiling);

    // The order in which a new client's requests are served when they have to wait.
    std::uint64_t next_ticket() { return ++tickets_; }

    // A slot now (counted in flight), when the window has room and no earlier ticket waits.
    bool try_acquire(std::uint64_t ticket);
    // Queues `waiter` for the next free slot; a waiter gone by then is skipped.
    void wait(std::uint64_t ticket, std::weak_ptr<Waiter> waiter);
    // Frees a slot and hands it to the next waiter, if any. When nothing is left in flight, set
    // aside, waiting or under way as a turn, the burst just over is summed up in one debug line.
    void release();
    // A request went out (first try) on a slot.
    void note_sent() { ++burst_.requests; }
    // Whether a slot just used may be kept for the same client's next request.
    bool may_keep() const { return in_flight_ <= window(); }

    // Turns: a poll or an identification takes one before it builds any state of its own (its
    // client, socket, session and requests), so that no more of them are under way than the
    // window has slots, and one waiting for its turn holds nothing but its own frame. A turn now,
    // or false; `wait_turn` queues a waiter, called once its turn is counted. Turns are served in
    // the order asked.
    bool try_turn();
    void wait_turn(std::unique_ptr<Waiter> waiter);
    void end_turn();
    std::size_t turns() const { return turns_; }

    // What the pacer knows of one path: its round trips without a queue, and how much its recent
    // answers queued. Owned by the pacer, which hands out stable references.
    struct Path {
        // The least round trip over the current and the previous period.
        Clock::duration min_current = Clock::duration::max();
        Clock::duration min_previous = Clock::duration::max();
        Clock::time_point period_started{};
        Clock::duration smoothed_queue{};  // the recent answers' delay beyond the least one
        bool have_rtt = false;
        Clock::duration least() const { return std::min(min_current, min_previous); }
    };
    // The path of an agent's address (its host, without the port). The reference stays valid for
    // the pacer's lifetime.
    Path& path(const std::string& address);

    // What the requests tell about their path, for the window's size.
    // An answer to a request sent at `sent` whose tries each last `try_timeout`. An answer after a
    // resend gives no round-trip time: it may answer either try.
    void answered(Path& path, Clock::time_point sent, Clock::time_point now, Clock::duration try_timeout,
                  bool resent);
    // A first try went unanswered and the library resends it. `answered_before`: the same client
    // had an answer from its agent. True when the timeout is taken for a sign of congestion (and the
    // window was cut): the agent answered before and its answers were queueing, or most answers of
    // the fleet queue. False for a silent agent, whose request may then be set aside.
    bool expired(Path& path, Clock::time_point sent, Clock::time_point now, Clock::duration try_timeout,
                 bool answered_before);
    // The same over one path shared by every caller, for a site whose agents all sit alike.
    void answered(Clock::time_point sent, Clock::time_point now, Clock::duration try_timeout, bool resent) {
        answered(default_path_, sent, now, try_timeout, resent);
    }
    bool expired(Clock::time_point sent, Clock::time_point now, Clock::duration try_timeout, bool answered_before) {
        return expired(default_path_, sent, now, try_timeout, answered_before);
    }
    // A request to an agent that seems silent leaves the window while its resend runs out: its
    // slot goes to the next waiter, so that silent UPSes do not starve answering ones. Its end is
    // told with `end_aside`, not `release`.
    void set_aside();
    void end_aside();

    std::size_t window() const { return static_cast<std::size_t>(window_); }
    std::size_t in_flight() const { return in_flight_; }
    std::size_t waiting() const { return waiters_.size(); }
    std::size_t ceiling() const { return ceiling_; }

private:
    struct Queued {
        std::uint64_t ticket;
        std::weak_ptr<Waiter> waiter;
        bool operator>(const Queued& other) const { return ticket > other.ticket; }
    };

    static Clock::duration queue_target(const Path& path, Clock::duration try_timeout);
    void grow();
    void cut(Clock::time_point sent, Clock::time_point now, double factor);
    void pump();
    void pump_turns();
    static void note_rtt(Path& path, Clock::duration rtt, Clock::time_point now);
    void settle_if_idle();
    void log_burst();

    std::size_t ceiling_;
    double window_;
    double slow_start_limit_;  // the window grows by one per answer below this, by 1/window above
    bool slow_start_ended_ = false;  // answers have queued once: the limit no longer follows the ceiling
    std::size_t in_flight_ = 0;
    std::uint64_t tickets_ = 0;
    std::priority_queue<Queued, std::vector<Queued>, std::greater<>> waiters_;
    bool pumping_ = false;
    std::size_t turns_ = 0;
    std::size_t aside_ = 0;  // requests set aside, which turns may be taken beyond the window for
    std::deque<std::unique_ptr<Waiter>> turn_waiters_;

    // Round trips per path: the least seen over the current and the previous period (the path's
    // own delay without any queue), and how much the recent answers queued beyond it.
    static constexpr Clock::duration kMinRttPeriod = std::chrono::seconds(30);
    std::unordered_map<std::string, Path> paths_;
    Path default_path_;
    // The share of recent answers, over every path, that queued beyond their path's target.
    double queueing_share_ = 0.0;
    Clock::time_point last_cut_{};

    // Since the window last stood idle.
    struct Burst {
        std::size_t requests = 0, expired_tries = 0, cuts = 0, most_in_flight = 0, most_waiting = 0;
        std::size_t smallest_window = SIZE_MAX, largest_window = 0;
    } burst_;
};

}  // namespace ampvigil::source::snmp
