#include "hypervisor/engine/MachineSnapshot.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/SnapshotError.h"
#include "foundation/AtomicFile.h"
#include "foundation/PropertyList.h"

#include <limits>

namespace korvane {

namespace {

using brisel::PropertyList;

[[noreturn]] void damaged(const std::string& what) { throw SnapshotError::incompatible("its " + what + " is damaged"); }

const PropertyList& required(const PropertyList& dictionary, const char* key, const std::string& where) {
    const PropertyList* value = dictionary.find(key);
    if (!value) damaged(where + " has no \"" + key + "\" and");
    return *value;
}

// The property list keeps 64-bit patterns: unsigned values come back through their bits.
uint64_t bits(const PropertyList& value, const std::string& what) {
    if (!value.is(PropertyList::Kind::integer)) damaged(what);
    return uint64_t(value.integer());
}

uint64_t bounded(const PropertyList& value, uint64_t maximum, const std::string& what) {
    uint64_t result = bits(value, what);
    if (result > maximum) damaged(what);
    return result;
}

PropertyList::Array alternating(const auto& map) {
    PropertyList::Array array;
    for (const auto& [key, value] : map) {
        array.emplace_back(int64_t(key));
        array.emplace_back(int64_t(value));
    }
    return array;
}

template <class Key>
std::map<Key, uint64_t> readAlternating(const PropertyList& value, const std::string& what) {
    if (!value.is(PropertyList::Kind::array) || value.array().size() % 2 != 0) damaged(what);
    std::map<Key, uint64_t> map;
    const auto& array = value.array();
    for (size_t i = 0; i < array.size(); i += 2)
        map[Key(bounded(array[i], std::numeric_limits<Key>::max(), what))] = bits(array[i + 1], what);
    return map;
}

PropertyList encodeCPU(const CPUState& cpu) {
    PropertyList::Dictionary dictionary;
    PropertyList::Array registers, simd;
    for (uint64_t value : cpu.registers) registers.emplace_back(int64_t(value));
    for (const auto& bytes : cpu.simd) simd.emplace_back(PropertyList::Data{bytes});
    dictionary["registers"] = std::move(registers);
    dictionary["simd"] = std::move(simd);
    dictionary["system"] = alternating(cpu.system);
    dictionary["interface"] = alternating(cpu.interface);
    dictionary["trapped"] = alternating(cpu.trapped);
    dictionary["vtimerMasked"] = cpu.vtimerMasked;
    dictionary["mpidr"] = int64_t(cpu.mpidr);
    return dictionary;
}

CPUState decodeCPU(const PropertyList& value, const std::string& where) {
    if (!value.is(PropertyList::Kind::dictionary)) damaged(where);
    CPUState cpu;
    const auto& registers = required(value, "registers", where);
    if (!registers.is(PropertyList::Kind::array) || registers.array().size() > CPUState::registerCount) damaged(where + " registers");
    for (const auto& r : registers.array()) cpu.registers.push_back(bits(r, where + " registers"));
    const auto& simd = required(value, "simd", where);
    if (!simd.is(PropertyList::Kind::array) || simd.array().size() > CPUState::simdCount) damaged(where + " SIMD registers");
    for (const auto& q : simd.array()) {
        if (!q.is(PropertyList::Kind::data) || q.data().bytes.size() > 16) damaged(where + " SIMD registers");
        cpu.simd.push_back(q.data().bytes);
    }
    cpu.system = readAlternating<uint16_t>(required(value, "system", where), where + " system registers");
    cpu.interface = readAlternating<uint16_t>(required(value, "interface", where), where + " interrupt-controller registers");
    cpu.trapped = readAlternating<uint32_t>(required(value, "trapped", where), where + " trapped registers");
    const auto& masked = required(value, "vtimerMasked", where);
    if (!masked.is(PropertyList::Kind::boolean)) damaged(where + " timer mask");
    cpu.vtimerMasked = masked.boolean();
    cpu.mpidr = bits(required(value, "mpidr", where), where + " affinity");
    return cpu;
}

}  // namespace

std::vector<uint8_t> MachineSnapshot::encode() const {
    PropertyList::Dictionary dictionary;
    dictionary["version"] = version;
    dictionary["ramSize"] = int64_t(ramSize);
    dictionary["cpuCount"] = cpuCount;
    dictionary["counter"] = int64_t(counter);
    PropertyList::Array list;
    // An off CPU is an empty dictionary: no CPU record is ever empty.
    for (const auto& cpu : cpus) list.push_back(cpu ? encodeCPU(*cpu) : PropertyList(PropertyList::Dictionary{}));
    dictionary["cpus"] = std::move(list);
    dictionary["gic"] = PropertyList::Data{gic};
    PropertyList::Dictionary states;
    for (const auto& [key, blob] : devices) states[key] = PropertyList::Data{blob};
    dictionary["devices"] = std::move(states);
    if (framebuffer) {
        PropertyList::Array bytes;
        for (uint8_t byte : *framebuffer) bytes.emplace_back(int64_t(byte));
        dictionary["framebuffer"] = std::move(bytes);
    }
    return PropertyList(std::move(dictionary)).encode(PropertyList::Format::binary);
}

MachineSnapshot MachineSnapshot::decode(std::span<const uint8_t> bytes) {
    PropertyList root = PropertyList::decode(bytes, largestFile);
    if (!root.is(PropertyList::Kind::dictionary)) damaged("record");
    MachineSnapshot snapshot;
    const std::string where = "record";
    const auto& version = required(root, "version", where);
    if (!version.is(PropertyList::Kind::integer)) damaged("version");
    snapshot.version = version.integer();
    snapshot.ramSize = bits(required(root, "ramSize", where), "memory size");
    snapshot.cpuCount = int64_t(bounded(required(root, "cpuCount", where), maximumCPUs, "CPU count"));
    snapshot.counter = bits(required(root, "counter", where), "counter");
    const auto& cpus = required(root, "cpus", where);
    if (!cpus.is(PropertyList::Kind::array) || int64_t(cpus.array().size()) != snapshot.cpuCount) damaged("CPU list");
    for (size_t i = 0; i < cpus.array().size(); ++i) {
        const auto& cpu = cpus.array()[i];
        if (cpu.is(PropertyList::Kind::dictionary) && cpu.dictionary().empty()) snapshot.cpus.emplace_back();
        else snapshot.cpus.emplace_back(decodeCPU(cpu, "CPU " + std::to_string(i)));
    }
    const auto& gic = required(root, "gic", where);
    if (!gic.is(PropertyList::Kind::data)) damaged("interrupt controller state");
    snapshot.gic = gic.data().bytes;
    const auto& devices = required(root, "devices", where);
    if (!devices.is(PropertyList::Kind::dictionary)) damaged("device list");
    for (const auto& [key, blob] : devices.dictionary()) {
        if (!blob.is(PropertyList::Kind::data)) damaged("state of the device \"" + key + "\"");
        snapshot.devices[key] = blob.data().bytes;
    }
    if (const PropertyList* framebuffer = root.find("framebuffer")) {
        if (!framebuffer->is(PropertyList::Kind::array) || framebuffer->array().size() < 28 || framebuffer->array().size() > 4096)
            damaged("framebuffer");
        std::vector<uint8_t> content;
        for (const auto& byte : framebuffer->array()) content.push_back(uint8_t(bounded(byte, 0xFF, "framebuffer")));
        snapshot.framebuffer = std::move(content);
    }
    return snapshot;
}

void MachineSnapshot::write(const std::filesystem::path& path, size_t limit) const {
    std::vector<uint8_t> bytes = encode();
    if (bytes.size() > limit)
        throw EngineError::guest("The machine's state is too large to save: " + std::to_string(bytes.size() >> 20) +
                                 " MB, where a restore reads at most " + std::to_string(limit >> 20) + " MB.");
    brisel::writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0600);
}

MachineSnapshot MachineSnapshot::read(const std::filesystem::path& path) {
    std::string bytes = brisel::readFileContents(path, largestFile);
    return decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void fuzzMachineSnapshot(std::span<const uint8_t> input) {
    std::optional<MachineSnapshot> snapshot;
    try {
        snapshot = MachineSnapshot::decode(input);
    } catch (const std::exception&) {
        return;  // refused with a sentence: what hostile input should get
    }
    auto again = MachineSnapshot::decode(snapshot->encode());
    if (!(again == *snapshot)) __builtin_trap();
}

}  // namespace korvane
