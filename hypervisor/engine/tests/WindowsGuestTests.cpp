#include "hypervisor/engine/WindowsGuest.h"

#include "hypervisor/engine/WindowsKernelSearch.h"
#include "hypervisor/engine/tests/FakeGuestCPU.h"
#include "hypervisor/engine/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

namespace korvane {
namespace {

using hypervisor::Reg;
using hypervisor::SystemRegister;
using testing::FakeGuestCPU;

constexpr uint64_t vectors = 0xFFFF800000400000ull;
constexpr uint64_t recorderAt = vectors - 0x100000;
constexpr uint64_t sweepAt = vectors + 0x200000;  // the ADRP of the sweep test
constexpr uint64_t enlightenments = sweepAt + 0x2000 + 0x340 + 0x28;

// The exception-history recorder: MOV X9, X18; LDR X10, [X9, #field]; CBZ X10; NOP; MRS X11,
// PMCCNTR_EL0; LDR X12, [X9, #field].
std::vector<uint32_t> recorderCode(uint32_t fieldWords = 0x30) {
    uint32_t load = 0xF9400000 | fieldWords << 10 | 9 << 5;
    return {0xAA1203E9, load | 10, 0xB400020A, 0xD503201F, 0xD53B9D0B, load | 12};
}

// The sweep test: ADRP X8, +2 pages; ADD X8, X8, #0x340; LDR W9, [X8, #0x28]; TBZ W9, #25;
// MOV X10, X18; ADD X11, X10, #set; MOVZ X12, #0x40.
std::vector<uint32_t> sweepCode(uint32_t set = 0x100) {
    return {0xD0000008, 0x910D0108, 0xB9402909, 0x36C80049, 0xAA1203EA, 0x91000000 | set << 10 | 10 << 5 | 11, 0xD280080C};
}

// Guest memory as a sparse map of code words; everything else reads as zero.
struct CodeImage {
    std::map<uint64_t, std::vector<uint32_t>> code;
    int reads = 0;
    GuestByteReader reader() {
        return [this](uint64_t address, int64_t length) {
            ++reads;
            std::vector<uint8_t> bytes(static_cast<size_t>(length));
            for (const auto& [at, words] : code) {
                for (size_t i = 0; i < words.size(); ++i) {
                    uint64_t a = at + 4 * i;
                    if (a >= address && a + 4 <= address + uint64_t(length)) std::memcpy(&bytes[a - address], &words[i], 4);
                }
            }
            return bytes;
        };
    }
};

TEST(WindowsKernelSearch, RecognisesTheCodeShapes) {
    using Kind = KernelSearchResult::Kind;
    const WindowsKernel::Recorder recorder{recorderAt, 0x180};
    const IcacheSweep sweep{enlightenments, 0x140};
    const struct {
        const char* name;
        std::map<uint64_t, std::vector<uint32_t>> code;
        Kind kind;
        std::optional<WindowsKernel::Recorder> recorder;
        std::optional<IcacheSweep> sweep;
    } cases[] = {
        {"both", {{recorderAt, recorderCode()}, {sweepAt, sweepCode()}}, Kind::found, recorder, sweep},
        {"recorder twice, same field", {{recorderAt, recorderCode()}, {vectors + 0x8000, recorderCode()}}, Kind::found, recorder, {}},
        {"recorders that disagree", {{recorderAt, recorderCode()}, {vectors + 0x8000, recorderCode(0x31)}, {sweepAt, sweepCode()}},
         Kind::found, {}, sweep},
        {"sweeps that disagree", {{sweepAt, sweepCode()}, {sweepAt + 0x100, sweepCode(0x108)}}, Kind::unrecognized, {}, {}},
        // The sweep test sits in the last window, its ADRP in the margin before the first word.
        {"at the edges of the range", {{vectors + 0x1000000 - 0x10008, sweepCode()}, {vectors - 0x2000000, recorderCode()}},
         Kind::found, WindowsKernel::Recorder{vectors - 0x2000000, 0x180},
         IcacheSweep{((vectors + 0x1000000 - 0x10008) & ~0xFFFull) + 0x2368, 0x140}},
        {"no MOV from X18 anywhere", {{sweepAt, {0xD0000008, 0x910D0108, 0xB9402909}}}, Kind::notYet, {}, {}},
        {"beyond the range", {{vectors + 0x1000000, sweepCode()}}, Kind::notYet, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CodeImage image{c.code};
        KernelSearchResult result = searchWindowsKernel(vectors + 0x800, image.reader());
        EXPECT_EQ(result.kind, c.kind);
        if (c.kind == Kind::found) {
            EXPECT_EQ(result.kernel.recorder, c.recorder);
            EXPECT_EQ(result.kernel.sweep, c.sweep);
        }
        if (c.kind == Kind::unrecognized) {
            EXPECT_EQ(result.vectors, vectors + 0x800);
        }
    }
    CodeImage firmware{{{0x40000000, recorderCode()}}};
    EXPECT_EQ(searchWindowsKernel(0x40000800, firmware.reader()).kind, Kind::notYet);
    EXPECT_EQ(firmware.reads, 0) << "nothing is read while the vectors are the firmware's";
}

TEST(WindowsKernelSearch, SpinCountGlobals) {
    // ADRP X8, +1 page; LDR W9, [X8, #0x10]; then MRS X10, CNTFRQ_EL0 and MOVK X11, #0xB2D0, LSL #16.
    auto image = [](std::vector<std::pair<uint64_t, uint32_t>> words, size_t size = 0x4000) {
        std::vector<uint8_t> bytes(size);
        for (auto [offset, word] : words) std::memcpy(&bytes[offset], &word, 4);
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> offsets;
    } cases[] = {
        {"markers in either order",
         image({{0x2100, 0xB0000008}, {0x2104, 0xB9401109}, {0x2110, 0xF2B65A0B}, {0x2140, 0xD53BE00A},
                {0x800, 0xB0000008}, {0x804, 0xB9400909}, {0x808, 0xD53BE00A}, {0x80C, 0xF2B65A0B}}),
         {0x1008, 0x3010}},
        {"a marker too far away", image({{0x100, 0xB0000008}, {0x104, 0xB9401109}, {0x108, 0xD53BE00A}, {0x14C, 0xF2B65A0B}}), {}},
        {"load through another register", image({{0x100, 0xB0000008}, {0x104, 0xB9401129}, {0x108, 0xD53BE00A}, {0x10C, 0xF2B65A0B}}), {}},
        {"a negative page", image({{0x3000, 0xF0FFFFE8}, {0x3004, 0xB9401109}, {0x3008, 0xD53BE00A}, {0x300C, 0xF2B65A0B}}), {0x2010}},
        {"too small to hold the shape", image({{0, 0xB0000008}, {4, 0xB9401109}, {8, 0xD53BE00A}, {12, 0xF2B65A0B}}, 80), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findSpinCountGlobals(c.bytes), c.offsets);
    }
}

// A Windows-like guest: kernel code around the vectors, a KPCR with a history pointer and the
// enlightenment word, all mapped through the CPU's tables.
class WindowsGuestTest : public ::testing::Test {
protected:
    static constexpr uint64_t kpcr = 0xFFFF800001000000ull;
    static constexpr uint64_t historyPointer = 0xFFFF800002000080ull;

    void SetUp() override {
        cpu.map(recorderAt, 0x1000);
        cpu.writeWords(recorderAt, recorderCode());
        cpu.map(sweepAt, 0x1000);
        cpu.writeWords(sweepAt, sweepCode());
        cpu.map(enlightenments & ~0xFFFull, 0x1000);
        cpu.writeValue<uint32_t>(enlightenments, 0x1);
        cpu.map(kpcr, 0x1000);
        cpu.writeValue<uint64_t>(kpcr + 0x180, historyPointer);
        cpu.system[SystemRegister::VBAR_EL1] = vectors;
        cpu.system[SystemRegister::TPIDR_EL1] = kpcr | 0x40;
        cpu.registers[18] = kpcr;
        cpu.registers[uint32_t(Reg::cpsr)] = 0x3C5;
        cpu.registers[uint32_t(Reg::pc)] = recorderAt + 0x1000;
    }

    std::unique_ptr<WindowsGuest> make(WindowsGuest::Settings settings = {}) {
        WindowsGuest::Hooks hooks;
        hooks.now = [this] { return ticks; };
        hooks.ticksPerSecond = 1000;
        hooks.hasStopped = [] { return true; };
        hooks.countExit = [this](const std::string& key) { counted.push_back(key); };
        settings.lockSpin = 0;  // no watcher thread in these tests
        return std::make_unique<WindowsGuest>(settings, hooks);
    }

    FakeGuestCPU cpu{64 << 20};
    uint64_t ticks = 10'000;
    std::vector<std::string> counted;
};

TEST_F(WindowsGuestTest, RecognisedKernelLosesItsHistoryAndSweepsByHypercall) {
    auto guest = make();
    cpu.registers[0] = 0x19;
    guest->handleHypercall(cpu);
    EXPECT_EQ(cpu.registers[0], 2u);

    uint64_t lastCheck = 0;
    guest->windowsKernelCheck(cpu, lastCheck);
    ASSERT_TRUE(guest->windowsKernel());
    EXPECT_EQ(lastCheck, ticks);
    EXPECT_EQ(cpu.loadVirtual<uint64_t>(kpcr + 0x180), 0u);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(enlightenments), 0x1u | 1u << 25);
    EXPECT_EQ(guest->sweepFlagPhysical(), cpu.virtualMemory().translate(enlightenments));

    cpu.registers[0] = 0xABCD0019;
    guest->handleHypercall(cpu);
    EXPECT_EQ(cpu.registers[0], 0u);
    EXPECT_EQ(counted, (std::vector<std::string>{"hypercall 0x19", "sweep"}));

    // Within two seconds nothing is looked at again; the kernel sets the pointer again later.
    cpu.writeValue<uint64_t>(kpcr + 0x180, historyPointer);
    ticks += 1500;
    guest->windowsKernelCheck(cpu, lastCheck);
    EXPECT_EQ(cpu.loadVirtual<uint64_t>(kpcr + 0x180), historyPointer);
    ticks += 1000;
    guest->windowsKernelCheck(cpu, lastCheck);
    EXPECT_EQ(cpu.loadVirtual<uint64_t>(kpcr + 0x180), 0u);

    guest->withdrawSweepFlag(cpu.bytes.data(), cpu.bytes.size());
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(enlightenments), 0x1u);
}

TEST_F(WindowsGuestTest, HistoryIsLeftWhereItIsNotSafeToClear) {
    const struct {
        const char* name;
        std::function<void(FakeGuestCPU&)> change;
        bool done;
        uint64_t pointer;
    } cases[] = {
        {"inside the recorder", [](FakeGuestCPU& c) { c.registers[uint32_t(Reg::pc)] = recorderAt + 0x10; }, false, historyPointer},
        {"in user mode", [](FakeGuestCPU& c) { c.registers[uint32_t(Reg::cpsr)] = 0; }, false, historyPointer},
        {"X18 is not this processor's KPCR", [](FakeGuestCPU& c) { c.system[SystemRegister::TPIDR_EL1] = 0xFFFF800001001000ull; },
         false, historyPointer},
        {"not an aligned kernel pointer",
         [](FakeGuestCPU& c) { c.writeValue<uint64_t>(kpcr + 0x180, historyPointer + 8); }, true, historyPointer + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.change(cpu);
        WindowsGuest::Settings settings;
        settings.keepsIcacheIPIs = true;
        auto guest = make(settings);
        uint64_t lastCheck = 0;
        guest->windowsKernelCheck(cpu, lastCheck);
        EXPECT_EQ(lastCheck != 0, c.done);
        EXPECT_EQ(cpu.loadVirtual<uint64_t>(kpcr + 0x180), c.pointer);
        EXPECT_EQ(cpu.loadVirtual<uint32_t>(enlightenments), 0x1u) << "IPIs are kept";
    }
}

TEST_F(WindowsGuestTest, SwitchFileBringsIPIsBack) {
    testing::TemporaryFolder folder;
    std::ofstream(folder / "switch") << "ipis\n";
    auto guest = make({.icacheSwitchPath = (folder / "switch").string()});
    cpu.writeValue<uint32_t>(enlightenments, 0x1u | 1u << 25);
    uint64_t lastCheck = 0;
    guest->windowsKernelCheck(cpu, lastCheck);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(enlightenments), 0x1u);
    EXPECT_FALSE(guest->sweepFlagPhysical());
    std::ofstream(folder / "switch") << "hypercall\n";
    ticks += 3000;
    guest->windowsKernelCheck(cpu, lastCheck);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(enlightenments), 0x1u | 1u << 25);
}

