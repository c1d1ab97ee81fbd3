#include "hypervisor/gpu/VirtioGPU.h"

#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/StateRecord.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/CursorPicture.h"
#include "hypervisor/gpu/EDID.h"
#include "hypervisor/gpu/GPURequest.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"
#include "platform/graphics/SharedSurface.h"
#include "platform/hypervisor/AbsoluteTime.h"
#include "platform/hypervisor/Hypervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) { brisel::storeLE<uint32_t>(bytes.data() + offset, value); }

std::vector<uint8_t> response(uint32_t type, std::span<const uint8_t> request) {
    auto header = gpuResponseHeader(type, request);
    return std::vector<uint8_t>(header.begin(), header.end());
}

// KORVANE_TEST_BLACK_SCREEN=1: transfers count as frames without memory even with backing.
bool testsBlackScreen() {
    static const bool value = [] {
        const char* setting = std::getenv("KORVANE_TEST_BLACK_SCREEN");
        return setting && std::strcmp(setting, "1") == 0;
    }();
    return value;
}

// KORVANE_GPU_DUMP: a file the status line writes the scanout's backing bytes into.
const std::optional<std::string>& backingDumpPath() {
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        const char* setting = std::getenv("KORVANE_GPU_DUMP");
        if (!setting) return std::nullopt;
        return std::string(setting);
    }();
    return value;
}

// Nothing changed: no area. Union and intersection of rectangles with positive sides.
bool isEmpty(const graphics::Rect& r) { return r.width <= 0 || r.height <= 0; }

graphics::Rect unite(const graphics::Rect& a, const graphics::Rect& b) {
    if (isEmpty(a)) return b;
    if (isEmpty(b)) return a;
    const int64_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    const int64_t right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
    return {left, top, right - left, bottom - top};
}

graphics::Rect intersect(const graphics::Rect& a, const graphics::Rect& b) {
    const int64_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int64_t right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

// Copies guest pixels to the host in pieces of at most 2 KiB. Guest pages and host pixels often lie
// at the same offset within a 4 KiB page, and the C library's string-move path for long copies
// slows several times over on such pairs; short copies take its vector path (a 1080p frame: 0.6 ms
// instead of 3 ms here).
void copyPixels(uint8_t* destination, const uint8_t* source, uint64_t length) {
    constexpr uint64_t piece = 2048;
    for (uint64_t done = 0; done < length; done += piece)
        std::memcpy(destination + done, source + done, size_t(std::min(piece, length - done)));
}

// Host bytes a backing list takes: the piece and its start.
constexpr uint64_t bytesPerBackingPiece = sizeof(VirtioGPU::BackingPiece) + sizeof(uint64_t);

std::vector<uint64_t> startsOf(const std::vector<VirtioGPU::BackingPiece>& backing) {
    std::vector<uint64_t> starts;
    starts.reserve(backing.size());
    uint64_t at = 0;
    for (const auto& piece : backing) {
        starts.push_back(at);
        at += piece.length;  // at most 2^32 entries of 2^32 bytes: no wrap
    }
    return starts;
}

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

[[noreturn]] void badState(const std::string& what) {
    throw EngineError::guest("The saved state of the GPU " + what + ".");
}

// A saved integer within [lowest, highest]; `where` names the record that holds it.
int64_t bounded(int64_t value, const char* key, int64_t lowest, int64_t highest, const std::string& where) {
    if (value < lowest || value > highest)
        badState("has " + where + " whose \"" + key + "\" is " + std::to_string(value) + ", outside " +
                 std::to_string(lowest) + "..." + std::to_string(highest));
    return value;
}

// An integer the top level may lack, within [lowest, highest].
std::optional<int64_t> boundedEntry(const std::optional<int64_t>& value, const char* key, int64_t lowest,
                                    int64_t highest) {
    if (value && (*value < lowest || *value > highest))
        badState(std::string("has a \"") + key + "\" of " + std::to_string(*value) + ", outside " +
                 std::to_string(lowest) + "..." + std::to_string(highest));
    return value;
}

// The GPU's saved record: each key named once, for the save and the restore. Integers are signed
// 64-bit numbers as they always were (a backing address keeps its bit pattern); the restore checks
// every range after the record is read whole.
struct SavedResource {
    int64_t id = 0, width = 0, height = 0, format = 0;
    std::vector<int64_t> backing, lengths;  // addresses and lengths of the pieces, paired up to the shorter
    std::vector<uint8_t> pixels;
    template <class Coder>
    void code(Coder& c) {
        c.field("id", id);
        c.field("width", width);
        c.field("height", height);
        c.field("format", format);
        c.field("backing", backing);
        c.field("lengths", lengths);
        c.field("pixels", pixels);
    }
};

// The cursor is kept so that a restored guest, which sends its cursor again only when it changes,
// still has one on the host.
struct SavedCursorRecord {
    int64_t resource = 0, hotX = 0, hotY = 0;
    std::optional<std::vector<int64_t>> place;  // display, x, y
    template <class Coder>
    void code(Coder& c) {
        c.field("resource", resource);
        c.field("hotX", hotX);
        c.field("hotY", hotY);
        c.optionalField("place", place);
    }
};

struct SavedGPU {
    VirtioPCIDevice::TransportState transport;  // the fields every virtio device saves
    std::vector<SavedResource> resources;
    std::optional<int64_t> scanoutResource;
    std::optional<std::vector<double>> scanoutRect;
    std::optional<int64_t> displayWidth, displayHeight, eventsRead;
    std::vector<std::vector<int64_t>> moreDisplays;  // width, height, refresh, on (1) or off (0)
    std::optional<SavedCursorRecord> cursor;
    std::optional<VirtioGPU3D::SavedState> threeD;
    template <class Coder>
    void code(Coder& c) {
        c.field("transport", transport);
        c.optionalField("threeD", threeD);
        c.fieldOr("resources", resources);
        c.optionalField("scanoutResource", scanoutResource);
        c.optionalField("scanoutRect", scanoutRect);
        c.optionalField("displayWidth", displayWidth);
        c.optionalField("displayHeight", displayHeight);
        c.optionalField("eventsRead", eventsRead);
        c.fieldOr("moreDisplays", moreDisplays);
        c.optionalField("cursor", cursor);
    }
};

}  // namespace

