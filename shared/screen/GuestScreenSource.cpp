#include "shared/screen/GuestScreenSource.h"

#include "platform/dispatch/TimerSource.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace brisel {

GuestScreenListener::~GuestScreenListener() = default;
GuestScreenFeed::~GuestScreenFeed() = default;

struct GuestScreenSource::Impl : std::enable_shared_from_this<GuestScreenSource::Impl> {
    std::shared_ptr<GuestScreenFeed> feed;
    std::optional<GuestScreenTarget> screen;
    bool isVMPaused = false;
    std::mutex lock;
    std::vector<std::weak_ptr<GuestScreenListener>> entries;
    std::optional<GuestScreenFrame> newest;
    uint64_t frameCount = 0;
    std::recursive_mutex delivery;
    bool takesDrawnFrames = false;
    std::optional<dispatch::TimerSource> link;
    bool isPolling = false;

    GuestScreenFrame record(GuestScreenFeed::Picture picture, bool drawn) {
        std::lock_guard guard(lock);
        GuestScreenFrame frame{std::move(picture.contents), picture.width, picture.height, ++frameCount, drawn,
                               dispatch::continuousNow()};
        newest = frame;
        return frame;
    }

    std::vector<std::shared_ptr<GuestScreenListener>> listeners() {
        std::lock_guard guard(lock);
        std::vector<std::shared_ptr<GuestScreenListener>> live;
        for (const auto& entry : entries)
            if (auto listener = entry.lock()) live.push_back(std::move(listener));
        return live;
    }

    void deliver(const GuestScreenFrame& frame) {
        std::lock_guard guard(delivery);
        for (const auto& listener : listeners()) listener->receive(frame);
    }

    void startLink() {
        if (link) return;
        const double rate = screen && screen->refreshRate > 0 ? screen->refreshRate : 60;
        const auto interval = std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(1.0 / rate));
        link.emplace(dispatch::global(dispatch::QoS::userInteractive));
        std::weak_ptr<Impl> weak = weak_from_this();
        link->setEventHandler([weak] {
            auto self = weak.lock();
            if (!self) return;
            if (auto picture = self->feed->takeNewestPicture()) self->deliver(self->record(std::move(*picture), false));
        });
        link->schedule(interval, interval);
        link->resume();
    }

    void stopLink() {
        if (!link) return;
        link->cancel();
        link.reset();
    }
};

GuestScreenSource::GuestScreenSource(std::shared_ptr<GuestScreenFeed> feed) : m_impl(std::make_shared<Impl>()) {
    m_impl->feed = std::move(feed);
}

GuestScreenSource::~GuestScreenSource() {
    stop();
}

const std::optional<GuestScreenTarget>& GuestScreenSource::screen() const {
    return m_impl->screen;
}

void GuestScreenSource::setScreen(std::optional<GuestScreenTarget> screen) {
    if (screen == m_impl->screen) return;
    m_impl->screen = screen;
    if (m_impl->link) {
        m_impl->stopLink();
        m_impl->startLink();
    }
}

void GuestScreenSource::addListener(const std::shared_ptr<GuestScreenListener>& listener) {
    std::lock_guard guard(m_impl->delivery);
    std::optional<GuestScreenFrame> newest;
    {
        std::lock_guard listGuard(m_impl->lock);
        std::erase_if(m_impl->entries, [](const auto& entry) { return entry.expired(); });
        for (const auto& entry : m_impl->entries)
            if (entry.lock() == listener) return;
        m_impl->entries.push_back(listener);
        newest = m_impl->newest;
    }
    if (newest) listener->receive(*newest);
}

void GuestScreenSource::removeListener(const GuestScreenListener* listener) {
    std::lock_guard guard(m_impl->delivery);
    std::lock_guard listGuard(m_impl->lock);
    std::erase_if(m_impl->entries, [listener](const auto& entry) {
        auto live = entry.lock();
        return !live || live.get() == listener;
    });
}

void GuestScreenSource::redeliver(const std::shared_ptr<GuestScreenListener>& listener) {
    std::lock_guard guard(m_impl->delivery);
    if (auto frame = newest()) listener->receive(*frame);
}

void GuestScreenSource::attach() {
    auto listeners = m_impl->listeners();
    if (listeners.empty()) {
        m_impl->stopLink();
        m_impl->isPolling = false;
        if (m_impl->takesDrawnFrames) m_impl->feed->setScreenHandler(nullptr);
        m_impl->takesDrawnFrames = false;
        return;
    }
    const bool wasTakingDrawn = m_impl->takesDrawnFrames, wasPolling = m_impl->isPolling;
    if (!m_impl->takesDrawnFrames) {
        std::weak_ptr<Impl> weak = m_impl;
        m_impl->feed->setScreenHandler([weak](GuestScreenFeed::Picture picture, bool drawn) {
            if (auto self = weak.lock()) self->deliver(self->record(std::move(picture), drawn));
        });
        m_impl->takesDrawnFrames = true;
    }
    const bool wanted = std::any_of(listeners.begin(), listeners.end(), [](const auto& l) { return l->wantsFrames(); });
    m_impl->isPolling = wanted && !m_impl->isVMPaused;
    if (m_impl->isPolling) {
        m_impl->startLink();
        return;
    }
    m_impl->stopLink();
    // Not polling: one frame now, so that a listener is not left with nothing, unless nothing changed.
    if (!(wasTakingDrawn && !wasPolling))
        if (auto frame = pullFrame()) m_impl->deliver(*frame);
}

std::optional<GuestScreenFrame> GuestScreenSource::pullFrame() {
    auto picture = m_impl->feed->takeNewestPicture();
    if (!picture) return std::nullopt;
    return m_impl->record(std::move(*picture), false);
}

bool GuestScreenSource::isVMPaused() const {
    return m_impl->isVMPaused;
}

void GuestScreenSource::setPaused(bool paused) {
    if (paused == m_impl->isVMPaused) return;
    m_impl->isVMPaused = paused;
    attach();
}

bool GuestScreenSource::isPolling() const {
    return m_impl->isPolling;
}

std::optional<GuestScreenFrame> GuestScreenSource::newest() const {
    std::lock_guard guard(m_impl->lock);
    return m_impl->newest;
}

void GuestScreenSource::stop() {
    m_impl->stopLink();
    m_impl->isPolling = false;
    if (m_impl->takesDrawnFrames) m_impl->feed->setScreenHandler(nullptr);
    m_impl->takesDrawnFrames = false;
    std::lock_guard guard(m_impl->delivery);
    std::lock_guard listGuard(m_impl->lock);
    m_impl->entries.clear();
    m_impl->newest.reset();
}

std::recursive_mutex& GuestScreenSource::delivery() {
    return m_impl->delivery;
}

std::mutex& GuestScreenSource::lock() {
    return m_impl->lock;
}

}  // namespace brisel
