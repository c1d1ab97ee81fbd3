#include "machine/devices/LocationSource.h"

#include <cstdlib>
#include <fstream>

#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/TimerSource.h"

namespace brisel {

LocationFeed::~LocationFeed() = default;

namespace {

class FixtureFeed final : public LocationFeed {
public:
    explicit FixtureFeed(std::string path) : m_path(std::move(path)) {}
    ~FixtureFeed() override {
        *m_alive = false;
        stop();
    }

    Authorization authorization() const override { return Authorization::authorized; }
    void requestAuthorization() override {}

    void start(LocationAccuracy) override {
        stop();
        std::ifstream in(m_path);
        if (!in) {
            deviceLog("Location: can't read the test places in " + m_path);
            dispatch::main().async([alive = m_alive, this] {
                if (*alive && onProblem) onProblem(LocationFixtureLine::Problem::unknown);
            });
            return;
        }
        std::vector<LocationFixtureLine> lines;
        std::string line;
        size_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string why;
            if (auto parsed = parseLocationFixture(line, &why)) lines.push_back(*parsed);
            else deviceLog("Location: line " + std::to_string(number) + " of " + m_path + " is skipped: " + why);
        }
        if (lines.empty()) return;
        m_timer.emplace(dispatch::main());
        auto alive = m_alive;
        auto next = std::make_shared<size_t>(0);
        m_timer->setEventHandler([this, alive, next, lines] {
            if (!*alive || *next >= lines.size()) return;
            const auto& value = lines[(*next)++].value;
            if (*next >= lines.size()) m_timer->cancel();
            if (auto* place = std::get_if<MacLocation>(&value)) {
                m_cached = std::make_pair(*place, dispatch::now());
                if (onPlace) onPlace(*place);
            } else if (onProblem) {
                onProblem(std::get<LocationFixtureLine::Problem>(value));
            }
        });
        m_timer->schedule(dispatch::Duration::zero(), std::chrono::seconds(1));
        m_timer->resume();
    }

    void stop() override {
        if (m_timer) m_timer->cancel();
    }

    std::optional<std::pair<MacLocation, dispatch::Time>> cached() const override { return m_cached; }

private:
    std::string m_path;
    std::optional<dispatch::TimerSource> m_timer;
    std::optional<std::pair<MacLocation, dispatch::Time>> m_cached;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class NoFeed final : public LocationFeed {
public:
    Authorization authorization() const override { return Authorization::denied; }
    void requestAuthorization() override {}
    void start(LocationAccuracy) override {
        dispatch::main().async([alive = m_alive, this] {
            if (*alive && onProblem) onProblem(LocationFixtureLine::Problem::denied);
        });
    }
    void stop() override {}
    std::optional<std::pair<MacLocation, dispatch::Time>> cached() const override { return std::nullopt; }
    ~NoFeed() override { *m_alive = false; }

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<LocationFeed> makeFixtureLocationFeed(std::string path) { return std::make_unique<FixtureFeed>(std::move(path)); }
std::unique_ptr<LocationFeed> makeNoLocationFeed() { return std::make_unique<NoFeed>(); }

LocationSource::LocationSource()
    : LocationSource([]() -> std::unique_ptr<LocationFeed> {
          const char* path = std::getenv("BRISEL_LOCATION");
          if (path && *path) return makeFixtureLocationFeed(path);
          return makeNoLocationFeed();
      }()) {}

LocationSource::LocationSource(std::unique_ptr<LocationFeed> feed) : m_feed(std::move(feed)) {
    m_feed->onPlace = [this](const MacLocation& place) {
        setProblem(std::nullopt);
        if (onPlace) onPlace(place);
    };
    m_feed->onProblem = [this](LocationFixtureLine::Problem problem) {
        setProblem(problem == LocationFixtureLine::Problem::denied ? Problem::denied : Problem::unknown);
    };
}

LocationSource::~LocationSource() {
    *m_alive = false;
    m_feed->stop();
}

void LocationSource::setProblem(std::optional<Problem> problem) {
    if (problem == m_problem) return;
    m_problem = problem;
    if (onChange) onChange();
}

void LocationSource::startUse(LocationAccuracy accuracy) {
    ++m_stopGeneration;
    m_isStopPending = false;
    bool wasInUse = m_isInUse;
    m_isInUse = true;
    m_accuracy = accuracy;
    if (!m_isHeld) m_feed->start(accuracy);
    if (m_feed->authorization() == LocationFeed::Authorization::notDetermined) m_feed->requestAuthorization();
    if (!wasInUse) {
        if (onChange) onChange();
        if (auto cached = m_feed->cached(); cached && dispatch::now() - cached->second < cachedFixAge && onPlace)
            onPlace(cached->first);
    }
}

void LocationSource::finishUse() {
    if (!m_isInUse || m_isStopPending) return;
    m_isStopPending = true;
    uint64_t generation = m_stopGeneration;
    dispatch::main().asyncAfter(stopDelay, [this, alive = m_alive, generation] {
        if (!*alive || generation != m_stopGeneration) return;
        stop();
    });
}

void LocationSource::setHeld(bool held) {
    if (held == m_isHeld) return;
    m_isHeld = held;
    if (held) m_feed->stop();
    else if (m_isInUse && m_accuracy) m_feed->start(*m_accuracy);
}

void LocationSource::stop() {
    ++m_stopGeneration;
    m_isStopPending = false;
    m_feed->stop();
    m_accuracy.reset();
    bool wasInUse = m_isInUse;
    m_isInUse = false;
    if (wasInUse && onChange) onChange();
}

}  // namespace brisel
