#include "hypervisor/engine/WindowsKernelSearch.h"

#include <cstring>
#include <set>

namespace korvane {

namespace {

constexpr uint64_t window = 0x10000;
constexpr int64_t windows = 768;
constexpr int64_t margin = 16;  // words on each side of a window

unsigned rd(uint32_t word) { return word & 0x1F; }
unsigned rn(uint32_t word) { return (word >> 5) & 0x1F; }
uint64_t imm12(uint32_t word) { return (word >> 10) & 0xFFF; }

bool isMovFromX18(uint32_t w) { return (w & 0xFFFFFFE0) == 0xAA1203E0; }
bool isLoad64(uint32_t w) { return (w & 0xFFC00000) == 0xF9400000; }
bool isLoad32(uint32_t w) { return (w & 0xFFC00000) == 0xB9400000; }
bool isCBZ(uint32_t w, unsigned rt) { return (w & 0xFF00001F) == (0xB4000000 | rt); }
bool isReadCycleCounter(uint32_t w) { return (w & 0xFFFFFFE0) == 0xD53B9D00; }
bool isLoad32At0x28(uint32_t w) { return (w & 0xFFFFFC00) == 0xB9402800; }
bool isAddImmediate(uint32_t w) { return (w & 0xFFC00000) == 0x91000000; }
bool isADRP(uint32_t w) { return (w & 0x9F000000) == 0x90000000; }
bool isTBZ25(uint32_t w, unsigned rt) { return (w & 0xFFF8001F) == (0x36C80000 | rt); }
bool isMOVZ(uint32_t w) { return (w & 0xFFE00000) == 0xD2800000; }
bool isReadCounterFrequency(uint32_t w) { return (w & 0xFFFFFFE0) == 0xD53BE000; }
bool isMOVK0xB2D0(uint32_t w) { return (w & 0xFFFFFFE0) == 0xF2B65A00; }

// Sign-extended immhi:immlo × 4096, as an unsigned 64-bit offset that wraps like the address does.
uint64_t adrpOffset(uint32_t w) {
    uint64_t immediate = uint64_t((w >> 5) & 0x7FFFF) << 2 | ((w >> 29) & 3);
    int64_t value = int64_t(immediate << 43) >> 43;
    return uint64_t(value) * 4096;
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t word = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

// The words of one window, with the margins before and after it.
class Window {
public:
    Window(uint64_t start, std::vector<uint8_t> bytes) : m_start(start), m_bytes(std::move(bytes)) {}
    uint32_t operator()(int64_t index) const { return wordAt(m_bytes, size_t((index + margin) * 4)); }
    uint64_t address(int64_t index) const { return m_start + uint64_t(index * 4); }

private:
    uint64_t m_start;
    std::vector<uint8_t> m_bytes;
};

std::optional<WindowsKernel::Recorder> matchRecorder(const Window& W, int64_t i) {
    unsigned a = rd(W(i));
    uint32_t load = W(i + 1);
    if (!isLoad64(load) || rn(load) != a || !isCBZ(W(i + 2), rd(load))) return std::nullopt;
    bool cycles = false, again = false;
    for (int64_t j = i + 3; j <= i + 10; ++j) {
        uint32_t w = W(j);
        if (isReadCycleCounter(w)) cycles = true;
        else if (isLoad64(w) && rn(w) == a && imm12(w) == imm12(load)) again = true;
    }
    if (!cycles || !again) return std::nullopt;
    return WindowsKernel::Recorder{W.address(i), imm12(load) * 8};
}

std::optional<IcacheSweep> matchSweepTest(const Window& W, int64_t i) {
    uint32_t load = W(i), add = W(i - 1), adrp = W(i - 2);
    if (!isAddImmediate(add) || rd(add) != rn(load) || !isADRP(adrp) || rd(adrp) != rn(add)) return std::nullopt;
    int64_t b;
    if (isTBZ25(W(i + 1), rd(load))) b = i + 1;
    else if (isTBZ25(W(i + 2), rd(load))) b = i + 2;
    else return std::nullopt;
    bool movSeen = false, addSeen = false, movzSeen = false;
    unsigned r = 0;
    uint64_t A = 0, M = 0;
    for (int64_t j = b + 1; j <= b + 10; ++j) {
        uint32_t w = W(j);
        if (isMovFromX18(w)) {
            movSeen = true;
            r = rd(w);
        } else if (!movSeen) {
            continue;
        } else if (!addSeen) {
            if (isAddImmediate(w) && rn(w) == r) {
                addSeen = true;
                A = imm12(w);
            }
        } else if (!movzSeen && isMOVZ(w)) {
            movzSeen = true;
            M = (w >> 5) & 0xFFFF;
        }
    }
    if (!addSeen || !movzSeen) return std::nullopt;
    uint64_t enlightenments = (W.address(i - 2) & ~uint64_t(0xFFF)) + adrpOffset(adrp) + imm12(add) + 0x28;
    return IcacheSweep{enlightenments, A + M};
}

}  // namespace

KernelSearchResult searchWindowsKernel(uint64_t vbar, const GuestByteReader& read) {
    KernelSearchResult result;
    if (vbar < 0xFFFF000000000000ull) return result;
    uint64_t start = (vbar & ~uint64_t(0xFFFF)) - 0x2000000;
    bool movSeen = false;
    std::vector<WindowsKernel::Recorder> recorders;
    std::vector<IcacheSweep> sweeps;
    for (int64_t n = 0; n < windows; ++n) {
        uint64_t windowStart = start + uint64_t(n) * window;
        Window W(windowStart, read(windowStart - margin * 4, int64_t(window) + 2 * margin * 4));
        for (int64_t i = 0; i < int64_t(window / 4); ++i) {
            uint32_t w = W(i);
            if (isMovFromX18(w)) {
                movSeen = true;
                if (auto recorder = matchRecorder(W, i)) recorders.push_back(*recorder);
            } else if (isLoad32At0x28(w)) {
                if (auto sweep = matchSweepTest(W, i)) sweeps.push_back(*sweep);
            }
        }
    }
    if (!movSeen) return result;
    WindowsKernel kernel;
    if (!recorders.empty()) {
        bool agree = true;
        for (const auto& recorder : recorders) agree = agree && recorder.field == recorders[0].field;
        if (agree) kernel.recorder = recorders[0];
    }
    if (!sweeps.empty()) {
        bool agree = true;
        for (const auto& sweep : sweeps) agree = agree && sweep == sweeps[0];
        if (agree) kernel.sweep = sweeps[0];
    }
    if (!kernel.recorder && !kernel.sweep) {
        result.kind = KernelSearchResult::Kind::unrecognized;
        result.vectors = vbar;
        return result;
    }
    result.kind = KernelSearchResult::Kind::found;
    result.kernel = kernel;
    return result;
}

std::vector<uint64_t> findSpinCountGlobals(std::span<const uint8_t> image) {
    std::set<uint64_t> found;
    uint64_t n = std::min<uint64_t>(image.size(), 32ull << 20) / 4 * 4;
    auto word = [&](uint64_t index) {
        uint32_t w;
        std::memcpy(&w, image.data() + index * 4, 4);
        return w;
    };
    if (n / 4 < 21) return {};
    for (uint64_t i = 0; i < n / 4 - 20; ++i) {
        uint32_t adrp = word(i), load = word(i + 1);
        if (!isADRP(adrp) || !isLoad32(load) || rn(load) != rd(adrp)) continue;
        bool frequency = false, movk = false;
        for (uint64_t j = i + 2; j <= i + 17; ++j) {
            frequency = frequency || isReadCounterFrequency(word(j));
            movk = movk || isMOVK0xB2D0(word(j));
        }
        if (!frequency || !movk) continue;
        found.insert(((i * 4) & ~uint64_t(0xFFF)) + adrpOffset(adrp) + imm12(load) * 4);
    }
    return {found.begin(), found.end()};
}

}  // namespace korvane
