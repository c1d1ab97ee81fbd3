#include "helpers/bluetooth/wire/BluetoothWire.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "foundation/Base64.h"

namespace BluetoothWire {

using nlohmann::json;

namespace {

struct Failure {
    std::string message;
};

// ---- writing ----

std::string bytesText(const Bytes& bytes) { return brisel::base64Encode(std::span<const uint8_t>(bytes)); }

json bytesList(const std::vector<Bytes>& list) {
    json array = json::array();
    for (const auto& bytes : list) array.push_back(bytesText(bytes));
    return array;
}

json linkJSON(const Link& link) {
    json object;
    if (link.name) object["name"] = *link.name;
    object["mtu"] = link.mtu;
    json services = json::array();
    for (const auto& service : link.services) {
        json characteristics = json::array();
        for (const auto& characteristic : service.characteristics) {
            json descriptors = json::array();
            for (const auto& descriptor : characteristic.descriptors)
                descriptors.push_back({{"id", descriptor.id}, {"uuid", bytesText(descriptor.uuid)}});
            characteristics.push_back({{"id", characteristic.id},
                                       {"uuid", bytesText(characteristic.uuid)},
                                       {"properties", characteristic.properties},
                                       {"descriptors", descriptors}});
        }
        services.push_back({{"uuid", bytesText(service.uuid)}, {"isPrimary", service.isPrimary}, {"characteristics", characteristics}});
    }
    object["services"] = services;
    return object;
}

json advertisementJSON(const Advertisement& ad) {
    json object;
    object["device"] = ad.device.string();
    object["rssi"] = ad.rssi;
    object["connectable"] = ad.connectable;
    if (ad.localName) object["localName"] = *ad.localName;
    if (ad.txPower) object["txPower"] = *ad.txPower;
    object["serviceUUIDs"] = bytesList(ad.serviceUUIDs);
    object["solicitedServiceUUIDs"] = bytesList(ad.solicitedServiceUUIDs);
    json serviceData = json::array();
    for (const auto& entry : ad.serviceData) serviceData.push_back({{"uuid", bytesText(entry.uuid)}, {"data", bytesText(entry.data)}});
    object["serviceData"] = serviceData;
    if (ad.manufacturerData) object["manufacturerData"] = bytesText(*ad.manufacturerData);
    return object;
}

json one(const char* key, json payload) {
    json object = json::object();
    object[key] = std::move(payload);
    return object;
}

// ---- reading ----

const json& member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) throw Failure{std::string("missing ") + key};
    return *found;
}

