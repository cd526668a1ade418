// When the beat loop sends its next beat, decided from how the last beat ended,
// on a clock of the test's own: every time below is milliseconds after the
// last beat began.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "murlo/client/beat/pace.hpp"

namespace murlo::client::beat {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;  // the last beat began

std::int64_t ms_after_t0(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count();
}

TEST(Pace, NextBeatByOutcome) {
    // A member before its first answer has the initial interval of 1000 ms; one
    // that has been answered here has a 30 s interval (a 120 s lease). Either
    // way the window is min(interval, coalesce_ms). The spread is 30 ms.
    struct Case {
        const char* what;
        Outcome outcome;
        bool answered_before;
        bool watching;
        std::uint64_t coalesce_ms;
        bool change_pending;
        std::uint32_t failures;
        std::int64_t now;           // when the outcome became known
        std::int64_t closure_beat;  // when the last beat sent for a closure began; none if below -100000
        std::int64_t at;            // expected
        bool on_change, on_closure;
    };
    constexpr std::int64_t none = -1'000'000;
    const Case cases[] = {
        // After an answer: a watcher's next beat one window after its last began.
        {"answer, watcher, window 0", Outcome::answered, true, true, 0, false, 0, 5, none, 0, false, false},
        {"answer, watcher, window 50", Outcome::answered, true, true, 50, false, 0, 5, none, 50, false, false},
        {"answer, watcher, window 1000", Outcome::answered, true, true, 1000, true, 0, 5, none, 1000, false, false},
        // One that watches nothing is answered at once: it waits out its interval,
        // unless a change or a closure comes.
        {"answer, watching nothing, window 0", Outcome::answered, true, false, 0, false, 0, 5, none, 30'000, true,
         true},
        {"answer, watching nothing, window 1000", Outcome::answered, true, false, 1000, false, 0, 5, none, 30'000, true,
         true},
        {"answer, watching nothing, a change: the window", Outcome::answered, true, false, 50, true, 0, 5, none, 50,
         false, false},
        {"answer, watching nothing, a change at window 0", Outcome::answered, true, false, 0, true, 0, 5, none, 0,
         false, false},
        // After a failure: the back-off from the failure, plus the spread, at least
        // a window after the beat began; the first answer and changes play no part.
        {"1st failure, before any answer, window 0", Outcome::failed, false, false, 0, false, 1, 1, none, 81, false,
         false},
        {"1st failure, before any answer, a change", Outcome::failed, false, true, 50, true, 1, 1, none, 81, false,
         false},
        {"1st failure, answered before, window 50", Outcome::failed, true, true, 50, false, 1, 1, none, 81, false,
         false},
        {"2nd failure doubles", Outcome::failed, true, false, 50, true, 2, 1, none, 131, false, false},
        {"3rd failure doubles", Outcome::failed, false, true, 0, false, 3, 1, none, 231, false, false},
        {"4th failure doubles", Outcome::failed, true, true, 50, false, 4, 1, none, 431, false, false},
        {"5th failure: 500 at most", Outcome::failed, false, false, 50, false, 5, 1, none, 531, false, false},
        {"40th failure: 500 at most", Outcome::failed, true, false, 0, true, 40, 1, none, 531, false, false},
        {"a failure that took its deadline", Outcome::failed, true, true, 50, false, 1, 750, none, 830, false, false},
        {"1st failure, window 1000: the window", Outcome::failed, true, true, 1000, false, 1, 1, none, 1030, false,
         false},
        {"6th failure, window 1000: the window caps", Outcome::failed, true, false, 1000, false, 6, 1, none, 1031,
         false, false},
        {"7th failure before any answer, window 1000", Outcome::failed, false, false, 1000, true, 7, 1, none, 1031,
         false, false},
        // The connection closed while the member waited: the spread after it.
        {"closure late in the interval", Outcome::closed, true, false, 50, false, 0, 2000, none, 2030, true, false},
        {"closure within the window", Outcome::closed, true, false, 1000, false, 0, 10, none, 1000, true, false},
        {"closure 0.3 s after a closure beat", Outcome::closed, true, false, 0, false, 0, 100, -200, 300, true, false},
        {"closure long after a closure beat", Outcome::closed, true, false, 0, false, 0, 100, -2000, 130, true, false},
        {"closure with a change pending: the window", Outcome::closed, true, true, 50, true, 0, 100, -200, 50, false,
         false},
        {"closure: the spread ends at the interval", Outcome::closed, false, false, 50, false, 0, 990, none, 1000, true,
         false},
        {"closure: the spacing ends at the interval", Outcome::closed, false, true, 50, false, 0, 800, 700, 1000, true,
         false},
        // A held beat cut by a change: an unheld beat one window after it began.
        {"cut, window 0", Outcome::cut, true, true, 0, true, 0, 5, none, 0, false, false},
        {"cut, window 50", Outcome::cut, true, false, 50, true, 0, 5, none, 50, false, false},
        {"cut, window 1000", Outcome::cut, true, true, 1000, true, 0, 5, none, 1000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t interval = c.answered_before ? 30'000 : 1000;
        PaceFacts facts{.outcome = c.outcome,
                        .watches_nothing = !c.watching,
                        .change_pending = c.change_pending,
                        .window_ms = std::min(interval, c.coalesce_ms),
                        .interval_ms = interval,
                        .failures = c.failures,
                        .spread = 30ms,
                        .beat_start = t0,
                        .now = t0 + std::chrono::milliseconds(c.now),
                        .closure_beat = std::nullopt,
                        .restart_since_closure_beat = false};
        if (c.closure_beat > none) facts.closure_beat = t0 + std::chrono::milliseconds(c.closure_beat);
        const Pace pace = next_beat(facts);
        EXPECT_EQ(ms_after_t0(pace.at), c.at);
        EXPECT_EQ(pace.on_change, c.on_change);
        EXPECT_EQ(pace.on_closure, c.on_closure);
    }
}

TEST(Pace, AMemberThatWatchesNothingWaitsItsIntervalAtMostThirtySeconds) {
    for (auto [interval, at] : {std::pair<std::uint64_t, std::int64_t>{500, 500}, {120'000, 30'000}, {0, 0}}) {
        const Pace pace = next_beat(PaceFacts{.outcome = Outcome::answered,
                                              .watches_nothing = true,
                                              .window_ms = 0,
                                              .interval_ms = interval,
                                              .beat_start = t0,
                                              .now = t0,
                                              .closure_beat = std::nullopt,
                                              .restart_since_closure_beat = false});
        EXPECT_EQ(ms_after_t0(pace.at), at) << interval;
    }
}

TEST(Pace, ServerClosuresFollowingEachOtherAreHalfASecondApart) {
    // A server that closes every connection as soon as it answers (its epoch
    // unchanged): each closure is heeded, and the beats it brings are
    // `closure_spacing` apart.
    Clock::time_point beat_start = t0;
    std::optional<Clock::time_point> closure_beat;
    for (int i = 0; i < 6; ++i) {
        const Clock::time_point answered = beat_start + 1ms;
        const Pace waiting = next_beat(PaceFacts{.outcome = Outcome::answered,
                                                 .watches_nothing = true,
                                                 .window_ms = 0,
                                                 .interval_ms = 10'000,
                                                 .spread = 7ms,
                                                 .beat_start = beat_start,
                                                 .now = answered,
                                                 .closure_beat = closure_beat,
                                                 .restart_since_closure_beat = false});
        ASSERT_TRUE(waiting.on_closure);
        PaceFacts closed{.outcome = Outcome::closed,
                         .watches_nothing = true,
                         .window_ms = 0,
                         .interval_ms = 10'000,
                         .spread = 7ms,
                         .beat_start = beat_start,
                         .now = answered + 1ms,
                         .closure_beat = closure_beat,
                         .restart_since_closure_beat = false};
        const Clock::time_point next = next_beat(closed).at;
        if (closure_beat) {
            EXPECT_EQ(next - *closure_beat, closure_spacing) << i;
        } else {
            EXPECT_EQ(next - closed.now, 7ms);
        }
        closure_beat = next;
        beat_start = next;
    }
}

TEST(Pace, ARestartedRegistryMetSinceTheLastClosureBeatLiftsTheSpacing) {
    // Registry restarts 0.3 s apart: the beat after the first met a new epoch,
    // so the second closure is heeded at the spread, not half a second after
    // the first; without a new epoch in between, it is spaced.
    for (const bool restarted : {true, false}) {
        const Pace pace = next_beat(PaceFacts{.outcome = Outcome::closed,
                                              .watches_nothing = true,
                                              .window_ms = 50,
                                              .interval_ms = 10'000,
                                              .spread = 30ms,
                                              .beat_start = t0,
                                              .now = t0 + 100ms,
                                              .closure_beat = t0 - 200ms,
                                              .restart_since_closure_beat = restarted});
        EXPECT_EQ(ms_after_t0(pace.at), restarted ? 130 : 300) << restarted;
    }
}

TEST(Pace, TheReconnectSpreadCoversItsRangeWhateverTheIds) {
    std::set<std::int64_t> seen;
    for (std::uint64_t id = 100; id <= 10'000; id += 100) {
        const auto spread = reconnect_spread(id).count();
        EXPECT_GE(spread, 0);
        EXPECT_LT(spread, reconnect_spread_range.count());
        seen.insert(spread);
    }
    EXPECT_GT(seen.size(), 50u);  // ids a round step apart do not share one point
}

}  // namespace
}  // namespace murlo::client::beat
