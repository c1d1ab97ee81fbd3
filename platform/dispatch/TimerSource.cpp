#include "platform/dispatch/TimerSource.h"

#include "platform/dispatch/detail/SourceState.h"

namespace dispatch {

namespace {

struct TimerState final : Source::State {
    explicit TimerState(Queue queue) : State(std::move(queue)), clock(currentClock()) {}

    void start() override {
        std::lock_guard lock(timerMutex);
        started = true;
        arm();
    }

    void stop() override {
        Clock::TimerID armed;
        {
            std::lock_guard lock(timerMutex);
            ++generation;
            armed = timer;
            timer = 0;
        }
        // Not under timerMutex: cancel waits for a firing callback, which takes it.
        if (armed) clock->cancel(armed);
    }

    void schedule(Time first, std::optional<Duration> every, Duration slack) {
        Clock::TimerID old;
        {
            std::lock_guard lock(timerMutex);
            if (stopped) return;
            ++generation;
            old = timer;
            timer = 0;
            deadline = first;
            interval = every;
            leeway = slack;
            scheduled = true;
            if (started) arm();
        }
        if (old) clock->cancel(old);
    }

    // With timerMutex held.
    void arm() {
        if (!scheduled || stopped) return;
        uint64_t armedGeneration = generation;
        std::weak_ptr<State> weak = weak_from_this();
        timer = clock->schedule(deadline, leeway, [weak, armedGeneration] {
            if (auto self = std::static_pointer_cast<TimerState>(weak.lock())) self->fired(armedGeneration);
        });
    }

    void fired(uint64_t firedGeneration) {
        uint64_t count = 1;
        {
            std::lock_guard lock(timerMutex);
            if (firedGeneration != generation || stopped) return;
            timer = 0;
            if (interval && interval->count() > 0) {
                // Firings missed while the process did not run are merged into this one.
                Time current = clock->uptime();
                deadline += *interval;
                while (deadline <= current) {
                    deadline += *interval;
                    ++count;
                }
                arm();
            } else {
                scheduled = false;
            }
        }
        event(count);
    }

    std::shared_ptr<Clock> clock;
    std::mutex timerMutex;
    uint64_t generation = 0;
    Clock::TimerID timer = 0;
    bool started = false;
    bool scheduled = false;
    Time deadline;
    std::optional<Duration> interval;
    Duration leeway{0};
};

}  // namespace

TimerSource::TimerSource(Queue queue) : Source(std::make_shared<TimerState>(std::move(queue))) {}

void TimerSource::schedule(Time deadline, std::optional<Duration> repeating, Duration leeway) const {
    std::static_pointer_cast<TimerState>(m_state)->schedule(deadline, repeating, leeway);
}

void TimerSource::schedule(Duration delay, std::optional<Duration> repeating, Duration leeway) const {
    auto state = std::static_pointer_cast<TimerState>(m_state);
    state->schedule(state->clock->uptime() + delay, repeating, leeway);
}

}  // namespace dispatch
