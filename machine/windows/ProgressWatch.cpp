#include "machine/windows/ProgressWatch.h"

#include "machine/devices/DeviceLog.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace brisel {

namespace {

using Phase = TransitionProgress::Phase;
using Step = TransitionStep;

// The operation's last step, which Korvane's "done" stage enters.
Step lastStep(ProgressWatch::Operation operation) {
    switch (operation) {
    case ProgressWatch::Operation::suspend: return Step::halting;
    case ProgressWatch::Operation::snapshot: return Step::copying;
    case ProgressWatch::Operation::resume: return Step::running;
    }
    return Step::running;
}

Step stepOf(korvane::SaveProgress::Stage stage, ProgressWatch::Operation operation) {
    using Stage = korvane::SaveProgress::Stage;
    switch (stage) {
    case Stage::machine: return Step::machine;
    case Stage::pausing: return Step::pausing;
    case Stage::gpu: return Step::gpu;
    case Stage::devices: return Step::devices;
    case Stage::ram: return Step::ram;
    case Stage::syncing: return Step::syncing;
    case Stage::done: return lastStep(operation);
    }
    return lastStep(operation);
}

std::string format(const char* pattern, auto... values) {
    int size = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(size_t(std::max(size, 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

}  // namespace

std::optional<ProgressWatch::Operation> ProgressWatch::operation(std::string_view text) {
    if (text == "suspend") return Operation::suspend;
    if (text == "snapshot") return Operation::snapshot;
    if (text == "resume") return Operation::resume;
    return std::nullopt;
}

std::string_view ProgressWatch::rawValue(Operation operation) {
    switch (operation) {
    case Operation::suspend: return "suspend";
    case Operation::snapshot: return "snapshot";
    case Operation::resume: return "resume";
    }
    return "";
}

std::vector<Phase> ProgressWatch::phases(Operation operation, bool switches) {
    if (operation == Operation::resume)
        return {{Step::launching, 4, 0.15}, {Step::machine, 4, 0.3}, {Step::ram, 88, std::nullopt},
                {Step::devices, 3, 0.05}, {Step::running, 1, 0.05}};
    std::vector<Phase> list;
    if (switches) list.push_back({Step::switching, 25, 0.7});
    // Writing RAM is most of a save; it is measured, the short steps around it are timed.
    std::vector<Phase> save = {{Step::pausing, 2, 0.25}, {Step::gpu, 3, std::nullopt}, {Step::devices, 0, std::nullopt},
                               {Step::ram, 70, std::nullopt}, {Step::syncing, 22, 0.25}};
    list.insert(list.end(), save.begin(), save.end());
    if (operation == Operation::suspend)
        list.push_back({Step::halting, 3, 0.2});
    else
        list.push_back({Step::copying, 3, 0.1});
    return list;
}

double ProgressWatch::uptime() {
    return std::chrono::duration<double>(dispatch::now().time_since_epoch()).count();
}

ProgressWatch::ProgressWatch(Operation operation, bool switches, std::function<void(double)> show)
    : m_operation(operation), m_progress(phases(operation, switches), uptime()), m_began(m_progress.began),
      m_show(std::move(show)) {}

ProgressWatch::~ProgressWatch() = default;

std::shared_ptr<ProgressWatch> ProgressWatch::make(Operation operation, bool switches, std::function<void(double)> show) {
    std::shared_ptr<ProgressWatch> watch(new ProgressWatch(operation, switches, std::move(show)));
    if (!watch->m_progress.phases.empty()) watch->m_marks.emplace_back(watch->m_progress.phases[0].step, watch->m_began);
    watch->m_polling = true;
    watch->poll();
    return watch;
}

void ProgressWatch::mark(TransitionStep step, double at) {
    if (!m_marks.empty() && m_marks.back().first == step) return;
    m_marks.emplace_back(step, at);
    m_progress.advance(step, at);
}

void ProgressWatch::restart(bool switches) {
    readEngine();
    engine.reset();
    double now = uptime();
    double reached = m_progress.value;
    m_progress = TransitionProgress(phases(m_operation, switches), now);
    m_progress.base = reached;
    m_progress.value = reached;
    if (!m_progress.phases.empty()) m_marks.emplace_back(m_progress.phases[0].step, now);
}

void ProgressWatch::readEngine() {
    if (!engine) return;
    auto stages = engine->stages();
    for (size_t index = engineStages; index < stages.size(); ++index) {
        Step step = stepOf(stages[index].first, m_operation);
        if (!m_marks.empty() && m_marks.back().first == step) continue;
        m_marks.emplace_back(step, stages[index].second);
        m_progress.advance(step, stages[index].second);
    }
    engineStages = stages.size();
    auto [done, total] = engine->ram();
    if (total > 0) {
        m_ramBytes = total;
        if (!stages.empty() && stages.back().first == korvane::SaveProgress::Stage::ram)
            m_progress.counted = std::max(m_progress.counted, std::clamp(double(done) / double(total), 0.0, 1.0));
    }
}

void ProgressWatch::poll() {
    if (!m_polling) return;
    readEngine();
    double now = uptime();
    double value = m_progress.valueAt(now);
    if (now - m_began >= quietStart && now - m_shownAt >= showEvery) {
        double hundredths = std::floor(value * 100 + 1e-9) / 100;
        if (!m_shown || hundredths != *m_shown) {
            m_shown = hundredths;
            m_shownAt = now;
            if (m_show) m_show(hundredths);
        }
    }
    scheduleNextPoll();
}

void ProgressWatch::scheduleNextPoll() {
    std::weak_ptr<ProgressWatch> weak = weak_from_this();
    dispatch::main().asyncAfter(std::chrono::milliseconds(100), [weak] {
        if (auto self = weak.lock()) self->poll();
    });
}

void ProgressWatch::finish(const std::string& outcome) {
    m_polling = false;
    readEngine();
    double now = uptime();
    std::string steps;
    for (size_t index = 0; index < m_marks.size(); ++index) {
        auto [step, at] = m_marks[index];
        double until = index + 1 < m_marks.size() ? m_marks[index + 1].second : now;
        std::string size;
        if (step == Step::ram && m_ramBytes >= 1) size = format(" (%.1f GB)", double(m_ramBytes) / double(1ull << 30));
        if (!steps.empty()) steps += ", ";
        steps += format("%s %.2f s%s", std::string(brisel::rawValue(step)).c_str(), until - at, size.c_str());
    }
    std::string shownText = m_shown ? format("%d%%", int(std::lround(*m_shown * 100))) : "nothing";
    deviceLog(format("Progress: %s took %.2f s, to %s, last shown %s: %s", std::string(rawValue(m_operation)).c_str(),
                     now - m_began, outcome.c_str(), shownText.c_str(), steps.c_str()));
}

}  // namespace brisel
