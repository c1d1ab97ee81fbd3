#include "hypervisor/platform/ACPI.h"

#include "hypervisor/platform/AML.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace korvane {

using Bytes = ACPI::Bytes;

namespace {

void put(Bytes& out, size_t offset, uint64_t value, int bytes) {
    if (out.size() < offset + bytes) out.resize(offset + bytes, 0);
    for (int i = 0; i < bytes; ++i) out[offset + i] = uint8_t(value >> (8 * i));
}

void putText(Bytes& out, size_t offset, const std::string& text) {
    if (out.size() < offset + text.size()) out.resize(offset + text.size(), 0);
    std::memcpy(out.data() + offset, text.data(), text.size());
}

void require(bool condition, const char* what) {
    if (!condition) AML::internalError(what);
}

void padTo8(Bytes& blob) {
    while (blob.size() % 8) blob.push_back(0);
}

// A table: its header with the final length, then the body.
Bytes table(const char* signature, uint8_t revision, const Bytes& body) {
    Bytes out = ACPI::tableHeader(signature, revision, 36 + body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Loader {
    Bytes script;
    Bytes& entry(uint32_t command) {
        size_t at = script.size();
        script.resize(at + 128, 0);
        put(script, at, command, 4);
        current = at;
        return script;
    }
    void name(size_t offset, const std::string& file) {
        require(file.size() <= 56, "table-loader file name longer than 56 bytes");
        putText(script, current + offset, file);
    }
    void allocate(const std::string& file, uint32_t alignment, uint8_t zone) {
        entry(1);
        name(4, file);
        put(script, current + 60, alignment, 4);
        put(script, current + 64, zone, 1);
    }
    void addPointer(const std::string& destination, uint64_t offset, uint8_t size, const std::string& source) {
        require(offset <= 0xFFFFFFFF, "table-loader offset does not fit 32 bits");
        entry(2);
        name(4, destination);
        name(60, source);
        put(script, current + 116, offset, 4);
        put(script, current + 120, size, 1);
    }
    void addChecksum(const std::string& file, uint64_t offset, uint64_t start, uint64_t length) {
        require(offset <= 0xFFFFFFFF && start <= 0xFFFFFFFF && length <= 0xFFFFFFFF,
                "table-loader range does not fit 32 bits");
        entry(3);
        name(4, file);
        put(script, current + 60, offset, 4);
        put(script, current + 64, start, 4);
        put(script, current + 68, length, 4);
    }
    size_t current = 0;
};

}  // namespace

uint32_t ACPI::readUInt32(const Bytes& bytes, size_t offset) {
    require(offset + 4 <= bytes.size(), "read past the end of an ACPI table");
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

Bytes ACPI::tableHeader(const char* signature, uint8_t revision, uint64_t length) {
    require(std::strlen(signature) == 4, "ACPI signature must have 4 letters");
    require(length <= 0xFFFFFFFF, "ACPI table longer than 32 bits can say");
    Bytes out(36, 0);
    putText(out, 0, signature);
    put(out, 4, length, 4);
    out[8] = revision;
    putText(out, 10, "BRISEL");
    putText(out, 16, "BRISEL  ");
    put(out, 24, 1, 4);
    putText(out, 28, "KRVN");
    put(out, 32, 1, 4);
    return out;
}

Bytes ACPI::genericAddress(uint64_t address) {
    Bytes out{0, 32, 0, 3};
    put(out, 4, address, 8);
    return out;
}

Bytes ACPI::makeFADT() const {
    Bytes body(276 - 36, 0);
    put(body, 112 - 36, 0x00100000, 4);
    put(body, 129 - 36, 3, 2);
    put(body, 131 - 36, 3, 1);
    put(body, 140 - 36, 0, 8);
    return table("FACP", 6, body);
}

Bytes ACPI::makeMADT() const {
    require(cpuMPIDRs.size() <= 0xFFFFFFFF, "CPU index does not fit 32 bits");
    require(gicRedistributorSize <= 0xFFFFFFFF, "redistributor region longer than 32 bits can say");
    Bytes body(8, 0);
    for (size_t i = 0; i < cpuMPIDRs.size(); ++i) {
        Bytes gicc(80, 0);
        gicc[0] = 0x0B;
        gicc[1] = 80;
        put(gicc, 4, i, 4);
        put(gicc, 8, i, 4);
        put(gicc, 12, 1, 4);
        put(gicc, 20, 23, 4);
        put(gicc, 68, cpuMPIDRs[i], 8);
        body.insert(body.end(), gicc.begin(), gicc.end());
    }
    Bytes distributor(24, 0);
    distributor[0] = 0x0C;
    distributor[1] = 24;
    put(distributor, 8, gicDistributor, 8);
    distributor[20] = 3;
    body.insert(body.end(), distributor.begin(), distributor.end());
    Bytes redistributor(16, 0);
    redistributor[0] = 0x0E;
    redistributor[1] = 16;
    put(redistributor, 4, gicRedistributors, 8);
    put(redistributor, 12, gicRedistributorSize, 4);
    body.insert(body.end(), redistributor.begin(), redistributor.end());
    if (gicMSIFrame) {
        require(gicMSIFrame->count <= 0xFFFF && gicMSIFrame->firstSPI <= 0xFFFF, "MSI frame SPIs do not fit 16 bits");
        Bytes frame(24, 0);
        frame[0] = 0x0D;
        frame[1] = 24;
        put(frame, 8, gicMSIFrame->base, 8);
        put(frame, 16, 1, 4);
        put(frame, 20, gicMSIFrame->count, 2);
        put(frame, 22, gicMSIFrame->firstSPI, 2);
        body.insert(body.end(), frame.begin(), frame.end());
    }
    return table("APIC", 5, body);
}

namespace {
Bytes processorNode(uint32_t flags, uint32_t parent, uint32_t id) {
    Bytes node(20, 0);
    node[1] = 20;
    put(node, 4, flags, 4);
    put(node, 8, parent, 4);
    put(node, 12, id, 4);
    return node;
}
}  // namespace

Bytes ACPI::makePPTT() const {
    Bytes body = processorNode(0x11, 0, 0);
    for (size_t i = 0; i < cpuMPIDRs.size(); ++i) {
        Bytes leaf = processorNode(0x0A, 36, uint32_t(i));
        body.insert(body.end(), leaf.begin(), leaf.end());
    }
    return table("PPTT", 2, body);
}

Bytes ACPI::makeGTDT() const {
    Bytes body(96 - 36, 0);
    put(body, 0, ~uint64_t(0), 8);
    const uint32_t timers[4] = {29, 30, 27, 26};
    for (int i = 0; i < 4; ++i) {
        put(body, 48 - 36 + 8 * i, timers[i], 4);
        put(body, 52 - 36 + 8 * i, 4, 4);
    }
    put(body, 80 - 36, ~uint64_t(0), 8);
    return table("GTDT", 2, body);
}

Bytes ACPI::makeSPCR() const {
    Bytes body(80 - 36, 0);
    body[0] = 3;
    Bytes address = genericAddress(uart);
    std::copy(address.begin(), address.end(), body.begin() + (40 - 36));
    body[52 - 36] = 8;
    put(body, 54 - 36, uartInterrupt, 4);
    body[58 - 36] = 7;
    body[60 - 36] = 1;
    body[62 - 36] = 3;
    put(body, 64 - 36, 0xFFFF, 2);
    put(body, 66 - 36, 0xFFFF, 2);
    return table("SPCR", 2, body);
}

Bytes ACPI::makeDBG2() const {
    const std::string ns = "\\_SB.COM0";
    Bytes info(38, 0);
    put(info, 1, 38 + ns.size() + 1, 2);
    info[3] = 1;
    put(info, 4, ns.size() + 1, 2);
    put(info, 6, 38, 2);
    put(info, 12, 0x8000, 2);
    put(info, 14, 3, 2);
    put(info, 18, 22, 2);
    put(info, 20, 34, 2);
    Bytes address = genericAddress(uart);
    std::copy(address.begin(), address.end(), info.begin() + 22);
    put(info, 34, 4096, 4);
    info.insert(info.end(), ns.begin(), ns.end());
    info.push_back(0);
    Bytes body(8, 0);
    put(body, 0, 44, 4);
    put(body, 4, 1, 4);
    body.insert(body.end(), info.begin(), info.end());
    return table("DBG2", 0, body);
}

Bytes ACPI::makeMCFG() const {
    if (!pcie) return {};
    require(pcie->busCount >= 1 && pcie->busCount <= 256, "PCIe bus count outside 1...256");
    Bytes body(24, 0);
    put(body, 8, pcie->ecam, 8);
    body[8 + 11] = uint8_t(pcie->busCount - 1);
    return table("MCFG", 1, body);
}

Bytes ACPI::makeTPM2() const {
    if (!tpm) return {};
    Bytes body(76 - 36, 0);
    put(body, 40 - 36, *tpm, 8);
    put(body, 48 - 36, 7, 4);
    return table("TPM2", 4, body);
}

// ---- The DSDT ----

Bytes ACPI::genericDevice(const Device& supplied) {
    using namespace AML;
    Bytes children = cat({name("_HID", string(supplied.hid)), name("_UID", zero)});
    if (!supplied.memory.empty() || !supplied.interrupts.empty()) {
        Bytes descriptors;
        for (const auto& range : supplied.memory) {
            Bytes d = memory32Fixed(range.base, range.size);
            descriptors.insert(descriptors.end(), d.begin(), d.end());
        }
        for (uint32_t interrupt : supplied.interrupts) {
            Bytes d = extendedInterrupt(0x01, interrupt);
            descriptors.insert(descriptors.end(), d.begin(), d.end());
        }
        children = cat({children, name("_CRS", resourceTemplate(descriptors))});
    }
    return device(supplied.name, cat({children, supplied.extra}));
}

Bytes ACPI::tpmDSM() {
    using namespace AML;
    const Bytes arg0{0x68}, arg2{0x6A};
    const Bytes values[9] = {
        buffer({0xFF, 0x01}), string("1.3"), one, package({zero, zero}), integer(2), package({zero, zero, zero}),
        integer(3), one, zero,
    };
    Bytes functions;
    for (uint64_t k = 0; k < 9; ++k) {
        Bytes test = ifThen(lEqual(arg2, integer(k)), returnValue(values[k]));
        functions.insert(functions.end(), test.begin(), test.end());
    }
    Bytes body = cat({ifThen(lEqual(arg0, toUUID("3dddfaa6-361b-4eb4-a424-8d10089d1653")), functions),
                      returnValue(buffer({0x00}))});
    return method("_DSM", 0x04, body);
}

Bytes ACPI::batteryDevices(uint64_t registers) {
    using namespace AML;
    Bytes fields = cat({fieldElement("BPRS", 1), fieldElement("BACN", 1), fieldElement(std::nullopt, 30)});
    for (const char* register32 : {"BSTT", "BRAT", "BREM", "BVOL", "BDCP", "BFCP", "BDVO", "BWRN", "BLOW", "BCYC"})
        fields = cat({fields, fieldElement(std::string(register32), 32)});
    const Bytes present = namePath("\\_SB_.BAT0.BPRS");
    const Bytes unknown = integer(0xFFFFFFFF);
    Bytes bixp = package({zero, zero, zero, zero, one, zero, zero, zero, zero, integer(100000), unknown, unknown,
                          unknown, unknown, one, one, string("Mac Battery"), string(""), string("LION"),
                          string("Brisel")});
    Bytes battery = device(
        "BAT0",
        cat({name("_HID", eisaId("PNP0C0A")), name("_UID", one), name("_PCL", package({namePath("\\_SB_")})),
             operationRegion("BREG", registers, 44), field("BREG", fields),
             method("_STA", 0x00, cat({ifThen(present, returnValue(integer(0x1F))), returnValue(zero)})),
             name("BIXP", bixp),
             method("_BIX", 0x08,
                    copyFieldsAndReturn("BIXP", {{2, "BDCP"}, {3, "BFCP"}, {5, "BDVO"}, {6, "BWRN"}, {7, "BLOW"},
                                                 {8, "BCYC"}})),
             name("BSTP", package({zero, zero, zero, zero})),
             method("_BST", 0x08, copyFieldsAndReturn("BSTP", {{0, "BSTT"}, {1, "BRAT"}, {2, "BREM"}, {3, "BVOL"}}))}));
    Bytes adapter = device(
        "ADP0",
        cat({name("_HID", string("ACPI0003")), name("_UID", zero), name("_PCL", package({namePath("\\_SB_")})),
             method("_STA", 0x00, cat({ifThen(present, returnValue(integer(0x0F))), returnValue(zero)})),
             method("_PSR", 0x00, returnValue(namePath("\\_SB_.BAT0.BACN")))}));
    return cat({battery, adapter});
}

Bytes ACPI::locationDevice(uint64_t registers) {
    using namespace AML;
    require(registers <= 0xFFFFFFFF, "location registers at or above 4 GiB");
    return device("LOC0", cat({name("_HID", string("BRSL0001")), name("_UID", zero),
                               name("_CRS", resourceTemplate(memory32Fixed(registers, 0x1000))),
                               operationRegion("LREG", registers + 8, 4), field("LREG", fieldElement("LAVL", 32)),
                               method("_STA", 0x00,
                                      cat({ifThen(namePath("\\_SB_.LOC0.LAVL"), returnValue(integer(0x0F))),
                                           returnValue(zero)}))}));
}

Bytes ACPI::pciRootDevices(bool directGSI) const {
    using namespace AML;
    require(pcie.has_value(), "PCI devices without a PCIe host bridge");
    require(pcie->busCount >= 1 && pcie->busCount <= 65536, "PCIe bus count outside 1...65536");
    require(pcie->mmioSize > 0 && pcie->mmio <= 0xFFFFFFFF && pcie->mmioSize - 1 <= 0xFFFFFFFF - pcie->mmio,
            "32-bit PCI window empty or not below 4 GiB");
    Bytes out;
    for (uint32_t n = 0; n < 4; ++n) {
        Bytes interrupt = resourceTemplate(extendedInterrupt(0x01, 35 + n));
        out = cat({out, device("GSI" + std::to_string(n),
                               cat({name("_HID", eisaId("PNP0C0F")), name("_UID", integer(n)), name("_PRS", interrupt),
                                    name("_CRS", interrupt), method("_SRS", 0x01, {})}))});
    }
    Bytes windows = cat({wordBusNumber(0, uint64_t(pcie->busCount - 1)),
                         dwordMemory(pcie->mmio, pcie->mmio + pcie->mmioSize - 1)});
    if (pcieHigh) {
        require(pcieHigh->size > 0 && pcieHigh->size - 1 <= UINT64_MAX - pcieHigh->base,
                "64-bit PCI window empty or wrapping");
        windows = cat({windows, qwordMemory(pcieHigh->base, pcieHigh->base + pcieHigh->size - 1)});
    }
    uint64_t ecamSize = uint64_t(pcie->busCount) << 20;
    require(ecamSize - 1 <= UINT64_MAX - pcie->ecam, "PCIe configuration space wrapping");
    Bytes configurationSpace = pcie->ecam + ecamSize - 1 <= 0xFFFFFFFF
                                   ? memory32Fixed(pcie->ecam, ecamSize)
                                   : qwordMemory(pcie->ecam, pcie->ecam + ecamSize - 1);
    std::vector<Bytes> routes;
    for (uint64_t d = 0; d < 32; ++d) {
        for (uint64_t p = 0; p < 4; ++p) {
            uint64_t link = (d + p) & 3;
            Bytes source = directGSI ? zero : namePath("GSI" + std::to_string(link));
            Bytes sourceIndex = directGSI ? integer(35 + link) : zero;
            routes.push_back(package({integer(d << 16 | 0xFFFF), integer(p), source, sourceIndex}));
        }
    }
    return cat({out, device("PCI0", cat({name("_HID", eisaId("PNP0A08")), name("_CID", eisaId("PNP0A03")),
                                         name("_SEG", zero), name("_BBN", zero), name("_UID", zero),
                                         name("_CCA", one), name("_CRS", resourceTemplate(windows)),
                                         name("_PRT", package(routes))})),
                // The configuration space belongs to the motherboard: without a device that
                // claims it, Linux reports the missing reservation as a firmware bug.
                device("RES0", cat({name("_HID", eisaId("PNP0C02")), name("_UID", zero),
                                    name("_CRS", resourceTemplate(configurationSpace))}))});
}

Bytes ACPI::makeDSDT() const { return makeDSDT(processHasDirectGSI()); }

Bytes ACPI::makeDSDT(bool directGSI) const {
    using namespace AML;
    Bytes content;
    auto add = [&](const Bytes& more) { content.insert(content.end(), more.begin(), more.end()); };
    for (size_t i = 0; i < cpuMPIDRs.size(); ++i) {
        char cpuName[24];
        std::snprintf(cpuName, sizeof cpuName, "C%03zX", i);
        add(device(cpuName, cat({name("_HID", string("ACPI0007")), name("_UID", integer(i))})));
    }
    add(genericDevice({"COM0", "ARMH0011", {{uart, 0x1000}}, {uartInterrupt}, {}}));
    for (const auto& supplied : devices) add(genericDevice(supplied));
    if (tpm) {
        require(*tpm >= 0x40, "TPM control area below 0x40");
        add(genericDevice({"TPM0", "MSFT0101", {{*tpm - 0x40, 0x1000}}, {}, tpmDSM()}));
    }
    if (powerButtonInterrupt) add(device("PWRB", cat({name("_HID", eisaId("PNP0C0C")), name("_UID", zero)})));
    if (battery) add(batteryDevices(battery->registers));
    if (location) add(locationDevice(location->registers));
    std::vector<std::pair<uint32_t, Bytes>> events;
    if (powerButtonInterrupt) events.push_back({*powerButtonInterrupt, notify("\\_SB_.PWRB", integer(0x80))});
    if (battery)
        events.push_back({battery->interrupt, cat({notify("\\_SB_.ADP0", integer(0x80)),
                                                   notify("\\_SB_.BAT0", integer(0x80))})});
    if (location) events.push_back({location->interrupt, notify("\\_SB_.LOC0", one)});
    if (!events.empty()) {
        Bytes interrupts, handlers;
        for (const auto& [gsi, notification] : events) {
            interrupts = cat({interrupts, extendedInterrupt(0x03, gsi)});
            handlers = cat({handlers, ifThen(lEqual({0x68}, integer(gsi)), notification)});
        }
        add(device("GED0", cat({name("_HID", string("ACPI0013")), name("_UID", zero),
                                name("_CRS", resourceTemplate(interrupts)), method("_EVT", 0x01, handlers)})));
    }
    if (pcie) add(pciRootDevices(directGSI));
    return table("DSDT", 2, scope("\\_SB_", content));
}

ACPI::Files ACPI::build() const {
    const std::string rsdpFile = "etc/acpi/rsdp", tablesFile = "etc/acpi/tables";
    Loader loader;
    loader.allocate(rsdpFile, 16, 2);
    loader.allocate(tablesFile, 64, 1);

    Bytes blob = makeDSDT();
    auto append = [&](const Bytes& tableBytes) {
        padTo8(blob);
        uint64_t offset = blob.size();
        blob.insert(blob.end(), tableBytes.begin(), tableBytes.end());
        return offset;
    };
    uint64_t fadt = append(makeFADT());
    loader.addPointer(tablesFile, fadt + 140, 8, tablesFile);
    std::vector<uint64_t> entries{fadt};
    std::vector<uint64_t> checksummed{0, fadt};
    std::vector<uint64_t> others;
    for (const Bytes& tableBytes : {makeMADT(), makePPTT(), makeGTDT(), makeSPCR(), makeDBG2(), makeMCFG(), makeTPM2()}) {
        if (tableBytes.empty()) continue;  // MCFG or TPM2 left out
        uint64_t offset = append(tableBytes);
        entries.push_back(offset);
        others.push_back(offset);
    }
    Bytes xsdtBody;
    for (uint64_t entry : entries) {
        Bytes field(8, 0);
        put(field, 0, entry, 8);
        xsdtBody.insert(xsdtBody.end(), field.begin(), field.end());
    }
    uint64_t xsdt = append(table("XSDT", 1, xsdtBody));
    for (size_t k = 0; k < entries.size(); ++k) loader.addPointer(tablesFile, xsdt + 36 + 8 * k, 8, tablesFile);
    checksummed.push_back(xsdt);
    checksummed.insert(checksummed.end(), others.begin(), others.end());
    for (uint64_t offset : checksummed) loader.addChecksum(tablesFile, offset + 9, offset, readUInt32(blob, offset + 4));

    Bytes rsdp(36, 0);
    putText(rsdp, 0, "RSD PTR ");
    putText(rsdp, 9, "BRISEL");
    rsdp[15] = 2;
    put(rsdp, 20, 36, 4);
    put(rsdp, 24, xsdt, 8);
    loader.addPointer(rsdpFile, 24, 8, tablesFile);
    loader.addChecksum(rsdpFile, 8, 0, 20);
    loader.addChecksum(rsdpFile, 32, 0, 36);
    return {std::move(rsdp), std::move(blob), std::move(loader.script)};
}

bool processHasDirectGSI() {
    static const bool found = [] {
        std::ifstream file("/proc/self/cmdline", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t start = all.find('\0');  // skip the program's own name
        while (start != std::string::npos && start + 1 < all.size()) {
            size_t end = all.find('\0', start + 1);
            if (all.compare(start + 1, end == std::string::npos ? std::string::npos : end - start - 1, "--direct-gsi") == 0)
                return true;
            start = end;
        }
        return false;
    }();
    return found;
}

}  // namespace korvane