bool has(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

int64_t integer(const json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(value.get<uint64_t>());
    throw Failure{"not a signed 64-bit integer"};
}

uint64_t tag(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
    throw Failure{"not an unsigned 64-bit integer"};
}

uint8_t byte(const json& value) {
    int64_t number = integer(value);
    if (number < 0 || number > 255) throw Failure{"not a byte"};
    return uint8_t(number);
}

bool flag(const json& value) {
    if (!value.is_boolean()) throw Failure{"not a flag"};
    return value.get<bool>();
}

std::string text(const json& value) {
    if (!value.is_string()) throw Failure{"not text"};
    return value.get<std::string>();
}

Bytes bytes(const json& value) {
    std::string encoded = text(value);
    try {
        return brisel::base64Decode(encoded);
    } catch (const std::exception&) {
        throw Failure{"not Base64"};
    }
}

DeviceID device(const json& value) {
    auto parsed = brisel::UUID::parse(text(value));
    if (!parsed) throw Failure{"not a UUID"};
    return *parsed;
}

const json& array(const json& value) {
    if (!value.is_array()) throw Failure{"not a list"};
    return value;
}

const json& object(const json& value) {
    if (!value.is_object()) throw Failure{"not an object"};
    return value;
}

Link readLink(const json& value) {
    const json& o = object(value);
    Link link;
    if (has(o, "name")) link.name = text(o["name"]);
    link.mtu = integer(member(o, "mtu"));
    for (const auto& s : array(member(o, "services"))) {
        object(s);
        Service service;
        service.uuid = bytes(member(s, "uuid"));
        service.isPrimary = flag(member(s, "isPrimary"));
        for (const auto& c : array(member(s, "characteristics"))) {
            object(c);
            Characteristic characteristic;
            characteristic.id = integer(member(c, "id"));
            characteristic.uuid = bytes(member(c, "uuid"));
            characteristic.properties = byte(member(c, "properties"));
            for (const auto& d : array(member(c, "descriptors"))) {
                object(d);
                characteristic.descriptors.push_back({integer(member(d, "id")), bytes(member(d, "uuid"))});
            }
            service.characteristics.push_back(std::move(characteristic));
        }
        link.services.push_back(std::move(service));
    }
    return link;
}

Advertisement readAdvertisement(const json& value) {
    const json& o = object(value);
    Advertisement ad;
    ad.device = device(member(o, "device"));
    ad.rssi = integer(member(o, "rssi"));
    ad.connectable = flag(member(o, "connectable"));
    if (has(o, "localName")) ad.localName = text(o["localName"]);
    if (has(o, "txPower")) ad.txPower = integer(o["txPower"]);
    for (const auto& u : array(member(o, "serviceUUIDs"))) ad.serviceUUIDs.push_back(bytes(u));
    for (const auto& u : array(member(o, "solicitedServiceUUIDs"))) ad.solicitedServiceUUIDs.push_back(bytes(u));
    for (const auto& d : array(member(o, "serviceData"))) {
        object(d);
        ad.serviceData.push_back({bytes(member(d, "uuid")), bytes(member(d, "data"))});
    }
    if (has(o, "manufacturerData")) ad.manufacturerData = bytes(o["manufacturerData"]);
    return ad;
}

Power readPower(const json& value) {
    std::string name = text(value);
    for (Power power : {Power::on, Power::off, Power::notAllowed, Power::unsupported, Power::unknown})
        if (name == powerName(power)) return power;
    throw Failure{"not a power state"};
}

// The payload of the one case key the object names, and that key's index among `keys`.
template <size_t N>
std::pair<size_t, const json*> unionCase(const json& root, const char* const (&keys)[N]) {
    if (!root.is_object()) throw Failure{"not an object"};
    size_t found = N, count = 0;
    for (size_t i = 0; i < N; ++i) {
        if (root.contains(keys[i])) {
            found = i;
            ++count;
        }
    }
    if (count != 1) throw Failure{invalidKeyCount};
    const json& payload = root[keys[found]];
    if (!payload.is_object()) throw Failure{"the payload is not an object"};
    return {found, &payload};
}

const char* const requestKeys[] = {"startScan", "stopScan", "connect", "cancelConnect", "disconnect",
                                   "read", "readDescriptor", "write", "writeDescriptor", "setNotify"};
const char* const eventKeys[] = {"power", "advertisement", "connected", "connectFailed", "disconnected",
                                 "servicesChanged", "notification", "value", "done"};

template <class T>
T parse(std::string_view text, T (*read)(const json&)) {
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) throw Failure{"not JSON"};
    return read(root);
}

Request readRequest(const json& root) {
    using namespace RequestCase;
    auto [index, payload] = unionCase(root, requestKeys);
    const json& p = *payload;
    switch (index) {
    case 0: return StartScan{};
    case 1: return StopScan{};
    case 2: return Connect{device(member(p, "device"))};
    case 3: return CancelConnect{device(member(p, "device"))};
    case 4: return Disconnect{device(member(p, "device"))};
    case 5: return Read{device(member(p, "device")), integer(member(p, "characteristic")), tag(member(p, "tag"))};
    case 6: return ReadDescriptor{device(member(p, "device")), integer(member(p, "descriptor")), tag(member(p, "tag"))};
    case 7:
        return Write{device(member(p, "device")), integer(member(p, "characteristic")), bytes(member(p, "value")),
                     flag(member(p, "withResponse")), tag(member(p, "tag"))};
    case 8:
        return WriteDescriptor{device(member(p, "device")), integer(member(p, "descriptor")), bytes(member(p, "value")),
                               tag(member(p, "tag"))};
    default:
        return SetNotify{device(member(p, "device")), integer(member(p, "characteristic")), flag(member(p, "enabled")),
                         tag(member(p, "tag"))};
    }
}

