#include "hypervisor/network/NetworkBackend.h"

namespace korvane {

NetworkBackend::~NetworkBackend() = default;

}  // namespace korvane
