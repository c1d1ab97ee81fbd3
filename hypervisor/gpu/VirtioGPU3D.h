#pragma once
// The accelerated 3D part of the GPU. It is not built yet: no VirtioGPU has one, and
// VirtioGPU::accelerated() always answers none. Declared so that callers can be written against it.
#include "hypervisor/gpu/WindowsGPUTimeout.h"

#include <optional>
#include <string>

namespace korvane {

class VirtioGPU3D {
public:
    std::string statusText() const;
    void setFenceTimeout(std::optional<WindowsGPUTimeout> timeout);

private:
    VirtioGPU3D() = default;  // nothing makes one yet
};

}  // namespace korvane
