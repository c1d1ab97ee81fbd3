#pragma once
// What the USB keyboard, tablet and mouse share: their descriptors, every control request, the
// queue of input reports the guest reads from the interrupt IN endpoint, and the saved state.
#include "hypervisor/device/Snapshotting.h"
#include "hypervisor/usb/USBDevice.h"

#include <deque>
#include <mutex>
#include <string>

namespace korvane {

class HIDDevice : public USBDevice, public Snapshotting {
public:
    // Reports waiting beyond this many push out the oldest.
    static constexpr size_t maximumReports = 1024;

    ~HIDDevice() override;

    std::optional<Bytes> control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length, std::span<const uint8_t> data) override;
    // The oldest queued report, whatever the endpoint and length.
    std::optional<Bytes> receive(int endpoint, int length) override;
    int speed() const override { return 3; }
    void reset(int dci) override;

    std::vector<uint8_t> saveState() override;
    void restoreState(std::span<const uint8_t> data) override;

    const Bytes& deviceDescriptor() const { return m_deviceDescriptor; }
    const Bytes& configurationDescriptor() const { return m_configurationDescriptor; }
    const Bytes& reportDescriptor() const { return m_reportDescriptor; }
    size_t queuedReports();

protected:
    struct Identity {
        uint16_t productID;
        const char* product;
        uint8_t interfaceSubclass, interfaceProtocol;
        uint8_t reportLength;
        Bytes reportDescriptor;
    };
    explicit HIDDevice(Identity identity);

    // Appends a report (dropping the oldest beyond the limit), then tells the controller.
    void queueReport(Bytes report);
    // The last output report the guest sent (the keyboard's LEDs).
    Bytes output();

private:
    std::optional<Bytes> stringDescriptor(uint8_t index) const;

    const Bytes m_deviceDescriptor;
    const Bytes m_configurationDescriptor;
    const Bytes m_reportDescriptor;
    const std::string m_strings[3];
    std::mutex m_lock;  // guards the three fields below
    std::deque<Bytes> m_reports;
    uint8_t m_configuration = 0;
    Bytes m_output;
};

}  // namespace korvane
