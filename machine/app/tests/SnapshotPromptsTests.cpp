// The snapshot prompts over a fake session and a presenter that answers as the user would.
#include "machine/app/SnapshotPrompts.h"
#include "machine/app/tests/FakeVMSession.h"

#include "foundation/tests/TestSupport.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/SnapshotWork.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <deque>

namespace brisel {
namespace {

class AnsweringPresenter final : public AlertPresenter {
public:
    std::vector<SessionAlert> shown;
    std::deque<AlertAnswer> answers;
    dispatch::Task<AlertAnswer> present(SessionAlert alert, QPointer<QWidget>) override {
        shown.push_back(alert);
        AlertAnswer answer{firstButton, ""};
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }
};

void pump() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents();
}

class SnapshotPromptsTest : public ::testing::Test {
protected:
    SnapshotPromptsTest() {
        session->configuration.name = "Work PC";
        session->bundle = folder.path();
    }
    SnapshotPrompts prompts(SnapshotSpace space = SnapshotSpace{true, 0, 0, 0, std::nullopt, "Data"}) {
        return SnapshotPrompts(session, [] { return nullptr; }, alerts, [space](const VMSession&) { return space; });
    }
    testing::TemporaryFolder folder;
    std::shared_ptr<testing::FakeVMSession> session = std::make_shared<testing::FakeVMSession>();
    AnsweringPresenter alerts;
};

TEST_F(SnapshotPromptsTest, TheNamePromptTakesTheTypedOrTheDefaultName) {
    session->currentStatus = MachineStatus::paused;
    auto flow = prompts();
    alerts.answers = {{firstButton, "  Before the update \n"}, {firstButton, " \n\t"}, {firstButton + 1, "x"}};
    flow.takeSnapshotWithPrompt();
    flow.takeSnapshotWithPrompt();
    flow.takeSnapshotWithPrompt();
    pump();
    const std::string defaultName = snapshotDefaultName(folder.path(), false);
    EXPECT_EQ(session->calls, (std::vector<std::string>{"takeSnapshot Before the update", "takeSnapshot " + defaultName}));
    ASSERT_EQ(alerts.shown.size(), 3u);
    EXPECT_EQ(alerts.shown[0].message, "Take a snapshot of “Work PC”");
    EXPECT_EQ(alerts.shown[0].informativeText,
              "It keeps what's open now too, so “Work PC” pauses for a few seconds while it's taken.");
    EXPECT_EQ(alerts.shown[0].textField, defaultName);
    EXPECT_EQ(alerts.shown[0].buttons, (std::vector<std::string>{"Take Snapshot", "Cancel"}));
}

TEST_F(SnapshotPromptsTest, TheStatusSentenceAndTheCopyNote) {
    const struct {
        MachineStatus status;
        bool clones;
        std::string text;
    } cases[] = {
        {MachineStatus::stopped, true, "You can revert “Work PC” to it later."},
        {MachineStatus::suspended, true, "It keeps the suspended session too: reverting to it goes on from there."},
        {MachineStatus::stopped, false,
         "You can revert “Work PC” to it later. “Data” isn't formatted as APFS, so this copies all 2.5 GB of “Work "
         "PC”, which takes a while, and the snapshot takes that space."},
    };
    for (const auto& c : cases) {
        session->currentStatus = c.status;
        alerts.shown.clear();
        alerts.answers = {{firstButton + 1, ""}};
        auto flow = prompts(SnapshotSpace{c.clones, 2'500'000'000, 0, 0, std::nullopt, "Data"});
        flow.takeSnapshotWithPrompt();
        pump();
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].informativeText, c.text);
    }
    EXPECT_TRUE(session->calls.empty());
}

TEST_F(SnapshotPromptsTest, BlockReasonsShortagesFailuresAndCancelledCopies) {
    session->blockReason = "“Work PC” is installing Windows. Take a snapshot once it's installed.";
    prompts().takeSnapshotWithPrompt();
    pump();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "A snapshot can't be taken now");
    EXPECT_EQ(alerts.shown[0].informativeText, *session->blockReason);

    session->blockReason.reset();
    alerts.shown.clear();
    prompts(SnapshotSpace{true, 0, 0, 10'000'000'000, 1'000'000'000, "Data"}).takeSnapshotWithPrompt();
    pump();
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].informativeText.rfind("There isn't room for the snapshot on “Data”", 0), 0u);

    alerts.shown.clear();
    session->snapshotFails = [] { throw SnapshotWork::Cancelled(); };
    prompts().takeSnapshotWithPrompt();
    pump();
    EXPECT_EQ(alerts.shown.size(), 1u);  // the name prompt only: a cancelled copy shows nothing

    alerts.shown.clear();
    session->snapshotFails = [] { throw std::runtime_error("The disk is full."); };
    prompts().takeSnapshotWithPrompt();
    pump();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "The snapshot couldn't be taken");
    EXPECT_EQ(alerts.shown[1].informativeText, "The disk is full.");

    alerts.shown.clear();
    session->canSnapshot = false;
    prompts().takeSnapshotWithPrompt();
    pump();
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(SnapshotPromptsTest, RevertChoices) {
    MachineSnapshot snapshot;
    snapshot.id = UUID::random();
    snapshot.name = "Clean";
    snapshot.createdAt = std::chrono::system_clock::now();
    session->currentStatus = MachineStatus::running;
    auto flow = prompts();

    alerts.answers = {{firstButton, ""}};  // Take Snapshot and Revert
    flow.revertWithPrompt(snapshot);
    pump();
    EXPECT_EQ(session->calls, (std::vector<std::string>{"takeSnapshot " + snapshotDefaultName(folder.path(), false), "revert"}));
    EXPECT_EQ(alerts.shown[0].message, "Revert “Work PC” to “Clean”?");
    EXPECT_EQ(alerts.shown[0].informativeText, MachineSnapshots::revertDescription(snapshot, true));
    EXPECT_EQ(alerts.shown[0].destructive, 1u);
    EXPECT_EQ(alerts.shown[0].escape, 2u);

    session->calls.clear();
    alerts.answers = {{firstButton + 2, ""}};  // Cancel
    flow.revertWithPrompt(snapshot);
    pump();
    EXPECT_TRUE(session->calls.empty());

    session->snapshotFails = [] { throw SnapshotWork::Cancelled(); };
    alerts.answers = {{firstButton, ""}};
    alerts.shown.clear();
    flow.revertWithPrompt(snapshot);
    pump();
    EXPECT_EQ(session->calls.size(), 1u);  // a cancelled copy cancels the revert too
    EXPECT_EQ(alerts.shown.size(), 1u);

    session->calls.clear();
    session->snapshotFails = nullptr;
    session->blockReason = "“Work PC” is installing Windows. Take a snapshot once it's installed.";
    alerts.answers = {{firstButton, ""}};
    alerts.shown.clear();
    flow.revertWithPrompt(snapshot);
    pump();
    EXPECT_TRUE(session->calls.empty());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "A snapshot can't be taken now");

    session->blockReason.reset();
    session->revertFails = [] { throw std::runtime_error("The snapshot's files are gone."); };
    alerts.answers = {{firstButton + 1, ""}};  // Revert
    alerts.shown.clear();
    flow.revertWithPrompt(snapshot);
    pump();
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "“Work PC” couldn't be reverted");

    session->calls.clear();
    alerts.shown.clear();
    session->currentStatus = MachineStatus::saving;
    flow.revertWithPrompt(snapshot);
    pump();
    EXPECT_TRUE(alerts.shown.empty());
}

}  // namespace
}  // namespace brisel
