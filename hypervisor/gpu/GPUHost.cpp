#include "hypervisor/gpu/GPUHost.h"

namespace korvane {

GPUCommand::~GPUCommand() = default;
GPUHost::~GPUHost() = default;

}  // namespace korvane
