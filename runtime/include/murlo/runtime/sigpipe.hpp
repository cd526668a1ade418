#pragma once
// Writes from a thread whose handling of SIGPIPE is the host's (the caller's
// own, not one of the runtime's, which hold it off for good).

#include <string_view>

namespace murlo::runtime {

// While one lives, SIGPIPE is held off this thread: a write into a pipe or
// socket whose reader has gone fails with EPIPE instead of ending the process,
// whatever the process has made of SIGPIPE. A SIGPIPE raised meanwhile is
// taken back before the thread's mask is restored; one that was pending or
// held off before is left alone.
class SigpipeHeld {
public:
    SigpipeHeld();
    ~SigpipeHeld();
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    bool held_ = false;       // held off here, not before
    bool take_back_ = false;  // none was pending when it was held off
};

// All of `text` to `fd`, as far as it goes: a failed write is dropped.
void write_quietly(int fd, std::string_view text);

}  // namespace murlo::runtime