TEST_F(WindowsGuestTest, UnknownKernelsAreGivenUpOnAfterThreeSearches) {
    // Only a MOV from X18: a kernel, but no shape known.
    cpu.writeWords(recorderAt, {0xAA1203E9, 0, 0});
    cpu.writeWords(sweepAt, {0, 0, 0});
    auto guest = make();
    uint64_t lastCheck = 0;
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 5; ++round) {
        guest->windowsKernelCheck(cpu, lastCheck);
        ticks += 1000;  // within the five seconds between searches
        guest->windowsKernelCheck(cpu, lastCheck);
        ticks += 5000;
    }
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(guest->windowsKernel());
    size_t first = trace.find("neither its exception history nor its cache sweeps");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(trace.find("neither its exception history", first + 1), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Windows' kernel"), std::string::npos) << "the kernel may be any guest's: " << trace;
    // Now the code appears, but no search starts again.
    cpu.writeWords(recorderAt, recorderCode());
    guest->windowsKernelCheck(cpu, lastCheck);
    EXPECT_FALSE(guest->windowsKernel());
}

// A user process of a Windows guest: TEB, PEB, loader data and a module list, each entry with its
// base, size and UTF-16 name.
class ProcessTest : public ::testing::Test {
protected:
    static constexpr uint64_t teb = 0x7FF0000, peb = 0x7FF1000, loader = 0x7FF2000, entries = 0x7FF3000,
                              names = 0x7FF4000, ntdll = 0x7FFA0000;

