#include "hypervisor/bluetooth/BluetoothATTServer.h"

#include "platform/dispatch/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace korvane {
namespace {

using Bytes = BluetoothATTServer::Bytes;

constexpr uint8_t invalidHandle = 0x01, readNotPermitted = 0x02, writeNotPermitted = 0x03, requestNotSupported = 0x06,
                  invalidOffset = 0x07, prepareQueueFull = 0x09, attributeNotFound = 0x0A,
                  invalidValueLength = 0x0D, unsupportedGroupType = 0x10;
constexpr size_t maximumIndications = 64, maximumPrepared = 64;

Bytes le16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }
uint16_t read16(std::span<const uint8_t> bytes, size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
BluetoothUUID uuid16(uint16_t value) { return BluetoothUUID(le16(value)); }
Bytes errorResponse(uint8_t opcode, uint16_t handle, uint8_t code) {
    return {0x01, opcode, uint8_t(handle), uint8_t(handle >> 8), code};
}
void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

BluetoothATTServer::BluetoothATTServer(std::shared_ptr<BluetoothLink> link, dispatch::Queue queue, double pace,
                                       std::function<void(Bytes)> send, std::function<void(std::string)> log)
    : m_link(std::move(link)), m_queue(std::move(queue)), m_pace(pace), m_send(std::move(send)), m_log(std::move(log)) {
    m_serverMTU = std::clamp<int64_t>(m_link ? m_link->mtu() : 23, 23, 517);
    build();
}

template <class T>
std::function<void(T)> BluetoothATTServer::onQueue(std::function<void(BluetoothATTServer&, T)> work) {
    return [weak = weak_from_this(), queue = m_queue, work = std::move(work)](T value) {
        queue.async([weak, work, value = std::move(value)]() mutable {
            auto self = weak.lock();
            if (self && !self->m_closed) work(*self, std::move(value));
        });
    };
}

// MARK: database

void BluetoothATTServer::addConfiguration(int64_t characteristic, uint8_t properties) {
    const uint16_t handle = uint16_t(m_attributes.size() + 1);
    m_attributes.push_back({handle, uuid16(0x2902), {0x00, 0x00}, handle, Configuration{characteristic, properties}});
    m_configurationHandles[characteristic] = handle;
    m_configurations[handle] = 0;
}

void BluetoothATTServer::build() {
    std::string name = m_link ? m_link->name().value_or("Bluetooth device") : "Bluetooth device";
    if (name.size() > 248) name.resize(248);
    auto fixed = [&](uint16_t type, Bytes value, uint16_t groupEnd = 0) {
        const uint16_t handle = uint16_t(m_attributes.size() + 1);
        m_attributes.push_back({handle, uuid16(type), std::move(value), groupEnd ? groupEnd : handle, Fixed{}});
    };
    fixed(0x2800, {0x00, 0x18}, 5);
    fixed(0x2803, {0x02, 0x03, 0x00, 0x00, 0x2A});
    fixed(0x2A00, Bytes(name.begin(), name.end()));
    fixed(0x2803, {0x02, 0x05, 0x00, 0x01, 0x2A});
    fixed(0x2A01, {0x00, 0x00});
    fixed(0x2800, {0x01, 0x18}, 9);
    fixed(0x2803, {0x20, 0x08, 0x00, 0x05, 0x2A});
    fixed(0x2A05, {0x01, 0x00, 0xFF, 0xFF});
    m_attributes.push_back({9, uuid16(0x2902), {0x00, 0x00}, 9, Configuration{std::nullopt, 0x20}});
    m_configurations[9] = 0;
    if (m_link) {
        for (const auto& service : m_link->services()) {
            const size_t declaration = m_attributes.size();
            fixed(service.isPrimary ? 0x2800 : 0x2801, service.uuid.bytes());
            for (const auto& characteristic : service.characteristics) {
                const uint16_t d = uint16_t(m_attributes.size() + 1);
                Bytes value{characteristic.properties};
                append(value, le16(uint16_t(d + 1)));
                append(value, characteristic.uuid.bytes());
                fixed(0x2803, value);
                m_attributes.push_back({uint16_t(d + 1), characteristic.uuid, {}, uint16_t(d + 1),
                                        CharacteristicValue{characteristic.id, characteristic.properties}});
                m_valueHandles[characteristic.id] = uint16_t(d + 1);
                bool configured = false;
                for (const auto& descriptor : characteristic.descriptors) {
                    if (descriptor.uuid == uuid16(0x2902)) {
                        addConfiguration(characteristic.id, characteristic.properties);
                        configured = true;
                    } else {
                        const uint16_t handle = uint16_t(m_attributes.size() + 1);
                        m_attributes.push_back({handle, descriptor.uuid, {}, handle, Descriptor{descriptor.id}});
                    }
                }
                if (!configured && (characteristic.properties & 0x30)) addConfiguration(characteristic.id, characteristic.properties);
            }
            m_attributes[declaration].groupEnd = uint16_t(m_attributes.size());
        }
    }
    m_serviceChangedValue = 8;
    m_serviceChangedConfiguration = 9;
}

const BluetoothATTServer::Attribute* BluetoothATTServer::attribute(uint16_t handle) const {
    if (handle == 0 || handle > m_attributes.size()) return nullptr;
    return &m_attributes[handle - 1];
}

// MARK: flow

void BluetoothATTServer::close() {
    m_closed = true;
    m_requests.clear();
}

void BluetoothATTServer::receive(std::span<const uint8_t> pdu) {
    if (m_closed || pdu.empty()) return;
    const uint8_t opcode = pdu[0];
    if (opcode == 0xD2) return;
    if (opcode == 0x52) {
        if (pdu.size() >= 3) writeValue(read16(pdu, 1), Bytes(pdu.begin() + 3, pdu.end()), true, [](std::optional<uint8_t>) {});
        return;
    }
    if (opcode == 0x1E) {
        m_indicationInFlight = false;
        return sendNextIndication();
    }
    if (opcode & 0x41) return;
    m_requests.emplace_back(pdu.begin(), pdu.end());
    startNextRequest();
}

void BluetoothATTServer::startNextRequest() {
    if (m_busy || m_closed || m_requests.empty()) return;
    m_busy = true;
    Bytes request = std::move(m_requests.front());
    m_requests.pop_front();
    const dispatch::Time started = dispatch::now();
    handle(request, [weak = weak_from_this(), started](Bytes answer) {
        if (auto self = weak.lock()) self->finish(std::move(answer), started);
    });
}

void BluetoothATTServer::finish(Bytes answer, dispatch::Time started) {
    if (m_closed) return;
    auto deliver = [](BluetoothATTServer& self, Bytes answer) {
        self.m_send(std::move(answer));
        self.m_busy = false;
        if (self.m_serviceChangedWaits) {
            self.m_serviceChangedWaits = false;
            self.queueServiceChanged();
        }
        self.startNextRequest();
    };
    const dispatch::Time due = started + std::chrono::duration_cast<dispatch::Duration>(std::chrono::duration<double>(m_pace));
    if (m_pace > 0 && dispatch::now() < due) {
        m_queue.asyncAfter(due, [weak = weak_from_this(), deliver, answer = std::move(answer)]() mutable {
            auto self = weak.lock();
            if (self && !self->m_closed) deliver(*self, std::move(answer));
        });
        return;
    }
    deliver(*this, std::move(answer));
}

void BluetoothATTServer::linkNotification(int64_t characteristic, Bytes value) {
    if (m_closed) return;
    auto valueHandle = m_valueHandles.find(characteristic);
    auto configurationHandle = m_configurationHandles.find(characteristic);
    if (valueHandle == m_valueHandles.end() || configurationHandle == m_configurationHandles.end()) return;
    auto stored = m_configurations.find(configurationHandle->second);
    const uint16_t c = stored == m_configurations.end() ? 0 : stored->second;
    Bytes body = le16(valueHandle->second);
    value.resize(std::min<size_t>(value.size(), size_t(m_mtu - 3)));
    append(body, value);
    if (c & 1) {
        body.insert(body.begin(), 0x1B);
        return m_send(std::move(body));
    }
    if (c & 2) {
        body.insert(body.begin(), 0x1D);
        if (m_indications.size() >= maximumIndications) m_indications.pop_front();
        m_indications.push_back(std::move(body));
        sendNextIndication();
    }
}

void BluetoothATTServer::sendNextIndication() {
    if (m_indicationInFlight || m_indications.empty()) return;
    m_indicationInFlight = true;
    Bytes pdu = std::move(m_indications.front());
    m_indications.pop_front();
    m_send(std::move(pdu));
}

void BluetoothATTServer::queueServiceChanged() {
    Bytes pdu{0x1D};
    append(pdu, le16(m_serviceChangedValue));
    append(pdu, {0x01, 0x00, 0xFF, 0xFF});
    m_indications.push_back(std::move(pdu));
    sendNextIndication();
}

void BluetoothATTServer::linkServicesChanged() {
    if (m_closed) return;
    auto stored = m_configurations.find(m_serviceChangedConfiguration);
    const uint16_t c = stored == m_configurations.end() ? 0 : stored->second;
    m_attributes.clear();
    m_configurations.clear();
    m_valueHandles.clear();
    m_configurationHandles.clear();
    m_lastRead.clear();
    m_prepared.clear();
    build();
    m_configurations[m_serviceChangedConfiguration] = c;
    std::string line = "ATT: services changed, " + std::to_string(m_attributes.size()) + " attributes now";
    if (c & 2) line += ", Service Changed indicated";
    if (m_busy) line += ", after the answer in flight";
    m_log(line);
    if (!(c & 2)) return;
    if (m_busy) m_serviceChangedWaits = true;
    else queueServiceChanged();
}

// MARK: values

void BluetoothATTServer::readValue(uint16_t handle, std::function<void(ValueResult)> done) {
    const Attribute* a = attribute(handle);
    if (!a) return done(uint8_t(invalidHandle));
    auto fromLink = onQueue<std::variant<Bytes, BluetoothATTError>>(
        std::function<void(BluetoothATTServer&, std::variant<Bytes, BluetoothATTError>)>(
            [done](BluetoothATTServer&, std::variant<Bytes, BluetoothATTError> result) {
                if (auto* value = std::get_if<Bytes>(&result)) done(*value);
                else done(std::get<BluetoothATTError>(result).code);
            }));
    if (std::holds_alternative<Configuration>(a->source)) {
        auto stored = m_configurations.find(handle);
        return done(le16(stored == m_configurations.end() ? 0 : stored->second));
    }
    if (std::holds_alternative<Fixed>(a->source)) return done(a->value);
    if (auto* descriptor = std::get_if<Descriptor>(&a->source)) return m_link->readDescriptor(descriptor->id, fromLink);
    const auto& characteristic = std::get<CharacteristicValue>(a->source);
    if (!(characteristic.properties & 0x02)) return done(uint8_t(readNotPermitted));
    m_link->read(characteristic.id, fromLink);
}

void BluetoothATTServer::writeValue(uint16_t handle, Bytes value, bool command,
                                    std::function<void(std::optional<uint8_t>)> done) {
    const Attribute* a = attribute(handle);
    if (!a) return done(uint8_t(invalidHandle));
    auto fromLink = onQueue<std::optional<BluetoothATTError>>(std::function<void(BluetoothATTServer&, std::optional<BluetoothATTError>)>(
        [done](BluetoothATTServer&, std::optional<BluetoothATTError> error) {
            done(error ? std::optional<uint8_t>(error->code) : std::nullopt);
        }));
    if (auto* characteristic = std::get_if<CharacteristicValue>(&a->source)) {
        if (!(characteristic->properties & 0x0C)) return done(uint8_t(writeNotPermitted));
        const bool withResponse =
            command ? !(characteristic->properties & 0x04) : bool(characteristic->properties & 0x08);
        return m_link->write(characteristic->id, std::move(value), withResponse, fromLink);
    }
    if (auto* descriptor = std::get_if<Descriptor>(&a->source)) return m_link->writeDescriptor(descriptor->id, std::move(value), fromLink);
    if (auto* configuration = std::get_if<Configuration>(&a->source)) {
        if (value.size() != 2) return done(uint8_t(invalidValueLength));
        const uint16_t stored = value[0] & 3;
        m_configurations[handle] = stored;
        char line[64];
        std::snprintf(line, sizeof line, "ATT: handle 0x%04x configured 0x%04x", handle, stored);
        m_log(line);
        if (!configuration->characteristic) return done(std::nullopt);
        const bool enabled = (configuration->properties & 0x30) && stored != 0;
        return m_link->setNotify(*configuration->characteristic, enabled, fromLink);
    }
    done(uint8_t(writeNotPermitted));
}

// MARK: requests

void BluetoothATTServer::handle(const Bytes& request, Answer answer) {
    const uint8_t opcode = request[0];
    const size_t size = request.size();
    auto fail = [&](uint16_t handle, uint8_t code) { answer(errorResponse(opcode, handle, code)); };
    auto notSupported = [&] { fail(0, requestNotSupported); };
    // The attributes of a range, or an Invalid Handle answer for a bad one.
    auto range = [&](uint16_t start, uint16_t end) -> std::optional<std::pair<size_t, size_t>> {
        if (start == 0 || start > end) {
            fail(start, invalidHandle);
            return std::nullopt;
        }
        return std::pair<size_t, size_t>{start, std::min<size_t>(end, m_attributes.size())};
    };
    const size_t mtu = size_t(m_mtu);
    switch (opcode) {
    case 0x02: {  // Exchange MTU
        if (size < 3) return notSupported();
        m_mtu = std::max<int64_t>(23, std::min<int64_t>(m_serverMTU, read16(request, 1)));
        Bytes out{0x03};
        append(out, le16(uint16_t(m_serverMTU)));
        return answer(out);
    }
    case 0x04: {  // Find Information
        if (size < 5) return notSupported();
        const uint16_t start = read16(request, 1);
        auto r = range(start, read16(request, 3));
        if (!r) return;
        Bytes out{0x05, 0};
        for (size_t h = r->first; h <= r->second; ++h) {
            const Attribute& a = m_attributes[h - 1];
            const uint8_t format = a.type.bytes().size() == 2 ? 1 : 2;
            if (out[1] == 0) out[1] = format;
            if (format != out[1]) break;
            Bytes entry = le16(uint16_t(h));
            append(entry, format == 1 ? a.type.bytes() : a.type.longForm().bytes());
            if (out.size() + entry.size() > mtu) break;
            append(out, entry);
        }
        if (out.size() == 2) return fail(start, attributeNotFound);
        return answer(out);
    }
    case 0x06: {  // Find By Type Value
        if (size < 7) return notSupported();
        const uint16_t start = read16(request, 1);
        auto r = range(start, read16(request, 3));
        if (!r) return;
        const BluetoothUUID type(Bytes(request.begin() + 5, request.begin() + 7));
        const Bytes wanted(request.begin() + 7, request.end());
        const bool service = type == uuid16(0x2800) || type == uuid16(0x2801);
        Bytes out{0x07};
        for (size_t h = r->first; h <= r->second; ++h) {
            const Attribute& a = m_attributes[h - 1];
            if (a.type != type) continue;
            const bool match = a.value == wanted ||
                               (service && BluetoothUUID(a.value).canonicalBytes() == BluetoothUUID(wanted).canonicalBytes());
            if (!match) continue;
            if (out.size() + 4 > mtu) break;
            append(out, le16(uint16_t(h)));
            append(out, le16(a.groupEnd));
        }
        if (out.size() == 1) return fail(start, attributeNotFound);
        return answer(out);
    }
    case 0x08: case 0x10: {  // Read By Type, Read By Group Type
        if (size != 7 && size != 21) return notSupported();
        const uint16_t start = read16(request, 1);
        auto r = range(start, read16(request, 3));
        if (!r) return;
        const BluetoothUUID type = BluetoothUUID(Bytes(request.begin() + 5, request.end())).canonicalBytes();
        if (opcode == 0x10) {
            if (type != uuid16(0x2800) && type != uuid16(0x2801)) return fail(start, unsupportedGroupType);
            Bytes out{0x11, 0};
            for (size_t h = r->first; h <= r->second; ++h) {
                const Attribute& a = m_attributes[h - 1];
                if (a.type != type) continue;
                Bytes entry = le16(uint16_t(h));
                append(entry, le16(a.groupEnd));
                append(entry, a.value);
                if (out[1] == 0) out[1] = uint8_t(entry.size());
                if (entry.size() != out[1] || out.size() + entry.size() > mtu) break;
                append(out, entry);
            }
            if (out.size() == 2) return fail(start, attributeNotFound);
            return answer(out);
        }
        size_t first = 0;
        for (size_t h = r->first; h <= r->second && !first; ++h)
            if (m_attributes[h - 1].type == type) first = h;
        if (!first) return fail(start, attributeNotFound);
        const size_t cut = std::min<size_t>(mtu - 4, 253);
        if (std::holds_alternative<Fixed>(m_attributes[first - 1].source)) {
            Bytes out{0x09, 0};
            for (size_t h = first; h <= r->second; ++h) {
                const Attribute& a = m_attributes[h - 1];
                if (a.type != type) continue;
                if (!std::holds_alternative<Fixed>(a.source)) break;
                Bytes entry = le16(uint16_t(h));
                entry.insert(entry.end(), a.value.begin(), a.value.begin() + std::ptrdiff_t(std::min(cut, a.value.size())));
                if (out[1] == 0) out[1] = uint8_t(entry.size());
                if (entry.size() != out[1] || out.size() + entry.size() > mtu) break;
                append(out, entry);
            }
            return answer(out);
        }
        return readValue(uint16_t(first), [answer, first, cut, opcode](ValueResult result) {
            if (auto* code = std::get_if<uint8_t>(&result)) return answer(errorResponse(opcode, uint16_t(first), *code));
            Bytes value = std::get<Bytes>(result);
            value.resize(std::min(value.size(), cut));
            Bytes out{0x09, uint8_t(value.size() + 2)};
            append(out, le16(uint16_t(first)));
            append(out, value);
            answer(out);
        });
    }
    case 0x0A: {  // Read
        if (size < 3) return notSupported();
        const uint16_t handle = read16(request, 1);
        return readValue(handle, [this, weak = weak_from_this(), answer, handle, mtu](ValueResult result) {
            if (auto* code = std::get_if<uint8_t>(&result)) return answer(errorResponse(0x0A, handle, *code));
            const Bytes& value = std::get<Bytes>(result);
            if (weak.lock()) m_lastRead[handle] = value;
            Bytes out{0x0B};
            out.insert(out.end(), value.begin(), value.begin() + std::ptrdiff_t(std::min(value.size(), mtu - 1)));
            answer(out);
        });
    }
    case 0x0C: {  // Read Blob
        if (size < 5) return notSupported();
        const uint16_t handle = read16(request, 1), offset = read16(request, 3);
        auto reply = [answer, handle, offset, mtu](const Bytes& value) {
            if (offset > value.size()) return answer(errorResponse(0x0C, handle, invalidOffset));
            Bytes out{0x0D};
            out.insert(out.end(), value.begin() + offset, value.begin() + offset + std::ptrdiff_t(std::min(value.size() - offset, mtu - 1)));
            answer(out);
        };
        if (auto cached = m_lastRead.find(handle); offset != 0 && cached != m_lastRead.end()) return reply(cached->second);
        return readValue(handle, [this, weak = weak_from_this(), answer, handle, reply](ValueResult result) {
            if (auto* code = std::get_if<uint8_t>(&result)) return answer(errorResponse(0x0C, handle, *code));
            if (weak.lock()) m_lastRead[handle] = std::get<Bytes>(result);
            reply(std::get<Bytes>(result));
        });
    }
    case 0x0E: {  // Read Multiple
        if (size < 5) return notSupported();
        auto handles = std::make_shared<std::vector<uint16_t>>();
        for (size_t at = 1; at + 1 < size; at += 2) handles->push_back(read16(request, at));
        auto collected = std::make_shared<Bytes>();
        auto next = std::make_shared<std::function<void(size_t)>>();
        *next = [this, handles, collected, next, answer, mtu](size_t index) {
            if (index == handles->size()) {
                Bytes out{0x0F};
                out.insert(out.end(), collected->begin(), collected->begin() + std::ptrdiff_t(std::min(collected->size(), mtu - 1)));
                *next = nullptr;  // let the chain go
                return answer(out);
            }
            const uint16_t handle = (*handles)[index];
            readValue(handle, [handles, collected, next, answer, index, handle](ValueResult result) {
                if (auto* code = std::get_if<uint8_t>(&result)) {
                    auto keep = *next;
                    *next = nullptr;
                    return answer(errorResponse(0x0E, handle, *code));
                }
                append(*collected, std::get<Bytes>(result));
                auto step = *next;
                step(index + 1);
            });
        };
        auto start = *next;
        return start(0);
    }
    case 0x12: {  // Write Request
        if (size < 3) return notSupported();
        const uint16_t handle = read16(request, 1);
        return writeValue(handle, Bytes(request.begin() + 3, request.end()), false, [answer, handle](std::optional<uint8_t> error) {
            if (error) return answer(errorResponse(0x12, handle, *error));
            answer({0x13});
        });
    }
    case 0x16: {  // Prepare Write
        if (size < 5) return notSupported();
        const uint16_t handle = read16(request, 1);
        const Attribute* a = attribute(handle);
        if (!a) return fail(handle, invalidHandle);
        const auto* characteristic = std::get_if<CharacteristicValue>(&a->source);
        const bool writable = std::holds_alternative<Descriptor>(a->source) ||
                              std::holds_alternative<Configuration>(a->source) ||
                              (characteristic && (characteristic->properties & 0x0C));
        if (!writable) return fail(handle, writeNotPermitted);
        if (m_prepared.size() >= maximumPrepared) return fail(handle, prepareQueueFull);
        m_prepared.push_back({handle, read16(request, 3), Bytes(request.begin() + 5, request.end())});
        Bytes out{0x17};
        out.insert(out.end(), request.begin() + 1, request.end());
        return answer(out);
    }
    case 0x18: {  // Execute Write
        if (size < 2) return notSupported();
        std::vector<Prepared> prepared = std::move(m_prepared);
        m_prepared.clear();
        if (request[1] != 1) return answer({0x19});
        auto values = std::make_shared<std::vector<std::pair<uint16_t, Bytes>>>();
        for (const auto& part : prepared) {
            auto found = std::find_if(values->begin(), values->end(), [&](const auto& v) { return v.first == part.handle; });
            if (found == values->end()) {
                Bytes value(size_t(part.offset), 0);
                append(value, part.value);
                values->emplace_back(part.handle, std::move(value));
                continue;
            }
            Bytes& value = found->second;
            if (value.size() < size_t(part.offset) + part.value.size()) value.resize(size_t(part.offset) + part.value.size(), 0);
            std::copy(part.value.begin(), part.value.end(), value.begin() + part.offset);
        }
        auto next = std::make_shared<std::function<void(size_t)>>();
        *next = [this, values, next, answer](size_t index) {
            if (index == values->size()) {
                *next = nullptr;
                return answer({0x19});
            }
            const uint16_t handle = (*values)[index].first;
            writeValue(handle, (*values)[index].second, false, [next, answer, index, handle](std::optional<uint8_t> error) {
                auto step = *next;
                if (error) {
                    *next = nullptr;
                    return answer(errorResponse(0x18, handle, *error));
                }
                step(index + 1);
            });
        };
        auto start = *next;
        return start(0);
    }
    default: return notSupported();
    }
}

}  // namespace korvane
