#pragma once
// One LE connection's attribute server: it answers the guest's ATT PDUs from an attribute
// database that mirrors the peripheral's GATT services, carries reads, writes and notification
// settings out on the link, and passes the peripheral's notifications on as the guest configured
// them. Everything runs on the controller's serial queue; link completions are moved onto it.
#include "hypervisor/bluetooth/BluetoothRadio.h"
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvane {

class BluetoothATTServer : public std::enable_shared_from_this<BluetoothATTServer> {
public:
    using Bytes = std::vector<uint8_t>;
    struct Fixed {};
    struct CharacteristicValue {
        int64_t id;
        uint8_t properties;
    };
    struct Descriptor {
        int64_t id;
    };
    struct Configuration {
        std::optional<int64_t> characteristic;  // none for Service Changed
        uint8_t properties;
    };
    using Source = std::variant<Fixed, CharacteristicValue, Descriptor, Configuration>;
    struct Attribute {
        uint16_t handle;
        BluetoothUUID type;
        Bytes value;
        uint16_t groupEnd;
        Source source;
    };

    // Make it with std::make_shared; `build` runs at once.
    BluetoothATTServer(std::shared_ptr<BluetoothLink> link, dispatch::Queue queue, double pace,
                       std::function<void(Bytes)> send, std::function<void(std::string)> log);

    // One PDU from the guest's ATT channel.
    void receive(std::span<const uint8_t> pdu);
    void linkNotification(int64_t characteristic, Bytes value);
    void linkServicesChanged();
    // The connection is gone: nothing is sent any more.
    void close();

    const std::vector<Attribute>& attributes() const { return m_attributes; }
    int64_t mtu() const { return m_mtu; }
    int64_t serverMTU() const { return m_serverMTU; }
    bool closed() const { return m_closed; }

private:
    using Answer = std::function<void(Bytes)>;
    using ValueResult = std::variant<Bytes, uint8_t>;  // the value, or an ATT error code

    void build();
    void startNextRequest();
    void finish(Bytes answer, dispatch::Time started);
    void handle(const Bytes& request, Answer answer);
    void readValue(uint16_t handle, std::function<void(ValueResult)> done);
    // Writes a value; `command`: a Write Command (no answer wanted, the link's result dropped).
    void writeValue(uint16_t handle, Bytes value, bool command, std::function<void(std::optional<uint8_t>)> done);
    void sendNextIndication();
    void queueServiceChanged();
    const Attribute* attribute(uint16_t handle) const;
    void addConfiguration(int64_t characteristic, uint8_t properties);
    // A link completion moved onto the queue, dropped once the server is gone or closed.
    template <class T>
    std::function<void(T)> onQueue(std::function<void(BluetoothATTServer&, T)> work);

    std::shared_ptr<BluetoothLink> m_link;
    dispatch::Queue m_queue;
    double m_pace;
    std::function<void(Bytes)> m_send;
    std::function<void(std::string)> m_log;

    std::vector<Attribute> m_attributes;
    int64_t m_mtu = 23, m_serverMTU = 23;
    std::deque<Bytes> m_requests;
    bool m_busy = false, m_closed = false;
    std::map<uint16_t, uint16_t> m_configurations;
    std::map<int64_t, uint16_t> m_valueHandles, m_configurationHandles;
    std::map<uint16_t, Bytes> m_lastRead;
    struct Prepared {
        uint16_t handle;
        int64_t offset;
        Bytes value;
    };
    std::vector<Prepared> m_prepared;
    std::deque<Bytes> m_indications;
    bool m_indicationInFlight = false;
    uint16_t m_serviceChangedValue = 8, m_serviceChangedConfiguration = 9;
    bool m_serviceChangedWaits = false;
};

}  // namespace korvane