    void build(const std::vector<std::string>& modules) {
        cpu.map(teb, 0x5000);
        cpu.map(ntdll, 0x4000);
        cpu.writeValue<uint64_t>(teb + 0x60, peb);
        cpu.writeValue<uint64_t>(peb + 0x18, loader);
        uint64_t head = loader + 0x10;
        uint64_t previous = head;
        for (size_t i = 0; i < modules.size(); ++i) {
            uint64_t entry = entries + 0x100 * i, name = names + 0x100 * i;
            cpu.writeValue<uint64_t>(previous == head ? head : previous, entry);
            cpu.writeValue<uint64_t>(entry + 0x30, modules[i] == "NTDLL.DLL" ? ntdll : 0x10000 * (i + 1));
            cpu.writeValue<uint32_t>(entry + 0x40, 0x4000);
            cpu.writeValue<uint16_t>(entry + 0x58, uint16_t(modules[i].size() * 2));
            cpu.writeValue<uint64_t>(entry + 0x60, name);
            std::u16string wide(modules[i].begin(), modules[i].end());
            cpu.write(name, wide.data(), wide.size() * 2);
            previous = entry;
        }
        cpu.writeValue<uint64_t>(previous, head);
        // ntdll's spin-count global at +0x1010, read by the recognised load at +0x100.
        cpu.writeWords(ntdll + 0x100, {0xB0000008, 0xB9401109, 0xD53BE00A, 0xF2B65A0B});
        cpu.writeValue<uint32_t>(ntdll + 0x1010, 10240);
        cpu.registers[uint32_t(Reg::cpsr)] = 0;
        cpu.registers[18] = teb;
    }

