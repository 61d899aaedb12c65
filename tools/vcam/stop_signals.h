// Ctrl-C (SIGINT) and SIGTERM while a command streams: the signal is recorded, and the thread
// that drives the run is woken wherever it blocks, so that the run ends within a second.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <thread>

namespace vcam {

// Work that a stop finds unfinished (a frame half written to a pipe) may go on this long; then
// writes to anything but a regular file give up.
inline constexpr std::chrono::milliseconds kStopGrace{500};

// While one exists, SIGINT and SIGTERM are caught instead of ending the process. Whichever
// thread the kernel gives a signal to, it is passed on to the thread that made the guard, and
// from then on that thread is interrupted every 100 ms until the guard goes: a system call it
// blocks in (a write to a pipe nobody reads, the open of a FIFO nobody writes) returns EINTR,
// and its caller sees StopRequested(). The handlers are installed without SA_RESTART for that
// reason. One guard at a time; the previous handlers come back when it goes.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void Nudge();

    std::thread nudger_;
};

// While one exists, the thread that made it is interrupted after a stop as the guard's own
// thread is (every 100 ms), so that a call it blocks in (a write to a stalled pipe) returns and
// its caller sees StopRequested(). For the run's worker threads; any number at a time.
class StopNudged {
public:
    StopNudged();
    ~StopNudged();
    StopNudged(const StopNudged&) = delete;
    StopNudged& operator=(const StopNudged&) = delete;

private:
    pthread_t thread_;
};

// The signal that asked the run to stop (SIGINT or SIGTERM), or 0. Stays set after the guard.
int StopSignal();
inline bool StopRequested() {
    return StopSignal() != 0;
}
// Time left of the grace after a stop (zero once it has passed); the whole grace before one.
std::chrono::milliseconds GraceLeft();

}  // namespace vcam
