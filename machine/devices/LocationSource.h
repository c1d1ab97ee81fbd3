#pragma once
// The host's location, handed to a guest that asks for it. Places come from the test-fix file that
// BRISEL_LOCATION names when it is set; this host has no location service of its own otherwise, so
// without that file the source reports the use as denied. Main queue only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/devices/MacLocation.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

// Where fixes come from; its handlers are called on the main queue.
class LocationFeed {
public:
    enum class Authorization { notDetermined, denied, authorized };
    virtual ~LocationFeed();
    virtual Authorization authorization() const = 0;
    virtual void requestAuthorization() = 0;
    // exact: the best accuracy and no distance filter; city: a kilometre and 500 metres.
    virtual void start(LocationAccuracy accuracy) = 0;
    virtual void stop() = 0;
    // The last fix and when (uptime) it arrived.
    virtual std::optional<std::pair<MacLocation, dispatch::Time>> cached() const = 0;

    std::function<void(const MacLocation&)> onPlace;
    std::function<void(LocationFixtureLine::Problem)> onProblem;
};

// The places of a test-fix file, one a second from a start (on the dispatch clock); a broken line is
// skipped with a log line.
std::unique_ptr<LocationFeed> makeFixtureLocationFeed(std::string path);
// No location service: the use is denied.
std::unique_ptr<LocationFeed> makeNoLocationFeed();

class LocationSource {
public:
    enum class Problem { denied, unknown };
    static constexpr dispatch::Duration cachedFixAge = std::chrono::seconds(120);
    static constexpr dispatch::Duration stopDelay = std::chrono::seconds(2);

    // The feed of BRISEL_LOCATION's file when it is set, else none.
    LocationSource();
    explicit LocationSource(std::unique_ptr<LocationFeed> feed);
    ~LocationSource();
    LocationSource(const LocationSource&) = delete;
    LocationSource& operator=(const LocationSource&) = delete;

    std::function<void(const MacLocation&)> onPlace;
    std::function<void()> onChange;  // isInUse or problem changed

    bool isInUse() const { return m_isInUse; }
    std::optional<Problem> problem() const { return m_problem; }
    bool isHeld() const { return m_isHeld; }

    void startUse(LocationAccuracy accuracy);
    void start(bool coarse) { startUse(coarse ? LocationAccuracy::city : LocationAccuracy::exact); }
    void finishUse();
    void stopSoon() { finishUse(); }
    void setHeld(bool held);
    void stop();

private:
    void setProblem(std::optional<Problem> problem);

    std::unique_ptr<LocationFeed> m_feed;
    bool m_isInUse = false;
    bool m_isHeld = false;
    std::optional<Problem> m_problem;
    std::optional<LocationAccuracy> m_accuracy;
    bool m_isStopPending = false;
    uint64_t m_stopGeneration = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace brisel
