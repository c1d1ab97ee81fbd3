#pragma once
// A stand-in for the GPU bridge that records what reaches the renderer instead of rendering, for the
// 3D dispatch's fuzz target: it checks that every host memory piece handed over lies inside the
// region the test calls guest RAM, and retires every fence at the next poll.
#include <cstdint>

namespace korvane::recording {

// Host memory that backing pieces must lie in.
void setGuestRAM(const uint8_t* base, uint64_t size);
// Calls the bridge received since the last reset of the counters.
uint64_t calls();

}  // namespace korvane::recording
