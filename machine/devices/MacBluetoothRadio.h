#pragma once
// The host's Bluetooth LE radio for a machine, reached through the Bluetooth helper program
// (BriselBluetooth in the bundle's Helpers folder), which this object starts when it needs the radio
// and none runs (at most five starts in any 60 seconds) and talks to over a socket pair on the
// helper's descriptor 3. It is the radio the machine's emulated Bluetooth controller uses.
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/bluetooth/wire/BluetoothWire.h"
#include "hypervisor/bluetooth/BluetoothRadio.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace brisel {

class MacBluetoothRadio final : public korvane::BluetoothRadio, public std::enable_shared_from_this<MacBluetoothRadio> {
public:
    struct Status {
        using Power = BluetoothWire::Power;
        Power power = Power::unknown;
        std::vector<std::string> connected;  // names of the devices connected through the radio
        bool operator==(const Status&) const = default;
    };

    static constexpr int maximumStarts = 5;
    static constexpr dispatch::Duration startWindow = std::chrono::seconds(60);

    // "Contents/Helpers/BriselBluetooth" of the running program's bundle.
    // TODO(bundle): from platform/bundle's helper lookup once it lands.
    static std::filesystem::path defaultHelperPath();

    // The status handler runs on the main queue whenever the status changes.
    static std::shared_ptr<MacBluetoothRadio> make(std::function<void(Status)> onStatus,
                                                   std::filesystem::path helper = defaultHelperPath());
    ~MacBluetoothRadio() override;

    void startScan(std::function<void(korvane::BluetoothAdvertisement)> report) override;
    void stopScan() override;
    void connect(const UUID& device, std::function<void(korvane::BluetoothConnection)> completion) override;
    void cancelConnect(const UUID& device) override;

    Status status() const;
    // How many times the helper was started (tests).
    int starts() const;
    bool isHelperRunning() const;

    // Advertising data (at most 31 bytes, the rest in the scan response) for a helper's report.
    static korvane::BluetoothAdvertisement advertisement(const BluetoothWire::Advertisement& report);

private:
    class Link;
    struct Helper;
    MacBluetoothRadio(std::function<void(Status)> onStatus, std::filesystem::path helper);
    bool ensureHelper();
    void send(const BluetoothWire::Request& request);
    void handle(const BluetoothWire::Event& event, const std::shared_ptr<Helper>& from);
    void helperEnded(const std::shared_ptr<Helper>& helper);
    void publishStatus();
    uint64_t nextTag() { return ++m_tag; }

    dispatch::Queue m_queue{"Brisel Bluetooth radio"};
    std::function<void(Status)> m_onStatus;
    std::filesystem::path m_helperPath;
    std::shared_ptr<Helper> m_helper;  // on the queue
    std::deque<dispatch::Time> m_startTimes;
    int m_starts = 0;
    Status m_status;
    Status m_published;
    std::function<void(korvane::BluetoothAdvertisement)> m_report;
    std::map<UUID, std::function<void(korvane::BluetoothConnection)>> m_connecting;
    std::map<UUID, std::shared_ptr<Link>> m_links;
    uint64_t m_tag = 0;

    friend class Link;
};

}  // namespace brisel
