#pragma once
// The source of a guest screen's frames that views listen to.
//
// A feed (the machine's display) supplies frames two ways: the guest's 3D driver's drawn frames
// arrive through the feed's screen handler, on the feed's thread; other frames are polled. While a
// listener wants frames and the machine is not paused, a display link (a dispatch timer at the
// screen's refresh rate) polls the feed. Each new frame gets the next number and goes to every
// listener still alive, under the `delivery` lock, on the delivering thread. Listeners are held weakly.
#include "shared/screen/GuestScreenFrame.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brisel {

class GuestScreenListener {
public:
    virtual ~GuestScreenListener();
    // Whether the listener shows frames now (read on the main queue when delivery is re-evaluated).
    virtual bool wantsFrames() const = 0;
    // A new frame, on the delivering thread, under the source's delivery lock.
    virtual void receive(const GuestScreenFrame& frame) = 0;
    void frameArrived(const GuestScreenFrame& frame) { receive(frame); }
};

class GuestScreenFeed {
public:
    // What a feed hands over: contents and the display's size in pixels.
    struct Picture {
        GuestScreenFrame::Contents contents;
        int64_t width = 0;
        int64_t height = 0;
    };
    using ScreenHandler = std::function<void(Picture picture, bool drawn)>;

    virtual ~GuestScreenFeed();
    // The newest picture not yet taken, or none.
    virtual std::optional<Picture> takeNewestPicture() = 0;
    // Drawn pictures go to `handler` from now on; nullptr stops them.
    virtual void setScreenHandler(ScreenHandler handler) = 0;
};

// The screen a source's display link runs on: its identity and refresh rate.
struct GuestScreenTarget {
    uint64_t identity = 0;
    double refreshRate = 60;
    friend bool operator==(const GuestScreenTarget&, const GuestScreenTarget&) = default;
};

class GuestScreenSource {
public:
    explicit GuestScreenSource(std::shared_ptr<GuestScreenFeed> feed);
    ~GuestScreenSource();
    GuestScreenSource(const GuestScreenSource&) = delete;
    GuestScreenSource& operator=(const GuestScreenSource&) = delete;

    const std::optional<GuestScreenTarget>& screen() const;
    // A different screen (or none) sets the display link up again on it.
    void setScreen(std::optional<GuestScreenTarget> screen);

    // Lists the listener (weakly; entries of gone listeners are dropped) and, when it was not listed
    // yet, hands it the newest frame at once.
    void addListener(const std::shared_ptr<GuestScreenListener>& listener);
    void removeListener(const GuestScreenListener* listener);
    // Hands the listener the newest frame again.
    void redeliver(const std::shared_ptr<GuestScreenListener>& listener);
    void deliverNewest(const std::shared_ptr<GuestScreenListener>& listener) { redeliver(listener); }

    // Re-evaluates delivery from the listeners: drawn frames and the polling display link while a
    // listener wants frames and the machine is not paused; nothing without listeners. Main queue.
    void attach();
    void updateDelivery() { attach(); }
    void refreshDelivery() { attach(); }

    // Takes the feed's newest picture as the newest frame (delivered to nobody); none when there is none.
    std::optional<GuestScreenFrame> pullFrame();

    bool isVMPaused() const;
    void setPaused(bool paused);
    bool isPolling() const;
    std::optional<GuestScreenFrame> newest() const;

    // Ends delivery and empties the source: listeners and newest frame.
    void stop();

    // Held while frames go to listeners (recursive: a listener may call back), and the guard of the
    // listener list and the newest frame.
    std::recursive_mutex& delivery();
    std::mutex& lock();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace brisel
