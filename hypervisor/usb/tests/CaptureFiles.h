#pragma once
// Capture files of a test's sessions in the forms that independent decoders read: the Linux
// usbmon records of a USB session in a pcap file, and the HCI packets of a Bluetooth session in a
// btsnoop file. Decoding them with other tools checks what the devices say against readers that
// were not written with them.
#include "hypervisor/usb/USBDevice.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane {

namespace capture {

inline void putLittle(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
inline void putBig(Bytes& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}
inline bool writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// What a command printed on its standard output (its standard error goes with it).
inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    // tshark's warning about running as root is not part of what it decoded.
    const std::string root = "Running as user \"root\"";
    if (text.compare(0, root.size(), root) == 0) text.erase(0, text.find('\n') + 1);
    return text;
}
inline bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace capture

// URBs as usbmon reports them (the 64-byte "mmapped" header), a submission and a completion each.
class UsbmonCapture {
public:
    enum Kind : uint8_t { isochronous = 0, interrupt = 1, control = 2, bulk = 3 };

    void controlTransfer(uint8_t device, const std::array<uint8_t, 8>& setup, const Bytes& out, const Bytes& in,
                         int status = 0) {
        const uint16_t length = uint16_t(setup[6] | setup[7] << 8);
        const bool toHost = setup[0] & 0x80;
        const uint64_t urb = ++m_urbs;
        record(urb, 'S', control, toHost ? 0x80 : 0x00, device, setup.data(), length, toHost ? Bytes{} : out, -115);
        record(urb, 'C', control, toHost ? 0x80 : 0x00, device, nullptr, uint32_t(toHost ? in.size() : out.size()),
               toHost ? in : Bytes{}, status);
    }
    void bulkOut(uint8_t device, uint8_t endpoint, const Bytes& data, int status = 0) {
        const uint64_t urb = ++m_urbs;
        record(urb, 'S', bulk, endpoint, device, nullptr, uint32_t(data.size()), data, -115);
        record(urb, 'C', bulk, endpoint, device, nullptr, uint32_t(data.size()), {}, status);
    }
    void bulkIn(uint8_t device, uint8_t endpoint, uint32_t requested, const Bytes& data, int status = 0) {
        const uint64_t urb = ++m_urbs;
        record(urb, 'S', bulk, uint8_t(endpoint | 0x80), device, nullptr, requested, {}, -115);
        record(urb, 'C', bulk, uint8_t(endpoint | 0x80), device, nullptr, uint32_t(data.size()), data, status);
    }

    bool write(const std::filesystem::path& path) const {
        Bytes file;
        capture::putLittle(file, 0xA1B2C3D4, 4);
        capture::putLittle(file, 2, 2);
        capture::putLittle(file, 4, 2);
        capture::putLittle(file, 0, 8);
        capture::putLittle(file, 262144, 4);
        capture::putLittle(file, 220, 4);  // USB packets with Linux usbmon's 64-byte header
        file.insert(file.end(), m_packets.begin(), m_packets.end());
        return capture::writeFile(path, file);
    }

private:
    void record(uint64_t urb, char type, Kind kind, uint8_t endpoint, uint8_t device, const uint8_t* setup,
                uint32_t length, const Bytes& data, int status) {
        const uint64_t microseconds = 1'000'000 + 100 * uint64_t(++m_records);
        Bytes header;
        capture::putLittle(header, urb, 8);
        header.push_back(uint8_t(type));
        header.push_back(kind);
        header.push_back(endpoint);
        header.push_back(device);
        capture::putLittle(header, 1, 2);  // bus
        header.push_back(setup ? 0 : uint8_t('-'));
        header.push_back(data.empty() ? uint8_t(endpoint & 0x80 ? '<' : '>') : 0);
        capture::putLittle(header, microseconds / 1'000'000, 8);
        capture::putLittle(header, microseconds % 1'000'000, 4);
        capture::putLittle(header, uint32_t(status), 4);
        capture::putLittle(header, length, 4);
        capture::putLittle(header, data.size(), 4);
        for (int i = 0; i < 8; ++i) header.push_back(setup ? setup[i] : 0);
        capture::putLittle(header, 0, 16);  // interval, start frame, transfer flags, descriptors
        header.insert(header.end(), data.begin(), data.end());
        capture::putLittle(m_packets, microseconds / 1'000'000, 4);
        capture::putLittle(m_packets, microseconds % 1'000'000, 4);
        capture::putLittle(m_packets, header.size(), 4);
        capture::putLittle(m_packets, header.size(), 4);
        m_packets.insert(m_packets.end(), header.begin(), header.end());
    }

    Bytes m_packets;
    uint64_t m_urbs = 0x1000, m_records = 0;
};

// HCI packets with their UART packet-type byte, as btsnoop's H4 datalink holds them.
class BtsnoopCapture {
public:
    enum Type : uint8_t { command = 1, acl = 2, event = 4 };

    void sent(Type type, const Bytes& packet) { record(type, packet, false); }
    void received(Type type, const Bytes& packet) { record(type, packet, true); }

    bool write(const std::filesystem::path& path) const {
        Bytes file{'b', 't', 's', 'n', 'o', 'o', 'p', 0};
        capture::putBig(file, 1, 4);
        capture::putBig(file, 1002, 4);
        file.insert(file.end(), m_packets.begin(), m_packets.end());
        return capture::writeFile(path, file);
    }

private:
    void record(Type type, const Bytes& packet, bool received) {
        // Microseconds since the year 0, the format's epoch; 2026 is near enough.
        const uint64_t stamp = 0x00DCDDB30F2F8000ull + 1'798'000'000'000'000ull + 1000 * uint64_t(++m_records);
        const uint32_t flags = (received ? 1u : 0u) | (type == acl ? 0u : 2u);
        capture::putBig(m_packets, packet.size() + 1, 4);
        capture::putBig(m_packets, packet.size() + 1, 4);
        capture::putBig(m_packets, flags, 4);
        capture::putBig(m_packets, 0, 4);
        capture::putBig(m_packets, stamp, 8);
        m_packets.push_back(type);
        m_packets.insert(m_packets.end(), packet.begin(), packet.end());
    }

    Bytes m_packets;
    uint64_t m_records = 0;
};

}  // namespace korvane