Event readEvent(const json& root) {
    using namespace EventCase;
    auto [index, payload] = unionCase(root, eventKeys);
    const json& p = *payload;
    switch (index) {
    case 0: return PowerChanged{readPower(member(p, "_0"))};
    case 1: return AdvertisementReport{readAdvertisement(member(p, "_0"))};
    case 2: return Connected{device(member(p, "device")), readLink(member(p, "link"))};
    case 3: return ConnectFailed{device(member(p, "device")), text(member(p, "reason"))};
    case 4: return Disconnected{device(member(p, "device"))};
    case 5: return ServicesChanged{device(member(p, "device")), readLink(member(p, "link"))};
    case 6: return Notification{device(member(p, "device")), integer(member(p, "characteristic")), bytes(member(p, "value"))};
    case 7: {
        Value value{tag(member(p, "tag")), std::nullopt, std::nullopt};
        if (has(p, "value")) value.value = bytes(p["value"]);
        if (has(p, "error")) value.error = byte(p["error"]);
        return value;
    }
    default: {
        Done done{tag(member(p, "tag")), std::nullopt};
        if (has(p, "error")) done.error = byte(p["error"]);
        return done;
    }
    }
}

}  // namespace

const char* powerName(Power power) {
    switch (power) {
    case Power::on: return "on";
    case Power::off: return "off";
    case Power::notAllowed: return "notAllowed";
    case Power::unsupported: return "unsupported";
    case Power::unknown: break;
    }
    return "unknown";
}

std::string encode(const Request& request) {
    using namespace RequestCase;
    json message = std::visit(
        [](const auto& r) -> json {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, StartScan>) return one("startScan", json::object());
            else if constexpr (std::is_same_v<T, StopScan>) return one("stopScan", json::object());
            else if constexpr (std::is_same_v<T, Connect>) return one("connect", {{"device", r.device.string()}});
            else if constexpr (std::is_same_v<T, CancelConnect>) return one("cancelConnect", {{"device", r.device.string()}});
            else if constexpr (std::is_same_v<T, Disconnect>) return one("disconnect", {{"device", r.device.string()}});
            else if constexpr (std::is_same_v<T, Read>)
                return one("read", {{"device", r.device.string()}, {"characteristic", r.characteristic}, {"tag", r.tag}});
            else if constexpr (std::is_same_v<T, ReadDescriptor>)
                return one("readDescriptor", {{"device", r.device.string()}, {"descriptor", r.descriptor}, {"tag", r.tag}});
            else if constexpr (std::is_same_v<T, Write>)
                return one("write", {{"device", r.device.string()}, {"characteristic", r.characteristic},
                                     {"value", bytesText(r.value)}, {"withResponse", r.withResponse}, {"tag", r.tag}});
            else if constexpr (std::is_same_v<T, WriteDescriptor>)
                return one("writeDescriptor", {{"device", r.device.string()}, {"descriptor", r.descriptor},
                                               {"value", bytesText(r.value)}, {"tag", r.tag}});
            else
                return one("setNotify", {{"device", r.device.string()}, {"characteristic", r.characteristic},
                                         {"enabled", r.enabled}, {"tag", r.tag}});
        },
        request);
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string encode(const Event& event) {
    using namespace EventCase;
    json message = std::visit(
        [](const auto& e) -> json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, PowerChanged>) return one("power", {{"_0", powerName(e.power)}});
            else if constexpr (std::is_same_v<T, AdvertisementReport>) return one("advertisement", {{"_0", advertisementJSON(e.advertisement)}});
            else if constexpr (std::is_same_v<T, Connected>) return one("connected", {{"device", e.device.string()}, {"link", linkJSON(e.link)}});
            else if constexpr (std::is_same_v<T, ConnectFailed>) return one("connectFailed", {{"device", e.device.string()}, {"reason", e.reason}});
            else if constexpr (std::is_same_v<T, Disconnected>) return one("disconnected", {{"device", e.device.string()}});
            else if constexpr (std::is_same_v<T, ServicesChanged>)
                return one("servicesChanged", {{"device", e.device.string()}, {"link", linkJSON(e.link)}});
            else if constexpr (std::is_same_v<T, Notification>)
                return one("notification", {{"device", e.device.string()}, {"characteristic", e.characteristic}, {"value", bytesText(e.value)}});
            else if constexpr (std::is_same_v<T, Value>) {
                json payload = {{"tag", e.tag}};
                if (e.value) payload["value"] = bytesText(*e.value);
                if (e.error) payload["error"] = *e.error;
                return one("value", payload);
            } else {
                json payload = {{"tag", e.tag}};
                if (e.error) payload["error"] = *e.error;
                return one("done", payload);
            }
        },
        event);
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::variant<Request, DecodingError> decodeRequest(std::string_view text) {
    try {
        return parse<Request>(text, readRequest);
    } catch (const Failure& failure) {
        return DecodingError{failure.message};
    } catch (const std::exception& error) {
        return DecodingError{error.what()};
    }
}

