#include "hypervisor/platform/PL031.h"

#include "hypervisor/platform/PrimeCellID.h"
#include "hypervisor/device/StateRecord.h"

#include <ctime>

namespace korvane {

namespace {
enum Register : uint64_t { RTCDR = 0x00, RTCLR = 0x08, RTCCR = 0x0C };
constexpr std::array<uint8_t, 8> identification{0x31, 0x10, 0x04, 0x00, 0x0D, 0xF0, 0x05, 0xB1};
}  // namespace

PL031::PL031(uint64_t base, std::function<int64_t()> hostSeconds) : m_base(base), m_hostSeconds(std::move(hostSeconds)) {}
PL031::~PL031() = default;

int64_t PL031::now() const { return m_hostSeconds ? m_hostSeconds() : int64_t(std::time(nullptr)); }

uint64_t PL031::read(uint64_t offset, int) {
    if (auto id = primeCellID(identification, offset)) return *id;
    switch (offset) {
    // Unsigned arithmetic: any offset the guest set wraps instead of overflowing. The register is
    // 32 bits wide.
    case RTCDR: return uint32_t(uint64_t(now()) + uint64_t(m_offsetFromHost.load()));
    case RTCCR: return 1;
    default: return 0;
    }
}

void PL031::write(uint64_t offset, int, uint64_t value) {
    // RTCLR is a 32-bit register: bits above 31 are dropped, so the offset always fits.
    if (offset == RTCLR) m_offsetFromHost = int64_t(uint32_t(value)) - now();
}

namespace {
struct SavedClock {
    int64_t offsetFromHost = 0;
    template <class Coder>
    void code(Coder& c) {
        c.field("offsetFromHost", offsetFromHost);
    }
};
}  // namespace

std::vector<uint8_t> PL031::saveState() { return saveRecord(SavedClock{m_offsetFromHost}); }

void PL031::restoreState(std::span<const uint8_t> data) {
    m_offsetFromHost = restoreRecord<SavedClock>(data, "real-time clock").offsetFromHost;
}

}  // namespace korvane