// One chain of a queue, as the 3D part answers it.
class VirtioGPUCommand final : public GPUCommand {
public:
    VirtioGPUCommand(VirtioGPU& device, int queue, VirtioChain chain)
        : m_device(device), m_queue(queue), m_request(chain.gather(device.memory)), m_chain(std::move(chain)) {}
    int queue() const override { return m_queue; }
    const std::vector<uint8_t>& request() const override { return m_request; }
    void complete(std::span<const uint8_t> response) override {
        if (m_completed) return;
        m_completed = true;
        const uint32_t written = m_chain.scatter(response, m_device.memory);
        m_device.complete(m_queue, m_chain.head, written);
    }

private:
    VirtioGPU& m_device;
    int m_queue;
    std::vector<uint8_t> m_request;
    VirtioChain m_chain;
    bool m_completed = false;
};

constexpr uint64_t features3D = VirtioGPU::featureVirgl | VirtioGPU::featureEDID | VirtioGPU::featureResourceUUID |
                                VirtioGPU::featureResourceBlob | VirtioGPU::featureContextInit |
                                VirtioGPU::featureFramePacing | VirtioGPU::featureHardwareCursor;

// The driver may flip scanouts directly (its own feature) when KORVANE_DIRECTFLIP is exactly "1";
// read once per process.
uint64_t directFlip() {
    static const uint64_t bit = [] {
        const char* value = std::getenv("KORVANE_DIRECTFLIP");
        return value && std::strcmp(value, "1") == 0 ? uint64_t(1) << 25 : 0;
    }();
    return bit;
}

std::map<int, PCIConfiguration::BAR> barsOf(bool with3D) {
    std::map<int, PCIConfiguration::BAR> bars = {{0, PCIConfiguration::BAR{0x4000000, false, false}}};
    if (with3D) bars[2] = PCIConfiguration::BAR{VirtioGPU3D::hostVisibleSize, true, true};
    return bars;
}

VirtioGPU::HostPixels::~HostPixels() { std::free(m_pointer); }

std::shared_ptr<VirtioGPU::HostPixels> VirtioGPU::HostPixels::make(uint64_t count) {
    if (count == 0 || count > SIZE_MAX) return nullptr;
    // calloc: large buffers come as untouched zero pages, so memory is taken as the guest draws.
    auto* pointer = static_cast<uint8_t*>(std::calloc(size_t(count), 1));
    if (!pointer) return nullptr;
    return std::shared_ptr<HostPixels>(new HostPixels(pointer, count));
}

VirtioGPU::VirtioGPU(GuestMemory memory, std::shared_ptr<const void> ramOwner, uint32_t displayCount,
                     std::shared_ptr<GPURenderer> renderer)
    : VirtioPCIDevice(16, 0x038000, featureVersion1 | (renderer ? features3D | directFlip() : featureEDID), {256, 16},
                      memory,
                      barsOf(renderer != nullptr),
                      renderer ? std::optional<SharedMemoryRegion>(SharedMemoryRegion{2, 1, VirtioGPU3D::hostVisibleSize})
                               : std::nullopt),
      firmwareScreen(std::make_shared<RamFramebuffer>(memory, std::move(ramOwner))),
      displayCount(std::clamp<uint32_t>(displayCount, 1, largestDisplayCount)),
      hostTime(hypervisor::absoluteTime),
      m_moreDisplays(this->displayCount - 1),
      m_pacingGeneration(firstPacingGeneration()),
      m_renderer(std::move(renderer)) {
    if (m_renderer) m_accelerated = VirtioGPU3D::make(*this, m_renderer);
}

VirtioGPU::~VirtioGPU() = default;

void VirtioGPU::writeBAR(int bar, uint64_t offset, int width, uint64_t value) {
    VirtioPCIDevice::writeBAR(bar, offset, width, value);
    deliverNotices();
}

