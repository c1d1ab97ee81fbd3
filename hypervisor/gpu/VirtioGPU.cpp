#include "hypervisor/gpu/VirtioGPU.h"

#include "hypervisor/gpu/VirtioGPU3D.h"
#include "platform/graphics/SharedSurface.h"
#include "platform/hypervisor/AbsoluteTime.h"
#include "shared/foundation/PropertyList.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korvane {

namespace {

// Little-endian value of width bytes at offset inside bytes; what lies past the end reads 0.
uint64_t readLittleEndian(std::span<const uint8_t> bytes, uint64_t offset, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width && i < 8; ++i)
        if (offset < bytes.size() && uint64_t(i) < bytes.size() - offset)
            value |= uint64_t(bytes[size_t(offset) + size_t(i)]) << (8 * i);
    return value;
}

int64_t clampRefresh(int64_t refresh) { return std::clamp<int64_t>(refresh, 60, 120); }

// Nanoseconds per tick of the host's absolute time (and of the guest's counter).
double nanosecondsPerTick() {
    static const double value = [] {
        hypervisor::Timebase timebase = hypervisor::timebase();
        return double(timebase.numer) / double(timebase.denom);
    }();
    return value;
}

uint32_t firstPacingGeneration() {
    std::random_device source;
    std::uniform_int_distribution<uint32_t> pick(1, 0xFFFFFFFF);
    return pick(source);
}

using brisel::PropertyList;

[[noreturn]] void badState(const std::string& what) {
    throw PropertyList::Failure("The saved state of the GPU " + what + ".");
}

// An integer entry within [lowest, highest], or nothing when the key is absent.
std::optional<int64_t> boundedEntry(const PropertyList& state, const char* key, int64_t lowest, int64_t highest) {
    const PropertyList* entry = state.find(key);
    if (!entry) return std::nullopt;
    if (!entry->is(PropertyList::Kind::integer)) badState(std::string("has a \"") + key + "\" that is not a number");
    int64_t value = entry->integer();
    if (value < lowest || value > highest)
        badState(std::string("has a \"") + key + "\" of " + std::to_string(value) + ", outside " +
                 std::to_string(lowest) + "..." + std::to_string(highest));
    return value;
}

}  // namespace

std::string VirtioGPU3D::statusText() const { return "gpu 3d: none"; }
void VirtioGPU3D::setFenceTimeout(std::optional<WindowsGPUTimeout>) {}

VirtioGPU::VirtioGPU(GuestMemory memory, std::shared_ptr<const void> ramOwner, uint32_t displayCount)
    : VirtioPCIDevice(16, 0x038000, featureVersion1, {64, 16}, memory),
      firmwareScreen(std::make_shared<RamFramebuffer>(memory, std::move(ramOwner))),
      displayCount(std::clamp<uint32_t>(displayCount, 1, largestDisplayCount)),
      hostTime(hypervisor::absoluteTime),
      m_moreDisplays(this->displayCount - 1),
      m_pacingGeneration(firstPacingGeneration()) {}

VirtioGPU::~VirtioGPU() = default;

uint64_t VirtioGPU::readDeviceConfig(uint64_t offset, int width) {
    std::lock_guard guard(lock);
    switch (offset) {
    case 0: return m_eventsRead;  // events_read, whole at any width
    case 4: return 0;             // events_clear
    case 8: return displayCount;  // num_scanouts
    case 12: return 0;            // num_capsets: no 3D
    default: break;
    }
    // The pacing block: count, period, anchor, generation; a read running past its end gives 0.
    if (offset < 16 || offset >= 36 || width < 1 || width > 8 || offset + uint64_t(width) > 36) return 0;
    uint8_t block[20];
    std::memcpy(block, &m_pacingWords.count, 4);
    std::memcpy(block + 4, &m_pacingWords.period, 4);
    std::memcpy(block + 8, &m_pacingWords.anchor, 8);
    std::memcpy(block + 16, &m_pacingGeneration, 4);
    return readLittleEndian(block, offset - 16, width);
}

