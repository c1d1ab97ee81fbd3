#include "hypervisor/gpu/VirtioGPU3D.h"

#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <sys/random.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace korvane {

namespace {

enum Command : uint32_t {
    getDisplayInfo = 0x0100,
    resourceCreate2D = 0x0101,
    resourceUnref = 0x0102,
    setScanout = 0x0103,
    resourceFlush = 0x0104,
    transferToHost2D = 0x0105,
    resourceAttachBacking = 0x0106,
    resourceDetachBacking = 0x0107,
    getCapsetInfo = 0x0108,
    getCapset = 0x0109,
    getEDID = 0x010A,
    resourceAssignUUID = 0x010B,
    resourceCreateBlob = 0x010C,
    setScanoutBlob = 0x010D,
    contextCreate = 0x0200,
    contextDestroy = 0x0201,
    contextAttachResource = 0x0202,
    contextDetachResource = 0x0203,
    resourceCreate3D = 0x0204,
    transferToHost3D = 0x0205,
    transferFromHost3D = 0x0206,
    submit3D = 0x0207,
    resourceMapBlob = 0x0208,
    resourceUnmapBlob = 0x0209,
    updateCursor = 0x0300,
    moveCursor = 0x0301,
};

constexpr uint32_t flagFence = 1, flagRingIndex = 2;
constexpr uint32_t direct3DCapset = 7;
constexpr uint32_t scanoutBlobFormats[] = {1, 2, 3, 4, 8, 67, 68, 121, 134};

uint32_t u32(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

uint64_t u64(std::span<const uint8_t> bytes, size_t offset) {
    uint64_t value = 0;
    if (offset + 8 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

void put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) { std::memcpy(bytes.data() + offset, &value, 4); }

uint64_t ticks() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

std::string format(const char* pattern, auto... values) {
    char line[256];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

}  // namespace

std::shared_ptr<VirtioGPU3D> VirtioGPU3D::make(GPUHost& host, std::shared_ptr<GPURenderer> renderer) {
    std::shared_ptr<VirtioGPU3D> made(new VirtioGPU3D(host, std::move(renderer)));
    std::weak_ptr<VirtioGPU3D> weak = made;
    made->m_renderer->perform([weak] {
        if (auto self = weak.lock()) self->m_renderer->client = self;
    });
    return made;
}

VirtioGPU3D::VirtioGPU3D(GPUHost& host, std::shared_ptr<GPURenderer> renderer)
    : m_host(host), m_renderer(std::move(renderer)), m_submit(firstSubmitCapacity) {
    m_empty.set(true);
}

VirtioGPU3D::~VirtioGPU3D() = default;

std::vector<uint8_t> VirtioGPU3D::response(uint32_t code, std::span<const uint8_t> request) {
    std::vector<uint8_t> bytes(24, 0);
    put32(bytes, 0, code);
    if (request.size() >= 24 && (u32(request, 4) & flagFence)) {
        uint32_t flags = u32(request, 4);
        put32(bytes, 4, flags & 3);
        std::memcpy(bytes.data() + 8, request.data() + 8, 12);
        if (flags & flagRingIndex) bytes[20] = request[20];
    }
    return bytes;
}

void VirtioGPU3D::answer(GPUCommand& command, std::span<const uint8_t> bytes) {
    if (!m_stopped.value()) command.complete(bytes);
}

void VirtioGPU3D::drainQueue(int queue) {
    if (m_stopped.value() || !m_host.uses3D()) return;
    while (!m_stopped.value()) {
        std::unique_ptr<GPUCommand> command = m_host.nextCommand(queue);
        if (!command) break;
        handle(std::move(command));
    }
    afterQueueWork();
}

void VirtioGPU3D::handleBatch(std::vector<std::shared_ptr<GPUCommand>> commands) {
    if (m_stopped.value() || !m_host.uses3D()) return;
    for (auto& command : commands)
        if (!m_stopped.value()) handle(std::move(command));
    afterQueueWork();
}

void VirtioGPU3D::afterQueueWork() {
    updatePolling();
    updateOldestFences();
    updateEmpty();
}

void VirtioGPU3D::handle(std::shared_ptr<GPUCommand> command) {
    const std::vector<uint8_t>& request = command->request();
    if (request.size() < 24) {
        answer(*command, response(errorUnspecified, {}));
        return;
    }
    if (command->queue() != 0) {
        if (m_host.hardwareCursor()) handleCursor(request);
        answer(*command, response(okNoData, request));
        return;
    }
    const uint32_t type = u32(request, 0), flags = u32(request, 4), context = u32(request, 16);
    const uint64_t fence = u64(request, 8);
    noteMade(type, request);
    const bool direct3D = m_direct3DContexts.count(context) != 0;
    if (direct3D) {
        std::lock_guard guard(m_watchLock);
        m_busy = Busy{context, type, m_host.now()};
    }
    const uint64_t start = ticks();
    Result result = execute(type, request);
    const uint64_t spent = ticks() - start;
    Count& count = m_counts[type];
    count.count += 1;
    count.total += spent;
    count.longest = std::max(count.longest, spent);
    if (m_host.traces()) {
        std::string first;
        if ((type == setScanout || type == setScanoutBlob) && request.size() >= 48)
            first = format(" scanout %u resource %u", u32(request, 40), u32(request, 44));
        else if (type == resourceFlush && request.size() >= 44)
            first = format(" resource %u", u32(request, 40));
        writeTrace("virtio-gpu", format("3D command 0x%04x ctx %u flags %u fence %" PRIu64 " field %u", type, context,
                                        flags, fence, request.size() >= 28 ? u32(request, 24) : 0) +
                                     first);
    }
    if (auto* bytes = std::get_if<Answer>(&result)) {
        answer(*command, bytes->bytes);
    } else if (auto* failure = std::get_if<Failure>(&result)) {
        if (m_host.traces()) writeTrace("virtio-gpu", format("command 0x%04x failed: 0x%04x", type, failure->code));
        answer(*command, response(failure->code, request));
    } else {
        std::vector<uint8_t> ok = response(okNoData, request);
        if (flags & flagFence) {
            std::optional<uint32_t> ring;
            if (flags & flagRingIndex) ring = request[20];
            enqueueFence(Waiting{command, std::move(ok), fence, context, ring, m_host.now(), false});
        } else {
            answer(*command, ok);
        }
    }
    if (direct3D) {
        std::lock_guard guard(m_watchLock);
        m_busy.reset();
    }
}

void VirtioGPU3D::handleCursor(std::span<const uint8_t> request) {
    if (request.size() < 56) return;
    const uint32_t type = u32(request, 0);
    if (type == updateCursor) {
        m_cursorUpdate = std::vector<uint8_t>(request.begin(), request.end());
        m_cursorMove.reset();
    } else if (type == moveCursor) {
        m_cursorMove = std::vector<uint8_t>(request.begin(), request.end());
    } else {
        return;
    }
    m_host.moveCursor(int(u32(request, 24)), double(int32_t(u32(request, 28))), double(int32_t(u32(request, 32))));
    if (type == moveCursor) return;
    const uint32_t resource = u32(request, 40);
    std::optional<graphics::Image> image;
    if (resource != 0) image = cursorImage(resource);
    if (image)
        m_host.setCursor(std::move(image), double(u32(request, 44)), double(u32(request, 48)));
    else
        m_host.setCursor(std::nullopt, 0, 0);
}

std::optional<uint32_t> VirtioGPU3D::capsetSize(uint32_t id) const {
    for (int i = 0; i < quillon_capset_count(); ++i) {
        uint32_t found, version, size;
        quillon_capset_info(i, &found, &version, &size);
        if (found == id) return size;
    }
    return std::nullopt;
}

bool VirtioGPU3D::validBlobScanout(std::span<const uint8_t> request) const {
    const uint64_t rectX = u32(request, 24), rectY = u32(request, 28), rectWidth = u32(request, 32),
                   rectHeight = u32(request, 36);
    const uint64_t width = u32(request, 48), height = u32(request, 52), stride = u32(request, 64),
                   offset = u32(request, 80);
    const uint32_t pixelFormat = u32(request, 56);
    bool known = false;
    for (uint32_t f : scanoutBlobFormats) known = known || f == pixelFormat;
    return known && width >= 1 && width <= 16384 && height >= 1 && height <= 16384 && rectWidth != 0 &&
           rectHeight != 0 && rectX + rectWidth <= width && rectY + rectHeight <= height && stride >= 4 * width &&
           stride * height + offset < (uint64_t(1) << 32);
}

std::optional<std::vector<quillon_piece>> VirtioGPU3D::backingPieces(std::span<const uint8_t> request, size_t start,
                                                                     uint64_t count) {
    if (count > 0x100000 || request.size() < start || (request.size() - start) / 16 < count) return std::nullopt;
    std::vector<quillon_piece> pieces;
    pieces.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        const size_t at = start + 16 * size_t(i);
        const uint64_t address = u64(request, at);
        const uint32_t length = u32(request, at + 8);
        uint8_t* pointer = m_host.hostPointer(address, length);
        if (!pointer) return std::nullopt;
        pieces.push_back({pointer, length});
    }
    return pieces;
}

VirtioGPU3D::Result VirtioGPU3D::execute(uint32_t type, std::span<const uint8_t> request) {
    const uint32_t context = u32(request, 16);
    auto needs = [&](size_t bytes) { return request.size() >= bytes; };
    auto renderer = [](int result) -> Result {
        if (result != 0) return Failure{errorUnspecified};
        return Done{};
    };
    switch (type) {
    case getDisplayInfo:
    case getEDID: return Answer{m_host.displayAnswer(request)};
    case resourceCreate2D: {
        if (!needs(40)) return Failure{errorUnspecified};
        const uint32_t id = u32(request, 24);
        if (id == 0) return Failure{errorInvalidResourceID};
        if (quillon_create_resource(id, 2, u32(request, 28), 2, u32(request, 32), u32(request, 36), 1, 1, 0, 0,
                                    m_host.rowsFromTop() ? 0 : 1) != 0)
            return Failure{errorUnspecified};
        m_resources.insert(id);
        return Done{};
    }
    case resourceUnref:
        if (!needs(32)) return Failure{errorUnspecified};
        unreference(u32(request, 24));
        return Done{};
    case setScanout: {
        if (!needs(48)) return Failure{errorUnspecified};
        const uint32_t scanout = u32(request, 40), id = u32(request, 44);
        if (scanout >= uint32_t(m_host.scanoutCount())) return Failure{errorInvalidScanoutID};
        Rect rect{double(u32(request, 24)), double(u32(request, 28)), double(u32(request, 32)),
                  double(u32(request, 36))};
        if (id == 0 || rect.width == 0 || rect.height == 0) {
            disableScanout(scanout);
        } else {
            m_scanouts[scanout] = ResourceScanout{id, rect};
            noteScanoutSet(scanout);
        }
        return Done{};
    }
    case resourceFlush: {
        if (!needs(48)) return Failure{errorUnspecified};
        const uint32_t id = u32(request, 40);
        std::vector<uint32_t> shown;
        for (const auto& [scanout, what] : m_scanouts)
            if (std::visit([](const auto& s) { return s.resource; }, what) == id) shown.push_back(scanout);
        for (uint32_t scanout : shown) flushScanout(scanout);
        return Done{};
    }
    case transferToHost2D:
        if (!needs(56)) return Failure{errorUnspecified};
        m_cursorImages.erase(u32(request, 48));
        return renderer(quillon_transfer(u32(request, 48), 0, 1, 0, 0, 0, u32(request, 24), u32(request, 28), 0,
                                         u32(request, 32), u32(request, 36), 1, u64(request, 40)));
    case resourceAttachBacking: {
        if (!needs(32)) return Failure{errorUnspecified};
        auto pieces = backingPieces(request, 32, u32(request, 28));
        if (!pieces) return Failure{errorUnspecified};
        recordCursorBacking(u32(request, 24), request, u32(request, 28));
        return renderer(quillon_attach_backing(u32(request, 24), pieces->data(), uint32_t(pieces->size())));
    }
    case resourceDetachBacking:
        if (!needs(32)) return Failure{errorUnspecified};
        m_cursorBackings.erase(u32(request, 24));
        quillon_detach_backing(u32(request, 24));
        return Done{};
    case getCapsetInfo: {
        if (!needs(32)) return Failure{errorUnspecified};
        uint32_t id, version, size;
        quillon_capset_info(int(std::min<uint32_t>(u32(request, 24), INT32_MAX)), &id, &version, &size);
        std::vector<uint8_t> bytes = response(okCapsetInfo, request);
        bytes.resize(40, 0);
        put32(bytes, 24, id);
        put32(bytes, 28, version);
        put32(bytes, 32, size);
        return Answer{std::move(bytes)};
    }
    case getCapset: {
        if (!needs(32)) return Failure{errorUnspecified};
        const uint32_t id = u32(request, 24), version = u32(request, 28);
        std::optional<uint32_t> size = capsetSize(id);
        if (!size) return Failure{errorInvalidParameter};
        std::vector<uint8_t> bytes = response(okCapset, request);
        bytes.resize(24 + size_t(*size), 0);
        quillon_fill_caps(id, version, bytes.data() + 24);
        return Answer{std::move(bytes)};
    }
    case resourceAssignUUID: {
        if (!needs(32)) return Failure{errorUnspecified};
        std::vector<uint8_t> bytes = response(okResourceUUID, request);
        bytes.resize(40, 0);
        if (getrandom(bytes.data() + 24, 16, 0) != 16) return Failure{errorUnspecified};
        return Answer{std::move(bytes)};
    }
    case resourceCreateBlob: {
        if (!needs(56)) return Failure{errorUnspecified};
        auto pieces = backingPieces(request, 56, u32(request, 36));
        if (!pieces) return Failure{errorUnspecified};
        const uint32_t id = u32(request, 24);
        if (id == 0) return Failure{errorInvalidResourceID};
        if (quillon_create_blob(context, id, u32(request, 28), u32(request, 32), u64(request, 40), u64(request, 48),
                                pieces->data(), uint32_t(pieces->size())) != 0)
            return Failure{errorUnspecified};
        if (context != 0) m_blobContexts[id] = context;
        if (context != 0 && m_contextsBeforeRestart.count(context)) m_madeBeforeRestart.insert(id);
        m_resources.insert(id);
        return Done{};
    }
    case setScanoutBlob: {
        if (!needs(96)) return Failure{errorUnspecified};
        const uint32_t scanout = u32(request, 40), id = u32(request, 44);
        if (scanout >= uint32_t(m_host.scanoutCount())) return Failure{errorInvalidScanoutID};
        if (id == 0) {
            disableScanout(scanout);
            return Done{};
        }
        if (!validBlobScanout(request)) return Failure{errorInvalidParameter};
        m_scanouts[scanout] = BlobScanout{
            id,
            {u32(request, 48), u32(request, 52), u32(request, 56), u32(request, 64), u32(request, 80)},
            {double(u32(request, 24)), double(u32(request, 28)), double(u32(request, 32)), double(u32(request, 36))}};
        noteScanoutSet(scanout);
        return Done{};
    }
    case contextCreate: {
        if (!needs(96)) return Failure{errorUnspecified};
        const uint32_t nameLength = std::min<uint32_t>(u32(request, 24), 64), init = u32(request, 28);
        std::string name(reinterpret_cast<const char*>(request.data() + 32), nameLength);
        if (quillon_create_context(context, init, name.data(), nameLength) != 0) return Failure{errorUnspecified};
        if (m_oldDesktop.empty())
            m_contextsBeforeRestart.erase(context);
        else
            m_contextsBeforeRestart.insert(context);
        if (m_contexts.empty()) m_host.set3DDesktop(true);
        m_contexts.insert(context);
        m_lost.erase(context);
        if ((init & 0xFF) == direct3DCapset) m_direct3DContexts.insert(context);
        return Done{};
    }
    case contextDestroy:
        m_contextsBeforeRestart.erase(context);
        if (m_oldDesktop.count(context)) m_oldDesktop.clear();
        m_direct3DContexts.erase(context);
        m_lost.erase(context);
        for (auto& [resource, contexts] : m_attachments) contexts.erase(context);
        if (m_contexts.erase(context) && m_contexts.empty() && !m_scanouts.empty()) m_host.set3DDesktop(false);
        quillon_destroy_context(context);
        return Done{};
    case contextAttachResource:
        if (!needs(32)) return Failure{errorUnspecified};
        quillon_attach_resource(context, u32(request, 24));
        m_attachments[u32(request, 24)].insert(context);
        return Done{};
    case contextDetachResource:
        if (!needs(32)) return Failure{errorUnspecified};
        quillon_detach_resource(context, u32(request, 24));
        if (auto found = m_attachments.find(u32(request, 24)); found != m_attachments.end())
            found->second.erase(context);
        return Done{};
    case resourceCreate3D: {
        if (!needs(72)) return Failure{errorUnspecified};
        const uint32_t id = u32(request, 24);
        if (id == 0) return Failure{errorInvalidResourceID};
        if (quillon_create_resource(id, u32(request, 28), u32(request, 32), u32(request, 36), u32(request, 40),
                                    u32(request, 44), u32(request, 48), u32(request, 52), u32(request, 56),
                                    u32(request, 60), u32(request, 64)) != 0)
            return Failure{errorUnspecified};
        m_resources.insert(id);
        return Done{};
    }
    case transferToHost3D:
    case transferFromHost3D:
        if (!needs(72)) return Failure{errorUnspecified};
        return renderer(quillon_transfer(u32(request, 56), context, type == transferToHost3D, u32(request, 60),
                                         u32(request, 64), u32(request, 68), u32(request, 24), u32(request, 28),
                                         u32(request, 32), u32(request, 36), u32(request, 40), u32(request, 44),
                                         u64(request, 48)));
    case submit3D: return submit(request);
    case resourceMapBlob:
        if (!needs(40)) return Failure{errorUnspecified};
    {
        Result result = mapBlob(u32(request, 24), u64(request, 32));
        if (auto* bytes = std::get_if<Answer>(&result)) {
            std::vector<uint8_t> header = response(okMapInfo, request);
            std::copy(header.begin(), header.end(), bytes->bytes.begin());
        }
        return result;
    }
    case resourceUnmapBlob:
        if (!needs(32)) return Failure{errorUnspecified};
        unmapResource(u32(request, 24));
        return Done{};
    default:
        writeTrace("virtio-gpu", format("unknown command 0x%04x", type));
        return Failure{errorUnspecified};
    }
}

void VirtioGPU3D::unreference(uint32_t resource) {
    unmapResource(resource);
    std::vector<uint32_t> shown;
    for (const auto& [scanout, what] : m_scanouts) {
        uint32_t id = std::visit([](const auto& s) { return s.resource; }, what);
        if (id == resource) shown.push_back(scanout);
    }
    for (uint32_t scanout : shown) disableScanout(scanout);
    quillon_destroy_resource(resource);
    m_resources.erase(resource);
    m_restoredResources.erase(resource);
    m_madeBeforeRestart.erase(resource);
    m_cursorImages.erase(resource);
    m_cursorBackings.erase(resource);
    m_attachments.erase(resource);
    m_blobContexts.erase(resource);
}

VirtioGPU3D::Result VirtioGPU3D::mapBlob(uint32_t resource, uint64_t offset) {
    if (m_mappings.count(resource)) return Failure{errorUnspecified};
    void* pointer = nullptr;
    uint64_t size = 0;
    uint32_t info = 0;
    if (quillon_map_blob(resource, &pointer, &size, &info) != 0 || !pointer) return Failure{errorUnspecified};
    const uint64_t rounded = (size + 4095) & ~uint64_t(4095);
    if (offset % 4096 != 0 || reinterpret_cast<uintptr_t>(pointer) % 4096 != 0 || rounded < size ||
        offset > hostVisibleSize || rounded > hostVisibleSize - offset) {
        writeTrace("virtio-gpu", format("blob %u can't be mapped at offset 0x%" PRIx64 ", %" PRIu64 " bytes", resource,
                                        offset, size));
        quillon_unmap_blob(resource);
        return Failure{errorInvalidParameter};
    }
    std::optional<uint64_t> address;
    if (!m_stopped.value()) address = m_host.mapIntoGuest(pointer, offset, rounded);
    if (!address) {
        writeTrace("virtio-gpu", format("blob %u couldn't be mapped", resource));
        quillon_unmap_blob(resource);
        return Failure{errorUnspecified};
    }
    m_mappings[resource] = Mapping{*address, offset, rounded, pointer};
    std::vector<uint8_t> bytes(32, 0);
    put32(bytes, 0, okMapInfo);
    put32(bytes, 24, info);
    return Answer{std::move(bytes)};
}

void VirtioGPU3D::unmapResource(uint32_t resource) {
    auto found = m_mappings.find(resource);
    if (found == m_mappings.end()) return;
    Mapping mapping = found->second;
    m_mappings.erase(found);
    if (!m_abandoned.value()) m_host.unmapFromGuest(mapping.mapping, mapping.size);
    quillon_unmap_blob(resource);
}

void VirtioGPU3D::updateEmpty() {
    m_empty.set(m_contexts.empty() && m_resources.empty() && m_mappings.empty() && m_scanouts.empty());
}

}  // namespace korvane
