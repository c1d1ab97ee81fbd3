#include "platform/dispatch/detail/Activity.h"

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

}  // namespace dispatch::detail
