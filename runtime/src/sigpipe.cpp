// Holding SIGPIPE off the calling thread around its writes.

#include "murlo/runtime/sigpipe.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace murlo::runtime {

namespace {

// Blocks SIGPIPE on the calling thread while a SigpipeHeld lives, so writes to a closed peer fail
// with EPIPE instead of raising the signal; write_quietly holds one across its write loop. The
// destructor consumes a SIGPIPE that became pending meanwhile, but only if none was pending at
// construction, then unblocks.
sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

}  // namespace

SigpipeHeld::SigpipeHeld() {
    const sigset_t pipe = only_sigpipe();
    sigset_t before;
    // If the mask could not be changed or SIGPIPE was already blocked, held_ stays false and the
    // destructor touches nothing.
    if (::pthread_sigmask(SIG_BLOCK, &pipe, &before) != 0 || sigismember(&before, SIGPIPE) == 1) return;
    held_ = true;
    // One sent from elsewhere just now is not ours to take back.
    sigset_t pending;
    take_back_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0;
}

SigpipeHeld::~SigpipeHeld() {
    if (!held_) return;
    const sigset_t pipe = only_sigpipe();
    sigset_t pending;
    if (take_back_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec at_once{};
        // The zero timeout takes the pending signal without waiting.
        while (::sigtimedwait(&pipe, nullptr, &at_once) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

void write_quietly(int fd, std::string_view text) {
    const SigpipeHeld held;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero or any other error ends the write, dropping the rest of text.
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace murlo::runtime
