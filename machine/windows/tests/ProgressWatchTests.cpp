#include <gtest/gtest.h>

#include <cmath>

#include "hypervisor/engine/SaveProgress.h"
#include "machine/devices/DeviceLog.h"
#include "machine/windows/ProgressWatch.h"
#include "platform/dispatch/VirtualClock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using Step = TransitionStep;
using Operation = ProgressWatch::Operation;

class ProgressWatchTest : public ::testing::Test {
protected:
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock installed{clock};
    std::vector<double> shown;
    std::vector<std::string> logged;
    std::function<void(const std::string&)> previousSink;

    void SetUp() override {
        previousSink = setDeviceLogSink([this](const std::string& line) { logged.push_back(line); });
    }
    void TearDown() override { setDeviceLogSink(previousSink); }

    std::shared_ptr<ProgressWatch> watch(Operation operation, bool switches = false) {
        return ProgressWatch::make(operation, switches, [this](double value) { shown.push_back(value); });
    }
    void pass(dispatch::Duration duration) {
        clock->advance(duration);
        dispatch::settle();
    }
    std::vector<Step> steps(const ProgressWatch& watch) {
        std::vector<Step> list;
        for (const auto& mark : watch.marks()) list.push_back(mark.first);
        return list;
    }
};

TEST(TransitionProgressTest, WeightsAreSharesOfThePositiveOnes) {
    TransitionProgress progress({{Step::pausing, 2, 0.25}, {Step::devices, 0, std::nullopt}, {Step::ram, -5, std::nullopt},
                                 {Step::syncing, 6, 0.25}},
                                0);
    EXPECT_DOUBLE_EQ(progress.phases[0].weight, 0.25);
    EXPECT_DOUBLE_EQ(progress.phases[1].weight, 0);
    EXPECT_DOUBLE_EQ(progress.phases[2].weight, 0);
    EXPECT_DOUBLE_EQ(progress.phases[3].weight, 0.75);
    TransitionProgress none({{Step::gpu, 0, std::nullopt}}, 0);
    EXPECT_DOUBLE_EQ(none.phases[0].weight, 0);
}

TEST(TransitionProgressTest, TimedPhasesApproachTheirEndAndNothingGoesBack) {
    TransitionProgress progress({{Step::pausing, 1, 0.5}, {Step::ram, 1, std::nullopt}, {Step::syncing, 2, 0}}, 10);
    EXPECT_DOUBLE_EQ(progress.valueAt(10), 0);
    EXPECT_DOUBLE_EQ(progress.valueAt(10.5), 0.25 * 0.5);  // half way after the half time
    progress.advance(Step::ram, 11);
    progress.counted = 0.5;
    EXPECT_DOUBLE_EQ(progress.valueAt(11), 0.25 + 0.125);
    progress.advance(Step::pausing, 12);  // behind: ignored
    EXPECT_EQ(progress.current, 1u);
    progress.counted = 0;
    EXPECT_DOUBLE_EQ(progress.valueAt(12), 0.375) << "a smaller candidate never lowers the value";
    progress.advance(Step::syncing, 13);  // a half time of 0 counts as done at once
    EXPECT_DOUBLE_EQ(progress.valueAt(13), 0.99);
    progress.advance(Step::copying, 14);  // absent
    EXPECT_EQ(progress.current, 2u);
}