    static WindowsGuest::Settings spin() {
        WindowsGuest::Settings settings;
        settings.lockSpin = 4096;
        return settings;
    }

    WindowsGuest guest{spin(), {}};
    FakeGuestCPU cpu;
};

TEST_F(ProcessTest, PrismProcessGetsTheEngineSpinValue) {
    build({"App.exe", "NTDLL.DLL", "xtajit64.dll"});
    ::testing::internal::CaptureStderr();
    guest.relieveLockSpin(cpu);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), 10240u) << "only vCPUs asked to look do";
    guest.requestLockSpin({cpu.vcpu});
    guest.relieveLockSpin(cpu);
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), 4096u);
    EXPECT_EQ(guest.lockSpinGlobals(), (LockSpinGlobals{ntdll, {0x1010}}));
    EXPECT_NE(trace.find("Windows' lock spin: ntdll's at +0x1010"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Windows' lock spin: 4096 cycles in app.exe, which runs under Prism"), std::string::npos) << trace;

    // Examined once: a word the process sets back stays.
    cpu.writeValue<uint32_t>(ntdll + 0x1010, 10240);
    guest.requestLockSpin({cpu.vcpu});
    guest.relieveLockSpin(cpu);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), 10240u);
}

TEST_F(ProcessTest, OtherProcessesAreLeftAlone) {
    const struct {
        const char* name;
        std::vector<std::string> modules;
        uint64_t cpsr;
        bool examined;
    } cases[] = {
        {"native Arm64 process", {"app.exe", "NTDLL.DLL"}, 0, true},
        {"kernel mode", {"app.exe", "NTDLL.DLL", "xtajit64.dll"}, 0x3C5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuestCPU fresh;
        cpu = std::move(fresh);
        WindowsGuest own{spin(), {}};
        build(c.modules);
        cpu.registers[uint32_t(Reg::cpsr)] = c.cpsr;
        own.requestLockSpin({cpu.vcpu});
        own.relieveLockSpin(cpu);
        EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), 10240u);
        // Caught in user mode with Prism loaded later: examined only if it was not yet.
        cpu.registers[uint32_t(Reg::cpsr)] = 0;
        cpu.write(names, u"xtajit64", 16);
        cpu.writeValue<uint16_t>(entries + 0x58, 16);
        own.requestLockSpin({cpu.vcpu});
        own.relieveLockSpin(cpu);
        EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), c.examined ? 10240u : 4096u);
    }
}

TEST_F(ProcessTest, BrokenModuleListsPostponeTheExamination) {
    build({"app.exe", "NTDLL.DLL", "xtajit64.dll"});
    cpu.writeValue<uint64_t>(entries + 0x100, 0x7FFF0003);  // a misaligned next entry
    guest.requestLockSpin({cpu.vcpu});
    guest.relieveLockSpin(cpu);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), 10240u);
    cpu.writeValue<uint64_t>(entries + 0x100, entries + 0x200);  // repaired: examined at the next kick
    guest.requestLockSpin({cpu.vcpu});
    guest.relieveLockSpin(cpu);
    EXPECT_EQ(cpu.loadVirtual<uint32_t>(ntdll + 0x1010), 4096u);
}

}  // namespace
}  // namespace korvane