uint64_t VirtioGPU::readDeviceConfig(uint64_t offset, int width) {
    std::lock_guard guard(lock);
    switch (offset) {
    case 0: return m_eventsRead;  // events_read, whole at any width
    case 4: return 0;             // events_clear
    case 8: return displayCount;  // num_scanouts
    case 12: return m_accelerated ? uint32_t(quillon_capset_count()) : 0;  // num_capsets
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
    if (index != controlQueue && index != cursorQueue) return;
    if (uses3D()) {
        std::weak_ptr<VirtioGPU3D> accelerated = m_accelerated;
        m_renderer->perform([accelerated, index] {
            if (auto part = accelerated.lock()) part->drainQueue(index);
        });
        return;
    }
    while (true) {
        // The lock is let go between taking a chain and handling it, and between commands.
        std::optional<VirtioChain> chain;
        {
            std::lock_guard guard(lock);
            chain = queue(index);
        }
        if (!chain) break;
        const std::vector<uint8_t> request = chain->gather(memory);
        if (index == controlQueue && speaks3D(request)) {
            // The driver speaks 3D: this command and every later one go to the 3D part.
            askedFor3D.set(true);
            std::shared_ptr<GPUCommand> command = std::make_shared<VirtioGPUCommand>(*this, index, std::move(*chain));
            std::weak_ptr<VirtioGPU3D> accelerated = m_accelerated;
            m_renderer->perform([accelerated, command] {
                if (auto part = accelerated.lock()) part->handleBatch({command});
            });
            m_renderer->perform([accelerated] {
                if (auto part = accelerated.lock()) part->drainQueue(controlQueue);
            });
            return;
        }
        std::vector<uint8_t> answer;
        std::vector<Notice> notices;
        if (index == controlQueue) {
            answer = handleControl(request);
        } else {
            std::lock_guard guard(lock);
            handleCursor(request, notices);
            answer = response(okNoData, request);
        }
        const uint32_t written = chain->scatter(answer, memory);
        complete(index, chain->head, written);
        callHandlers(std::move(notices));
    }
}

std::vector<uint8_t> VirtioGPU::handleControl(std::span<const uint8_t> request) {
    const std::optional<gpu::RequestHeader> header = gpu::RequestHeader::parse(request);
    if (!header) return response(errorUnspecified, request);
    const uint32_t type = header->type;
    if (trace.load(std::memory_order_relaxed)) {
        // The first words after the header, whatever the command makes of them.
        char line[160];
        int length = std::snprintf(line, sizeof line, "command 0x%04x", type);
        for (uint64_t offset = 24; offset < 48 && length > 0 && size_t(length) < sizeof line; offset += 4)
            length += std::snprintf(line + length, sizeof line - size_t(length), " %u", brisel::readLE<uint32_t>(request, offset).value_or(0));
        writeTrace("virtio-gpu", line);
    }

    std::lock_guard guard(lock);
    switch (type) {
    case getDisplayInfo: return displayInfo(request);
    case resourceCreate2D: return createResource(request);
    case resourceUnref: {
        const auto unref = gpu::ResourceOnly::parse(request);
        if (!unref) return response(errorInvalidParameter, request);
        const uint32_t id = unref->resourceID;
        if (auto found = m_resources.find(id); found != m_resources.end()) {
            m_resourceMemory -= memoryOf(found->second);
            m_resources.erase(found);
        }
        if (id == m_scanoutResource) {
            m_scanoutResource = 0;
            m_damage = Damage{};
        }
        return response(okNoData, request);
    }
    case setScanout: {
        const auto set = gpu::SetScanout::parse(request);
        if (!set) return response(errorInvalidParameter, request);
        const uint32_t id = set->resourceID;
        if (set->scanoutID != 0) return response(errorInvalidScanoutID, request);
        if (id != 0 && !m_resources.contains(id)) return response(errorInvalidResourceID, request);
        // The guest takes the screen over from the firmware: remember what the firmware showed, so
        // that the scanout gives way as soon as the firmware draws again.
        const bool takesOver = id != 0 && !m_resources.contains(m_scanoutResource);
        m_scanoutResource = id;
        m_scanoutRect = {double(set->rect.x), double(set->rect.y), double(set->rect.width), double(set->rect.height)};
        m_damage = Damage{};
        ++frame;
        if (takesOver) m_firmwareScreenThen = firmwareScreen ? firmwareScreen->contentHash() : std::nullopt;
        return response(okNoData, request);
    }
    case resourceFlush:
        ++frame;  // the rectangle and the resource are not read: the whole scanout is one frame
        return response(okNoData, request);
    case transferToHost2D: return transferToHost(request);
    case resourceAttachBacking: return attachBacking(request);
    case resourceDetachBacking: {
        const auto detach = gpu::ResourceOnly::parse(request);
        if (!detach) return response(errorInvalidParameter, request);
        if (auto found = m_resources.find(detach->resourceID); found != m_resources.end()) {
            m_resourceMemory -= bytesPerBackingPiece * found->second.backing.size();
            found->second.backing.clear();
            found->second.starts.clear();
        }
        return response(okNoData, request);
    }
    case getEDID: return edid(request);
    default: return response(errorUnspecified, request);
    }
}

std::vector<uint8_t> VirtioGPU::displayInfo(std::span<const uint8_t> request) const {
    std::vector<uint8_t> answer = response(okDisplayInfo, request);
    answer.resize(24 + 16 * 24, 0);
    auto entry = [&](size_t index, DisplaySize size) {
        const size_t at = 24 + 24 * index;
        put32(answer, at + 8, uint32_t(size.width));
        put32(answer, at + 12, uint32_t(size.height));
        put32(answer, at + 16, 1);  // enabled
    };
    entry(0, m_displaySize);  // the primary display is always there
    for (size_t i = 0; i < m_moreDisplays.size(); ++i)
        if (m_moreDisplays[i].isOn) entry(i + 1, m_moreDisplays[i].size);
    return answer;
}

std::vector<uint8_t> VirtioGPU::edid(std::span<const uint8_t> request) const {
    // A request too short to name a display asks for the primary one.
    const uint32_t scanout = gpu::GetEDID::parse(request).value_or(gpu::GetEDID{}).scanoutID;
    if (scanout >= displayCount) return response(errorInvalidParameter, request);
    const DisplaySize size = scanout == 0 ? m_displaySize : m_moreDisplays[scanout - 1].size;
    const int64_t ownRefresh = scanout == 0 ? m_refreshRate : m_moreDisplays[scanout - 1].refresh;
    // Drivers without context init take the EDID's refresh as a mode they can't pace: 60 Hz for them.
    const int64_t refresh = (driverFeatures() & featureContextInit) ? ownRefresh : 60;
    const std::vector<uint8_t> data = EDID::make(size.width, size.height, refresh, scanout);
    std::vector<uint8_t> answer = response(okEDID, request);
    answer.resize(32 + 1024, 0);
    const size_t length = std::min<size_t>(data.size(), 1024);
    put32(answer, 24, uint32_t(length));
    std::copy_n(data.begin(), length, answer.begin() + 32);
    return answer;
}

uint64_t VirtioGPU::memoryOf(const Resource& resource) {
    const uint64_t pixels = resource.pixels ? resource.pixels->count() : 0;
    return ((pixels + 4095) & ~uint64_t(4095)) + bytesPerBackingPiece * resource.backing.size();
}

std::vector<uint8_t> VirtioGPU::createResource(std::span<const uint8_t> request) {
    const auto create = gpu::ResourceCreate2D::parse(request);
    if (!create) return response(errorInvalidParameter, request);
    const uint32_t id = create->resourceID, format = create->format;
    const int64_t width = create->width, height = create->height;
    if (id == 0 || width < 1 || width > largestResourceSide || height < 1 || height > largestResourceSide)
        return response(errorOutOfMemory, request);
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    auto existing = m_resources.find(id);
    const uint64_t others = m_resourceMemory - (existing != m_resources.end() ? memoryOf(existing->second) : 0);
    const uint64_t cost = (bytes + 4095) & ~uint64_t(4095);
    if (cost > resourceMemoryBudget - std::min(others, resourceMemoryBudget)) return response(errorOutOfMemory, request);
    std::shared_ptr<HostPixels> pixels = HostPixels::make(bytes);
    if (!pixels) return response(errorOutOfMemory, request);
    m_resources[id] = Resource{width, height, format, {}, {}, std::move(pixels)};
    m_resourceMemory = others + cost;
    return response(okNoData, request);
}

std::vector<uint8_t> VirtioGPU::attachBacking(std::span<const uint8_t> request) {
    const auto attach = gpu::AttachBacking::parse(request);
    if (!attach) return response(errorInvalidParameter, request);
    auto found = m_resources.find(attach->resourceID);
    if (found == m_resources.end()) return response(errorInvalidResourceID, request);
    const uint64_t count = attach->entryCount;
    if (!attach->entriesFit(request)) return response(errorInvalidResourceID, request);
    Resource& resource = found->second;
    const uint64_t others = m_resourceMemory - bytesPerBackingPiece * resource.backing.size();
    if (count > (resourceMemoryBudget - std::min(others, resourceMemoryBudget)) / bytesPerBackingPiece)
        return response(errorOutOfMemory, request);
    std::vector<BackingPiece> backing(count);
    for (uint64_t i = 0; i < count; ++i) {
        const gpu::AttachBacking::Entry entry = gpu::AttachBacking::entry(request, size_t(i));
        backing[i] = {entry.address, entry.length};
    }
    resource.starts = startsOf(backing);
    resource.backing = std::move(backing);
    m_resourceMemory = others + bytesPerBackingPiece * count;
    if (count != 0) {
        framesWithoutMemory = 0;
        hasAttachedMemory = true;
    }
    return response(okNoData, request);
}

std::vector<uint8_t> VirtioGPU::transferToHost(std::span<const uint8_t> request) {
    const auto transfer = gpu::TransferToHost2D::parse(request);
    if (!transfer) return response(errorInvalidParameter, request);
    const uint64_t x = transfer->rect.x, y = transfer->rect.y, width = transfer->rect.width,
                   height = transfer->rect.height;
    const uint64_t offset = transfer->offset;
    const uint32_t id = transfer->resourceID;
    auto found = m_resources.find(id);
    if (found == m_resources.end()) return response(errorInvalidResourceID, request);
    const Resource& resource = found->second;
    if (x + width > uint64_t(resource.width) || y + height > uint64_t(resource.height))
        return response(errorInvalidParameter, request);
    // No driver sends an offset this large; refusing it keeps every source offset below 2^64.
    if (offset >= uint64_t(1) << 63) return response(errorInvalidParameter, request);

    const bool isScanout = id == m_scanoutResource;
    if (isScanout && (resource.backing.empty() || testsBlackScreen())) ++framesWithoutMemory;
    if (!resource.backing.empty() && width > 0 && height > 0) {
        const uint64_t stride = uint64_t(resource.width) * 4;
        const auto& pieces = resource.backing;
        const auto& starts = resource.starts;
        uint8_t* pixels = resource.pixels->pointer();
        for (uint64_t row = 0; row < height; ++row) {
            uint64_t source = offset + row * stride;
            uint8_t* destination = pixels + (y + row) * stride + x * 4;
            uint64_t left = width * 4;
            // The last piece that starts at or before the row's first byte.
            size_t lo = 0, hi = pieces.size();
            while (hi - lo > 1) {
                const size_t mid = lo + (hi - lo) / 2;
                if (source < starts[mid]) hi = mid;
                else lo = mid;
            }
            for (size_t j = lo; j < pieces.size() && left > 0; ++j) {
                if (source < starts[j]) break;
                const uint64_t within = source - starts[j];
                if (within >= pieces[j].length) continue;
                const uint64_t n = std::min<uint64_t>(pieces[j].length - within, left);
                // A piece outside guest RAM leaves the old pixels.
                if (pieces[j].address <= UINT64_MAX - within)
                    if (const uint8_t* bytes = memory.pointer(pieces[j].address + within, n))
                        copyPixels(destination, bytes, n);
                destination += n;
                source += n;
                left -= n;
            }
        }
    }
    if (isScanout && !m_damage.all)
        m_damage.rect = unite(m_damage.rect, {int64_t(x), int64_t(y), int64_t(width), int64_t(height)});
    return response(okNoData, request);
}

// ---- Cursor ----

void VirtioGPU::handleCursor(std::span<const uint8_t> request, std::vector<Notice>& notices) {
    const auto header = gpu::RequestHeader::parse(request);
    const auto update = gpu::CursorUpdate::parse(request);
    if (!header || !update) return;
    const uint32_t type = header->type;
    if (type != updateCursor && type != moveCursorRequest) return;
    hostCursor = true;
    if (type == updateCursor) {
        const uint32_t id = update->resourceID;
        CursorState cursor{id != 0 ? cursorImage(id) : std::nullopt, update->hotX, update->hotY};
        m_lastCursor = cursor;
        m_cursorResource = id;
        notices.push_back({std::move(cursor), std::nullopt});
    }
    const uint32_t display = update->scanoutID;
    if (display >= displayCount) return;
    const CursorPlace place{display, update->x, update->y};
    m_lastCursorPlace = place;
    notices.push_back({std::nullopt, place});
}

std::optional<graphics::Image> VirtioGPU::cursorImage(uint32_t id) const {
    auto found = m_resources.find(id);
    if (found == m_resources.end()) return std::nullopt;
    const Resource& resource = found->second;
    if (resource.width > largestCursorSide || resource.height > largestCursorSide) return std::nullopt;
    return cursorPicture(resource.pixels->pointer(), resource.width, resource.height).image;
}

void VirtioGPU::callHandlers(std::vector<Notice> notices) {
    if (notices.empty()) return;
    std::function<void(std::optional<graphics::Image>, int64_t, int64_t)> changed;
    std::function<void(int64_t, int64_t, int64_t)> moved;
    {
        std::lock_guard guard(lock);
        changed = cursorChanged;
        moved = pointerMoved;
    }
    for (Notice& notice : notices) {
        if (notice.cursor && changed) changed(std::move(notice.cursor->image), notice.cursor->hotX, notice.cursor->hotY);
        if (notice.place && moved) moved(notice.place->display, notice.place->x, notice.place->y);
    }
}

void VirtioGPU::deliverNotices() {
    std::vector<Notice> notices;
    {
        std::lock_guard guard(lock);
        notices.swap(m_pendingNotices);
    }
    callHandlers(std::move(notices));
}

void VirtioGPU::resetDevice() {
    std::lock_guard guard(lock);
    askedFor3D.set(false);
    if (m_accelerated) {
        std::weak_ptr<VirtioGPU3D> accelerated = m_accelerated;
        m_renderer->perform([accelerated] {
            if (auto part = accelerated.lock(); part && !part->stopped()) part->reset();
        });
    }
    m_resources.clear();
    m_resourceMemory = 0;
    m_scanoutResource = 0;
    framesWithoutMemory = 0;
    hasAttachedMemory = false;
    m_damage = Damage{};
    m_firmwareScreenThen.reset();
    restartsDesktop = false;
    hostCursor = false;
    // The cursor goes away with the driver; its handler hears of it once the lock is let go.
    m_lastCursor = CursorState{};
    m_cursorResource = 0;
    m_pendingNotices.push_back({CursorState{}, std::nullopt});
}

// ---- GPU host ----

bool VirtioGPU::speaks3D(std::span<const uint8_t> request) const {
    if (!m_accelerated || !(driverFeatures() & featureVirgl) || request.size() < 4) return false;
    uint32_t type;
    std::memcpy(&type, request.data(), 4);
    return type >= 0x0108 && type <= 0x02FF && type != getEDID;
}

bool VirtioGPU::uses3D() const {
    if (!m_accelerated) return false;
    const uint64_t accepted = driverFeatures();
    return (accepted & featureVirgl) && ((accepted & featureContextInit) || askedFor3D.value());
}

void VirtioGPU::shutDown3D() {
    if (m_accelerated) m_accelerated->stop();
}

std::vector<uint8_t> VirtioGPU::displayAnswer(std::span<const uint8_t> request) {
    std::lock_guard guard(lock);
    uint32_t type = 0;
    if (request.size() >= 4) std::memcpy(&type, request.data(), 4);
    return type == getEDID ? edid(request) : displayInfo(request);
}

void VirtioGPU::showSurface(std::shared_ptr<graphics::SharedSurface> surface, int scanout) {
    if (scanout == 0) {
        std::function<void(std::shared_ptr<graphics::SharedSurface>)> handler;
        {
            std::lock_guard guard(lock);
            m_surface = surface;
            ++frame;
            handler = screenHandler;
        }
        if (handler) handler(std::move(surface));
        return;
    }
    if (!isMoreDisplay(scanout)) return;
    std::function<void(int64_t, std::shared_ptr<graphics::SharedSurface>)> handler;
    {
        std::lock_guard guard(lock);
        MoreDisplay& display = m_moreDisplays[size_t(scanout - 1)];
        display.surface = surface;
        ++display.frame;
        handler = moreScreensHandler;
    }
    if (handler) handler(scanout, std::move(surface));
}

void VirtioGPU::setCursor(std::optional<graphics::Image> image, double hotX, double hotY) {
    CursorState cursor{std::move(image), int64_t(hotX), int64_t(hotY)};
    {
        std::lock_guard guard(lock);
        m_lastCursor = cursor;
    }
    callHandlers({{std::move(cursor), std::nullopt}});
}

void VirtioGPU::moveCursor(int scanout, double x, double y) {
    CursorPlace place{scanout, int64_t(x), int64_t(y)};
    {
        std::lock_guard guard(lock);
        m_lastCursorPlace = place;
    }
    callHandlers({{std::nullopt, place}});
}

uint8_t* VirtioGPU::hostPointer(uint64_t address, uint64_t length) {
    return const_cast<uint8_t*>(memory.pointer(address, length));
}

std::optional<uint64_t> VirtioGPU::mapIntoGuest(void* pointer, uint64_t offset, uint64_t size) {
    std::optional<uint64_t> base = configuration().barAddress(2);
    if (!base) return std::nullopt;
    const uint64_t address = *base + offset;
    hypervisor::Status status =
        hypervisor::vmMap(pointer, address, size_t(size), hypervisor::memoryRead | hypervisor::memoryWrite);
    if (!hypervisor::ok(status)) {
        char line[64];
        std::snprintf(line, sizeof line, "hv_vm_map failed: 0x%x", hypervisor::code(status));
        writeTrace("virtio-gpu", line);
        return std::nullopt;
    }
    return address;
}

void VirtioGPU::unmapFromGuest(uint64_t address, uint64_t size) {
    // The mapping goes with the blob either way; a refusal leaves nothing to undo.
    (void)hypervisor::vmUnmap(address, size_t(size));
}

std::unique_ptr<GPUCommand> VirtioGPU::nextCommand(int index) {
    std::optional<VirtioChain> chain;
    {
        std::lock_guard guard(lock);
        chain = queue(index);
    }
    if (!chain) return nullptr;
    return std::make_unique<VirtioGPUCommand>(*this, index, std::move(*chain));
}

uint64_t VirtioGPU::now() const {
    if (guestClock) return guestClock();
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void VirtioGPU::screenContextLost() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock);
        handler = lost3DContext;
    }
    if (handler) handler();
}

