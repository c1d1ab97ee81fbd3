#include "machine/agents/AgentMask.h"

#include "platform/dispatch/Queue.h"

namespace brisel {

std::shared_ptr<AgentMask> AgentMask::make() { return std::shared_ptr<AgentMask>(new AgentMask()); }

AgentMask::~AgentMask() {
    if (m_linger) m_linger->cancel();
    if (m_leaveWatch) m_leaveWatch->cancel();
}

void AgentMask::notify() {
    if (changed) changed();
}

void AgentMask::setState(const AgentMaskState& state) {
    if (state == m_state) return;
    m_state = state;
    if (m_linger) m_linger->cancel();
    m_linger.reset();
    if (state.kind != AgentMaskState::Kind::off || m_shown.kind != AgentMaskState::Kind::on) {
        m_shown = state;
        if (state.kind == AgentMaskState::Kind::off) m_clicks.clear();
    } else {
        // The agent's mask came down: the window keeps showing it a moment, so that a mask that goes
        // between two calls doesn't flicker.
        std::weak_ptr<AgentMask> weak = weak_from_this();
        m_linger = dispatch::WorkItem([weak] {
            auto self = weak.lock();
            if (!self || self->m_state.kind != AgentMaskState::Kind::off) return;
            self->m_shown = AgentMaskState::off();
            self->m_clicks.clear();
            self->notify();
        });
        dispatch::main().asyncAfter(std::chrono::seconds(4), *m_linger);
    }
    restartLeaveWatch();
    notify();
}

void AgentMask::restartLeaveWatch() {
    if (m_leaveWatch) m_leaveWatch->cancel();
    m_leaveWatch.reset();
    if (m_state.kind == AgentMaskState::Kind::lifted) watchLeaving(0);
}

void AgentMask::watchLeaving(double away) {
    std::weak_ptr<AgentMask> weak = weak_from_this();
    m_leaveWatch = dispatch::WorkItem([weak, away] {
        auto self = weak.lock();
        if (!self || self->m_state.kind != AgentMaskState::Kind::lifted) return;
        double now = self->windowIsFront() ? 0 : away + 0.25;
        if (now >= 2) {
            self->handBackAction();
            return;
        }
        self->watchLeaving(now);
    });
    dispatch::main().asyncAfter(std::chrono::milliseconds(250), *m_leaveWatch);
}

std::optional<std::string> AgentMask::bannerTitle() const {
    const auto& agent = m_shown.agentName;
    const auto& message = m_shown.message;
    switch (m_shown.kind) {
    case AgentMaskState::Kind::on:
        if (agent && message) return *agent + ": " + *message;
        if (message) return *message;
        if (agent) return *agent + " is using this VM";
        return "An AI agent is using this VM";
    case AgentMaskState::Kind::lifted:
        return agent ? *agent + " is working beside you" : "An AI agent is working beside you";
    case AgentMaskState::Kind::takenOver:
        return agent ? "You took over from " + *agent : "You took over from the AI agent";
    case AgentMaskState::Kind::off: return std::nullopt;
    }
    return std::nullopt;
}

void AgentMask::offerStop() {
    if (m_popupOpen && !windowIsShown()) {
        m_popupOpen = false;
        decidingAction(false);
    }
    if (m_shown.kind != AgentMaskState::Kind::on || m_popupOpen || !windowIsShown() || !presentPopup) return;
    Popup popup;
    popup.message = m_state.agentName ? *m_state.agentName + " is using this VM" : "An AI agent is using this VM";
    popup.informative = "Let me use this virtual machine and:";
    popup.buttons = {"Stop the AI Agent", "Don't Stop the AI Agent", "Cancel"};
    m_popupOpen = true;
    long long serial = ++m_popupSerial;
    decidingAction(true);
    std::weak_ptr<AgentMask> weak = weak_from_this();
    presentPopup(popup, [weak, serial](Answer answer) {
        auto self = weak.lock();
        if (!self) return;
        if (self->m_popupOpen && self->m_popupSerial == serial) {
            self->m_popupOpen = false;
            self->decidingAction(false);
        }
        if (answer == Answer::stop) self->useAction(true);
        if (answer == Answer::dontStop) self->useAction(false);
    });
}

void AgentMask::dismissPopup() {
    if (!m_popupOpen) return;
    m_popupOpen = false;
    decidingAction(false);
    if (closePopup) closePopup();
}

void AgentMask::agentPointerEvent(int buttons, std::optional<int> changedButton, std::optional<Point> screenSize,
                                  Point point) {
    if (m_shown.kind == AgentMaskState::Kind::off) return;
    m_pointer = point;
    if (screenSize) m_screenSize = screenSize;
    if (changedButton && (buttons & *changedButton)) {
        m_clicks.push_back(Click{++m_clickCount, point, std::chrono::system_clock::now()});
        if (m_clicks.size() > 4) m_clicks.erase(m_clicks.begin());
    }
    notify();
}

void AgentMask::noteAgentKey() {
    if (m_shown.kind == AgentMaskState::Kind::off) return;
    auto now = dispatch::continuousNow();
    if (!m_lastKey || now - *m_lastKey > std::chrono::milliseconds(100)) {
        m_lastKey = now;
        notify();
    }
}

}  // namespace brisel
