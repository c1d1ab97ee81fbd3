// Saving a running 3D device: the record of what the guest created and the blob file.
#include "hypervisor/device/Trace.h"
#include "hypervisor/gpu/GPUHost.h"
#include "hypervisor/gpu/GPURenderer.h"
#include "hypervisor/gpu/VirtioGPU3D.h"
#include "hypervisor/gpu/bridge/Quillon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace korvane {

namespace {

constexpr uint32_t createResource2D = 0x0101, createBlob = 0x010C, createResource3D = 0x0204, createContext = 0x0200,
                   destroyContext = 0x0201, unrefResource = 0x0102;
constexpr uint32_t blobMemoryHost3D = 2;

uint32_t word(std::span<const uint8_t> bytes, size_t offset) {
    uint32_t value = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

uint64_t roundedUp(uint64_t value) {
    return (value + VirtioGPU3D::blobAlignment - 1) / VirtioGPU3D::blobAlignment * VirtioGPU3D::blobAlignment;
}

std::string limitText(double limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", limit);
    return text;
}

}  // namespace

bool VirtioGPU3D::SavedState::Resource::isHostBlob() const {
    return command == createBlob && fields.size() >= 8 && fields[1] == blobMemoryHost3D;
}

uint64_t VirtioGPU3D::SavedState::Resource::blobSize() const {
    return fields.size() >= 8 ? uint64_t(fields[6]) | uint64_t(fields[7]) << 32 : 0;
}

void VirtioGPU3D::noteMade(uint32_t type, std::span<const uint8_t> request) {
    const uint32_t context = word(request, 16);
    const uint32_t id = request.size() >= 28 ? word(request, 24) : 0;
    auto fieldsOf = [&](size_t count) {
        std::vector<uint32_t> fields(count);
        for (size_t i = 0; i < count; ++i) fields[i] = word(request, 24 + 4 * i);
        return fields;
    };
    switch (type) {
    case createResource2D: m_madeResources[id] = {id, type, context, fieldsOf(4)}; break;
    case createBlob: m_madeResources[id] = {id, type, context, fieldsOf(8)}; break;
    case createResource3D: m_madeResources[id] = {id, type, context, fieldsOf(11)}; break;
    case unrefResource: m_madeResources.erase(id); break;
    case createContext: {
        SavedState::Context made{context, 0, {}};
        if (request.size() >= 32) made.initial = word(request, 28);
        if (request.size() >= 96) {
            const size_t length = std::min<size_t>(word(request, 24), 64);
            made.name.assign(request.begin() + 32, request.begin() + 32 + long(length));
        }
        m_madeContexts[context] = made;
        break;
    }
    case destroyContext: m_madeContexts.erase(context); break;
    default: break;
    }
}

VirtioGPU3D::SavedState VirtioGPU3D::captureState() const {
    SavedState state;
    std::map<uint32_t, SavedState::Context> contexts = m_madeContexts;
    for (uint32_t id : m_contexts) contexts.emplace(id, SavedState::Context{id, 0, {}});
    for (const auto& [id, context] : contexts) state.contexts.push_back(context);
    for (const auto& [id, resource] : m_madeResources) state.resources.push_back(resource);
    state.rings = m_rings;
    for (const auto& [id, mapping] : m_mappings) state.mappings.push_back({id, mapping.offset, int64_t(mapping.size)});
    if (auto found = m_scanouts.find(0); found != m_scanouts.end()) {
        auto rect = [](const Rect& r) {
            return std::vector<uint32_t>{uint32_t(r.x), uint32_t(r.y), uint32_t(r.width), uint32_t(r.height)};
        };
        if (const auto* resource = std::get_if<ResourceScanout>(&found->second)) {
            state.scanout = {0x0103, resource->resource};
            for (uint32_t value : rect(resource->rect)) state.scanout.push_back(value);
        } else {
            const auto& blob = std::get<BlobScanout>(found->second);
            state.scanout = {0x010D, blob.resource};
            for (uint32_t value : rect(blob.rect)) state.scanout.push_back(value);
            state.scanout.insert(state.scanout.end(), blob.layout.begin(), blob.layout.end());
        }
    }
    for (const auto& command : {m_cursorUpdate, m_cursorMove})
        if (command) state.cursorCommands.emplace_back(command->begin(), command->end());
    return state;
}

std::pair<std::optional<VirtioGPU3D::SavedState>, size_t> VirtioGPU3D::captureOnRendererThread() {
    for (int queue : {0, 1}) {
        if (m_stopped.value() || !m_host.uses3D()) break;
        while (!m_stopped.value()) {
            std::unique_ptr<GPUCommand> command = m_host.nextCommand(queue);
            if (!command) break;
            handle(std::move(command));
        }
        afterQueueWork();
    }
    if (!m_waiting.empty()) return {std::nullopt, m_waiting.size()};
    return {captureState(), 0};
}

std::optional<VirtioGPU3D::SavedState> VirtioGPU3D::saveRunning(const std::string& blobFile, double limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
    bool answered = false;
    size_t stillWaiting = 0;
    auto self = shared_from_this();
    while (limit > 0) {
        std::optional<std::pair<std::optional<SavedState>, size_t>> answer;
        if (m_renderer->onThread()) {
            answer = captureOnRendererThread();
        } else {
            auto box = std::make_shared<std::promise<std::pair<std::optional<SavedState>, size_t>>>();
            auto result = box->get_future();
            m_renderer->perform([self, box] { box->set_value(self->captureOnRendererThread()); });
            if (result.wait_until(deadline) == std::future_status::ready) answer = result.get();
        }
        if (answer && answer->first) return writeBlobFile(std::move(*answer->first), blobFile);
        if (answer) {
            answered = true;
            stillWaiting = answer->second;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Clock::now() >= deadline) break;
    }
    if (!answered)
        writeTrace("gpu", "the 3D renderer's thread didn't answer for " + limitText(limit) +
                              " s: Windows' 3D driver isn't saved running");
    else
        writeTrace("gpu", std::to_string(stillWaiting) + " fenced 3D commands were still waiting after " +
                              limitText(limit) + " s: Windows' 3D driver isn't saved running");
    return std::nullopt;
}

std::optional<VirtioGPU3D::Export> VirtioGPU3D::exportBlobs(std::set<uint32_t> ids, int fd) {
    Export result;
    for (uint32_t id : ids) {
        uint64_t size = 0, written = 0;
        const int code = quillon_save_blob(id, fd, result.end, &size, &written);
        if (code == -EOPNOTSUPP) continue;  // no shared-memory bytes to keep
        if (code != 0) {
            writeTrace("gpu", "blob " + std::to_string(id) + "'s bytes can't be saved (" + std::strerror(-code) +
                                  "): Windows' 3D driver isn't saved running");
            return std::nullopt;
        }
        result.blobs.push_back({id, result.end, size});
        result.end += roundedUp(size);
        result.written += written;
    }
    return result;
}

// The file is written under a temporary name, made durable and only then renamed into place, so a
// save cut short never leaves a blob file that looks whole.
std::optional<VirtioGPU3D::SavedState> VirtioGPU3D::writeBlobFile(SavedState state, const std::string& blobFile) {
    const auto start = std::chrono::steady_clock::now();
    auto refuse = [](int error) {
        writeTrace("gpu", std::string("the 3D driver's blobs can't be saved (") + std::strerror(error) +
                              "): Windows' 3D driver isn't saved running");
        return std::nullopt;
    };
    const std::string partial = blobFile + ".partial";
    const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return refuse(errno);
    std::set<uint32_t> ids;
    for (const auto& resource : state.resources)
        if (resource.isHostBlob()) ids.insert(resource.id);
    for (const auto& mapping : state.mappings) ids.insert(mapping.resource);
    std::optional<Export> exported;
    if (m_renderer->onThread()) {
        exported = exportBlobs(ids, fd);
    } else {
        auto self = shared_from_this();
        std::promise<std::optional<Export>> box;
        m_renderer->perform([&] { box.set_value(self->exportBlobs(ids, fd)); });
        exported = box.get_future().get();
    }
    if (!exported) {
        close(fd);
        unlink(partial.c_str());
        return std::nullopt;
    }
    if (ftruncate(fd, off_t(exported->end)) != 0 || fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        unlink(partial.c_str());
        return refuse(error);
    }
    close(fd);
    if (rename(partial.c_str(), blobFile.c_str()) != 0) {
        const int error = errno;
        unlink(partial.c_str());
        return refuse(error);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[256];
    std::snprintf(line, sizeof line,
                  "saved with Windows' 3D driver running: %d contexts, %d of %d host blobs with their bytes (%.0f MB) "
                  "in %.2f s",
                  int(state.contexts.size()), int(exported->blobs.size()), int(ids.size()),
                  double(exported->written) / 1048576.0, seconds);
    writeTrace("gpu", line);
    state.blobs = std::move(exported->blobs);
    return state;
}

}  // namespace korvane
