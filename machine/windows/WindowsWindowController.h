#pragma once
// What the session needs of the machine window: whether it is shown and in full screen, and ordering
// it out or in. The window itself belongs to the machine process's window part.
namespace brisel {

class WindowsWindowController {
public:
    virtual ~WindowsWindowController() = default;
    virtual bool isVisible() const = 0;
    virtual bool isFullScreen() const = 0;
    virtual void orderOut() = 0;
    // Shows the window, bringing the app forward only when asked.
    virtual void show(bool activate) = 0;
};

}  // namespace brisel
