#pragma once
// The test radio's peripheral: a heart-rate monitor with a battery, device information, a custom
// service with a long value, and a service added at run time. Its work runs on its serial queue
// "Korvane fake heart-rate monitor". Make it with std::make_shared: its timer holds it weakly.
#include "hypervisor/bluetooth/BluetoothRadio.h"

#include "platform/dispatch/Queue.h"

#include <memory>
#include <mutex>
#include <set>

namespace dispatch {
class TimerSource;
}

namespace korvane {

class FakeHeartRateLink final : public BluetoothLink, public std::enable_shared_from_this<FakeHeartRateLink> {
public:
    FakeHeartRateLink();
    ~FakeHeartRateLink() override;

    std::optional<std::string> name() const override { return "Brisel Heart Rate"; }
    std::vector<BluetoothGATTService> services() const override;
    int64_t mtu() const override { return 185; }
    void read(int64_t characteristic, ReadCompletion completion) override;
    void readDescriptor(int64_t descriptor, ReadCompletion completion) override;
    void write(int64_t characteristic, std::vector<uint8_t> value, bool withResponse,
               WriteCompletion completion) override;
    void writeDescriptor(int64_t descriptor, std::vector<uint8_t> value, WriteCompletion completion) override;
    void setNotify(int64_t characteristic, bool enabled, WriteCompletion completion) override;
    void setHandlers(std::function<void(int64_t, std::vector<uint8_t>)> notification,
                     std::function<void()> disconnected, std::function<void()> servicesChanged) override;
    void disconnect() override;

    const dispatch::Queue& queue() const { return m_queue; }

private:
    void updateBeats();
    void beat();

    mutable std::mutex m_lock;  // guards m_addedService, which services() reads on any thread
    bool m_addedService = false;
    dispatch::Queue m_queue;
    // Touched only on the queue.
    std::function<void(int64_t, std::vector<uint8_t>)> m_notification;
    std::function<void()> m_servicesChanged;
    std::set<int64_t> m_notifying;
    std::unique_ptr<dispatch::TimerSource> m_beats;
    int64_t m_beat = 0;
    bool m_connected = true;
};

}  // namespace korvane
