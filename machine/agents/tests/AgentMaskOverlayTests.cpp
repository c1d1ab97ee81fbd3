#include "machine/agents/AgentMask.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"

#include <gtest/gtest.h>

namespace brisel {
namespace {

class AgentMaskOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        mask->windowIsShown = [this] { return windowShown; };
        mask->windowIsFront = [this] { return windowFront; };
        mask->decidingAction = [this](bool deciding) { decisions.push_back(deciding); };
        mask->useAction = [this](bool stop) { answers.push_back(stop); };
        mask->handBackAction = [this] { ++handBacks; };
        mask->presentPopup = [this](const AgentMask::Popup& popup, std::function<void(AgentMask::Answer)> done) {
            shownPopup = popup;
            answer = std::move(done);
        };
        mask->closePopup = [this] {
            if (answer) answer(AgentMask::Answer::cancel);
        };
    }
    std::shared_ptr<dispatch::VirtualClock> clock = std::make_shared<dispatch::VirtualClock>();
    dispatch::ScopedClock scoped{clock};
    std::shared_ptr<AgentMask> mask = AgentMask::make();
    bool windowShown = true, windowFront = true;
    std::vector<bool> decisions, answers;
    int handBacks = 0;
    std::optional<AgentMask::Popup> shownPopup;
    std::function<void(AgentMask::Answer)> answer;
};

TEST_F(AgentMaskOverlay, OnLingersFourSecondsAndTitles) {
    mask->setState(AgentMaskState::on("Claude Code", "Filling the form"));
    EXPECT_EQ(mask->bannerTitle(), "Claude Code: Filling the form");
    mask->agentPointerEvent(1, 1, AgentMask::Point{1280, 800}, {10, 20});
    EXPECT_EQ(mask->clicks().size(), 1u);
    mask->setState(AgentMaskState::off());
    EXPECT_EQ(mask->shown().kind, AgentMaskState::Kind::on);
    clock->advance(std::chrono::milliseconds(3900));
    EXPECT_EQ(mask->shown().kind, AgentMaskState::Kind::on);
    clock->advance(std::chrono::milliseconds(100));
    EXPECT_EQ(mask->shown().kind, AgentMaskState::Kind::off);
    EXPECT_TRUE(mask->clicks().empty());
    EXPECT_EQ(mask->bannerTitle(), std::nullopt);
    // Back on within the linger: shown at once, the linger is dropped.
    mask->setState(AgentMaskState::on(std::nullopt, std::nullopt));
    mask->setState(AgentMaskState::off());
    mask->setState(AgentMaskState::takenOver(std::nullopt));
    EXPECT_EQ(mask->bannerTitle(), "You took over from the AI agent");
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(mask->shown().kind, AgentMaskState::Kind::takenOver);
}

TEST_F(AgentMaskOverlay, ClicksKeepTheLastFour) {
    mask->setState(AgentMaskState::on(std::nullopt, std::nullopt));
    for (int i = 0; i < 6; ++i) mask->agentPointerEvent(1, 1, std::nullopt, {double(i), 0});
    mask->agentPointerEvent(0, 1, std::nullopt, {99, 99});  // a release only moves the pointer
    ASSERT_EQ(mask->clicks().size(), 4u);
    EXPECT_EQ(mask->clicks().front().id, 3);
    EXPECT_EQ(mask->pointer(), (AgentMask::Point{99, 99}));
}

TEST_F(AgentMaskOverlay, StopPopupAnswersOnce) {
    mask->setState(AgentMaskState::on("Codex", std::nullopt));
    mask->offerStop();
    ASSERT_TRUE(shownPopup);
    EXPECT_EQ(shownPopup->message, "Codex is using this VM");
    EXPECT_EQ(shownPopup->buttons.front(), "Stop the AI Agent");
    mask->offerStop();  // one popup at a time
    answer(AgentMask::Answer::stop);
    EXPECT_EQ(decisions, (std::vector<bool>{true, false}));
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    // Closed from outside: deciding ends once and nothing is answered.
    mask->offerStop();
    mask->dismissPopup();
    EXPECT_EQ(decisions, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(AgentMaskOverlay, LeavingTheWindowTwoSecondsHandsBack) {
    mask->setState(AgentMaskState::lifted("Codex", std::nullopt));
    EXPECT_EQ(mask->bannerTitle(), "Codex is working beside you");
    windowFront = false;
    clock->advance(std::chrono::milliseconds(1750));
    windowFront = true;  // back in time: the count starts over
    clock->advance(std::chrono::milliseconds(250));
    windowFront = false;
    clock->advance(std::chrono::milliseconds(1750));
    EXPECT_EQ(handBacks, 0);
    clock->advance(std::chrono::milliseconds(250));
    EXPECT_EQ(handBacks, 1);
}

}  // namespace
}  // namespace brisel
