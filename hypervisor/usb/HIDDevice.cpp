#include "hypervisor/usb/HIDDevice.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"

namespace korvane {
namespace {


Bytes makeDeviceDescriptor(uint16_t productID) {
    return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x27, 0x06, uint8_t(productID), uint8_t(productID >> 8),
            0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
}

// Configuration, interface, HID and endpoint descriptors: 34 bytes.
Bytes makeConfigurationDescriptor(uint8_t subclass, uint8_t protocol, size_t reportDescriptorLength,
                                  uint8_t reportLength) {
    return {0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32,
            0x09, 0x04, 0x00, 0x00, 0x01, 0x03, subclass, protocol, 0x00,
            0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, uint8_t(reportDescriptorLength),
            uint8_t(reportDescriptorLength >> 8),
            0x07, 0x05, 0x81, 0x03, reportLength, 0x00, 0x07};
}

[[noreturn]] void damaged(const char* problem) {
    throw EngineError::guest(std::string("The saved state of a USB input device ") + problem + ".");
}

}  // namespace

HIDDevice::HIDDevice(Identity identity)
    : m_deviceDescriptor(makeDeviceDescriptor(identity.productID)),
      m_configurationDescriptor(makeConfigurationDescriptor(identity.interfaceSubclass, identity.interfaceProtocol,
                                                            identity.reportDescriptor.size(), identity.reportLength)),
      m_reportDescriptor(std::move(identity.reportDescriptor)),
      m_strings{"Brisel", identity.product, "brisel-" + std::to_string(identity.productID)} {}

HIDDevice::~HIDDevice() = default;

std::optional<Bytes> HIDDevice::stringDescriptor(uint8_t index) const {
    if (index == 0) return Bytes{0x04, 0x03, 0x09, 0x04};
    if (index > 3) return std::nullopt;
    return usbStringDescriptor(m_strings[index - 1]);
}

std::optional<Bytes> HIDDevice::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                        uint16_t length, std::span<const uint8_t> data) {
    const uint8_t high = uint8_t(value >> 8), low = uint8_t(value);
    switch (requestType) {
    case 0x80:
    case 0x81:
        if (request == 6) {
            switch (high) {
            case 1: return m_deviceDescriptor;
            case 2: return m_configurationDescriptor;
            case 3: return stringDescriptor(low);
            case 0x21: return Bytes(m_configurationDescriptor.begin() + 18, m_configurationDescriptor.begin() + 27);
            case 0x22: return m_reportDescriptor;
            default: return std::nullopt;
            }
        }
        if (request == 0) return requestType == 0x80 ? Bytes{0x01, 0x00} : Bytes{0x00, 0x00};
        if (request == 8 && requestType == 0x80) {
            std::lock_guard guard(m_lock);
            return Bytes{m_configuration};
        }
        return std::nullopt;
    case 0x82:
        if (request == 0) return Bytes{0x00, 0x00};
        return std::nullopt;
    case 0x00:
        if (request == 9) {
            std::lock_guard guard(m_lock);
            m_configuration = low;
            m_reports.clear();
            return Bytes{};
        }
        if (request == 1 || request == 3 || request == 5) return Bytes{};
        return std::nullopt;
    case 0x02:
        if (request != 1) return std::nullopt;
        if (value == 0 && (index & 0xFF) == 0x81) {
            std::lock_guard guard(m_lock);
            m_reports.clear();
        }
        return Bytes{};
    case 0x01:
        if (request == 11) return Bytes{};
        return std::nullopt;
    case 0xA1:
        switch (request) {
        case 1: return Bytes(std::min<size_t>(length, 8), 0);
        case 2: return Bytes{0x00};
        case 3: return Bytes{0x01};
        default: return std::nullopt;
        }
    case 0x21:
        if (request == 10 || request == 11) return Bytes{};
        if (request == 9) {
            if (high == 2 && !data.empty()) {
                std::lock_guard guard(m_lock);
                m_output.assign(data.begin(), data.begin() + std::ptrdiff_t(std::min<size_t>(data.size(), 8)));
            }
            return Bytes{};
        }
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::optional<Bytes> HIDDevice::receive(int, int) {
    std::lock_guard guard(m_lock);
    if (m_reports.empty()) return std::nullopt;
    Bytes report = std::move(m_reports.front());
    m_reports.pop_front();
    return report;
}

void HIDDevice::reset(int dci) {
    if (dci != 0) return;
    std::lock_guard guard(m_lock);
    m_reports.clear();
    m_output.clear();
}

void HIDDevice::queueReport(Bytes report) {
    {
        std::lock_guard guard(m_lock);
        m_reports.push_back(std::move(report));
        if (m_reports.size() > maximumReports) m_reports.pop_front();
    }
    notifyData();
}

Bytes HIDDevice::output() {
    std::lock_guard guard(m_lock);
    return m_output;
}

size_t HIDDevice::queuedReports() {
    std::lock_guard guard(m_lock);
    return m_reports.size();
}

namespace {
// Records from before the output report was saved lack it.
struct SavedInputDevice {
    std::vector<Bytes> reports;
    uint8_t configuration = 0;
    Bytes output;
    template <class Coder>
    void code(Coder& c) {
        c.field("reports", reports);
        c.field("configuration", configuration);
        c.fieldOr("output", output);
    }
};
}  // namespace

std::vector<uint8_t> HIDDevice::saveState() {
    SavedInputDevice saved;
    {
        std::lock_guard guard(m_lock);
        saved.reports.assign(m_reports.begin(), m_reports.end());
        saved.configuration = m_configuration;
        saved.output = m_output;
    }
    return saveRecord(saved);
}

void HIDDevice::restoreState(std::span<const uint8_t> data) {
    auto saved = restoreRecord<SavedInputDevice>(data, "USB input device");
    if (saved.reports.size() > maximumReports) damaged("holds more reports than a device keeps");
    if (saved.output.size() > 8) damaged("has an output report longer than 8 bytes");
    std::lock_guard guard(m_lock);
    m_reports.assign(std::make_move_iterator(saved.reports.begin()), std::make_move_iterator(saved.reports.end()));
    m_configuration = saved.configuration;
    m_output = std::move(saved.output);
}

}  // namespace korvane
