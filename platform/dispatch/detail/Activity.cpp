#include "platform/dispatch/detail/Activity.h"

#include <thread>

#include <csignal>

#include <pthread.h>

namespace dispatch::detail {

std::atomic<long> Activity::outstanding{0};
std::atomic<long> Activity::blocked{0};
thread_local int Activity::workDepth = 0;

void blockAsynchronousSignals() {
    sigset_t set;
    sigfillset(&set);
    // Signals raised by the thread's own faults must still reach it.
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, synchronous);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startDetachedThread(std::function<void()> body) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    for (int synchronous : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, synchronous);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::thread(std::move(body)).detach();  // inherits the mask
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace dispatch::detail
