#include "hypervisor/engine/CPUDumps.h"

#include "hypervisor/engine/tests/FakeGuestCPU.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"
#include "foundation/PrivateFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace korvane {
namespace {

using hypervisor::Reg;
using hypervisor::SystemRegister;
using testing::FakeGuestCPU;

std::vector<uint8_t> contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

unsigned mode(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST(CPUDumps, TableWalkReports) {
    FakeGuestCPU cpu;
    uint64_t va = 0x12345000;
    cpu.map(va, 0x1000);
    std::string walk = CPUDumps::describeTableWalk(cpu, va);
    EXPECT_TRUE(walk.starts_with("TCR=0x100010 T0SZ=16 L0[0]@0x")) << walk;
    EXPECT_NE(walk.find(" L3[325]@0x"), std::string::npos) << walk;

    // A level-1 block ends the walk with no further item.
    FakeGuestCPU block;
    block.system[SystemRegister::TCR_EL1] = 25;  // starts at level 1
    block.store<uint64_t>(block.userRoot + 8, 0x40000000 | 1);
    walk = CPUDumps::describeTableWalk(block, 0x40000000 + 0x1234);
    EXPECT_EQ(walk, "TCR=0x19 T0SZ=25 L1[1]@0x" + [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%llx", (unsigned long long)(block.userRoot + 8));
        return std::string(text);
    }() + "=0x40000001");

    FakeGuestCPU low;
    low.system[SystemRegister::TTBR0_EL1] = 0x1000;
    EXPECT_EQ(CPUDumps::describeTableWalk(low, 0), "TCR=0x100010 T0SZ=16 L0 table 0x1000 not in RAM");
}

TEST(CPUDumps, DumpsArePrivateFiles) {
    testing::TemporaryFolder folder;
    FakeGuestCPU cpu;
    uint64_t code = 0xFFFF800000120000ull;
    cpu.map(code, 0x10000);
    cpu.writeValue<uint32_t>(code + 0x8004, 0xD503201F);
    cpu.registers[uint32_t(Reg::pc)] = code + 0x8004;
    cpu.registers[8] = 0xFFFF800000128000ull;

    CPUDumps dumps(folder / "dump.bin");
    dumps.dumpRAMPath = folder / "ram.bin";
    ::testing::internal::CaptureStderr();
    dumps.dumpCPU(cpu, 0);
    dumps.dumpCPU(cpu, 2);
    std::string trace = ::testing::internal::GetCapturedStderr();

    EXPECT_NE(trace.find("[korvane] dump CPU 0: PC=0xffff800000128004 CPSR=0x0 LR=0x0"), std::string::npos) << trace;
    EXPECT_NE(trace.find("[korvane] dump CPU 2: "), std::string::npos);
    EXPECT_NE(trace.find(" x19=0x0\n"), std::string::npos);
    EXPECT_NE(trace.find("[korvane] gic CPU 0: CVAL-now="), std::string::npos);
    EXPECT_NE(trace.find("RPR=0x0(err)"), std::string::npos);
    EXPECT_EQ(trace.find("gic SPIs: "), trace.rfind("gic SPIs: ")) << "only CPU 0 writes the SPI line";
    EXPECT_NE(trace.find("walk x8 0xffff800000128000: TCR="), std::string::npos) << trace;

    ASSERT_EQ(std::filesystem::file_size(folder / "ram.bin"), cpu.bytes.size());
    EXPECT_EQ(mode(folder / "ram.bin"), 0600u);
    auto dumped = contents(folder / "dump.bin");
    ASSERT_EQ(dumped.size(), 0x10000u);
    EXPECT_EQ(dumped[0x8004], 0x1F);
    EXPECT_EQ(mode(folder / "dump.bin"), 0600u);
    EXPECT_EQ(contents(folder / "dump-ffff800000120000.bin"), dumped);
    EXPECT_EQ(mode(folder / "dump-ffff800000120000.bin"), 0600u);

    // The named copy keeps the first dump of its block; the dump file always the latest.
    cpu.writeValue<uint32_t>(code + 0x8004, 0xD65F03C0);
    dumps.dumpCPU(cpu, 1);
    EXPECT_EQ(contents(folder / "dump.bin")[0x8004], 0xC0);
    EXPECT_EQ(contents(folder / "dump-ffff800000120000.bin")[0x8004], 0x1F);

    EXPECT_EQ(CPUDumps().dumpPath(), brisel::privateFolder() / "dump.bin");
}

TEST(CPUDumps, PendingDumpsAreTakenOnce) {
    CPUDumps dumps("/nonexistent/dump.bin");
    dumps.requestDumps({1, 2});
    EXPECT_TRUE(dumps.takePending(2));
    EXPECT_FALSE(dumps.takePending(2));
    EXPECT_FALSE(dumps.takePending(3));
}

TEST(CPUDumps, VectorBreakpointCatchesOneException) {
    testing::TemporaryFolder folder;
    FakeGuestCPU cpu;
    CPUDumps dumps(folder / "dump.bin");
    ::testing::internal::CaptureStderr();
    dumps.armVectorBreakpoint(cpu);
    EXPECT_FALSE(cpu.system.contains(SystemRegister::DBGBCR0_EL1)) << "not wanted yet";
    dumps.catchExceptions = true;
    cpu.system[SystemRegister::VBAR_EL1] = 0;
    dumps.armVectorBreakpoint(cpu);
    EXPECT_FALSE(cpu.system.contains(SystemRegister::DBGBCR0_EL1)) << "no vectors yet";
    cpu.system[SystemRegister::VBAR_EL1] = 0xFFFF800000010000ull;
    cpu.system[SystemRegister::MDSCR_EL1] = 1;
    dumps.armVectorBreakpoint(cpu);
    dumps.armVectorBreakpoint(cpu);
    EXPECT_EQ(cpu.system[SystemRegister::DBGBVR0_EL1], 0xFFFF800000010200ull);
    EXPECT_EQ(cpu.system[SystemRegister::DBGBCR0_EL1], 0x1E7u);
    EXPECT_EQ(cpu.system[SystemRegister::MDSCR_EL1], 0x8001u);

    cpu.system[SystemRegister::ELR_EL1] = 0x40001234;
    cpu.bytes[0x1234] = 0xAB;
    dumps.reportCaughtException(cpu);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.find("breakpoint on exception vector 0xffff800000010200"),
              trace.rfind("breakpoint on exception vector 0xffff800000010200"));
    EXPECT_NE(trace.find("caught exception: ESR_EL1=0x0 ELR_EL1=0x40001234"), std::string::npos) << trace;
    EXPECT_NE(trace.find("walk ELR: TCR="), std::string::npos);
    EXPECT_EQ(cpu.system[SystemRegister::DBGBCR0_EL1], 0u);
    EXPECT_FALSE(dumps.catchExceptions);
    auto dumped = contents(folder / "dump.bin");
    ASSERT_EQ(dumped.size(), 0x10000u);
    EXPECT_EQ(dumped[0x1234], 0xAB);
    EXPECT_EQ(mode(folder / "dump.bin"), 0600u);
}

}  // namespace
}  // namespace korvane
