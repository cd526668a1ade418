#pragma once
// The multi-threaded scheduler every murlo process runs its tasks on: N
// workers, each a single-threaded io_context driven by one named thread, plus
// a few named threads for blocking name resolution.
//
// A task is placed on one worker when it starts and stays there for its whole
// life, so its work never hops threads and the operations it races (a || b)
// never run on two threads at once. Only posts to another worker's executor
// (a Notify waking a waiter elsewhere, notify_later's shares, next_worker)
// cross threads.
// Shared by a std::shared_ptr-held state: threads left running by
// shutdown_background() keep it alive until they have stopped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace murlo::runtime {

namespace detail {
struct RuntimeState;
// Runs `start` under the runtime's lock unless the runtime has been shut down;
// false when it has (the io_context may be gone, so nothing may touch it).
bool start_if_running(RuntimeState& state, const std::function<void()>& start);
// Makes `io` lead back to the runtime as its workers do (next_worker, name
// lookups), unless the runtime has been shut down (false then).
bool attach_caller(RuntimeState& state, boost::asio::io_context& io);
}  // namespace detail

// Asked by the blocking entries below every `interrupt_period` while they
// wait, on the thread that waits: true stops the wait (a host's pending
// signal, say). An empty one is never asked.
using Interrupt = std::function<bool()>;
inline constexpr std::chrono::milliseconds interrupt_period{100};

// What a blocking entry throws once its Interrupt said stop.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

namespace detail {
// Asks `interrupt` every interrupt_period on `io`; once it says stop, sets
// `interrupted` and stops `io`.
void watch_interrupt(boost::asio::io_context& io, Interrupt interrupt, bool& interrupted);
// Calls `wait_slice` (which waits at most interrupt_period and says whether
// the awaited end has come) until it says so, asking `interrupt` after each
// slice; once that says stop, calls `stop` and waits the end out without
// asking again. True when it was interrupted.
bool wait_interruptible(const std::function<bool()>& wait_slice, const Interrupt& interrupt,
                        const std::function<void()>& stop);
}  // namespace detail

struct RuntimeOptions {
    std::size_t workers = 0;            // 0: one per CPU
    std::string thread_name = "murlo";  // every thread the runtime starts; cut to 15 bytes
};

class Runtime {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Starts the workers at once; throws std::system_error when a thread
    // cannot be created (nothing is left running then).
    explicit Runtime(RuntimeOptions options = {});
    // Shuts down and waits, unless already shut down or abandoned.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::size_t workers() const;
    // The executor of the next worker (round robin), or a new strand on it:
    // what is posted there runs on that worker's thread only. After shutdown
    // (or abandon) both throw std::logic_error: the io_contexts may be gone,
    // and asking for them then is an internal failure.
    boost::asio::io_context::executor_type executor() const;
    Strand make_strand() const;

    // Runs a task detached on the next worker: `task` is an awaitable<void>
    // or a callable returning one (its captures then live as long as the
    // task). An exception ends the task and nothing else.
    // After shutdown or abandon the task is dropped unstarted.
    template <class Task>
    void spawn(Task&& task) {
        if (!state_) return;
        detail::start_if_running(
            *state_, [&] { boost::asio::co_spawn(executor(), std::forward<Task>(task), boost::asio::detached); });
    }

