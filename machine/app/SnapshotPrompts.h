#pragma once
// Taking and reverting snapshots from the machine window: whether it can be done now, the prompts,
// the work through the session, and the alerts when it went wrong.
#include "platform/dispatch/Task.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

class VMSession;
struct MachineSnapshot;
struct SnapshotSpace;

struct SessionAlert {
    enum class Style { informational, warning };
    Style style = Style::informational;
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // none: the single default button
    std::optional<size_t> destructive;  // the button marked as destructive
    std::optional<std::string> textField;  // an editable field with this text and placeholder
    std::optional<size_t> escape;  // the button Escape answers (none: Escape answers nothing)
};

struct AlertAnswer {
    int response = 0;  // 1000 + the button's index
    std::string text;  // the field's text
};

// Shows alerts: as a sheet on a visible window that has none, else application-modal after
// activating the application.
class AlertPresenter {
public:
    virtual ~AlertPresenter();
    virtual dispatch::Task<AlertAnswer> present(SessionAlert alert, QPointer<QWidget> window) = 0;
};

constexpr int firstButton = 1000;

class SnapshotPrompts {
public:
    enum class RevertOutcome { snapshotThenRevert, revert, cancel };
    // How the space a snapshot needs is measured (the model's in the product).
    using MeasureSpace = std::function<SnapshotSpace(const VMSession&)>;

    SnapshotPrompts(std::shared_ptr<VMSession> session, std::function<QWidget*()> window, AlertPresenter& alerts,
                    MeasureSpace measure = {});

    // Both return at once; the flow runs in a main-queue task.
    void takeSnapshotWithPrompt();
    void revertWithPrompt(const MachineSnapshot& snapshot);

    dispatch::Task<std::optional<std::string>> askForSnapshotName();
    dispatch::Task<RevertOutcome> askHowToRevert(MachineSnapshot snapshot);
    void showSessionAlert(const std::string& message, const std::string& text);

    dispatch::Task<void> takeSnapshotFlow();
    dispatch::Task<void> revertFlow(MachineSnapshot snapshot);

private:
    SnapshotSpace measure() const;
    std::shared_ptr<VMSession> m_session;
    std::function<QWidget*()> m_window;
    AlertPresenter& m_alerts;
    MeasureSpace m_measure;
};

}  // namespace brisel
