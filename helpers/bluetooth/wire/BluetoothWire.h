#pragma once
// What the machine process and the Bluetooth helper say about the host's Bluetooth LE radio:
// requests (machine process → helper) and events (helper → machine process), each one JSON object
// with exactly one member naming the case, carried in length-prefixed frames over a Unix stream
// socket. Both programs build from this one definition.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "foundation/UUID.h"

namespace BluetoothWire {

using Bytes = std::vector<uint8_t>;
using DeviceID = brisel::UUID;

enum class Power { on, off, notAllowed, unsupported, unknown };

struct ServiceData {
    Bytes uuid;  // attribute UUID, most significant byte first
    Bytes data;
    bool operator==(const ServiceData&) const = default;
};

struct Advertisement {
    DeviceID device;
    int64_t rssi = 0;
    bool connectable = false;
    std::optional<std::string> localName;
    std::optional<int64_t> txPower;
    std::vector<Bytes> serviceUUIDs;
    std::vector<Bytes> solicitedServiceUUIDs;
    std::vector<ServiceData> serviceData;
    std::optional<Bytes> manufacturerData;
    bool operator==(const Advertisement&) const = default;
};

struct Descriptor {
    int64_t id = 0;
    Bytes uuid;
    bool operator==(const Descriptor&) const = default;
};

struct Characteristic {
    int64_t id = 0;
    Bytes uuid;
    uint8_t properties = 0;
    std::vector<Descriptor> descriptors;
    bool operator==(const Characteristic&) const = default;
};

struct Service {
    Bytes uuid;
    bool isPrimary = true;
    std::vector<Characteristic> characteristics;
    bool operator==(const Service&) const = default;
};

struct Link {
    std::optional<std::string> name;
    int64_t mtu = 23;
    std::vector<Service> services;
    bool operator==(const Link&) const = default;
};

namespace RequestCase {
struct StartScan { bool operator==(const StartScan&) const = default; };
struct StopScan { bool operator==(const StopScan&) const = default; };
struct Connect { DeviceID device; bool operator==(const Connect&) const = default; };
struct CancelConnect { DeviceID device; bool operator==(const CancelConnect&) const = default; };
struct Disconnect { DeviceID device; bool operator==(const Disconnect&) const = default; };
struct Read {
    DeviceID device;
    int64_t characteristic = 0;
    uint64_t tag = 0;
    bool operator==(const Read&) const = default;
};
struct ReadDescriptor {
    DeviceID device;
    int64_t descriptor = 0;
    uint64_t tag = 0;
    bool operator==(const ReadDescriptor&) const = default;
};
struct Write {
    DeviceID device;
    int64_t characteristic = 0;
    Bytes value;
    bool withResponse = true;
    uint64_t tag = 0;
    bool operator==(const Write&) const = default;
};
struct WriteDescriptor {
    DeviceID device;
    int64_t descriptor = 0;
    Bytes value;
    uint64_t tag = 0;
    bool operator==(const WriteDescriptor&) const = default;
};
struct SetNotify {
    DeviceID device;
    int64_t characteristic = 0;
    bool enabled = false;
    uint64_t tag = 0;
    bool operator==(const SetNotify&) const = default;
};
}  // namespace RequestCase

using Request = std::variant<RequestCase::StartScan, RequestCase::StopScan, RequestCase::Connect, RequestCase::CancelConnect,
                             RequestCase::Disconnect, RequestCase::Read, RequestCase::ReadDescriptor, RequestCase::Write,
                             RequestCase::WriteDescriptor, RequestCase::SetNotify>;

namespace EventCase {
struct PowerChanged { Power power = Power::unknown; bool operator==(const PowerChanged&) const = default; };
struct AdvertisementReport { Advertisement advertisement; bool operator==(const AdvertisementReport&) const = default; };
struct Connected { DeviceID device; Link link; bool operator==(const Connected&) const = default; };
struct ConnectFailed { DeviceID device; std::string reason; bool operator==(const ConnectFailed&) const = default; };
struct Disconnected { DeviceID device; bool operator==(const Disconnected&) const = default; };
struct ServicesChanged { DeviceID device; Link link; bool operator==(const ServicesChanged&) const = default; };
struct Notification {
    DeviceID device;
    int64_t characteristic = 0;
    Bytes value;
    bool operator==(const Notification&) const = default;
};
struct Value {
    uint64_t tag = 0;
    std::optional<Bytes> value;
    std::optional<uint8_t> error;
    bool operator==(const Value&) const = default;
};
struct Done {
    uint64_t tag = 0;
    std::optional<uint8_t> error;
    bool operator==(const Done&) const = default;
};
}  // namespace EventCase

using Event = std::variant<EventCase::PowerChanged, EventCase::AdvertisementReport, EventCase::Connected,
                           EventCase::ConnectFailed, EventCase::Disconnected, EventCase::ServicesChanged,
                           EventCase::Notification, EventCase::Value, EventCase::Done>;

// The failure of a decoding: a union object without exactly one case key, or a payload that does
// not read.
struct DecodingError {
    std::string message;
};
inline constexpr const char* invalidKeyCount = "Invalid number of keys found, expected one.";

std::string encode(const Request& request);
std::string encode(const Event& event);
std::variant<Request, DecodingError> decodeRequest(std::string_view json);
std::variant<Event, DecodingError> decodeEvent(std::string_view json);

const char* powerName(Power power);

// One end of the helper's socket: frames of a 4-byte big-endian length and at most 16 MiB of JSON.
class Channel {
public:
    static constexpr size_t maximumFrame = 16u << 20;

    // Takes the connected socket end; the creator switches broken-pipe signals off for it (sends here
    // use MSG_NOSIGNAL as well).
    explicit Channel(int descriptor);
    // Closes the descriptor and waits for the reading thread (which ends with the stream).
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int descriptor() const { return m_descriptor; }
    bool send(const Request& request);
    bool send(const Event& event);
    // The next frame's body; none at the end of the stream, on an error or for an oversized length.
    std::optional<std::string> receive();
    // Starts the reading thread: `handler` for every event that decodes (others are dropped), then
    // `ended` once. Both run on the reading thread.
    void startReadingEvents(std::function<void(Event)> handler, std::function<void()> ended);
    void startReadingRequests(std::function<void(Request)> handler, std::function<void()> ended);

private:
    bool sendText(const std::string& json);

    int m_descriptor;
    std::mutex m_lock;
    std::thread m_reader;
};

// Runs arbitrary bytes through both decoders (the fuzz target's body).
void fuzzWire(std::string_view input);

}  // namespace BluetoothWire
