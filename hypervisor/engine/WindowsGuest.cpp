#include "hypervisor/engine/WindowsGuest.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/engine/GuestCPU.h"
#include "hypervisor/device/Trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace korvane {

namespace {

using hypervisor::Reg;
using hypervisor::SystemRegister;

constexpr uint64_t ramBase = 0x40000000;
constexpr uint64_t never = ~uint64_t(0);
constexpr uint32_t sweepBit = 1u << 25;
constexpr uint32_t windowsSpinCount = 10240;

std::string format(const char* pattern, auto... values) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

void trace(const std::string& message) { writeTrace("korvane", message); }

// Host bytes of `length` at a guest-physical address in RAM (and at or above its base).
uint8_t* physical(const GuestMemory& ram, std::optional<uint64_t> address, uint64_t length) {
    if (!address || *address < ramBase) return nullptr;
    return ram.writablePointer(*address, length);
}

// UTF-16LE to UTF-8, with U+FFFD for what doesn't decode; ASCII letters lower-cased.
std::string lowerCaseName(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> units(bytes.size() / 2);
    for (size_t i = 0; i < units.size(); ++i) units[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    std::string text;
    auto append = [&](uint32_t c) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c < 0x80) {
            text += char(c);
        } else if (c < 0x800) {
            text += char(0xC0 | c >> 6);
            text += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += char(0xE0 | c >> 12);
            text += char(0x80 | (c >> 6 & 0x3F));
            text += char(0x80 | (c & 0x3F));
        } else {
            text += char(0xF0 | c >> 18);
            text += char(0x80 | (c >> 12 & 0x3F));
            text += char(0x80 | (c >> 6 & 0x3F));
            text += char(0x80 | (c & 0x3F));
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        uint16_t unit = units[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            append(0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit < 0xE000) {
            append(0xFFFD);
        } else {
            append(unit);
        }
    }
    return text;
}

}  // namespace

WindowsGuest::WindowsGuest(Settings settings, Hooks hooks) : m_settings(std::move(settings)), m_hooks(std::move(hooks)) {}

WindowsGuest::~WindowsGuest() {
    {
        std::lock_guard guard(m_watcherLock);
        m_ending = true;
    }
    m_watcherCondition.notify_all();
    std::thread watcher;
    {
        std::lock_guard guard(m_lockSpinLock);
        watcher = std::move(m_watcher);
    }
    if (watcher.joinable()) watcher.join();
}

std::optional<WindowsKernel> WindowsGuest::windowsKernel() const {
    std::lock_guard guard(m_kernelLock);
    return m_kernel;
}

std::optional<uint64_t> WindowsGuest::sweepFlagPhysical() const {
    std::lock_guard guard(m_kernelLock);
    return m_sweepFlagPhysical;
}

std::optional<LockSpinGlobals> WindowsGuest::lockSpinGlobals() const {
    std::lock_guard guard(m_lockSpinLock);
    return m_globals;
}

bool WindowsGuest::lockSpinWatching() const {
    std::lock_guard guard(m_lockSpinLock);
    return m_watching;
}

void WindowsGuest::windowsKernelCheck(GuestCPU& cpu, uint64_t& lastCheck) {
    uint64_t now = m_hooks.now();
    if (now - lastCheck <= 2 * m_hooks.ticksPerSecond) return;
    std::optional<WindowsKernel> kernel = windowsKernel();
    if (!kernel) kernel = throttledSearch(cpu);
    if (!kernel) return;
    startLockSpinWatcher();
    bool done = true;
    if (!m_settings.keepsExceptionHistory && kernel->recorder) done = turnHistoryOff(cpu, *kernel->recorder);
    if (!m_settings.keepsIcacheIPIs && kernel->sweep) {
        bool applied = applySweepFlag(cpu, *kernel->sweep);
        done = done && applied;
    }
    if (done) lastCheck = now;
}

std::optional<WindowsKernel> WindowsGuest::throttledSearch(GuestCPU& cpu) {
    uint64_t now = m_hooks.now();
    {
        std::lock_guard guard(m_kernelLock);
        if (m_nextSearch == never || now < m_nextSearch) return std::nullopt;
        m_nextSearch = now + 5 * m_hooks.ticksPerSecond;
    }
    GuestVirtualMemory memory = cpu.virtualMemory();
    uint64_t vbar = cpu.sysReg(SystemRegister::VBAR_EL1).value_or(0);
    KernelSearchResult result =
        searchWindowsKernel(vbar, [&](uint64_t address, int64_t length) { return memory.readBytes(address, length); });

    std::lock_guard guard(m_kernelLock);
    switch (result.kind) {
    case KernelSearchResult::Kind::found: {
        m_kernel = result.kernel;
        const WindowsKernel& kernel = result.kernel;
        if (kernel.recorder)
            trace(format("Windows' exception history: recorder at 0x%" PRIx64 ", KPCR+0x%" PRIx64 "; turned off on each CPU",
                         kernel.recorder->address, kernel.recorder->field));
        else
            trace("Windows' exception history: the kernel's recorder isn't one Brisel knows; left on");
        if (kernel.sweep)
            trace(format("Windows' instruction cache sweeps: HvlEnlightenments at 0x%" PRIx64 ", processor set at KPCR+0x%" PRIx64 "; %s",
                         kernel.sweep->enlightenments, kernel.sweep->processorSet,
                         m_settings.keepsIcacheIPIs ? "IPIs kept" : "by hypercall, without IPIs"));
        else
            trace("Windows' instruction cache sweeps: not ones Brisel knows; IPIs kept");
        return kernel;
    }
    case KernelSearchResult::Kind::unrecognized:
        if (result.vectors == m_vectors) {
            if (m_unrecognized++ == 2) {
                // Any kernel reaches this (Linux too): the line names no kind it could not tell.
                trace("guest kernel: not a Windows kernel Brisel knows (neither its exception history nor its cache sweeps are ones it knows); left as it is");
                m_nextSearch = never;
            }
        } else {
            m_unrecognized = 1;
            m_vectors = result.vectors;
        }
        return std::nullopt;
    case KernelSearchResult::Kind::notYet:
        return std::nullopt;
    }
    return std::nullopt;
}

bool WindowsGuest::turnHistoryOff(GuestCPU& cpu, const WindowsKernel::Recorder& recorder) {
    auto cpsr = cpu.reg(Reg::cpsr);
    if (!cpsr || ((*cpsr >> 2) & 3) != 1) return false;
    auto kpcr = cpu.x(18);
    auto pc = cpu.reg(Reg::pc);
    auto tpidr = cpu.sysReg(SystemRegister::TPIDR_EL1);
    if (!kpcr || !pc || !tpidr) return false;
    if ((*kpcr & 0xFFFF000000000FFFull) != 0xFFFF000000000000ull || *kpcr != (*tpidr & ~uint64_t(0xFFF))) return false;
    if (*pc >= recorder.address && *pc - recorder.address < 0x30) return false;
    GuestMemory ram = cpu.ram();
    uint8_t* word = physical(ram, cpu.virtualMemory().translate(*kpcr + recorder.field), 8);
    if (!word) return false;
    uint64_t pointer;
    std::memcpy(&pointer, word, 8);
    if ((pointer & 0xFFFF00000000007Full) == 0xFFFF000000000000ull) {
        uint64_t zero = 0;
        std::memcpy(word, &zero, 8);
    }
    return true;
}

bool WindowsGuest::applySweepFlag(GuestCPU& cpu, const IcacheSweep& sweep) {
    auto address = cpu.virtualMemory().translate(sweep.enlightenments);
    uint8_t* word = physical(cpu.ram(), address, 4);
    if (!word) return false;
    std::string text;
    if (m_settings.icacheSwitchPath) {
        std::ifstream file(*m_settings.icacheSwitchPath, std::ios::binary);
        char prefix[3] = {};
        if (file.read(prefix, 3) || file.gcount() > 0) text.assign(prefix, size_t(file.gcount()));
    }
    bool wantsIPIs = text.starts_with("ipi");
    uint32_t value;
    std::memcpy(&value, word, 4);
    uint32_t wanted = wantsIPIs ? value & ~sweepBit : value | sweepBit;
    if (wanted != value) std::memcpy(word, &wanted, 4);
    std::lock_guard guard(m_kernelLock);
    m_sweepFlagPhysical = wantsIPIs ? std::nullopt : address;
    return true;
}

void WindowsGuest::withdrawSweepFlag(uint8_t* ram, uint64_t ramSize) {
    std::lock_guard guard(m_kernelLock);
    GuestMemory memory{ramBase, ramSize, ram};
    if (uint8_t* word = physical(memory, m_sweepFlagPhysical, 4)) {
        uint32_t value;
        std::memcpy(&value, word, 4);
        value &= ~sweepBit;
        std::memcpy(word, &value, 4);
    }
}

void WindowsGuest::handleHypercall(GuestCPU& cpu) {
    auto x0 = cpu.x(0);
    if (!x0) throw EngineError::guest("X0 couldn't be read for the hypercall");
    uint64_t code = *x0 & 0xFFFF;
    bool sweep = false;
    if (code == 0x19) {
        std::lock_guard guard(m_kernelLock);
        sweep = m_kernel && m_kernel->sweep;
    }
    if (m_hooks.countExit) m_hooks.countExit(sweep ? "sweep" : format("hypercall 0x%" PRIx64, code));
    if (!cpu.setReg(hypervisor::xRegister(0), sweep ? 0 : 2)) throw EngineError::guest("X0 couldn't be written for the hypercall");
}

void WindowsGuest::startLockSpinWatcher() {
    if (m_settings.lockSpin == 0) return;
    std::lock_guard guard(m_lockSpinLock);
    if (m_watching) return;
    m_watching = true;
    m_watcher = std::thread([this] { watchLockSpin(); });
}

void WindowsGuest::requestLockSpin(const std::vector<uint64_t>& vcpus) {
    std::lock_guard guard(m_lockSpinLock);
    m_pending.insert(vcpus.begin(), vcpus.end());
}

void WindowsGuest::watchLockSpin() {
    pthread_setname_np(pthread_self(), "Korvane spin");
    while (!(m_hooks.hasStopped && m_hooks.hasStopped())) {
        {
            std::unique_lock guard(m_watcherLock);
            if (m_watcherCondition.wait_for(guard, std::chrono::seconds(1), [this] { return m_ending; })) return;
        }
        std::vector<uint64_t> vcpus = m_hooks.createdVCPUs ? m_hooks.createdVCPUs() : std::vector<uint64_t>{};
        if (vcpus.empty()) continue;
        requestLockSpin(vcpus);
        if (m_hooks.exitVCPUs) m_hooks.exitVCPUs(vcpus);
    }
}

void WindowsGuest::relieveLockSpin(GuestCPU& cpu) {
    {
        std::lock_guard guard(m_lockSpinLock);
        if (m_pending.erase(cpu.handle()) == 0) return;
    }
    auto cpsr = cpu.reg(Reg::cpsr);
    if (!cpsr || (*cpsr & 0x1F) != 0) return;
    auto teb = cpu.x(18);
    auto ttbr0 = cpu.sysReg(SystemRegister::TTBR0_EL1);
    if (!teb || !ttbr0) return;
    GuestVirtualMemory memory = cpu.virtualMemory();
    GuestMemory ram = cpu.ram();
    auto peb = memory.readUserWord(*teb + 0x60);
    if (!peb) return;
    const std::array<uint64_t, 2> key{*ttbr0 & 0x0000FFFFFFFFF000ull, *peb};
    {
        std::lock_guard guard(m_lockSpinLock);
        if (m_seen.contains(key)) return;
    }
    auto loader = memory.readUserWord(*peb + 0x18);
    if (!loader) return;
    const uint64_t head = *loader + 0x10;
    auto first = memory.readUserWord(head);
    if (!first) return;

    // A field of a module entry: its address must translate to RAM with 8 bytes to spare.
    auto field = [&](uint64_t address, unsigned width) -> std::optional<uint64_t> {
        const uint8_t* bytes = physical(ram, memory.translate(address), 8);
        if (!bytes) return std::nullopt;
        uint64_t value = 0;
        std::memcpy(&value, bytes, width);
        return value;
    };
    std::string process;
    std::optional<std::pair<uint64_t, uint64_t>> ntdll;
    bool prism = false;
    uint64_t entry = *first;
    for (int walked = 0; entry != head; ++walked) {
        if (walked == 1024) return;
        constexpr uint64_t limit = 1ull << 47;
        if (entry % 8 != 0 || entry > 0x7FFFFFFFFFCFull || entry + 0x60 >= limit) return;
        auto base = field(entry + 0x30, 8);
        auto size = field(entry + 0x40, 4);
        auto length = field(entry + 0x58, 2);
        auto name = field(entry + 0x60, 8);
        auto next = field(entry, 8);
        if (!base || !size || !length || !name || !next) return;
        std::string text = lowerCaseName(memory.readBytes(*name, int64_t(std::min<uint64_t>(*length, 512) & ~uint64_t(1))));
        if (process.empty()) process = text;
        if (text == "ntdll.dll") ntdll = std::make_pair(*base, *size);
        if (text.starts_with("xtajit64")) prism = true;
        entry = *next;
    }
    if (ntdll && prism) relieve(cpu, ntdll->first, ntdll->second, process);
    std::lock_guard guard(m_lockSpinLock);
    m_seen.insert(key);
}

void WindowsGuest::relieve(GuestCPU& cpu, uint64_t ntdll, uint64_t size, const std::string& process) {
    GuestVirtualMemory memory = cpu.virtualMemory();
    std::vector<uint64_t> offsets;
    if (size >= 84) {
        auto image = memory.readBytes(ntdll, int64_t(std::min<uint64_t>(size, 32ull << 20) / 4 * 4));
        offsets = findSpinCountGlobals(image);
    }
    std::vector<uint64_t> merged;
    {
        std::lock_guard guard(m_lockSpinLock);
        std::vector<uint64_t> previous;
        bool hadPrevious = m_globals && m_globals->ntdll == ntdll;
        if (hadPrevious) previous = m_globals->offsets;
        std::set_union(offsets.begin(), offsets.end(), previous.begin(), previous.end(), std::back_inserter(merged));
        m_globals = LockSpinGlobals{ntdll, merged};
        if (merged == previous) {
            if (!hadPrevious) trace("Windows' lock spin: not in an ntdll Brisel knows; left as it is");
        } else {
            std::string list;
            for (uint64_t offset : merged) list += (list.empty() ? "" : ", ") + format("+0x%" PRIx64, offset);
            trace("Windows' lock spin: ntdll's at " + list);
        }
    }
    GuestMemory ram = cpu.ram();
    int written = 0;
    for (uint64_t offset : merged) {
        uint8_t* word = physical(ram, memory.translate(ntdll + offset), 4);
        if (!word) continue;
        uint32_t value;
        std::memcpy(&value, word, 4);
        if (value != windowsSpinCount) continue;
        std::memcpy(word, &m_settings.lockSpin, 4);
        ++written;
    }
    if (written > 0)
        trace("Windows' lock spin: " + std::to_string(m_settings.lockSpin) + " cycles in " + process + ", which runs under Prism");
}

}  // namespace korvane
