#include "machine/app/SnapshotPrompts.h"

#include "foundation/FoundationError.h"
#include "machine/app/VMSession.h"
#include "platform/dispatch/Queue.h"
#include "shared/link/LinkText.h"
#include "shared/model/MachineSnapshots.h"
#include "shared/model/SnapshotWork.h"


namespace brisel {

AlertPresenter::~AlertPresenter() = default;

namespace {

constexpr const char* cantTakeNow = "A snapshot can't be taken now";
constexpr const char* couldntTake = "The snapshot couldn't be taken";

std::string trimmed(const std::string& text) {
    const char* space = " \t\n\r\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}


}  // namespace

SnapshotPrompts::SnapshotPrompts(std::shared_ptr<VMSession> session, std::function<QWidget*()> window,
                                 AlertPresenter& alerts, MeasureSpace measure)
    : m_session(std::move(session)), m_window(std::move(window)), m_alerts(alerts), m_measure(std::move(measure)) {
    if (!m_measure) {
        m_measure = [](const VMSession& session) {
            MachineStatus status = session.status();
            return MachineSnapshots::spaceNeeded(session.folder(), session.config(),
                                                 status == MachineStatus::running || status == MachineStatus::paused);
        };
    }
}

SnapshotSpace SnapshotPrompts::measure() const { return m_measure(*m_session); }

void SnapshotPrompts::showSessionAlert(const std::string& message, const std::string& text) {
    SessionAlert alert{SessionAlert::Style::informational, message, text, {}, std::nullopt, std::nullopt, std::nullopt};
    QPointer<QWidget> window = m_window ? m_window() : nullptr;
    dispatch::spawn(dispatch::main(), [](AlertPresenter& alerts, SessionAlert alert, QPointer<QWidget> window) -> dispatch::Task<void> {
        co_await alerts.present(std::move(alert), window);
    }(m_alerts, std::move(alert), window));
}

void SnapshotPrompts::takeSnapshotWithPrompt() {
    auto reason = m_session->snapshotBlockReason();
    if (!reason) reason = measure().shortageMessage();
    if (reason) {
        showSessionAlert(cantTakeNow, *reason);
        return;
    }
    if (!m_session->canTakeSnapshot()) return;
    dispatch::spawn(dispatch::main(), takeSnapshotFlow());
}

dispatch::Task<void> SnapshotPrompts::takeSnapshotFlow() {
    auto name = co_await askForSnapshotName();
    if (!name) co_return;
    std::optional<std::string> failure;
    try {
        co_await m_session->takeSnapshot(*name);
    } catch (const SnapshotWork::Cancelled&) {
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) showSessionAlert(couldntTake, *failure);
}

dispatch::Task<std::optional<std::string>> SnapshotPrompts::askForSnapshotName() {
    const std::string defaultName = snapshotDefaultName(m_session->folder(), false);
    const std::string name = m_session->name();
    const MachineStatus status = m_session->status();
    std::string first;
    if (status == MachineStatus::running || status == MachineStatus::paused) {
        first = "It keeps what's open now too, so " + curlyQuoted(name) + " pauses for a few seconds while it's taken.";
    } else if (status == MachineStatus::suspended) {
        first = "It keeps the suspended session too: reverting to it goes on from there.";
    } else {
        first = "You can revert " + curlyQuoted(name) + " to it later.";
    }
    std::vector<std::string> sentences{first};
    if (auto note = measure().copyNote(name)) sentences.push_back(*note);
    SessionAlert alert{SessionAlert::Style::informational, "Take a snapshot of " + curlyQuoted(name),
                       joinedSentences(sentences), {"Take Snapshot", "Cancel"}, std::nullopt, defaultName, 1};
    AlertAnswer answer = co_await m_alerts.present(std::move(alert), m_window ? m_window() : nullptr);
    if (answer.response != firstButton) co_return std::nullopt;
    std::string typed = trimmed(answer.text);
    co_return typed.empty() ? defaultName : typed;
}

dispatch::Task<SnapshotPrompts::RevertOutcome> SnapshotPrompts::askHowToRevert(MachineSnapshot snapshot) {
    SessionAlert alert{SessionAlert::Style::warning,
                       "Revert " + curlyQuoted(m_session->name()) + " to " + curlyQuoted(snapshot.name) + "?",
                       MachineSnapshots::revertDescription(snapshot, m_session->isActive()),
                       {"Take Snapshot and Revert", "Revert", "Cancel"},
                       1,
                       std::nullopt,
                       2};
    AlertAnswer answer = co_await m_alerts.present(std::move(alert), m_window ? m_window() : nullptr);
    if (answer.response == firstButton) co_return RevertOutcome::snapshotThenRevert;
    if (answer.response == firstButton + 1) co_return RevertOutcome::revert;
    co_return RevertOutcome::cancel;
}

void SnapshotPrompts::revertWithPrompt(const MachineSnapshot& snapshot) {
    if (isBusy(m_session->status())) return;
    dispatch::spawn(dispatch::main(), revertFlow(snapshot));
}

dispatch::Task<void> SnapshotPrompts::revertFlow(MachineSnapshot snapshot) {
    RevertOutcome outcome = co_await askHowToRevert(snapshot);
    if (outcome == RevertOutcome::cancel) co_return;
    const std::string name = m_session->name();
    if (outcome == RevertOutcome::snapshotThenRevert) {
        if (auto reason = m_session->snapshotBlockReason()) {
            showSessionAlert(cantTakeNow, *reason);
            co_return;
        }
        std::optional<std::string> failure;
        try {
            co_await m_session->takeSnapshot(snapshotDefaultName(m_session->folder(), false));
        } catch (const SnapshotWork::Cancelled&) {
            co_return;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            showSessionAlert(couldntTake, joinedSentences({curlyQuoted(name) + " wasn't reverted.", *failure}));
            co_return;
        }
    }
    std::optional<std::string> failure;
    try {
        co_await m_session->revertToSnapshot(snapshot.id);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) showSessionAlert(curlyQuoted(name) + " couldn't be reverted", *failure);
}

}  // namespace brisel
