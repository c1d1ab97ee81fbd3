#pragma once
// The overlay shown while an agent works the machine: its state and its decision pop-up.
#include <functional>

namespace brisel {

enum class AgentMaskState { on, lifted, takenOver, off };

class AgentMask {
public:
    AgentMaskState state() const { return m_state; }
    void setState(AgentMaskState state) { m_state = state; }

    bool isPopupOpen() const { return static_cast<bool>(m_popupClose); }
    // An open pop-up with the action that ends its sheet without a decision.
    void openPopup(std::function<void()> closeWithoutDecision) { m_popupClose = std::move(closeWithoutDecision); }
    // Closes an open decision pop-up without a decision; nothing when none is open.
    void dismissPopup();

private:
    AgentMaskState m_state = AgentMaskState::off;
    std::function<void()> m_popupClose;
};

}  // namespace brisel
