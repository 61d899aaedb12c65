// The stop signals' handler, and the thread that keeps interrupting the run's thread after one.
#include "tools/vcam/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vcam {
namespace {

constexpr long kNudgeNanoseconds = 100 * 1000 * 1000;
constexpr int kStopSignalNumbers[] = {SIGINT, SIGTERM};

// Written by the handler, so lock-free atomics only.
std::atomic<int> Signal{0};
std::atomic<int64_t> StopTime{0};  // CLOCK_MONOTONIC nanoseconds of the first stop signal
std::atomic<bool> Leaving{false};  // the guard is going; the nudger ends
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);

// Set while a guard exists; read by the handler.
pthread_t RunThread;
sem_t Wake;  // posted by the handler at the first stop and by the guard when it goes
struct sigaction Previous[std::size(kStopSignalNumbers)];

// Worker threads nudged beside RunThread. A thread leaves the list before it ends, and the
// nudger signals only under the lock, so no signal goes to a thread that has gone.
std::mutex NudgedLock;
std::vector<pthread_t> Nudged;  // guarded by NudgedLock

int64_t MonotonicNow() {
    timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return int64_t{Now.tv_sec} * 1000000000 + Now.tv_nsec;
}

// Async-signal-safe only: atomics, clock_gettime, sem_post, pthread_self, pthread_kill.
void OnStopSignal(int Number) {
    const int SavedErrno = errno;
    if (Signal.load() == 0) {
        StopTime.store(MonotonicNow());
        Signal.store(Number);
        sem_post(&Wake);
    }
    if (!pthread_equal(pthread_self(), RunThread)) pthread_kill(RunThread, Number);
    errno = SavedErrno;
}

}  // namespace

StopSignals::StopSignals() {
    Signal.store(0);
    Leaving.store(false);
    RunThread = pthread_self();
    sem_init(&Wake, 0, 0);
    struct sigaction Action {};
    Action.sa_handler = OnStopSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = 0;  // no SA_RESTART: a blocked call must come back to see the stop
    for (size_t I = 0; I < std::size(kStopSignalNumbers); ++I)
        sigaction(kStopSignalNumbers[I], &Action, &Previous[I]);
    nudger_ = std::thread([this] { Nudge(); });
}

StopSignals::~StopSignals() {
    Leaving.store(true);
    sem_post(&Wake);
    // Every nudge has been delivered once the join returns, so none can meet the old handlers.
    nudger_.join();
    for (size_t I = 0; I < std::size(kStopSignalNumbers); ++I)
        sigaction(kStopSignalNumbers[I], &Previous[I], nullptr);
    sem_destroy(&Wake);
}

void StopSignals::Nudge() {
    while (sem_wait(&Wake) != 0 && errno == EINTR) {
    }
    while (!Leaving.load()) {
        pthread_kill(RunThread, Signal.load());
        {
            std::lock_guard<std::mutex> Hold(NudgedLock);
            for (pthread_t Thread : Nudged) pthread_kill(Thread, Signal.load());
        }
        timespec Until;
        clock_gettime(CLOCK_REALTIME, &Until);
        Until.tv_nsec += kNudgeNanoseconds;
        if (Until.tv_nsec >= 1000000000) {
            Until.tv_nsec -= 1000000000;
            ++Until.tv_sec;
        }
        sem_timedwait(&Wake, &Until);
    }
}

StopNudged::StopNudged() : thread_(pthread_self()) {
    std::lock_guard<std::mutex> Hold(NudgedLock);
    Nudged.push_back(thread_);
}

StopNudged::~StopNudged() {
    std::lock_guard<std::mutex> Hold(NudgedLock);
    const auto At = std::find_if(Nudged.begin(), Nudged.end(),
                                 [&](pthread_t T) { return pthread_equal(T, thread_) != 0; });
    if (At != Nudged.end()) Nudged.erase(At);
}

int StopSignal() {
    return Signal.load();
}

std::chrono::milliseconds GraceLeft() {
    if (Signal.load() == 0) return kStopGrace;
    const int64_t Spent = MonotonicNow() - StopTime.load();
    const int64_t Left = std::chrono::nanoseconds(kStopGrace).count() - Spent;
    return std::chrono::milliseconds(Left > 0 ? Left / 1000000 : 0);
}

}  // namespace vcam
