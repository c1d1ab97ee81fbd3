#pragma once
// What the layer uses of unicorn's own CPU core beyond its public interface: the core's CPU
// object, its exception entry (which unicorn leaves to hooks) and its IRQ line. These are not
// public interfaces, so the package version is pinned and checkCore verifies them once.
#include <string>

struct uc_struct;

namespace hypervisor {

// Empty when the loaded unicorn is the one the layer was built against and its internals are
// where the layer expects them; otherwise a sentence saying what does not match.
std::string checkCore();

void* coreCPU(uc_struct* uc);
// Takes the exception the core has just raised (SVC, undefined, aborts) at the guest's vectors.
void deliverException(void* cpu);
void setIRQLine(void* cpu, bool level);
// Drops the engine's translated code for the guest RAM at `host` (a pointer into memory the
// engine maps), without translating an address: nothing can fault.
void dropTranslatedCode(uc_struct* uc, const void* host, uint64_t length);

}  // namespace hypervisor
