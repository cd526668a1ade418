#include "murlo/client/beat/pace.hpp"

#include <algorithm>

#include "murlo/client/beat/siphash.hpp"

namespace murlo::client::beat {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::chrono::milliseconds reconnect_spread(std::uint64_t id) {
    // Hashed, so that ids that share a step (multiples of 100, say) still
    // spread over the whole range.
    return milliseconds(siphash13(&id, sizeof id) % reconnect_spread_range.count());
}

namespace {

milliseconds backoff(std::uint32_t failures, milliseconds window) {
    const milliseconds cap = std::max(backoff_cap, window);
    // Doubling past the cap changes nothing; the bound keeps the shift defined.
    const std::uint32_t doublings = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 20);
    return std::min(backoff_first * (std::int64_t{1} << doublings), cap);
}

// Where a member's interval (at most 30 s) since its last beat began ends:
// the pace of a member the registry answers at once, and what its lease needs.
Clock::time_point interval_end(const PaceFacts& f) {
    return f.beat_start + milliseconds(std::min<std::uint64_t>(f.interval_ms, 30'000));
}

}  // namespace

Pace next_beat(const PaceFacts& f) {
    const milliseconds window(f.window_ms);
    const Clock::time_point window_end = f.beat_start + window;
    switch (f.outcome) {
        case Outcome::answered: {
            if (!f.watches_nothing || f.change_pending) return Pace{.at = window_end};
            // The registry answered at once: beat about four times a lease (at
            // most every 30 s, so a long lease still rejoins a restarted
            // registry as soon as a watcher would), sooner for a change or a
            // closed connection, never within the window.
            return Pace{.at = std::max(window_end, interval_end(f)), .on_change = true, .on_closure = true};
        }
        case Outcome::failed:
            return Pace{.at = std::max(window_end, f.now + backoff(f.failures, window)) + f.spread};
        case Outcome::closed: {
            // Most often a registry that restarted and knows nothing of this
            // member (and closed the whole fleet's connections at once): come
            // back at this member's own point of the spread.
            // A change goes out at the window's end, as after an answer; and
            // neither the spread nor the spacing keeps a member past its
            // interval, which its lease needs whatever the server does.
            if (f.change_pending) return Pace{.at = window_end};
            Clock::time_point at = std::max(window_end, f.now + f.spread);
            if (f.closure_beat && !f.restart_since_closure_beat) at = std::max(at, *f.closure_beat + closure_spacing);
            return Pace{.at = std::min(at, std::max(window_end, interval_end(f))), .on_change = true};
        }
        case Outcome::cut:
            return Pace{.at = window_end};
    }
    return Pace{.at = window_end};
}

}  // namespace murlo::client::beat
