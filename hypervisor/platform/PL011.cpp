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
constexpr uint32_t receiveBit = 1u << 4;
constexpr uint32_t transmitBit = 1u << 5;
constexpr std::array<uint8_t, 8> identification{0x11, 0x10, 0x14, 0x00, 0x0D, 0xF0, 0x05, 0xB1};
}  // namespace

PL011::PL011(uint64_t base) : m_base(base) {}
PL011::~PL011() = default;

bool PL011::lineLevel() const { return (m_interruptMask & m_rawStatus & receiveBit) != 0; }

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
    case UARTFR: return m_input.empty() ? 0x90 : 0x80;
    case UARTIBRD: return m_integerBaud;
    case UARTFBRD: return m_fractionalBaud;
    case UARTLCR_H: return m_lineControl;
    case UARTCR: return m_control;
    case UARTIMSC: return m_interruptMask;
    case UARTRIS: return m_rawStatus | transmitBit;
    case UARTMIS: return m_interruptMask & (m_rawStatus | transmitBit);
    default: return 0;
    }
}

void PL011::write(uint64_t offset, int, uint64_t value) {
    uint32_t word = uint32_t(value);  // the registers are 32 bits wide; higher bits are dropped
    if (offset == UARTDR) {
        if (onOutput) onOutput(uint8_t(word));
        return;
    }
    std::unique_lock guard(m_lock);
    switch (offset) {
    case UARTIBRD: m_integerBaud = word; return;
    case UARTFBRD: m_fractionalBaud = word; return;
    case UARTLCR_H: m_lineControl = word; return;
    case UARTCR: m_control = word; return;
    case UARTIMSC: m_interruptMask = word & 0x7FF; break;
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
    StateRecord record;
    std::vector<uint8_t> input(m_input.begin(), m_input.end());
    record.setByteArray("input", input);
    record.setUnsigned("interruptMask", m_interruptMask);
    record.setUnsigned("rawStatus", m_rawStatus);
    record.setUnsigned("control", m_control);
    record.setUnsigned("lineControl", m_lineControl);
    record.setUnsigned("integerBaud", m_integerBaud);
    record.setUnsigned("fractionalBaud", m_fractionalBaud);
    return record.encode();
}

void PL011::restoreState(std::span<const uint8_t> data) {
    StateRecord record = StateRecord::decode(data, "serial port");
    std::vector<uint8_t> input = record.getByteArray("input");
    uint32_t interruptMask = record.getUInt32("interruptMask");
    uint32_t rawStatus = record.getUInt32("rawStatus");
    uint32_t control = record.getUInt32("control");
    uint32_t lineControl = record.getUInt32("lineControl");
    uint32_t integerBaud = record.getUInt32("integerBaud");
    uint32_t fractionalBaud = record.getUInt32("fractionalBaud");
    m_input.assign(input.begin(), input.end());
    m_interruptMask = interruptMask;
    m_rawStatus = rawStatus;
    m_control = control;
    m_lineControl = lineControl;
    m_integerBaud = integerBaud;
    m_fractionalBaud = fractionalBaud;
}

}  // namespace korvane