void VirtioGPU::set3DDesktop(bool present) {
    std::lock_guard guard(lock);
    if (present || !firmwareScreen)
        m_firmwareScreenThen.reset();
    else
        m_firmwareScreenThen = firmwareScreen->contentHash();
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
    return firmwareChangedSinceMark() ? nullptr : m_surface;
}

bool VirtioGPU::firmwareChangedSinceMark() const {
    if (!m_firmwareScreenThen || !firmwareScreen) return false;
    const std::optional<uint64_t> now = firmwareScreen->contentHash();
    return now && *now != *m_firmwareScreenThen;
}

bool VirtioGPU::hasScanout() const {
    std::lock_guard guard(lock);
    return m_surface || (m_scanoutResource != 0 && m_resources.contains(m_scanoutResource));
}

bool VirtioGPU::showsScanout() const {
    std::lock_guard guard(lock);
    return hasScanout() && !firmwareChangedSinceMark();
}

std::optional<graphics::Image> VirtioGPU::scanoutImage(bool copy) const {
    std::lock_guard guard(lock);
    if (m_surface) return graphics::surfaceImage(*m_surface);
    if (m_scanoutResource == 0) return std::nullopt;
    auto found = m_resources.find(m_scanoutResource);
    if (found == m_resources.end()) return std::nullopt;
    const Resource& resource = found->second;
    const uint8_t* pixels = resource.pixels->pointer();
    if (copy)
        return graphics::Image::copying(pixels, resource.width, resource.height, resource.width * 4,
                                        graphics::PixelLayout::bgrx);
    return graphics::Image::referring(pixels, resource.width, resource.height, resource.width * 4,
                                      graphics::PixelLayout::bgrx, resource.pixels);
}

