#include "shared/observation/ObservedUpdate.h"

#include "platform/dispatch/Queue.h"
#include "shared/observation/Observable.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace brisel {

// One registration of an update with the subjects it read in one run. Fires at most once.
struct Registration {
    std::weak_ptr<ObservedUpdate::State> update;
    std::atomic<bool> fired{false};
    void fire();
};

struct ObservationSubject::State {
    std::mutex mutex;
    std::vector<std::weak_ptr<Registration>> registrations;
    std::atomic<uint64_t> version{0};
};

namespace {

// The reads of one run: each subject with the version it had when read.
struct Tracking {
    std::map<std::shared_ptr<ObservationSubject::State>, uint64_t> reads;
};

// The runs in progress on this thread, innermost last.
thread_local std::vector<Tracking*> runningTrackings;

}  // namespace

struct ObservedUpdate::State : std::enable_shared_from_this<ObservedUpdate::State> {
    std::function<void()> update;
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Registration> registration;  // the subjects hold it weakly

    void run() {
        if (cancelled) return;
        Tracking tracking;
        runningTrackings.push_back(&tracking);
        struct Pop {
            ~Pop() { runningTrackings.pop_back(); }
        } pop;
        update();
        if (cancelled) return;
        auto next = std::make_shared<Registration>();
        next->update = weak_from_this();
        registration = next;
        bool missed = false;
        for (auto& [subject, version] : tracking.reads) {
            std::lock_guard lock(subject->mutex);
            std::erase_if(subject->registrations, [](const std::weak_ptr<Registration>& r) { return r.expired(); });
            subject->registrations.push_back(next);
            // Changed on another thread between the read and now: that change must not be lost.
            if (subject->version.load() != version) missed = true;
        }
        if (missed) next->fire();
    }
};

void Registration::fire() {
    if (fired.exchange(true)) return;
    dispatch::main().async([weak = update] {
        if (auto state = weak.lock()) state->run();
    });
}

ObservationSubject::ObservationSubject() : m_state(std::make_shared<State>()) {}

ObservationSubject::~ObservationSubject() = default;

void ObservationSubject::accessed() const {
    if (runningTrackings.empty()) return;
    Tracking& tracking = *runningTrackings.back();
    tracking.reads.try_emplace(m_state, m_state->version.load());
}

void ObservationSubject::changed() {
    const uint64_t version = ++m_state->version;
    // A write inside a running update is its own: it neither triggers that update nor counts as missed.
    for (Tracking* tracking : runningTrackings) {
        auto read = tracking->reads.find(m_state);
        if (read != tracking->reads.end()) read->second = version;
    }
    std::vector<std::shared_ptr<Registration>> firing;
    {
        std::lock_guard lock(m_state->mutex);
        for (const auto& weak : m_state->registrations)
            if (auto registration = weak.lock()) firing.push_back(std::move(registration));
        m_state->registrations.clear();
    }
    for (const auto& registration : firing) registration->fire();
}

ObservedUpdate::ObservedUpdate(std::function<void()> update) : m_state(std::make_shared<State>()) {
    m_state->update = std::move(update);
    m_state->run();
}

ObservedUpdate::~ObservedUpdate() {
    m_state->cancelled = true;
}

void ObservedUpdate::cancel() {
    m_state->cancelled = true;
}

bool ObservedUpdate::isCancelled() const {
    return m_state->cancelled;
}

}  // namespace brisel
