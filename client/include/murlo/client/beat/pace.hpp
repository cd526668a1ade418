#pragma once
// When the beat loop sends its next beat: one decision, from how the last beat
// ended and what the member knows, so every case is read and tested here.

#include <chrono>
#include <cstdint>
#include <optional>

namespace murlo::client::beat {

// A member's own share of the range over which a fleet spreads its reconnects
// (0 to 99 ms, fixed by its id, as the registry spreads holds): a restarted
// registry meets its members over a tenth of a second or so, not all in one
// burst that overflows its listen queue.
inline constexpr std::chrono::milliseconds reconnect_spread_range{100};
std::chrono::milliseconds reconnect_spread(std::uint64_t id);

// The back-off after failed beats: the first retry waits this long, each
// further failure doubles it, up to `backoff_cap` (or the window, if longer).
inline constexpr std::chrono::milliseconds backoff_first{50};
inline constexpr std::chrono::milliseconds backoff_cap{500};
// Beats sent because the connection closed are at least this far apart unless
// a restarted registry answered in between, so a server that closes every
// connection cannot make a member beat faster, while registry restarts close
// together are each met at once.
inline constexpr std::chrono::milliseconds closure_spacing{500};

// How the last beat, or the wait after it, ended.
enum class Outcome {
    answered,  // the registry answered (and accepted)
    failed,    // no answer: the connection, the exchange or the reply failed
    closed,    // the registry ended the connection while the member waited: after an answer, or under its held beat
    cut,       // a change cut the held beat short
};

struct PaceFacts {
    Outcome outcome = Outcome::answered;
    bool watches_nothing = false;  // the registry answers such a member's held beats at once
    bool change_pending = false;   // a change has come since the beat was composed
    std::uint64_t window_ms = 0;   // the coalescing window
    std::uint64_t interval_ms = 0;
    std::uint32_t failures = 0;  // failed beats in a row, the last one included
    std::chrono::milliseconds spread{0};
    std::chrono::steady_clock::time_point beat_start;  // when the last beat began
    std::chrono::steady_clock::time_point now;         // when the outcome became known
    // When the last beat sent because of a closure began, if any.
    std::optional<std::chrono::steady_clock::time_point> closure_beat;
    // Since then, an answer came from a registry of another epoch (a restart).
    bool restart_since_closure_beat = false;
};

// The next beat goes out `at`, unless, while the member waits for it, a change
// comes (`on_change`) or the connection closes (`on_closure`): the decision is
// then taken again with that fact, which can only bring the beat sooner.
struct Pace {
    std::chrono::steady_clock::time_point at;
    bool on_change = false;
    bool on_closure = false;
};

// - answered: one window after the beat began; a member that watches nothing
//   waits out its interval (at most 30 s) instead, ended by a change or a
//   closure, but never before the window has passed;
// - failed: the back-off (50 ms doubling to 500 ms, or the window if longer)
//   after the failure, no sooner than one window after the beat began, plus
//   the spread; changes do not bring it sooner;
// - closed: the spread after the closure, no sooner than one window after the
//   last beat began, nor `closure_spacing` after the last beat sent for a
//   closure unless a restarted registry has answered since; but no later than
//   the interval after the last beat began, and a change brings it to the
//   window's end;
// - cut: one window after the cut beat began; changes do not bring it sooner.
Pace next_beat(const PaceFacts& facts);

}  // namespace murlo::client::beat
