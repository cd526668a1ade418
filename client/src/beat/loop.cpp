#include "murlo/client/beat/loop.hpp"

#include <algorithm>
#include <exception>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "murlo/client/beat/wyrand.hpp"
#include "murlo/runtime/asio.hpp"

namespace murlo::client::beat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Waits until the next beat is due (`next_beat`), taking the decision again
// whenever a change or a closed connection it heeds comes. A change it takes
// goes back into the permit, so the next beat carries it unheld.
asio::awaitable<void> wait_for_next_beat(Shared& s, runtime::H2Client& client, PaceFacts& facts) {
    for (;;) {
        const Pace pace = next_beat(facts);
        if (Clock::now() >= pace.at) co_return;
        runtime::Timer timer(co_await asio::this_coro::executor);
        timer.expires_at(pace.at);
        runtime::Notify never;
        runtime::Notify& change = pace.on_change ? *s.nudge : never;
        runtime::Notify& closure = pace.on_closure ? *client.peer_closed() : never;
        const auto woke = co_await (change.wait() || closure.wait() || timer.async_wait());
        if (woke.index() == 2) co_return;
        if (woke.index() == 0) {
            facts.change_pending = true;
            s.nudge->notify_one();
        } else {
            facts.outcome = Outcome::closed;
            facts.now = Clock::now();
        }
    }
}

asio::awaitable<void> beat_loop(std::shared_ptr<Shared> s) {
    auto executor = co_await asio::this_coro::executor;
    runtime::H2Client client(executor, beat_client_options(loop_idle_timeout));
    std::uint64_t coin = race_seed();
    bool nudged = false;
    std::uint32_t failures = 0;  // in a row; an answer ends the run
    std::optional<Clock::time_point> closure_beat;
    bool restart_since_closure_beat = false;
    bool unheld_until_answer = false;
    bool for_closure = false;  // the wait just ended was decided by a closed connection
    const auto spread = reconnect_spread(s->id);
    // What the pace of the next beat is decided from, bar the outcome.
    const auto facts_after = [&](Outcome outcome, Clock::time_point beat_start) {
        return PaceFacts{.outcome = outcome,
                         .watches_nothing = s->watches_nothing(),
                         .change_pending = false,
                         .window_ms = s->effective_coalesce_ms(),
                         .interval_ms = s->interval_ms.load(std::memory_order_relaxed),
                         .failures = failures,
                         .spread = spread,
                         .beat_start = beat_start,
                         .now = Clock::now(),
                         .closure_beat = closure_beat,
                         .restart_since_closure_beat = restart_since_closure_beat};
    };
    for (;;) {
        if (s->leaving.load() && s->beats_ok.load() != 0) co_return;
        const auto beat_start = Clock::now();
        if (for_closure) {
            closure_beat = beat_start;
            restart_since_closure_beat = false;
            unheld_until_answer = true;
        }
        // After a closure, beats ask for no hold until one is answered, so
        // that the answer comes at once, and with it the registry's epoch: a
        // restart, or a server that closed for nothing.
        if (unheld_until_answer) nudged = true;
        // A change made since the last beat was composed goes out in this
        // one, unheld, so that its answer (and the ack of the change) comes at
        // once; the raise it left has nothing more to announce. Nor has a
        // connection that closed before this beat picks its own.
        if (s->nudge->try_take()) nudged = true;
        client.peer_closed()->try_take();
        Composed composed = s->compose();
        const std::uint64_t hold = s->beat_hold_ms.load(std::memory_order_relaxed);
        PostResult result;
        const bool held = !nudged && hold != 0;
        if (!held) {
            composed.beat.hold_ms = 0;
            const auto deadline = unheld_deadline_ms(s->interval_ms.load(std::memory_order_relaxed));
            result = co_await post(client, s->endpoint, composed.beat, deadline);
        } else {
            composed.beat.hold_ms = hold;
            auto op = start_post(executor, client, s->endpoint, std::move(composed.beat), held_deadline_ms(hold));
            if (co_await race(op->completion, *s->nudge, coin) == Side::signal) {
                // Cut short: the change goes out in an unheld beat once the
                // window has passed. Nudges meanwhile stay stored.
                nudged = true;
                PaceFacts facts = facts_after(Outcome::cut, beat_start);
                co_await wait_for_next_beat(*s, client, facts);
                co_await op->abandon();
                for_closure = false;
                continue;
            }
            result = op->take();
        }
        nudged = false;
        Outcome outcome = Outcome::answered;
        if (auto* ack = std::get_if<proto::BeatAck>(&result)) {
            const bool accepted = s->record_answer(*ack, composed);
            s->acked->notify_one();
            if (!accepted) {
                s->ring();
                co_return;
            }
            failures = 0;
            unheld_until_answer = false;
            if (ack->epoch != composed.epoch) restart_since_closure_beat = true;
        } else {
            Failed& failed = std::get<Failed>(result);
            if (held && failed.connection_ended) {
                // The registry ended the connection its held beat stood on,
                // as when it restarts: it was there until now, so this starts
                // no run of failures.
                failures = 0;
                outcome = Outcome::closed;
            } else {
                ++failures;
                outcome = Outcome::failed;
            }
            s->record_failure(std::move(failed.message));
            if (s->beat_hold_ms.load(std::memory_order_relaxed) == 0) s->short_polls.fetch_add(1);
        }
        s->ring();
        PaceFacts facts = facts_after(outcome, beat_start);
        co_await wait_for_next_beat(*s, client, facts);
        for_closure = facts.outcome == Outcome::closed;
    }
}

}  // namespace

