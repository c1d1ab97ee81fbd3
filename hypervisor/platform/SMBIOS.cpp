#include "hypervisor/platform/SMBIOS.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane {

std::string HardwareIdentity::hex(int start, int end) const {
    start = std::clamp(start, 0, 16);
    end = std::clamp(end, start, 16);
    std::string out;
    char digits[3];
    for (int i = start; i < end; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", uuid[i]);
        out += digits;
    }
    return out;
}

std::array<uint8_t, 16> HardwareIdentity::smbiosUUID() const {
    std::array<uint8_t, 16> out = uuid;
    std::reverse(out.begin(), out.begin() + 4);
    std::reverse(out.begin() + 4, out.begin() + 6);
    std::reverse(out.begin() + 6, out.begin() + 8);
    return out;
}

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& out, size_t offset, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[offset + i] = uint8_t(value >> (8 * i));
}

// One structure: header, the formatted bytes at offsets 4..length-1, the string set.
void structure(Bytes& table, uint8_t type, uint16_t handle, Bytes formatted, const std::vector<std::string>& strings) {
    if (formatted.size() < 4 || formatted.size() > 255) {
        std::fprintf(stderr, "SMBIOS structure of type %d has a length that does not fit\n", type);
        std::abort();
    }
    formatted[0] = type;
    formatted[1] = uint8_t(formatted.size());
    put(formatted, 2, handle, 2);
    table.insert(table.end(), formatted.begin(), formatted.end());
    for (const auto& text : strings) {
        table.insert(table.end(), text.begin(), text.end());
        table.push_back(0);
    }
    if (strings.empty()) table.push_back(0);
    table.push_back(0);
}

}  // namespace

SMBIOSTables buildSMBIOS(const std::optional<HardwareIdentity>& identity, uint64_t cpuCount) {
    Bytes table;

    Bytes bios(0x18, 0);
    bios[0x04] = 1;
    bios[0x05] = 2;
    bios[0x08] = 3;
    put(bios, 0x0A, 0x08, 8);
    bios[0x13] = 0x1C;
    bios[0x14] = 1;
    bios[0x16] = 0xFF;
    bios[0x17] = 0xFF;
    structure(table, 0, 0x0000, bios, {"Brisel", "1.0", "10/09/2026"});

    // System, baseboard and enclosure are always there: guests name the machine from them. Without
    // an identity the UUID is zero ("not set", as SMBIOS defines it) and the serials are left out.
    std::string systemSerial = identity ? identity->systemSerial() : "";
    std::string boardSerial = identity ? identity->baseboardSerial() : "";
    auto serialStrings = [](std::vector<std::string> strings, const std::string& serial) {
        if (!serial.empty()) strings.push_back(serial);
        return strings;
    };

    Bytes system(0x1B, 0);
    system[0x04] = 1;
    system[0x05] = 2;
    system[0x06] = 3;
    system[0x07] = identity ? 4 : 0;
    if (identity) {
        auto uuid = identity->smbiosUUID();
        std::copy(uuid.begin(), uuid.end(), system.begin() + 0x08);
    }
    system[0x18] = 0x06;
    system[0x19] = identity ? 5 : 4;
    system[0x1A] = identity ? 6 : 5;
    std::vector<std::string> systemStrings = serialStrings({"Brisel", "Brisel Virtual Machine", "1.0"}, systemSerial);
    systemStrings.insert(systemStrings.end(), {"Brisel", "Virtual Machine"});
    structure(table, 1, 0x0100, system, systemStrings);

    Bytes board(0x0F, 0);
    board[0x04] = 1;
    board[0x05] = 2;
    board[0x06] = 3;
    board[0x07] = identity ? 4 : 0;
    board[0x09] = 0x01;
    put(board, 0x0B, 0x0300, 2);
    board[0x0D] = 0x0A;
    structure(table, 2, 0x0200, board, serialStrings({"Brisel", "Brisel Virtual Machine", "1.0"}, boardSerial));

    Bytes enclosure(0x15, 0);
    enclosure[0x04] = 1;
    enclosure[0x05] = 0x01;
    enclosure[0x06] = 2;
    enclosure[0x07] = identity ? 3 : 0;
    enclosure[0x09] = 0x03;
    enclosure[0x0A] = 0x03;
    enclosure[0x0B] = 0x03;
    enclosure[0x0C] = 0x02;
    structure(table, 3, 0x0300, enclosure, serialStrings({"Brisel", "1.0"}, systemSerial));

    if (cpuCount >= 65536) {
        std::fprintf(stderr, "SMBIOS: %llu CPUs do not fit the processor structure\n", (unsigned long long)cpuCount);
        std::abort();
    }
    uint64_t count8 = cpuCount <= 1 ? 1 : std::min<uint64_t>(cpuCount, 255);
    uint64_t count16 = cpuCount <= 1 ? 1 : cpuCount;
    Bytes processor(0x30, 0);
    processor[0x04] = 1;
    processor[0x05] = 0x03;
    processor[0x06] = 0xFE;
    processor[0x07] = 2;
    put(processor, 0x08, 0x00000000610F0000ull, 8);
    processor[0x10] = 3;
    put(processor, 0x14, 3000, 2);
    put(processor, 0x16, 3000, 2);
    processor[0x18] = 0x41;
    processor[0x19] = 0x06;
    put(processor, 0x1A, 0xFFFF, 2);
    put(processor, 0x1C, 0xFFFF, 2);
    put(processor, 0x1E, 0xFFFF, 2);
    processor[0x23] = uint8_t(count8);
    processor[0x24] = uint8_t(count8);
    processor[0x25] = uint8_t(count8);
    put(processor, 0x26, cpuCount > 1 ? 0x2C : 0x24, 2);
    put(processor, 0x28, 0x0101, 2);
    put(processor, 0x2A, count16, 2);
    put(processor, 0x2C, count16, 2);
    put(processor, 0x2E, count16, 2);
    structure(table, 4, 0x0400, processor, {"CPU 0", "Apple", "Apple Silicon"});

    structure(table, 127, 0x7F00, Bytes(4, 0), {});

    Bytes anchor(24, 0);
    std::copy_n("_SM3_", 5, anchor.begin());
    anchor[6] = 0x18;
    anchor[7] = 3;
    anchor[10] = 1;
    put(anchor, 12, table.size(), 4);
    uint8_t sum = 0;
    for (uint8_t byte : anchor) sum = uint8_t(sum + byte);
    anchor[5] = uint8_t(-sum);
    return {std::move(anchor), std::move(table)};
}

}  // namespace korvane
