#include "hypervisor/platform/PL011.h"

#include "hypervisor/platform/PrimeCellID.h"
#include "hypervisor/device/StateRecord.h"

namespace korvane {

namespace {
enum Register : uint64_t {
    UARTDR = 0x00,
    UARTFR = 0x18,
    UARTIBRD = 0x24,
    UARTFBRD = 0x28,
    UARTLCR_H = 0x2C,
    UARTCR = 0x30,
    UARTIMSC = 0x38,
    UARTRIS = 0x3C,
    UARTMIS = 0x40,
    UARTICR = 0x44,
};
// Interrupt bits (UARTRIS, UARTIMSC, UARTMIS, UARTICR).
constexpr uint32_t receiveBit = 1u << 4;
constexpr uint32_t transmitBit = 1u << 5;
constexpr uint32_t interruptBits = 0x7FF;
// Flag bits (UARTFR): bytes go out as they are written, so the transmit side is always empty.
constexpr uint32_t flagReceiveEmpty = 1u << 4;
constexpr uint32_t flagTransmitEmpty = 1u << 7;

// The saved fields; the input travels as an array of integers, as it always has.
struct SavedUART {
    std::vector<uint8_t> input;
    uint32_t interruptMask = 0, rawStatus = 0, control = 0, lineControl = 0, integerBaud = 0, fractionalBaud = 0;
    template <class Coder>
    void code(Coder& c) {
        c.field("input", AsByteArray{input});
        c.field("interruptMask", interruptMask);
        c.field("rawStatus", rawStatus);
        c.field("control", control);
        c.field("lineControl", lineControl);
        c.field("integerBaud", integerBaud);
        c.field("fractionalBaud", fractionalBaud);
    }
};
constexpr std::array<uint8_t, 8> identification{0x11, 0x10, 0x14, 0x00, 0x0D, 0xF0, 0x05, 0xB1};
}  // namespace

PL011::PL011(uint64_t base) : m_base(base) {}
PL011::~PL011() = default;

bool PL011::lineLevel() const { return maskedStatus() != 0; }

uint32_t PL011::maskedStatus() const { return m_interruptMask & m_rawStatus & (receiveBit | transmitBit); }

void PL011::notify(bool level) {
    if (onInterrupt) onInterrupt(level);
}

uint64_t PL011::read(uint64_t offset, int) {
    if (auto id = primeCellID(identification, offset)) return *id;
    std::unique_lock guard(m_lock);
    switch (offset) {
    case UARTDR: {
        uint8_t byte = 0;
        if (!m_input.empty()) {
            byte = m_input.front();
            m_input.pop_front();
        }
        if (m_input.empty()) m_rawStatus &= ~receiveBit;
        bool level = lineLevel();
        guard.unlock();
        notify(level);
        return byte;
    }
    case UARTFR: return flagTransmitEmpty | (m_input.empty() ? flagReceiveEmpty : 0);
    case UARTIBRD: return m_integerBaud;
    case UARTFBRD: return m_fractionalBaud;
    case UARTLCR_H: return m_lineControl;
    case UARTCR: return m_control;
    case UARTIMSC: return m_interruptMask;
    case UARTRIS: return m_rawStatus;
    case UARTMIS: return maskedStatus();
    default: return 0;
    }
}

void PL011::write(uint64_t offset, int, uint64_t value) {
    uint32_t word = uint32_t(value);  // the registers are 32 bits wide; higher bits are dropped
    if (offset == UARTDR) {
        if (onOutput) onOutput(uint8_t(word));
        // The byte is out at once: the transmit interrupt latches until the guest clears it.
        std::unique_lock guard(m_lock);
        m_rawStatus |= transmitBit;
        bool level = lineLevel();
        guard.unlock();
        notify(level);
        return;
    }
    std::unique_lock guard(m_lock);
    switch (offset) {
    case UARTIBRD: m_integerBaud = word; return;
    case UARTFBRD: m_fractionalBaud = word; return;
    case UARTLCR_H: m_lineControl = word; return;
    case UARTCR: m_control = word; return;
    case UARTIMSC: m_interruptMask = word & interruptBits; break;
    case UARTICR:
        m_rawStatus &= ~word;
        if (!m_input.empty()) m_rawStatus |= receiveBit;
        break;
    default: return;
    }
    bool level = lineLevel();
    guard.unlock();
    notify(level);
}

void PL011::receive(std::span<const uint8_t> bytes) {
    std::unique_lock guard(m_lock);
    m_input.insert(m_input.end(), bytes.begin(), bytes.end());
    m_rawStatus |= receiveBit;
    bool level = lineLevel();
    guard.unlock();
    notify(level);
}

std::vector<uint8_t> PL011::saveState() {
    SavedUART saved;
    {
        std::lock_guard guard(m_lock);
        saved.input.assign(m_input.begin(), m_input.end());
        saved.interruptMask = m_interruptMask;
        saved.rawStatus = m_rawStatus;
        saved.control = m_control;
        saved.lineControl = m_lineControl;
        saved.integerBaud = m_integerBaud;
        saved.fractionalBaud = m_fractionalBaud;
    }
    return saveRecord(saved);
}

void PL011::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedUART>(data, "serial port");
    std::lock_guard guard(m_lock);
    m_input.assign(saved.input.begin(), saved.input.end());
    m_interruptMask = saved.interruptMask & interruptBits;
    m_rawStatus = saved.rawStatus & interruptBits;
    m_control = saved.control;
    m_lineControl = saved.lineControl;
    m_integerBaud = saved.integerBaud;
    m_fractionalBaud = saved.fractionalBaud;
}

}  // namespace korvane