    // Runs a task to completion on the next worker and blocks the calling
    // thread until it ends; its result or exception comes back here. Never
    // call it from a worker: the task may be placed on the very thread it
    // blocks. A runtime shut down meanwhile drops the task, and the caller
    // gets std::future_error (broken promise), as does a call after shutdown
    // or abandon.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        return start_for_caller(std::move(task)).get();
    }

    // block_on that can be interrupted: every interrupt_period the calling
    // thread asks `interrupt`, and once that says stop it calls `stop` (which
    // must make the task end soon, as raising a signal the task races does),
    // waits for the task to end without asking again, drops its result and
    // throws Interrupted.
    template <class T>
    T block_on(boost::asio::awaitable<T> task, const Interrupt& interrupt, const std::function<void()>& stop) {
        if (!interrupt) return block_on(std::move(task));
        auto result = start_for_caller(std::move(task));
        const auto slice = [&] { return result.wait_for(interrupt_period) == std::future_status::ready; };
        if (detail::wait_interruptible(slice, interrupt, stop)) throw Interrupted();
        return result.get();
    }

    // Runs a task to completion on the calling thread, which drives an
    // io_context of its own for it: what the task binds and accepts there is
    // served by this thread alone, never behind the workers' queues, while
    // next_worker() and name lookups from it reach this runtime's workers and
    // lookup threads. Its result or exception comes back here. Never call it
    // from a worker. After shutdown or abandon it throws std::future_error
    // (broken promise) without running the task.
    // With `interrupt`, this thread asks it every interrupt_period; once it
    // says stop, Interrupted is thrown and the task is destroyed where it
    // waits, with everything its frames own (a listener is closed before the
    // caller sees the exception). Tasks it spawned on the workers run on.
    template <class T>
    T run_here(boost::asio::awaitable<T> task, const Interrupt& interrupt = {}) {
        boost::asio::io_context here(1);
        if (!state_ || !detail::attach_caller(*state_, here)) throw std::future_error(std::future_errc::broken_promise);
        std::promise<T> done;
        auto result = done.get_future();
        // The task's end stops the context, whose watch would run on.
        boost::asio::co_spawn(here, deliver(std::move(task), std::move(done)),
                              [&here](const std::exception_ptr&) { here.stop(); });
        bool interrupted = false;
        if (interrupt) detail::watch_interrupt(here, interrupt, interrupted);
        here.run();
        // Unwinding destroys `here`, and with it the frames of the task.
        if (interrupted) throw Interrupted();
        return result.get();
    }

    // Stops the workers wherever their tasks wait and joins every thread;
    // pending tasks are destroyed. From a worker, that one thread is left to
    // finish on its own.
    void shutdown();
    // Stops the workers without waiting for them: the threads are detached and
    // hold the runtime's state until they have stopped.
    void shutdown_background();
    // Lets go of everything without stopping or releasing it: for a forked
    // child, whose copy of the threads does not exist. The state is leaked.
    void abandon();

private:
    // Starts `task` on the next worker; its result or exception comes back
    // through the future. std::future_error (broken promise) when the runtime
    // has been shut down or abandoned.
    template <class T>
    std::future<T> start_for_caller(boost::asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        const bool started =
            state_ && detail::start_if_running(*state_, [&] {
                boost::asio::co_spawn(executor(), deliver(std::move(task), std::move(done)), boost::asio::detached);
            });
        if (!started) throw std::future_error(std::future_errc::broken_promise);
        return result;
    }

    template <class T>
    static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> task, std::promise<T> done) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                done.set_value();
            } else {
                done.set_value(co_await std::move(task));
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }

    std::shared_ptr<detail::RuntimeState> state_;
};

// The executor of the next worker (round robin) of the runtime whose worker
// runs `executor`, for placing new work elsewhere without a handle to the
// Runtime; `executor` itself when its context is not a running Runtime's (a
// plain io_context, or a runtime shut down). `executor` must not be empty.
boost::asio::any_io_executor next_worker(const boost::asio::any_io_executor& executor);

// Whether `executor`'s context is a runtime's worker (or the context of a
// task run_here runs), run by one thread only: work placed there needs no
// strand.
bool single_threaded(const boost::asio::any_io_executor& executor);

// A failed lookup: the resolver's code (EAI_*) and its own text.
struct LookupError {
    int code = 0;
    std::string text;
};

using Lookup = std::variant<std::vector<boost::asio::ip::tcp::endpoint>, LookupError>;

// getaddrinfo(host) for stream sockets on blocking threads: the runtime's
// (shared by its workers, named like them, ended with it) when the current
// coroutine runs on one, else a few of its io_context's own. Each address
// carries `port`, in the resolver's order. Cancellable: a cancelled lookup
// ends with operation_aborted at once and its result is dropped when it comes.
boost::asio::awaitable<Lookup> lookup_host(std::string host, std::uint16_t port);

}  // namespace murlo::runtime