std::optional<std::tuple<int64_t, graphics::Image, graphics::Rect>> VirtioGPU::frameSince(int64_t shown) {
    std::lock_guard guard(lock);
    if (shown == frame) return std::nullopt;
    std::optional<graphics::Image> image = scanoutImage(false);
    if (!image) return std::nullopt;
    const graphics::Rect whole{0, 0, image->width(), image->height()};
    graphics::Rect rect;
    if (m_surface || m_damage.all) rect = whole;
    else if (!isEmpty(m_damage.rect)) rect = intersect(m_damage.rect, whole);
    m_damage = Damage{false, {}};
    return std::make_tuple(frame, std::move(*image), rect);
}

uint32_t VirtioGPU::scanoutResource() const {
    std::lock_guard guard(lock);
    return m_scanoutResource;
}

VirtioGPU::ScanoutRect VirtioGPU::scanoutRect() const {
    std::lock_guard guard(lock);
    return m_scanoutRect;
}

std::optional<VirtioGPU::Resource> VirtioGPU::resource(uint32_t id) const {
    std::lock_guard guard(lock);
    auto found = m_resources.find(id);
    if (found == m_resources.end()) return std::nullopt;
    return found->second;
}

size_t VirtioGPU::resourceCount() const {
    std::lock_guard guard(lock);
    return m_resources.size();
}

