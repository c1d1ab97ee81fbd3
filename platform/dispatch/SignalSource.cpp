#include "platform/dispatch/SignalSource.h"

#include "platform/dispatch/detail/EventLoop.h"
#include "platform/dispatch/detail/SourceState.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <pthread.h>

namespace dispatch {

void blockSignalsForSources(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

struct SignalState final : Source::State {
    SignalState(Queue queue, int signal) : State(std::move(queue)), signal(signal) {}

    void start() override {
        std::lock_guard lock(registrationMutex);
        if (stopped) return;
        // The thread that resumes the source is usually the one the signal would otherwise hit.
        sigset_t set;
        sigset_t before;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, &before);
        if (!sigismember(&before, signal)) {
            // Threads started earlier may still take it, and its default action may end the process.
            std::fprintf(stderr,
                         "dispatch: signal %d is watched but was not blocked before threads started; "
                         "call dispatch::blockSignalsForSources first in main\n",
                         signal);
        }
        std::weak_ptr<State> weak = weak_from_this();
        registration = detail::EventLoop::shared().addSignal(signal, [weak](uint64_t count) {
            if (auto self = weak.lock()) self->event(count);
        });
    }

    void stop() override {
        uint64_t id;
        {
            std::lock_guard lock(registrationMutex);
            id = registration;
            registration = 0;
        }
        if (id) detail::EventLoop::shared().remove(id);
    }

    const int signal;
    std::mutex registrationMutex;
    uint64_t registration = 0;
};

int checked(int signal) {
    if (signal <= 0 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP) {
        throw std::invalid_argument("signal " + std::to_string(signal) + " cannot be watched");
    }
    return signal;
}

}  // namespace

SignalSource::SignalSource(int signal, Queue queue)
    : Source(std::make_shared<SignalState>(std::move(queue), checked(signal))) {}

}  // namespace dispatch
