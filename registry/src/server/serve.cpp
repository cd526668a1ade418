// The accept loop: accept, spawn a connection task, repeat, whatever happens;
// out of descriptors, close what cannot be taken and say so.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "murlo/runtime/sigpipe.hpp"
#include "connection.hpp"
#include "murlo/registry/run.hpp"
#include "murlo/runtime/asio.hpp"
#include "murlo/runtime/runtime.hpp"

namespace murlo::registry::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors that repeat until some other connection closes or memory frees up:
// retrying at once would only spin a core.
bool exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

constexpr std::chrono::milliseconds exhausted_pause{20};

constexpr std::chrono::minutes between_complaints{1};

// One descriptor kept aside so that, out of descriptors, the accept loop can
// still take a queued connection, only to close it: its member reads a closed
// connection and backs off, where one left queued would wait out its own
// timeout as if the registry were slow.
class Reserve {
public:
    Reserve() { open(); }
    ~Reserve() { release(); }
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;

    bool held() const { return fd_ >= 0; }

    // False when no descriptor is left for it.
    bool open() {
        if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }

    // Accepts and closes every connection queued on `listener`, the reserve
    // making room for each. True once the queue is empty; false when there
    // was no room (the reserve was lost: another thread took its place) or
    // the accepts failed otherwise.
    bool close_queued(int listener) {
        release();
        int error = 0;
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            error = errno;
            if (error != EINTR && error != ECONNABORTED) break;
        }
        open();
        return error == EAGAIN || error == EWOULDBLOCK;
    }

private:
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// One line on standard error when the accept loop first runs out, and again
// only after a minute: "murlo registry: out of file descriptors (open files
// limit 1024); closing new connections until some close".
class Complaint {
public:
    void about(int error) {
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now - *last_ < between_complaints) return;
        last_ = now;
        std::string line = "murlo registry: ";
        rlimit limit{};
        if (error == ENFILE) {
            line += "the system is out of file descriptors (fs.file-max)";
        } else if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            line += "out of file descriptors (open files limit " + std::to_string(limit.rlim_cur) + ")";
        } else {
            line += "out of file descriptors";
        }
        line += "; closing new connections until some close\n";
        runtime::write_quietly(2, line);
    }

private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// Accepted descriptors handed to one worker at a time: one wake-up of that
// worker, not one per connection.
constexpr std::size_t handover_batch = 16;

// Descriptors accepted and not yet served; closed if they never are (a
// worker stopped before it got to them).
struct Accepted {
    std::vector<int> fds;
    Accepted() = default;
    Accepted(Accepted&& other) noexcept : fds(std::exchange(other.fds, {})) {}
    Accepted& operator=(Accepted&&) = delete;
    ~Accepted() {
        for (const int fd : fds) ::close(fd);
    }
};

// Serves each descriptor on `worker` (the thread this runs on), a task
// apiece. A descriptor leaves `accepted` only once a socket owns it, so
// whatever fails on the way closes the rest.
void adopt(const asio::any_io_executor& worker, Accepted accepted, tcp protocol,
           const std::shared_ptr<Registry>& registry) {
    while (!accepted.fds.empty()) {
        tcp::socket stream(worker);
        const int fd = accepted.fds.back();
        accepted.fds.pop_back();
        boost::system::error_code ec;
        stream.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        asio::co_spawn(worker, connection(std::move(stream), registry), asio::detached);
    }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<Registry> registry) {
    const auto executor = co_await asio::this_coro::executor;
    runtime::Acceptor acceptor(std::move(listener));
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor.local_endpoint(ec);
    const tcp protocol = ec ? tcp::v4() : local.protocol();
    runtime::Timer pause(executor);
    Reserve reserve;
    Complaint complaint;
    for (;;) {
        // Everything queued is accepted before the loop waits again, one
        // wake-up for a whole burst, and each descriptor is handed to its
        // worker as it is: the worker registers it with its own reactor, so
        // the accepting thread does no more per connection than the accept.
        // A fleet reconnecting at once must not overflow the listen queue.
        Accepted batch;
        // Each connection lives on one worker, socket and task alike, so its
        // work never hops threads; only wake-ups from other connections cross.
        const auto hand_over = [&] {
            if (batch.fds.empty()) return;
            const auto worker = runtime::next_worker(executor);
            asio::post(worker, [worker, fds = std::move(batch), protocol, registry]() mutable {
                adopt(worker, std::move(fds), protocol, registry);
            });
        };
        int error = 0;
        for (;;) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                error = errno;
                if (error == EINTR) continue;
                break;
            }
            // Without its reserve the loop could never again close what it
            // cannot take (a worker may briefly hold a descriptor while the
            // reserve is away): the reserve comes before this connection.
            if (!reserve.held() && !reserve.open()) {
                ::close(fd);
                reserve.open();
                continue;
            }
            batch.fds.push_back(fd);
            if (batch.fds.size() == handover_batch) hand_over();
        }
        hand_over();
        // Out of descriptors, an accept fails whether a connection waits or
        // not: once those waiting are closed, wait for the next one.
        if (out_of_descriptors(error)) {
            complaint.about(error);
            if (reserve.close_queued(acceptor.native_handle())) error = EAGAIN;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read);
            if (!waited) continue;
            // The listener itself failed: nothing to wait on but time.
            pause.expires_after(exhausted_pause);
            co_await pause.async_wait();
        } else if (exhausted(error)) {
            pause.expires_after(exhausted_pause);
            co_await pause.async_wait();
        }
        // Any other failure belongs to the one connection it dropped: go on at once.
    }
}

}  // namespace murlo::registry::server
