#pragma once
// The machine window's side of the agent mask: the state the control server published, what the window
// shows (an "on" lingers 4 seconds after the agent's mask comes down), the agent's pointer and clicks
// to draw, the banner title, and the stop popup's bookkeeping. The window draws from these values and
// shows the popup through `presentPopup`; the user's answers go back through the four actions. Main
// thread only; its timers hold it weakly.
#include "foundation/ISO8601.h"
#include "machine/agents/AgentMaskState.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/WorkItem.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisel {

class AgentMask : public std::enable_shared_from_this<AgentMask> {
public:
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Click {
        long long id = 0;
        Point place;
        Date date;
        bool operator==(const Click&) const = default;
    };
    // The popup's answer: stop the agent, let it go on, or cancel (also when the popup was closed from
    // outside).
    enum class Answer { stop, dontStop, cancel };
    struct Popup {
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
    };

    static std::shared_ptr<AgentMask> make();
    ~AgentMask();

    void setState(const AgentMaskState& state);
    const AgentMaskState& state() const { return m_state; }
    const AgentMaskState& shown() const { return m_shown; }
    const std::optional<Point>& pointer() const { return m_pointer; }
    const std::optional<Point>& screenSize() const { return m_screenSize; }
    const std::vector<Click>& clicks() const { return m_clicks; }
    const std::optional<dispatch::ContinuousTime>& lastKey() const { return m_lastKey; }
    bool guestDrawsPointer = false;

    std::optional<std::string> bannerTitle() const;
    void offerStop();
    void dismissPopup();
    bool popupOpen() const { return m_popupOpen; }
    void agentPointerEvent(int buttons, std::optional<int> changed, std::optional<Point> screenSize, Point point);
    void noteAgentKey();

    // Observers of any change of the six observable values.
    std::function<void()> changed;
    // Set by the session.
    std::function<bool()> windowIsShown = [] { return false; };
    std::function<bool()> windowIsFront = [] { return false; };
    std::function<void(bool stop)> useAction = [](bool) {};
    std::function<void(bool deciding)> decidingAction = [](bool) {};
    std::function<void()> handBackAction = [] {};
    std::function<void()> letContinueAction = [] {};
    // Shows the popup as a sheet on the window; calls the completion once with the answer.
    std::function<void(const Popup&, std::function<void(Answer)>)> presentPopup;
    // Closes a shown popup from outside (its completion then gets cancel).
    std::function<void()> closePopup;

private:
    AgentMask() = default;
    void notify();
    void restartLeaveWatch();
    void watchLeaving(double away);

    AgentMaskState m_state;
    AgentMaskState m_shown;
    std::optional<Point> m_pointer;
    std::optional<Point> m_screenSize;
    std::vector<Click> m_clicks;
    std::optional<dispatch::ContinuousTime> m_lastKey;
    bool m_popupOpen = false;
    long long m_popupSerial = 0;
    long long m_clickCount = 0;
    std::optional<dispatch::WorkItem> m_linger;
    std::optional<dispatch::WorkItem> m_leaveWatch;
};

}  // namespace brisel