std::variant<Event, DecodingError> decodeEvent(std::string_view text) {
    try {
        return parse<Event>(text, readEvent);
    } catch (const Failure& failure) {
        return DecodingError{failure.message};
    } catch (const std::exception& error) {
        return DecodingError{error.what()};
    }
}

// ---- the channel ----

Channel::Channel(int descriptor) : m_descriptor(descriptor) {}

Channel::~Channel() {
    ::shutdown(m_descriptor, SHUT_RDWR);
    if (m_reader.joinable()) {
        if (m_reader.get_id() == std::this_thread::get_id()) m_reader.detach();
        else m_reader.join();
    }
    ::close(m_descriptor);
}

bool Channel::send(const Request& request) { return sendText(encode(request)); }
bool Channel::send(const Event& event) { return sendText(encode(event)); }

bool Channel::sendText(const std::string& json) {
    std::lock_guard guard(m_lock);
    if (json.size() > maximumFrame) return false;
    std::string frame(4, '\0');
    uint32_t length = uint32_t(json.size());
    frame[0] = char(length >> 24);
    frame[1] = char(length >> 16);
    frame[2] = char(length >> 8);
    frame[3] = char(length);
    frame += json;
    size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = ::send(m_descriptor, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

std::optional<std::string> Channel::receive() {
    auto readAll = [this](char* into, size_t size) {
        while (size > 0) {
            ssize_t n = ::read(m_descriptor, into, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            into += n;
            size -= size_t(n);
        }
        return true;
    };
    unsigned char header[4];
    if (!readAll(reinterpret_cast<char*>(header), 4)) return std::nullopt;
    size_t length = size_t(header[0]) << 24 | size_t(header[1]) << 16 | size_t(header[2]) << 8 | header[3];
    if (length > maximumFrame) return std::nullopt;
    std::string body(length, '\0');
    if (length > 0 && !readAll(body.data(), length)) return std::nullopt;
    return body;
}

void Channel::startReadingEvents(std::function<void(Event)> handler, std::function<void()> ended) {
    m_reader = std::thread([this, handler = std::move(handler), ended = std::move(ended)] {
        pthread_setname_np(pthread_self(), "Bluetooth sock");
        while (auto body = receive()) {
            auto decoded = decodeEvent(*body);
            if (auto* event = std::get_if<Event>(&decoded)) handler(std::move(*event));
        }
        if (ended) ended();
    });
}

void Channel::startReadingRequests(std::function<void(Request)> handler, std::function<void()> ended) {
    m_reader = std::thread([this, handler = std::move(handler), ended = std::move(ended)] {
        pthread_setname_np(pthread_self(), "Bluetooth sock");
        while (auto body = receive()) {
            auto decoded = decodeRequest(*body);
            if (auto* request = std::get_if<Request>(&decoded)) handler(std::move(*request));
        }
        if (ended) ended();
    });
}

void fuzzWire(std::string_view input) {
    auto event = decodeEvent(input);
    if (auto* decoded = std::get_if<Event>(&event)) (void)encode(*decoded);
    auto request = decodeRequest(input);
    if (auto* decoded = std::get_if<Request>(&request)) (void)encode(*decoded);
}

}  // namespace BluetoothWire
