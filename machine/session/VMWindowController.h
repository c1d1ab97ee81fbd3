#pragma once
// The machine window as the session sees it: the window controller the machine process makes for a
// session. Only the states and actions the session reads or calls are here.
#include <functional>

namespace brisel {

class VMWindowController {
public:
    virtual ~VMWindowController();

    // Whether the controller has a platform window at all.
    virtual bool hasWindow() const = 0;
    virtual bool isVisible() const = 0;
    virtual bool isMiniaturized() const = 0;
    virtual bool isKeyWindow() const = 0;
    virtual bool isFullScreen() const = 0;
    // Closes the window without running the close handler the user's close runs.
    virtual void close() = 0;
    virtual void orderOut() = 0;
    // Shows the window without making it key or bringing the app forward.
    virtual void orderFront() = 0;
    // Makes the window visible, key and front.
    virtual void showWindow() = 0;
};

}  // namespace brisel