void VirtioGPU::writeDeviceConfig(uint64_t offset, int width, uint64_t value) {
    if (offset != 4 || width < 1 || width > 4) return;  // only events_clear is writable
    std::lock_guard guard(lock);
    const uint64_t mask = width == 4 ? 0xFFFFFFFF : (uint64_t(1) << (8 * width)) - 1;
    m_eventsRead &= ~uint32_t(value & mask);
}

void VirtioGPU::handleQueue(int index) {
    std::lock_guard guard(lock);
    while (auto chain = queue(index)) {
        uint32_t written = 0;
        if (index == controlQueue) {
            auto request = chain->gather(memory);
            auto header = gpuResponseHeader(errorUnspecified, request);
            written = chain->scatter(header, memory);
        }
        complete(index, chain->head, written);
    }
}

void VirtioGPU::resetDevice() {
    std::lock_guard guard(lock);
    framesWithoutMemory = 0;
    hasAttachedMemory = false;
    restartsDesktop = false;
}

// ---- Displays ----

void VirtioGPU::setDisplaySize(int64_t width, int64_t height, std::optional<int64_t> refresh) {
    const DisplaySize size = clampDisplaySize(width, height, basicPixelCap);
    std::lock_guard guard(lock);
    if (refresh) m_refreshRate = clampRefresh(*refresh);
    if (size == m_displaySize) return;
    m_displaySize = size;
    m_eventsRead |= displayEvent;
    signalConfigurationChange();
}

void VirtioGPU::setMoreDisplay(int64_t index, int64_t width, int64_t height, std::optional<int64_t> refresh) {
    if (!isMoreDisplay(index)) return;
    const DisplaySize size = clampDisplaySize(width, height, basicPixelCap);
    std::lock_guard guard(lock);
    MoreDisplay& display = m_moreDisplays[size_t(index - 1)];
    if (refresh) display.refresh = clampRefresh(*refresh);
    if (display.isOn && display.size == size) return;
    display.size = size;
    display.isOn = true;
    m_eventsRead |= displayEvent;
    signalConfigurationChange();
}

void VirtioGPU::turnOffMoreDisplay(int64_t index) {
    if (!isMoreDisplay(index)) return;
    std::lock_guard guard(lock);
    MoreDisplay& display = m_moreDisplays[size_t(index - 1)];
    if (!display.isOn) return;
    display.isOn = false;
    m_eventsRead |= displayEvent;
    signalConfigurationChange();
}

DisplaySize VirtioGPU::displaySize() const {
    std::lock_guard guard(lock);
    return m_displaySize;
}

int64_t VirtioGPU::refreshRate() const {
    std::lock_guard guard(lock);
    return m_refreshRate;
}

std::optional<VirtioGPU::MoreDisplay> VirtioGPU::moreDisplay(int64_t index) const {
    if (!isMoreDisplay(index)) return std::nullopt;
    std::lock_guard guard(lock);
    return m_moreDisplays[size_t(index - 1)];
}

uint32_t VirtioGPU::eventsRead() const {
    std::lock_guard guard(lock);
    return m_eventsRead;
}

// ---- Screens ----

int64_t VirtioGPU::frameOfDisplay(int64_t index) const {
    std::lock_guard guard(lock);
    if (index == 0) return frame;
    return isMoreDisplay(index) ? m_moreDisplays[size_t(index - 1)].frame : 0;
}

std::shared_ptr<graphics::SharedSurface> VirtioGPU::surface(int64_t index) const {
    if (index == 0) return primarySurface();
    if (!isMoreDisplay(index)) return nullptr;
    std::lock_guard guard(lock);
    return m_moreDisplays[size_t(index - 1)].surface;
}

