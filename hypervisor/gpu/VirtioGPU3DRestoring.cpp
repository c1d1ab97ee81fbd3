// Restoring a running 3D device from its saved record and blob file.
#include "hypervisor/device/EngineError.h"
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>

namespace korvane {

namespace {

constexpr uint32_t direct3DCapset = 7;
constexpr uint32_t ringFatal = 2, ringStatusBits = 0xF0;

std::string bracketed(std::vector<uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    std::string text = "[";
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
    return text + "]";
}

}  // namespace

bool VirtioGPU3D::restoreRunning(const SavedState& state, const std::string& blobFile) {
    const auto start = std::chrono::steady_clock::now();
    int fd = -1;
    std::map<uint32_t, SavedState::Blob> blobs;
    if (!state.blobs.empty()) {
        fd = open(blobFile.c_str(), O_RDONLY | O_CLOEXEC);
        for (const auto& blob : state.blobs) blobs.emplace(blob.resource, blob);
    }
    auto abandon = std::make_shared<SharedFlag>();
    std::vector<uint32_t> unmapped;
    if (m_renderer->onThread()) {
        unmapped = restoreOnRendererThread(*abandon, state, fd, blobs, start);
    } else {
        // A job that runs after the wait gave up reads its own copy of the descriptor, which this
        // thread may have closed by then, and stops at the abandon flag.
        const int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        auto self = shared_from_this();
        auto box = std::make_shared<std::promise<std::vector<uint32_t>>>();
        auto result = box->get_future();
        m_renderer->perform([self, abandon, state, own, blobs, start, box] {
            box->set_value(self->restoreOnRendererThread(*abandon, state, own, blobs, start));
            if (own >= 0) close(own);
        });
        if (result.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
            abandon->set(true);
            if (fd >= 0) close(fd);
            throw EngineError::guest(
                "It was saved with Windows' 3D driver running, and the Mac's GPU didn't answer within 30 s");
        }
        unmapped = result.get();
    }
    if (fd >= 0) close(fd);
    if (!unmapped.empty())
        throw EngineError::guest("its 3D driver's memory couldn't be mapped where it was (blobs " +
                                 bracketed(unmapped) + ")");
    return !state.contexts.empty();
}

std::vector<uint32_t> VirtioGPU3D::restoreOnRendererThread(const SharedFlag& abandon, const SavedState& state, int fd,
                                                           const std::map<uint32_t, SavedState::Blob>& blobs,
                                                           std::chrono::steady_clock::time_point start) {
    if (abandon.value()) return {};
    for (const auto& context : state.contexts) {
        m_madeContexts[context.id] = context;
        m_contexts.insert(context.id);
        m_lost.insert(context.id);
        if ((context.initial & 0xFF) == direct3DCapset) m_direct3DContexts.insert(context.id);
    }
    std::map<uint32_t, uint64_t> sizes;
    for (const auto& resource : state.resources) {
        m_madeResources[resource.id] = resource;
        m_resources.insert(resource.id);
        if (resource.isHostBlob())
            sizes[resource.id] = resource.blobSize();
        else
            sizes.erase(resource.id);
    }
    std::set<uint32_t> mapped;
    for (const auto& mapping : state.mappings) {
        m_resources.insert(mapping.resource);
        uint64_t& size = sizes[mapping.resource];
        size = std::max(size, uint64_t(std::max<int64_t>(mapping.size, 0)));
        mapped.insert(mapping.resource);
    }
    std::vector<uint32_t> notMade;
    int withBytes = 0;
    for (auto [id, size] : sizes) {
        if (abandon.value()) return {};
        auto saved = fd >= 0 ? blobs.find(id) : blobs.end();
        const bool hasBytes = saved != blobs.end();
        if (hasBytes && !mapped.count(id)) size = std::max(size, saved->second.size);
        if (size == 0) continue;
        const int result = quillon_restore_blob(id, size, hasBytes ? fd : -1, hasBytes ? saved->second.offset : 0,
                                                hasBytes ? saved->second.size : 0);
        if (result != 0)
            notMade.push_back(id);
        else if (hasBytes)
            ++withBytes;
    }
    std::vector<uint32_t> unmapped;
    int mappedAgain = 0;
    for (const auto& mapping : state.mappings) {
        if (std::holds_alternative<Answer>(mapBlob(mapping.resource, mapping.offset)))
            ++mappedAgain;
        else
            unmapped.push_back(mapping.resource);
    }
    m_rings = state.rings;
    int fatal = 0;
    for (const auto& ring : state.rings) {
        auto found = m_mappings.find(ring.resource);
        if (found == m_mappings.end() || ring.status < 0 || uint64_t(ring.status) > found->second.size ||
            found->second.size - uint64_t(ring.status) < 4 || ring.status % 4 != 0)
            continue;
        auto* word = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(found->second.pointer) + ring.status);
        std::atomic_ref<uint32_t> status(*word);
        if (status.load(std::memory_order_acquire) & ringStatusBits) continue;
        status.fetch_or(ringFatal);
        ++fatal;
    }
    m_restoredResources.clear();
    for (const auto& [id, size] : sizes) m_restoredResources.insert(id);
    for (const auto& resource : state.resources) m_restoredResources.insert(resource.id);
    if (m_host.hardwareCursor()) {
        for (const auto& saved : state.cursorCommands) {
            std::vector<uint8_t> command;
            for (int64_t value : saved) command.push_back(uint8_t(value));
            handleCursor(command);
        }
    }
    m_awaitsRedraw = true;
    m_delaysBlank = true;
    updateEmpty();
    int others = 0;
    for (const auto& resource : state.resources) others += sizes.count(resource.id) ? 0 : 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char time[32];
    std::snprintf(time, sizeof time, " in %.2f s", seconds);
    std::string line = "restored with Windows' 3D driver running: " + std::to_string(state.contexts.size()) +
                       " contexts lost, " + std::to_string(sizes.size() - notMade.size()) + " blobs back, " +
                       std::to_string(withBytes) + " with their bytes";
    if (fd < 0 && !state.blobs.empty()) line += " (3d-blobs.bin can't be read)";
    line += std::string(time) + " (" + std::to_string(mappedAgain) + " of " + std::to_string(state.mappings.size()) +
            " mapped where they were), " + std::to_string(fatal) + " of " + std::to_string(state.rings.size()) +
            " rings set FATAL, " + std::to_string(others) + " other resources kept as IDs";
    if (!notMade.empty()) line += "; blobs " + bracketed(notMade) + " couldn't be made";
    writeTrace("gpu", line);
    if (!state.contexts.empty()) startRestartWatch();
    return unmapped;
}

}  // namespace korvane
