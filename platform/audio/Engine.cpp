#include "platform/audio/Engine.h"

#include "platform/audio/SimulatedSystem.h"

#include <mutex>
#include <utility>

namespace audio {

Engine::~Engine() = default;
System::~System() = default;

namespace {

std::mutex systemLock;

std::shared_ptr<System>& installedSystem() {
    static std::shared_ptr<System> system;
    return system;
}

}  // namespace

std::shared_ptr<System> currentSystem() {
    std::lock_guard guard(systemLock);
    std::shared_ptr<System>& system = installedSystem();
    if (!system) system = std::make_shared<SimulatedSystem>();
    return system;
}

void setSystem(std::shared_ptr<System> system) {
    std::lock_guard guard(systemLock);
    installedSystem() = std::move(system);
}

ScopedSystem::ScopedSystem(std::shared_ptr<System> system) {
    std::lock_guard guard(systemLock);
    m_previous = std::exchange(installedSystem(), std::move(system));
}

ScopedSystem::~ScopedSystem() { setSystem(std::move(m_previous)); }

}  // namespace audio
