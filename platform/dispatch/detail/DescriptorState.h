#pragma once
#include "platform/dispatch/detail/SourceState.h"

namespace dispatch::detail {

// A readiness source on a descriptor: one of ours (a duplicate of the caller's, or one we opened),
// closed with the source, or one the caller lends.
struct DescriptorState final : Source::State {
    enum class Kind { read, write, process };
    DescriptorState(Queue queue, int descriptor, Kind kind, bool ownsDescriptor = true);
    ~DescriptorState() override;

    void start() override;
    void stop() override;
    void handled() override;

    void ready(uint32_t events);

    const Kind kind;
    std::mutex registrationMutex;
    int descriptor;
    const bool ownsDescriptor;
    uint64_t registration = 0;
    bool alwaysReady = false;  // regular files: epoll refuses them, and they are always ready
};

}  // namespace dispatch::detail