std::shared_ptr<graphics::SharedSurface> VirtioGPU::primarySurface() const {
    std::lock_guard guard(lock);
    return m_surface;
}

bool VirtioGPU::showsScanout() const { return false; }

std::optional<graphics::Image> VirtioGPU::scanoutImage(bool) const { return std::nullopt; }

std::optional<std::tuple<int64_t, graphics::Image, graphics::Rect>> VirtioGPU::frameSince(int64_t) {
    return std::nullopt;
}

std::string VirtioGPU::statusText() const {
    std::lock_guard guard(lock);
    std::string text = "gpu: no scanout (frame " + std::to_string(frame) + "); display " +
                       std::to_string(m_displaySize.width) + "x" + std::to_string(m_displaySize.height) + " at " +
                       std::to_string(m_refreshRate) + " Hz";
    for (size_t i = 0; i < m_moreDisplays.size(); ++i) {
        const MoreDisplay& d = m_moreDisplays[i];
        if (d.isOn)
            text += ", display " + std::to_string(i + 1) + " " + std::to_string(d.size.width) + "x" +
                    std::to_string(d.size.height) + " at " + std::to_string(d.refresh) + " Hz";
    }
    return text;
}

// ---- Pacing ----

void VirtioGPU::setPacing(std::optional<FramePacing> pacing) {
    const double tick = nanosecondsPerTick();
    const uint64_t hostTicks = hostTime ? hostTime() : hypervisor::absoluteTime();
    const uint64_t guestNow = guestClock ? guestClock() : uint64_t(double(hostTicks) * tick);

    PacingWords words;
    const bool usable = pacing && pacing->refreshes >= 1 && std::isfinite(pacing->interval) && pacing->interval > 0 &&
                        std::isfinite(pacing->refreshed) && std::round(pacing->interval * 1e9) < 4294967296.0;
    if (usable) {
        words.count = uint32_t(std::min<int64_t>(pacing->refreshes, 16));
        words.period = uint32_t(std::round(pacing->interval * 1e9));
        // The guest clock half a refresh before the latest refresh, in guest counter ticks.
        const double hostSeconds = tick * double(hostTicks) / 1e9;
        const double since = hostSeconds - (pacing->refreshed - pacing->interval / 2);
        const double anchor = (double(guestNow) - since * 1e9) / tick;
        words.anchor = anchor <= 0 || !std::isfinite(anchor) ? 0
                       : anchor >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                          : uint64_t(anchor);
    }

    bool announce = false;
    {
        std::lock_guard guard(lock);
        m_pacing = pacing;
        if (words.count == m_pacingWords.count && words.period == m_pacingWords.period) {
            if (words.count == 0) return;
            const double periodTicks = double(words.period) / tick;
            if (periodTicks > 0) {
                const double d = std::fabs(std::fmod(double(words.anchor) - double(m_pacingWords.anchor), periodTicks));
                if (tick * std::min(periodTicks - d, d) <= 250'000) return;
            }
        }
        m_pacingWords = words;
        ++m_pacingGeneration;
        m_eventsRead |= pacingEvent;
        announce = driverFeatures() & featureFramePacing;
    }
    if (announce) signalConfigurationChange();
}

std::optional<FramePacing> VirtioGPU::pacing() const {
    std::lock_guard guard(lock);
    return m_pacing;
}

VirtioGPU::PacingWords VirtioGPU::pacingWords() const {
    std::lock_guard guard(lock);
    return m_pacingWords;
}

uint32_t VirtioGPU::pacingGeneration() const {
    std::lock_guard guard(lock);
    return m_pacingGeneration;
}

// ---- Saving ----

bool VirtioGPU::saveSession(const std::filesystem::path&, bool) { return false; }

void VirtioGPU::restoreSession(const std::filesystem::path&) {}

std::vector<uint8_t> VirtioGPU::saveState() {
    std::lock_guard guard(lock);
    PropertyList::Dictionary state;
    state["transport"] = transportState().toPropertyList();
    state["displayWidth"] = m_displaySize.width;
    state["displayHeight"] = m_displaySize.height;
    state["eventsRead"] = int64_t(m_eventsRead);
    PropertyList::Array more;
    for (const MoreDisplay& d : m_moreDisplays)
        more.push_back(PropertyList::Array{d.size.width, d.size.height, d.refresh, int64_t(d.isOn ? 1 : 0)});
    state["moreDisplays"] = std::move(more);
    return PropertyList(std::move(state)).encode();
}

void VirtioGPU::restoreState(std::span<const uint8_t> data) {
    // Everything is decoded and checked before anything changes.
    PropertyList state = PropertyList::decode(data);
    if (!state.is(PropertyList::Kind::dictionary)) badState("is not a dictionary");
    const PropertyList* transport = state.find("transport");
    if (!transport) badState("lacks \"transport\"");
    const TransportState transportState = TransportState::fromPropertyList(*transport);

    const std::optional<int64_t> width = boundedEntry(state, "displayWidth", 640, 7680);
    const std::optional<int64_t> height = boundedEntry(state, "displayHeight", 480, 4320);
    if (width.has_value() != height.has_value()) badState("has only one side of the display size");
    const std::optional<int64_t> events = boundedEntry(state, "eventsRead", 0, 0xFFFFFFFF);

    struct SavedDisplay {
        DisplaySize size;
        int64_t refresh;
        bool isOn;
    };
    std::vector<std::optional<SavedDisplay>> more(m_moreDisplays.size());
    if (const PropertyList* list = state.find("moreDisplays")) {
        if (!list->is(PropertyList::Kind::array)) badState("has a \"moreDisplays\" that is not a list");
        const auto& entries = list->array();
        for (size_t j = 0; j < entries.size(); ++j) {
            const PropertyList& entry = entries[j];
            if (!entry.is(PropertyList::Kind::array)) badState("has an additional display that is not a list");
            std::vector<int64_t> numbers;
            for (const PropertyList& number : entry.array()) {
                if (!number.is(PropertyList::Kind::integer)) badState("has an additional display that is not numbers");
                numbers.push_back(number.integer());
            }
            // Displays this device doesn't have, and entries of another shape, are passed over.
            if (j >= more.size() || numbers.size() != 4) continue;
            const std::string which = "additional display " + std::to_string(j + 1);
            if (numbers[0] < 640 || numbers[0] > 7680 || numbers[1] < 480 || numbers[1] > 4320)
                badState("gives " + which + " a size of " + std::to_string(numbers[0]) + "x" + std::to_string(numbers[1]));
            if (numbers[2] < 60 || numbers[2] > 120)
                badState("gives " + which + " a refresh of " + std::to_string(numbers[2]) + " Hz");
            more[j] = SavedDisplay{{numbers[0], numbers[1]}, numbers[2], numbers[3] != 0};
        }
    }

    std::lock_guard guard(lock);
    restoreTransportState(transportState);
    if (width) m_displaySize = {*width, *height};
    if (events) m_eventsRead = uint32_t(*events);
    for (size_t j = 0; j < more.size(); ++j) {
        if (!more[j]) continue;
        m_moreDisplays[j].size = more[j]->size;
        m_moreDisplays[j].refresh = more[j]->refresh;
        m_moreDisplays[j].isOn = more[j]->isOn;
    }
    ++frame;
}

std::array<uint8_t, 24> gpuResponseHeader(uint32_t type, std::span<const uint8_t> request) {
    std::array<uint8_t, 24> header{};
    for (int i = 0; i < 4; ++i) header[size_t(i)] = uint8_t(type >> (8 * i));
    if (request.size() >= header.size()) {
        header[4] = request[4] & 0x01;  // only the fence flag
        std::memcpy(header.data() + 8, request.data() + 8, 8);
    }
    return header;
}

}  // namespace korvane
