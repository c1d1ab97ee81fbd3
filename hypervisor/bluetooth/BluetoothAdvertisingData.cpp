#include "hypervisor/bluetooth/BluetoothAdvertisingData.h"

#include <algorithm>

namespace korvane {
namespace {

using Bytes = std::vector<uint8_t>;

struct Element {
    uint8_t type;
    Bytes data;
};

// Room left in a block for data after a two-byte header.
size_t room(const Bytes& block) { return block.size() + 2 <= BluetoothAdvertisingData::blockSize ? BluetoothAdvertisingData::blockSize - 2 - block.size() : 0; }

bool fits(const Bytes& block, size_t dataBytes) { return block.size() + dataBytes + 2 <= BluetoothAdvertisingData::blockSize; }

void append(Bytes& block, uint8_t type, const Bytes& data) {
    block.push_back(uint8_t(data.size() + 1));
    block.push_back(type);
    block.insert(block.end(), data.begin(), data.end());
}

// The UUIDs of a list grouped by size, 16-bit first, each group one element.
void uuidLists(const std::vector<BluetoothUUID>& uuids, const uint8_t (&types)[3], std::vector<Element>& elements) {
    const size_t sizes[3] = {2, 4, 16};
    for (int group = 0; group < 3; ++group) {
        Bytes data;
        for (const auto& uuid : uuids)
            if (uuid.bytes().size() == sizes[group]) data.insert(data.end(), uuid.bytes().begin(), uuid.bytes().end());
        if (!data.empty()) elements.push_back({types[group], std::move(data)});
    }
}

bool isCompleteServiceList(uint8_t type) { return type == 0x03 || type == 0x05 || type == 0x07; }

// A UTF-8 name cut to whole characters of at most `limit` bytes.
Bytes cutName(const std::string& name, size_t limit) {
    if (name.size() <= limit) return Bytes(name.begin(), name.end());
    size_t end = limit;
    // Back up to the start of the character the limit falls in.
    while (end > 0 && (uint8_t(name[end]) & 0xC0) == 0x80) --end;
    return Bytes(name.begin(), name.begin() + std::ptrdiff_t(end));
}

}  // namespace

std::pair<Bytes, Bytes> BluetoothAdvertisingData::encode(const BluetoothAdvertisingFields& fields) {
    std::vector<Element> elements;
    uuidLists(fields.serviceUUIDs, {0x03, 0x05, 0x07}, elements);
    if (fields.manufacturerData && !fields.manufacturerData->empty()) elements.push_back({0xFF, *fields.manufacturerData});
    for (const auto& [uuid, data] : fields.serviceData) {  // the map orders the UUIDs by their bytes
        const size_t size = uuid.bytes().size();
        const uint8_t type = size == 2 ? 0x16 : size == 4 ? 0x20 : 0x21;
        Bytes bytes = uuid.bytes();
        bytes.insert(bytes.end(), data.begin(), data.end());
        elements.push_back({type, std::move(bytes)});
    }
    if (fields.txPower) elements.push_back({0x0A, Bytes{uint8_t(*fields.txPower)}});
    uuidLists(fields.solicitedServiceUUIDs, {0x14, 0x1F, 0x15}, elements);

    Bytes advertising, response;
    if (fields.connectable) advertising = {0x02, 0x01, 0x06};
    const std::string name = fields.localName.value_or("");
    bool namePlaced = name.empty();
    auto placeName = [&] {
        const Bytes bytes(name.begin(), name.end());
        if (fits(advertising, bytes.size())) append(advertising, 0x09, bytes);
        else if (fits(response, bytes.size())) append(response, 0x09, bytes);
        else return;
        namePlaced = true;
    };
    auto place = [&](const Element& element) {
        if (fits(advertising, element.data.size())) {
            append(advertising, element.type, element.data);
        } else if (fits(response, element.data.size())) {
            append(response, element.type, element.data);
        } else if (isCompleteServiceList(element.type)) {
            // Split over both blocks under the incomplete type; what fits in neither is dropped.
            const size_t size = element.type == 0x03 ? 2 : element.type == 0x05 ? 4 : 16;
            size_t at = 0;
            for (Bytes* block : {&advertising, &response}) {
                const size_t count = std::min(room(*block) / size, (element.data.size() - at) / size);
                if (count == 0) continue;
                append(*block, uint8_t(element.type - 1),
                       Bytes(element.data.begin() + std::ptrdiff_t(at), element.data.begin() + std::ptrdiff_t(at + count * size)));
                at += count * size;
            }
        }
    };
    size_t lastNameAnchor = elements.size();
    for (size_t i = 0; i < elements.size(); ++i) {
        const uint8_t t = elements[i].type;
        if (isCompleteServiceList(t) || t == 0xFF || t == 0x16 || t == 0x20 || t == 0x21) lastNameAnchor = i;
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        place(elements[i]);
        if (i == lastNameAnchor && !namePlaced) placeName();
    }
    if (!namePlaced) {
        placeName();
        if (!namePlaced) {
            Bytes& shorter = advertising.size() < response.size() ? advertising : response;
            const size_t m = shorter.size();
            Bytes cut = cutName(name, m >= 30 ? 0 : 29 - m);
            if (!cut.empty()) append(shorter, 0x08, cut);
        }
    }
    return {advertising, response};
}

std::vector<std::pair<uint8_t, Bytes>> BluetoothAdvertisingData::parse(const Bytes& block) {
    std::vector<std::pair<uint8_t, Bytes>> pairs;
    for (size_t at = 0; at < block.size();) {
        const size_t length = block[at];
        if (length == 0 || at + 1 + length > block.size()) break;
        pairs.emplace_back(block[at + 1], Bytes(block.begin() + std::ptrdiff_t(at + 2), block.begin() + std::ptrdiff_t(at + 1 + length)));
        at += 1 + length;
    }
    return pairs;
}

}  // namespace korvane
