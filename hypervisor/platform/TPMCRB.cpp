#include "hypervisor/platform/TPMCRB.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/platform/Settings.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/platform/TPMLibrary.h"
#include "platform/dispatch/Queue.h"

#include <algorithm>
#include <cstdio>

namespace korvane {

namespace {

enum Register : uint64_t {
    LOC_STATE = 0x00,
    LOC_CTRL = 0x08,
    LOC_STS = 0x0C,
    INTF_ID_LOW = 0x30,
    INTF_ID_HIGH = 0x34,
    CTRL_REQ = 0x40,
    CTRL_STS = 0x44,
    CTRL_CANCEL = 0x48,
    CTRL_START = 0x4C,
    CMD_SIZE = 0x58,
    CMD_LADDR = 0x5C,
    CMD_HADDR = 0x60,
    RSP_SIZE = 0x64,
    RSP_ADDR_LOW = 0x68,
    RSP_ADDR_HIGH = 0x6C,
};

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace

TPMCRB::TPMCRB(uint64_t base, std::string stateFile, Startup startup)
    : m_base(base), m_stateFile(std::move(stateFile)), m_queue(std::make_unique<dispatch::Queue>("Korvane TPM")) {
    m_trace = traceEnabled("tpm");
    TPMLibrary::start(m_stateFile, std::nullopt);
    if (startup == Startup::send) {
        static const uint8_t startupClear[12] = {0x80, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x44, 0x00, 0x00};
        auto response = TPMLibrary::process(startupClear);
        if (response.size() >= 10) {
            uint32_t code = bigEndian32(response.data() + 6);
            if (code != 0) writeTrace("tpm", format("TPM2_Startup failed: 0x%x", code));
        }
    }
}

TPMCRB::~TPMCRB() {
    m_queue->sync([] {});  // finishes what is queued while the fields it touches still exist
    m_queue.reset();
}

void TPMCRB::drain() {
    m_queue->sync([] {});
}

void TPMCRB::shutdown() {
    m_queue->sync([] { TPMLibrary::stop(); });
}

uint32_t TPMCRB::registerValue(uint64_t offset) const {
    uint64_t buffer = m_base + bufferOffset;
    switch (offset) {
    case LOC_STATE: return m_localityAssigned ? 0x83 : 0x81;
    case LOC_STS: return m_localityAssigned ? 1 : 0;
    case INTF_ID_LOW: return 0x00025811;
    case INTF_ID_HIGH: return 0x00011014;
    case CTRL_STS: return m_idle ? 2 : 0;
    case CTRL_CANCEL: return m_cancelled ? 1 : 0;
    case CTRL_START: return m_busy ? 1 : 0;
    case CMD_SIZE:
    case RSP_SIZE: return uint32_t(bufferSize);
    case CMD_LADDR:
    case RSP_ADDR_LOW: return uint32_t(buffer);
    case CMD_HADDR:
    case RSP_ADDR_HIGH: return uint32_t(buffer >> 32);
    default: return 0;
    }
}

void TPMCRB::count(const char* direction, int width) {
    if (m_trace) ++m_bufferAccesses[std::string(direction) + std::to_string(width)];
}

uint64_t TPMCRB::read(uint64_t offset, int width) {
    std::lock_guard guard(m_lock);
    if (offset >= bufferOffset) {
        uint64_t value = 0;
        uint64_t at = offset - bufferOffset;
        for (int i = 0; i < width && i < 8; ++i)
            if (at + i < bufferSize) value |= uint64_t(m_buffer[at + i]) << (8 * i);
        count("read ", width);
        return value;
    }
    uint64_t value = 0;
    if (width == 8) {
        if (offset % 4 == 0) value = registerValue(offset) | uint64_t(registerValue(offset + 4)) << 32;
    } else {
        uint64_t whole = registerValue(offset & ~uint64_t(3)) >> (8 * (offset % 4));
        value = width >= 4 ? uint32_t(whole) : whole & ((uint64_t(1) << (8 * width)) - 1);
    }
    if (m_trace) writeTrace("tpm", format("read 0x%02x w%d = 0x%llx", unsigned(offset), width, (unsigned long long)value));
    return value;
}

void TPMCRB::write(uint64_t offset, int width, uint64_t value) {
    std::lock_guard guard(m_lock);
    if (offset >= bufferOffset) {
        uint64_t at = offset - bufferOffset;
        for (int i = 0; i < width && i < 8; ++i)
            if (at + i < bufferSize) m_buffer[at + i] = uint8_t(value >> (8 * i));
        count("write ", width);
        return;
    }
    if (m_trace)
        writeTrace("tpm", format("write 0x%02x w%d = 0x%llx", unsigned(offset), width, (unsigned long long)value));
    switch (offset) {
    case LOC_CTRL:
        if (value & 1) m_localityAssigned = true;
        if (value & 2) m_localityAssigned = false;
        break;
    case CTRL_REQ:
        if (value & 1) m_idle = false;
        if (value & 2) m_idle = true;
        break;
    case CTRL_CANCEL: m_cancelled = value & 1; break;
    case CTRL_START:
        if (value & 1) start();
        break;
    default: break;
    }
}

void TPMCRB::start() {
    if (m_busy || m_idle) return;
    m_busy = true;
    m_cancelled = false;
    std::vector<uint8_t> command;
    if (bufferSize >= 10) {
        size_t length = std::clamp<size_t>(bigEndian32(m_buffer.data() + 2), 10, bufferSize);
        command.assign(m_buffer.begin(), m_buffer.begin() + length);
    }
    if (m_trace) {
        std::string since;
        for (const auto& [key, times] : m_bufferAccesses)  // a std::map is already sorted by key
            since += (since.empty() ? "" : ", ") + key + " \u00d7" + std::to_string(times);
        writeTrace("tpm", format("command 0x%08x, %d bytes; buffer since: %s", bigEndian32(command.data() + 6),
                                 int(command.size()), since.c_str()));
        m_bufferAccesses.clear();
    }
    m_queue->async([this, command = std::move(command)] {
        std::vector<uint8_t> response = TPMLibrary::process(command);
        if (m_trace)
            writeTrace("tpm", format("response 0x%08x, %d bytes",
                                     response.size() >= 10 ? bigEndian32(response.data() + 6) : 0u,
                                     int(response.size())));
        std::lock_guard guard(m_lock);
        std::copy_n(response.begin(), std::min(response.size(), bufferSize), m_buffer.begin());
        m_busy = false;
    });
}

namespace {
// The command buffer travels as an array of integers, the library's state as data.
struct SavedTPM {
    std::vector<uint8_t> buffer;
    bool localityAssigned = false, idle = false;
    std::vector<uint8_t> volatileState;
    template <class Coder>
    void code(Coder& c) {
        c.field("buffer", AsByteArray{buffer});
        c.field("localityAssigned", localityAssigned);
        c.field("idle", idle);
        c.field("volatile", volatileState);
    }
};
}  // namespace

std::vector<uint8_t> TPMCRB::saveState() {
    SavedTPM saved;
    m_queue->sync([&] { saved.volatileState = TPMLibrary::volatileState(); });
    {
        std::lock_guard guard(m_lock);
        saved.buffer.assign(m_buffer.begin(), m_buffer.end());
        saved.localityAssigned = m_localityAssigned;
        saved.idle = m_idle;
    }
    return saveRecord(saved);
}

void TPMCRB::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedTPM>(data, "TPM");
    if (saved.buffer.size() != bufferSize) throw EngineError::guest("The saved state of the TPM has a buffer of the wrong size.");
    m_queue->sync([&] { TPMLibrary::start(m_stateFile, saved.volatileState); });
    std::lock_guard guard(m_lock);
    std::copy(saved.buffer.begin(), saved.buffer.end(), m_buffer.begin());
    m_localityAssigned = saved.localityAssigned;
    m_idle = saved.idle;
    m_busy = false;
}

}  // namespace korvane
