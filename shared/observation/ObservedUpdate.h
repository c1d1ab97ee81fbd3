#pragma once
// Runs an update and runs it again whenever an observable property it read changes.
//
// The update runs once when the ObservedUpdate is made (on the calling thread, the main thread in
// practice). Every observable read during a run is tracked; after the first change of any of them,
// one main-queue task runs the update again under fresh tracking, so a burst of changes gives one
// re-run, and the re-run sees the change that triggered it. Tracking is made anew on every run: a run
// that stops reading a property stops reacting to it. A write made inside the update (on its thread,
// while it runs) does not trigger it. Once cancelled or destroyed it never runs again.
//
// Nested updates: an ObservedUpdate made or run inside another's update tracks its own reads only;
// the outer update does not react to what the inner one read.
#include <functional>
#include <memory>

namespace brisel {

class ObservedUpdate {
public:
    explicit ObservedUpdate(std::function<void()> update);
    ~ObservedUpdate();
    ObservedUpdate(const ObservedUpdate&) = delete;
    ObservedUpdate& operator=(const ObservedUpdate&) = delete;

    void cancel();
    bool isCancelled() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace brisel