uint64_t VirtioGPU::resourceMemory() const {
    std::lock_guard guard(lock);
    return m_resourceMemory;
}

std::optional<VirtioGPU::CursorState> VirtioGPU::lastCursor() const {
    std::lock_guard guard(lock);
    return m_lastCursor;
}

std::optional<VirtioGPU::CursorPlace> VirtioGPU::lastCursorPlace() const {
    std::lock_guard guard(lock);
    return m_lastCursorPlace;
}

std::string VirtioGPU::statusText() const {
    std::lock_guard guard(lock);
    std::string displays = "; display " + std::to_string(m_displaySize.width) + "x" +
                           std::to_string(m_displaySize.height) + " at " + std::to_string(m_refreshRate) + " Hz";
    for (size_t i = 0; i < m_moreDisplays.size(); ++i) {
        const MoreDisplay& d = m_moreDisplays[i];
        if (d.isOn)
            displays += ", display " + std::to_string(i + 1) + " " + std::to_string(d.size.width) + "x" +
                        std::to_string(d.size.height) + " at " + std::to_string(d.refresh) + " Hz";
    }
    auto found = m_scanoutResource != 0 ? m_resources.find(m_scanoutResource) : m_resources.end();
    if (found == m_resources.end()) return "gpu: no scanout (frame " + std::to_string(frame) + ")" + displays;
    const Resource& resource = found->second;

    auto lit = [](const uint8_t* bytes, uint64_t count) {
        int64_t pixels = 0;
        for (uint64_t at = 0; at + 4 <= count; at += 4)
            pixels += (bytes[at] | bytes[at + 1] | bytes[at + 2]) != 0;
        return pixels;
    };
    const int64_t hostLit = lit(resource.pixels->pointer(), resource.pixels->count());
    int64_t guestLit = 0, valid = 0;
    std::map<uint32_t, int64_t> lengths;
    std::string first;
    std::vector<uint8_t> dump;
    const auto& dumpPath = backingDumpPath();
    for (const BackingPiece& piece : resource.backing) {
        const uint8_t* bytes = memory.pointer(piece.address, piece.length);
        if (!bytes) continue;
        ++valid;
        ++lengths[piece.length];
        if (valid <= 3) {
            char text[48];
            std::snprintf(text, sizeof text, "%s0x%" PRIx64 "+%u", first.empty() ? "" : " ", piece.address, piece.length);
            first += text;
        }
        if (piece.length > 3) guestLit += lit(bytes, piece.length);
        if (dumpPath) dump.insert(dump.end(), bytes, bytes + piece.length);
    }
    if (dumpPath) {
        // Guest memory can hold secrets: the file is the user's alone.
        const int file = ::open(dumpPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file >= 0) {
            for (size_t at = 0; at < dump.size();) {
                const ssize_t n = ::write(file, dump.data() + at, dump.size() - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            ::close(file);
        }
    }
    std::string lengthMap = "[";
    for (const auto& [length, count] : lengths) {
        if (lengthMap.size() > 1) lengthMap += ", ";
        lengthMap += std::to_string(length) + ": " + std::to_string(count);
    }
    lengthMap += "]";
    char rect[128];
    std::snprintf(rect, sizeof rect, "(%.17g, %.17g, %.17g, %.17g)", m_scanoutRect.x, m_scanoutRect.y, m_scanoutRect.width,
                  m_scanoutRect.height);
    writeTrace("gpu", "backing: " + std::to_string(valid) + " valid, lengths " + lengthMap + ", first " + first +
                          ", scanout rect " + rect);

    char line[256];
    std::snprintf(line, sizeof line, "gpu: resource %u %" PRId64 "x%" PRId64 " format %u, %zu pieces, frame %" PRId64
                  ", lit pixels host %" PRId64 " guest %" PRId64,
                  m_scanoutResource, resource.width, resource.height, resource.format, resource.backing.size(), frame,
                  hostLit, guestLit);
    return line + displays;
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

bool VirtioGPU::canSave() const {
    if (!m_accelerated) return true;
    if (uses3D()) return false;
    return m_accelerated->empty();
}

bool VirtioGPU::saveSession(const std::filesystem::path& folder, bool keeps3D) {
    if (!keeps3D || !m_accelerated) return false;
    if (!uses3D() && m_accelerated->empty()) return false;  // nothing to save
    std::optional<VirtioGPU3D::SavedState> state = m_accelerated->saveRunning((folder / "3d-blobs.bin").string(), 1.0);
    const bool saved = state.has_value();
    {
        std::lock_guard guard(lock);
        m_saved3D = std::move(state);
    }
    if (!saved)
        throw EngineError::guest("Windows' 3D driver can't be saved as it runs: its work in flight didn't finish in "
                                 "time, or its memory couldn't be written");
    return true;
}

void VirtioGPU::restoreSession(const std::filesystem::path& folder) {
    std::optional<VirtioGPU3D::SavedState> state;
    {
        std::lock_guard guard(lock);
        state = std::move(m_saved3D);
        m_saved3D.reset();
    }
    if (!state) return;
    if (!m_accelerated)
        throw EngineError::guest("It was saved with Windows' 3D driver running, and the Mac's GPU for it didn't start");
    const bool restart = m_accelerated->restoreRunning(*state, (folder / "3d-blobs.bin").string());
    std::lock_guard guard(lock);
    restartsDesktop = restart;
    restoredWith3D = true;
}

std::vector<uint8_t> VirtioGPU::saveState() {
    std::lock_guard guard(lock);
    SavedGPU saved;
    saved.threeD = std::move(m_saved3D);
    m_saved3D.reset();
    if (!saved.threeD && !canSave()) throw EngineError::guest("A VM whose 3D driver is running can't be saved");
    saved.transport = transportState();
    for (const auto& [id, resource] : m_resources) {
        SavedResource& record = saved.resources.emplace_back();
        record.id = id;
        record.width = resource.width;
        record.height = resource.height;
        record.format = resource.format;
        for (const BackingPiece& piece : resource.backing) {
            record.backing.push_back(int64_t(piece.address));  // all 64 bits: read back as unsigned
            record.lengths.push_back(piece.length);
        }
        const uint8_t* pixels = resource.pixels->pointer();
        record.pixels.assign(pixels, pixels + resource.pixels->count());
    }
    saved.scanoutResource = m_scanoutResource;
    saved.scanoutRect = std::vector<double>{m_scanoutRect.x, m_scanoutRect.y, m_scanoutRect.width, m_scanoutRect.height};
    saved.displayWidth = m_displaySize.width;
    saved.displayHeight = m_displaySize.height;
    saved.eventsRead = m_eventsRead;
    for (const MoreDisplay& d : m_moreDisplays)
        saved.moreDisplays.push_back({d.size.width, d.size.height, d.refresh, d.isOn ? 1 : 0});
    if (hostCursor) {
        SavedCursorRecord& cursor = saved.cursor.emplace();
        cursor.resource = m_cursorResource;
        cursor.hotX = m_lastCursor ? m_lastCursor->hotX : 0;
        cursor.hotY = m_lastCursor ? m_lastCursor->hotY : 0;
        if (m_lastCursorPlace)
            cursor.place = std::vector<int64_t>{m_lastCursorPlace->display, m_lastCursorPlace->x, m_lastCursorPlace->y};
    }
    return saveRecord(saved);
}

void VirtioGPU::restoreState(std::span<const uint8_t> data) {
    // The record is read whole and every value checked before anything changes.
    const SavedGPU saved = restoreRecord<SavedGPU>(data, "GPU");

    const std::optional<int64_t> width = boundedEntry(saved.displayWidth, "displayWidth", 640, 7680);
    const std::optional<int64_t> height = boundedEntry(saved.displayHeight, "displayHeight", 480, 4320);
    if (width.has_value() != height.has_value()) badState("has only one side of the display size");
    const std::optional<int64_t> events = boundedEntry(saved.eventsRead, "eventsRead", 0, 0xFFFFFFFF);

    struct SavedDisplay {
        DisplaySize size;
        int64_t refresh;
        bool isOn;
    };
    std::vector<std::optional<SavedDisplay>> more(m_moreDisplays.size());
    for (size_t j = 0; j < saved.moreDisplays.size(); ++j) {
        const std::vector<int64_t>& numbers = saved.moreDisplays[j];
        // Displays this device doesn't have, and entries of another shape, are passed over.
        if (j >= more.size() || numbers.size() != 4) continue;
        const std::string which = "additional display " + std::to_string(j + 1);
        if (numbers[0] < 640 || numbers[0] > 7680 || numbers[1] < 480 || numbers[1] > 4320)
            badState("gives " + which + " a size of " + std::to_string(numbers[0]) + "x" + std::to_string(numbers[1]));
        if (numbers[2] < 60 || numbers[2] > 120)
            badState("gives " + which + " a refresh of " + std::to_string(numbers[2]) + " Hz");
        more[j] = SavedDisplay{{numbers[0], numbers[1]}, numbers[2], numbers[3] != 0};
    }

    // Resources: sides, pixel bytes, backing and the memory they take are held to what a guest's
    // commands could have made.
    std::map<uint32_t, Resource> resources;
    for (const SavedResource& record : saved.resources) {
        const auto id = uint32_t(bounded(record.id, "id", 1, 0xFFFFFFFF, "a resource"));
        const std::string where = "resource " + std::to_string(id);
        Resource resource;
        resource.width = bounded(record.width, "width", 1, largestResourceSide, where);
        resource.height = bounded(record.height, "height", 1, largestResourceSide, where);
        resource.format = uint32_t(bounded(record.format, "format", 0, 0xFFFFFFFF, where));
        // Pairs up to the shorter of the two lists.
        const size_t pieces = std::min(record.backing.size(), record.lengths.size());
        if (pieces > resourceMemoryBudget / bytesPerBackingPiece) badState("has " + where + " with too many pieces");
        for (size_t i = 0; i < pieces; ++i) {
            const int64_t length = record.lengths[i];
            if (length < 0 || length > 0xFFFFFFFF)
                badState("has " + where + " with a backing piece of " + std::to_string(length) + " bytes");
            resource.backing.push_back({uint64_t(record.backing[i]), uint32_t(length)});
        }
        resource.starts = startsOf(resource.backing);
        const uint64_t expected = uint64_t(resource.width) * uint64_t(resource.height) * 4;
        if (record.pixels.size() != expected)
            badState("has " + where + " with " + std::to_string(record.pixels.size()) + " bytes of pixels for " +
                     std::to_string(resource.width) + "x" + std::to_string(resource.height));
        resource.pixels = HostPixels::make(expected);
        if (!resource.pixels) badState("needs more memory than the host has for " + where);
        std::memcpy(resource.pixels->pointer(), record.pixels.data(), record.pixels.size());
        resources[id] = std::move(resource);  // a later entry of the same id replaces the earlier
    }
    uint64_t resourceMemory = 0;
    for (const auto& [id, resource] : resources) resourceMemory += memoryOf(resource);
    if (resourceMemory > resourceMemoryBudget) badState("has resources that take more memory than a guest may use");
    const std::optional<int64_t> scanout = boundedEntry(saved.scanoutResource, "scanoutResource", 0, 0xFFFFFFFF);
    std::optional<ScanoutRect> rect;
    if (saved.scanoutRect && saved.scanoutRect->size() == 4) {
        const std::vector<double>& numbers = *saved.scanoutRect;
        rect = ScanoutRect{numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    struct SavedCursor {
        uint32_t resource;
        int64_t hotX, hotY;
        std::optional<CursorPlace> place;
    };
    std::optional<SavedCursor> cursor;
    if (saved.cursor) {
        const SavedCursorRecord& record = *saved.cursor;
        cursor = SavedCursor{uint32_t(bounded(record.resource, "resource", 0, 0xFFFFFFFF, "a cursor")),
                             bounded(record.hotX, "hotX", 0, 0xFFFFFFFF, "a cursor"),
                             bounded(record.hotY, "hotY", 0, 0xFFFFFFFF, "a cursor"), std::nullopt};
        if (record.place) {
            const std::vector<int64_t>& numbers = *record.place;
            if (numbers.size() != 3) badState("has a cursor place that is not three numbers");
            if (numbers[0] < 0 || numbers[0] >= int64_t(displayCount) || numbers[1] < INT32_MIN || numbers[1] > INT32_MAX ||
                numbers[2] < INT32_MIN || numbers[2] > INT32_MAX)
                badState("has a cursor place outside the displays");
            cursor->place = CursorPlace{numbers[0], numbers[1], numbers[2]};
        }
    }

    std::lock_guard guard(lock);
    restoreTransportState(saved.transport);
    m_saved3D = saved.threeD;
    if (width) m_displaySize = {*width, *height};
    if (events) m_eventsRead = uint32_t(*events);
    for (size_t j = 0; j < more.size(); ++j) {
        if (!more[j]) continue;
        m_moreDisplays[j].size = more[j]->size;
        m_moreDisplays[j].refresh = more[j]->refresh;
        m_moreDisplays[j].isOn = more[j]->isOn;
    }
    m_resources = std::move(resources);
    m_resourceMemory = resourceMemory;
    m_scanoutResource = uint32_t(scanout.value_or(0));
    hasAttachedMemory = std::any_of(m_resources.begin(), m_resources.end(),
                                    [](const auto& entry) { return !entry.second.backing.empty(); });
    if (rect) m_scanoutRect = *rect;
    m_damage = Damage{};
    m_firmwareScreenThen.reset();
    ++frame;
    hostCursor = cursor.has_value();
    if (cursor) {
        // The handlers hear of the restored cursor at the first BAR access after the restore, by
        // when the machine's owner has installed them.
        CursorState restored{cursor->resource != 0 ? cursorImage(cursor->resource) : std::nullopt, cursor->hotX,
                             cursor->hotY};
        m_cursorResource = cursor->resource;
        m_lastCursor = restored;
        m_pendingNotices.push_back({std::move(restored), std::nullopt});
        if (cursor->place) {
            m_lastCursorPlace = cursor->place;
            m_pendingNotices.push_back({std::nullopt, cursor->place});
        }
    }
}

std::array<uint8_t, 24> gpuResponseHeader(uint32_t type, std::span<const uint8_t> request) {
    std::array<uint8_t, 24> header{};
    brisel::storeLE<uint32_t>(&header[0], type);
    if (const auto asked = gpu::RequestHeader::parse(request)) {
        brisel::storeLE<uint32_t>(&header[4], asked->flags & gpu::RequestHeader::fenceFlag);  // only the fence flag
        brisel::storeLE<uint64_t>(&header[8], asked->fenceID);
    }
    return header;
}

}  // namespace korvane
