#include "platform/dispatch/detail/DescriptorState.h"

#include "platform/dispatch/detail/EventLoop.h"

#include <cerrno>
#include <system_error>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace dispatch::detail {

DescriptorState::DescriptorState(Queue queue, int descriptor, Kind kind, bool ownsDescriptor)
    : State(std::move(queue)), kind(kind), descriptor(descriptor), ownsDescriptor(ownsDescriptor) {}

DescriptorState::~DescriptorState() {
    if (ownsDescriptor && descriptor >= 0) close(descriptor);
}

void DescriptorState::start() {
    std::lock_guard lock(registrationMutex);
    if (stopped) return;
    uint32_t events = kind == Kind::write ? EPOLLOUT : EPOLLIN;
    std::weak_ptr<State> weak = weak_from_this();
    registration = EventLoop::shared().addDescriptor(descriptor, events, [weak](uint32_t ready) {
        if (auto self = weak.lock()) static_cast<DescriptorState&>(*self).ready(ready);
    });
    if (registration == 0) {
        if (errno != EPERM) {
            throw std::system_error(errno, std::generic_category(), "watch descriptor " + std::to_string(descriptor));
        }
        alwaysReady = true;
        ready(events);
    }
}

void DescriptorState::stop() {
    uint64_t id;
    {
        std::lock_guard lock(registrationMutex);
        id = registration;
        registration = 0;
    }
    if (id) EventLoop::shared().remove(id);
}

void DescriptorState::handled() {
    std::lock_guard lock(registrationMutex);
    if (alwaysReady) {
        if (!stopped) ready(kind == Kind::write ? EPOLLOUT : EPOLLIN);
    } else if (registration && kind != Kind::process) {
        EventLoop::shared().rearm(registration);
    }
}

void DescriptorState::ready(uint32_t) {
    uint64_t amount = 1;
    if (kind == Kind::read) {
        int waiting = 0;
        amount = ioctl(descriptor, FIONREAD, &waiting) == 0 && waiting > 0 ? uint64_t(waiting) : 0;
    }
    event(amount, true);
}

}  // namespace dispatch::detail