TEST_F(ProgressWatchTest, AnOperationEndingWithinHalfASecondShowsNothing) {
    auto watched = watch(Operation::suspend);
    pass(400ms);
    watched->finish("suspended");
    EXPECT_TRUE(shown.empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Progress: suspend took 0.40 s, to suspended, last shown nothing: pausing 0.40 s", 0), 0u)
        << logged[0];
}

TEST_F(ProgressWatchTest, ShowsAreThrottledToChangedHundredths) {
    auto watched = watch(Operation::snapshot);
    pass(500ms);
    ASSERT_EQ(shown.size(), 1u);
    pass(5s);
    // Every show is a whole hundredth, grows, and changes from the one before.
    for (size_t index = 0; index < shown.size(); ++index) {
        EXPECT_DOUBLE_EQ(shown[index], std::floor(shown[index] * 100 + 1e-9) / 100);
        if (index) EXPECT_GT(shown[index], shown[index - 1]);
    }
    EXPECT_LE(shown.size(), 46u) << "at most one show per 0.1 s";
    watched->finish("running");
    size_t before = shown.size();
    pass(1s);
    EXPECT_EQ(shown.size(), before) << "a finished watch stops polling";
}

TEST_F(ProgressWatchTest, TheEnginesStagesAndRAMDriveTheSave) {
    auto watched = watch(Operation::snapshot);
    auto engine = std::make_shared<korvane::SaveProgress>();
    watched->engine = engine;
    engine->addStage(korvane::SaveProgress::Stage::pausing);
    engine->addStage(korvane::SaveProgress::Stage::gpu);
    engine->startRAM(int64_t(4) << 30);
    engine->ramDone = int64_t(2) << 30;
    pass(600ms);
    EXPECT_EQ(watched->progress().phases[watched->progress().current].step, Step::ram);
    // pausing, gpu and devices before; half of the RAM phase done.
    double expected = (2.0 + 3.0 + 70.0 * 0.5) / 100.0;
    EXPECT_NEAR(watched->progress().value, expected, 1e-9);
    engine->addStage(korvane::SaveProgress::Stage::syncing);
    engine->addStage(korvane::SaveProgress::Stage::done);
    pass(200ms);
    EXPECT_EQ(steps(*watched), (std::vector<Step>{Step::pausing, Step::gpu, Step::ram, Step::syncing, Step::copying}));
    watched->finish("running");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("ram "), std::string::npos);
    EXPECT_NE(logged[0].find(" (4.0 GB)"), std::string::npos) << logged[0];
}

TEST_F(ProgressWatchTest, DoneEntersEachOperationsLastStep) {
    const std::vector<std::pair<Operation, Step>> cases = {
        {Operation::suspend, Step::halting}, {Operation::snapshot, Step::copying}, {Operation::resume, Step::running}};
    for (const auto& [operation, last] : cases) {
        auto watched = watch(operation);
        auto engine = std::make_shared<korvane::SaveProgress>();
        watched->engine = engine;
        engine->addStage(korvane::SaveProgress::Stage::done);
        watched->readEngine();
        EXPECT_EQ(watched->marks().back().first, last) << ProgressWatch::rawValue(operation);
        watched->finish("x");
    }
}

// A snapshot falling back to a 2D switch: the new phases share only what is left above the value reached.
TEST_F(ProgressWatchTest, ARestartNeverShowsLess) {
    auto watched = watch(Operation::snapshot);
    auto engine = std::make_shared<korvane::SaveProgress>();
    watched->engine = engine;
    engine->startRAM(1000);
    engine->ramDone = 800;
    pass(1s);
    double reached = watched->progress().value;
    ASSERT_GT(reached, 0.5);
    watched->restart(true);
    EXPECT_FALSE(watched->engine);
    EXPECT_EQ(watched->marks().back().first, Step::switching);
    double lastShown = shown.back();
    pass(3s);
    EXPECT_GE(shown.back(), lastShown);
    EXPECT_GT(watched->progress().value, reached);
    EXPECT_LE(watched->progress().value, 0.99);
    watched->finish("running");
}

TEST_F(ProgressWatchTest, PhasesOfEachOperation) {
    auto list = [](Operation operation, bool switches) {
        std::vector<Step> steps;
        for (const auto& phase : ProgressWatch::phases(operation, switches)) steps.push_back(phase.step);
        return steps;
    };
    using V = std::vector<Step>;
    EXPECT_EQ(list(Operation::suspend, true),
              (V{Step::switching, Step::pausing, Step::gpu, Step::devices, Step::ram, Step::syncing, Step::halting}));
    EXPECT_EQ(list(Operation::snapshot, false),
              (V{Step::pausing, Step::gpu, Step::devices, Step::ram, Step::syncing, Step::copying}));
    EXPECT_EQ(list(Operation::resume, true), (V{Step::launching, Step::machine, Step::ram, Step::devices, Step::running}));
    EXPECT_EQ(ProgressWatch::operation("resume"), Operation::resume);
    EXPECT_FALSE(ProgressWatch::operation("Resume"));
}

}  // namespace
}  // namespace brisel
