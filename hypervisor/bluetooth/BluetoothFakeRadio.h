#pragma once
// A Bluetooth radio that needs no hardware: it advertises one fake LE peripheral, a heart-rate
// monitor, and connects to it with a link that answers from built-in data. All its work runs on
// its serial queue "Korvane fake Bluetooth radio". Make it with std::make_shared: its timers hold
// it weakly.
#include "hypervisor/bluetooth/BluetoothRadio.h"

#include "platform/dispatch/Queue.h"

#include <memory>
#include <set>

namespace dispatch {
class TimerSource;
}

namespace korvane {

class BluetoothFakeRadio final : public BluetoothRadio, public std::enable_shared_from_this<BluetoothFakeRadio> {
public:
    BluetoothFakeRadio();
    ~BluetoothFakeRadio() override;

    // Advertises at once and then every 0.2 s until stopScan.
    void startScan(std::function<void(BluetoothAdvertisement)> report) override;
    void stopScan() override;
    // Only the fake device connects, 0.1 s later unless cancelled; others never complete.
    void connect(const brisel::UUID& device, std::function<void(BluetoothConnection)> completion) override;
    void cancelConnect(const brisel::UUID& device) override;

    const dispatch::Queue& queue() const { return m_queue; }

    // KORVANE_BLUETOOTH_FAKE_DEVICE when it holds a UUID, else 42525A4C-4254-4641-4B45-485254000001;
    // settled once per process.
    static const brisel::UUID& fakeDevice();
    static std::vector<uint8_t> advertisingData();
    static std::vector<uint8_t> scanResponse();

private:
    dispatch::Queue m_queue;
    // Touched only on the queue.
    std::unique_ptr<dispatch::TimerSource> m_scan;
    std::set<brisel::UUID> m_pending;
    int64_t m_count = 0;
};

}  // namespace korvane
