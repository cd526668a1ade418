#include "murlo/client/beat/lifecycle.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "murlo/client/beat/loop.hpp"

namespace murlo::client::beat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

void run_directly(const std::function<void()>& work) { work(); }

asio::awaitable<bool> beat_once(std::shared_ptr<Shared> s, std::uint64_t budget_ms, bool wait_for_loop,
                                std::shared_ptr<runtime::Notify> stop) {
    if (wait_for_loop && s->beats_ok.load() != 0) co_return true;
    auto executor = co_await asio::this_coro::executor;
    runtime::H2Client client(executor, beat_client_options(bounded_idle_timeout));
    Composed composed = s->compose();
    composed.beat.hold_ms = 0;
    runtime::Notify never;
    runtime::Notify& stopped = stop ? *stop : never;
    auto op = start_post(executor, client, s->endpoint, std::move(composed.beat), budget_ms);
    if (wait_for_loop) {
        std::uint64_t coin = race_seed();
        auto woke = co_await (race(op->completion, *s->acked, coin) || stopped.wait());
        if (woke.index() == 1 || std::get<0>(woke) == Side::signal) {
            // Stopped, or the loop was answered first (that answer is recorded
            // and rung already): this exchange is given up, unread.
            co_await op->abandon();
            co_return woke.index() == 0;
        }
    } else {
        auto woke = co_await (op->completion.event->wait() || stopped.wait());
        if (woke.index() == 1) {
            co_await op->abandon();
            co_return false;
        }
    }
    PostResult result = op->take();
    if (auto* ack = std::get_if<proto::BeatAck>(&result)) {
        s->record_answer(*ack, composed);
        s->ring();
        co_return true;
    }
    s->record_failure(std::move(std::get<Failed>(result).message));
    s->ring();
    co_return wait_for_loop && s->beats_ok.load() != 0;
}

namespace {

// The bounded beat on `rt` from this thread, stopped (its exchange given up,
// nothing recorded) once `interrupt` says so: runtime::Interrupted then.
bool bounded_beat(runtime::Runtime& rt, const std::shared_ptr<Shared>& shared, std::uint64_t budget_ms,
                  bool wait_for_loop, const runtime::Interrupt& interrupt) {
    auto stop = std::make_shared<runtime::Notify>();
    return rt.block_on(beat_once(shared, budget_ms, wait_for_loop, stop), interrupt, [stop] { stop->notify_one(); });
}

// Leave's end, on a runtime taken from the client or never stored: the final
// beat when an answer was ever counted, then a shutdown without waiting, also
// when the final beat was interrupted.
void end_runtime(Client& client, std::unique_ptr<runtime::Runtime> rt, const Unlocked& unlocked,
                 const runtime::Interrupt& interrupt) {
    try {
        if (client.shared->beats_ok.load() != 0)
            unlocked([&] { bounded_beat(*rt, client.shared, 5'000, false, interrupt); });
    } catch (...) {
        rt->shutdown_background();
        throw;
    }
    rt->shutdown_background();
}

}  // namespace

bool start(Client& client, std::uint64_t budget_ms, const Unlocked& unlocked, const runtime::Interrupt& interrupt) {
    client.refuse_left();
    client.claim_runtime();
    std::unique_ptr<runtime::Runtime> fresh = spawn(client.shared);
    const std::uint64_t budget = std::max<std::uint64_t>(budget_ms, 1);
    bool answered = false;
    bool interrupted = false;
    try {
        unlocked([&] {
            try {
                answered = bounded_beat(*fresh, client.shared, budget, true, interrupt);
            } catch (const runtime::Interrupted&) {
                interrupted = true;
            }
        });
    } catch (...) {
        fresh->shutdown();
        throw;
    }
    // Interrupted, the loop is kept as after a failed beat: it joins in the background.
    std::unique_ptr<runtime::Runtime> unstored = client.store_runtime(std::move(fresh));
    const bool left = unstored != nullptr;
    if (left) {
        // A leave on another thread came while this call beat and found no
        // runtime to end: the member it may just have registered leaves from
        // here. Once interrupted, that final beat is not interrupted again.
        end_runtime(client, std::move(unstored), unlocked, interrupted ? runtime::Interrupt{} : interrupt);
    }
    if (interrupted) throw runtime::Interrupted();
    if (left) throw LeftPool();
    return answered;
}

void leave(Client& client, const Unlocked& unlocked, const runtime::Interrupt& interrupt) {
    if (std::unique_ptr<runtime::Runtime> rt = client.take_for_leave())
        end_runtime(client, std::move(rt), unlocked, interrupt);
}

void abandon(Client& client) {
    if (std::unique_ptr<runtime::Runtime> rt = client.take_runtime()) rt->abandon();
}

}  // namespace murlo::client::beat
