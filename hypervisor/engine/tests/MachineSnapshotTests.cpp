#include "hypervisor/engine/MachineSnapshot.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/SnapshotError.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"
#include "foundation/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

// GCC 12 warns wrongly about assigning into a variant-holding value inside std::function bodies.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace korvane {
namespace {

using brisel::PropertyList;

MachineSnapshot sample() {
    MachineSnapshot snapshot;
    snapshot.version = 1;
    snapshot.ramSize = 0x40000000;
    snapshot.cpuCount = 3;
    snapshot.counter = 0xFFFFFFFFFFFFFFF0ull;  // above the signed range: kept through its bits
    CPUState cpu;
    for (uint64_t i = 0; i < CPUState::registerCount; ++i) cpu.registers.push_back(i * 0x1111111111111111ull);
    for (uint8_t i = 0; i < CPUState::simdCount; ++i) cpu.simd.push_back(std::vector<uint8_t>(16, i));
    cpu.system = {{0xC080, 0x30D00801}, {0xC600, 0xFFFF800000010000ull}};
    cpu.interface = {{0xC230, 0xF0}};
    cpu.trapped = {{0x12345678, 7}};
    cpu.vtimerMasked = true;
    cpu.mpidr = 0;
    snapshot.cpus = {cpu, std::nullopt, cpu};
    snapshot.cpus[2]->mpidr = 2;
    snapshot.gic = {1, 2, 3, 4};
    snapshot.devices = {{"uart", {9, 8, 7}}, {"rtc", {}}};
    snapshot.framebuffer = std::vector<uint8_t>(28, 0x42);
    return snapshot;
}

TEST(MachineSnapshot, RoundTripsAndIsAPlainPropertyList) {
    testing::TemporaryFolder folder;
    MachineSnapshot snapshot = sample();
    snapshot.write(folder / "machine.plist");
    struct stat info {};
    ASSERT_EQ(stat((folder / "machine.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(MachineSnapshot::read(folder / "machine.plist"), snapshot);

    // An independent reader sees the keys and the alternating key/value arrays.
    std::string command = "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                          "print(sorted(d), d['cpuCount'], d['cpus'][1], d['cpus'][0]['system'][:2], len(d['cpus'][0]['simd'][5]))\" " +
                          (folder / "machine.plist").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(std::string(line),
              "['counter', 'cpuCount', 'cpus', 'devices', 'framebuffer', 'gic', 'ramSize', 'version'] 3 {} [49280, 818939905]"
              " 16\n");
}

// A record a restore would refuse for its size is not written at all: the save fails instead of
// leaving a session that can never come back.
TEST(MachineSnapshot, ARecordTooLargeToReadIsNotWritten) {
    testing::TemporaryFolder folder;
    MachineSnapshot snapshot = sample();
    snapshot.devices["gpu"] = std::vector<uint8_t>(64 << 10, 0x5A);
    EXPECT_THROW(snapshot.write(folder / "machine.plist", 32 << 10), EngineError);
    EXPECT_FALSE(std::filesystem::exists(folder / "machine.plist"));
    snapshot.write(folder / "machine.plist", 128 << 10);
    EXPECT_EQ(MachineSnapshot::read(folder / "machine.plist"), snapshot);
}

TEST(MachineSnapshot, DamagedRecordsFailWithASentence) {
    auto encoded = PropertyList::decode(sample().encode());
    using Change = std::function<void(PropertyList&)>;
    auto cpu0 = [](PropertyList& root) -> PropertyList& { return root["cpus"].array()[0]; };
    const struct {
        const char* name;
        Change change;
        const char* reason;
    } cases[] = {
        {"a SIMD register longer than 16 bytes",
         [&](PropertyList& r) { cpu0(r)["simd"].array()[3] = PropertyList::Data{std::vector<uint8_t>(17)}; },
         "its CPU 0 SIMD registers is damaged"},
        {"33 SIMD registers", [&](PropertyList& r) { cpu0(r)["simd"].array().push_back(PropertyList::Data{}); },
         "its CPU 0 SIMD registers is damaged"},
        {"36 general registers", [&](PropertyList& r) { cpu0(r)["registers"].array().push_back(int64_t(0)); },
         "its CPU 0 registers is damaged"},
        {"a system register number beyond 16 bits", [&](PropertyList& r) { cpu0(r)["system"].array()[0] = int64_t(0x10000); },
         "its CPU 0 system registers is damaged"},
        {"a key without a value", [&](PropertyList& r) { cpu0(r)["interface"].array().pop_back(); },
         "its CPU 0 interrupt-controller registers is damaged"},
        {"a negative trapped register number", [&](PropertyList& r) { cpu0(r)["trapped"].array()[0] = int64_t(-1); },
         "its CPU 0 trapped registers is damaged"},
        {"a text where a number belongs", [&](PropertyList& r) { cpu0(r)["mpidr"] = "zero"; }, "its CPU 0 affinity is damaged"},
        {"a CPU count that doesn't match the list", [](PropertyList& r) { r["cpuCount"] = int64_t(4); }, "its CPU list is damaged"},
        {"a negative CPU count", [](PropertyList& r) { r["cpuCount"] = int64_t(-3); }, "its CPU count is damaged"},
        {"a missing counter", [](PropertyList& r) { r.dictionary().erase("counter"); },
         "its record has no \"counter\" and is damaged"},
        {"a framebuffer byte above 255", [](PropertyList& r) { r["framebuffer"].array()[5] = int64_t(256); },
         "its framebuffer is damaged"},
        {"a short framebuffer", [](PropertyList& r) { r["framebuffer"].array().resize(20); }, "its framebuffer is damaged"},
        {"a device state that isn't data", [](PropertyList& r) { r["devices"]["uart"] = int64_t(1); },
         "its state of the device \"uart\" is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyList root = encoded;
        c.change(root);
        auto bytes = root.encode();
        try {
            MachineSnapshot::decode(bytes);
            ADD_FAILURE() << "decoded";
        } catch (const SnapshotError& error) {
            EXPECT_EQ(error.reason(), c.reason);
            EXPECT_TRUE(std::string(error.what()).starts_with("The saved session can't be restored: ")) << error.what();
        }
    }
    // Short SIMD values are kept (a restore pads them); unknown keys are ignored.
    PropertyList root = encoded;
    cpu0(root)["simd"].array()[0] = PropertyList::Data{{1, 2}};
    root["future"] = "ignored";
    EXPECT_EQ(MachineSnapshot::decode(root.encode()).cpus[0]->simd[0], (std::vector<uint8_t>{1, 2}));
    // Bytes that aren't a property list fail in the reader.
    std::vector<uint8_t> garbage{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2};
    EXPECT_ANY_THROW(MachineSnapshot::decode(garbage));
}

TEST(MachineSnapshot, ReplaysFuzzInputs) {
    auto folder = std::filesystem::path(__FILE__).parent_path() / ".." / "fuzz" / "inputs" / "snapshot";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int replayed = 0, decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        fuzzMachineSnapshot(bytes);
        ++replayed;
        try {
            MachineSnapshot::decode(bytes);
            ++decoded;
        } catch (const std::exception&) {
        }
    }
    EXPECT_GT(replayed, 0);
    EXPECT_GT(decoded, 0) << "the inputs hold at least one good record";
}

}  // namespace
}  // namespace korvane