std::unique_ptr<runtime::Runtime> spawn(std::shared_ptr<Shared> shared) {
    auto rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{.workers = 2, .thread_name = "murlo"});
    rt->spawn(beat_loop(std::move(shared)));
    return rt;
}

std::uint64_t held_deadline_ms(std::uint64_t h) { return h + h / 2 + std::min<std::uint64_t>(h / 2, 200); }

std::uint64_t unheld_deadline_ms(std::uint64_t interval_ms) {
    return 3 * std::clamp<std::uint64_t>(interval_ms, 50, 30'000) / 4;
}

std::uint64_t race_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

asio::awaitable<Side> race(Completion& op, runtime::Notify& signal, std::uint64_t& rng) {
    for (;;) {
        if (wyrand(rng) & 1) {
            if (op.done) co_return Side::operation;
            if (signal.try_take()) co_return Side::signal;
        } else {
            if (signal.try_take()) co_return Side::signal;
            if (op.done) co_return Side::operation;
        }
        // Neither is ready: wait for either, then poll again. A raise the wait
        // took goes back into the permit so the next poll sees it.
        auto woke = co_await (signal.wait() || op.event->wait());
        if (woke.index() == 0) signal.notify_one();
    }
}

asio::awaitable<void> PostOperation::abandon() {
    if (!completion.done) cancel.emit(asio::cancellation_type::terminal);
    while (!completion.done) co_await completion.event->wait();
}

PostResult PostOperation::take() {
    if (result) return std::move(*result);
    return Failed("the beat ended without an answer");
}

namespace {

asio::awaitable<void> run_post(std::shared_ptr<PostOperation> op, runtime::H2Client& client, std::string endpoint,
                               proto::Beat beat, std::uint64_t reply_deadline_ms) {
    op->result = co_await post(client, endpoint, beat, reply_deadline_ms);
}

}  // namespace

std::shared_ptr<PostOperation> start_post(const asio::any_io_executor& executor, runtime::H2Client& client,
                                          std::string endpoint, proto::Beat beat, std::uint64_t reply_deadline_ms) {
    auto op = std::make_shared<PostOperation>();
    asio::co_spawn(
        executor, run_post(op, client, std::move(endpoint), std::move(beat), reply_deadline_ms),
        asio::bind_cancellation_slot(op->cancel.slot(), [op](std::exception_ptr) { op->completion.complete(); }));
    return op;
}

}  // namespace murlo::client::beat
