#include "hypervisor/gpu/RecordingBridge.h"

#include "hypervisor/gpu/bridge/Quillon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace korvane::recording {
namespace {

struct Record {
    std::mutex lock;
    const uint8_t* ram = nullptr;
    uint64_t ramSize = 0;
    uint64_t calls = 0;
    void* cookie = nullptr;
    quillon_fence_callback fenceCallback = nullptr;
    std::vector<uint64_t> globalFences;
    std::vector<std::pair<uint32_t, uint64_t>> contextFences;
    std::set<uint32_t> resources;
    std::set<uint32_t> mapped;
};

Record& record() {
    static Record r;
    return r;
}

void count() {
    std::lock_guard guard(record().lock);
    ++record().calls;
}

// A piece outside guest RAM reaching the renderer is the fault this bridge is here to catch.
void checkPieces(const quillon_piece* pieces, uint32_t count) {
    Record& r = record();
    for (uint32_t i = 0; i < count; ++i) {
        const auto* base = static_cast<const uint8_t*>(pieces[i].base);
        if (base < r.ram || uint64_t(base - r.ram) > r.ramSize || pieces[i].length > r.ramSize - uint64_t(base - r.ram))
            abort();
    }
}

alignas(4096) uint8_t blobPages[2 * 4096];

}  // namespace

void setGuestRAM(const uint8_t* base, uint64_t size) {
    std::lock_guard guard(record().lock);
    record().ram = base;
    record().ramSize = size;
}

uint64_t calls() {
    std::lock_guard guard(record().lock);
    return record().calls;
}

}  // namespace korvane::recording

using namespace korvane::recording;

extern "C" {

int quillon_start(const char*, const char*, int, void* cookie, quillon_fence_callback fenceCallback,
                  quillon_log_callback, char*, size_t) {
    record().cookie = cookie;
    record().fenceCallback = fenceCallback;
    return 0;
}
int quillon_start_apple_gl(void* cookie, quillon_fence_callback fenceCallback, quillon_log_callback, char*, size_t) {
    return quillon_start(nullptr, nullptr, 0, cookie, fenceCallback, nullptr, nullptr, 0);
}
int quillon_has_3d(void) { return 1; }
int quillon_capset_count(void) { return 2; }
void quillon_capset_info(int index, uint32_t* id, uint32_t* version, uint32_t* size) {
    *id = *version = *size = 0;
    if (index < 0 || index > 1) return;
    *id = uint32_t(index + 1);
    *version = uint32_t(index + 1);
    *size = 64;
}
void quillon_fill_caps(uint32_t, uint32_t, void* buffer) {
    count();
    memset(buffer, 0x5A, 64);
}
void quillon_poll(void) {
    std::vector<uint64_t> globals;
    std::vector<std::pair<uint32_t, uint64_t>> contexts;
    {
        std::lock_guard guard(record().lock);
        globals.swap(record().globalFences);
        contexts.swap(record().contextFences);
    }
    for (uint64_t fence : globals) record().fenceCallback(record().cookie, 1, 0, 0, fence);
    for (auto [context, fence] : contexts) record().fenceCallback(record().cookie, 0, context, 0, fence);
}
void quillon_reset(void) {
    count();
    std::lock_guard guard(record().lock);
    record().resources.clear();
    record().mapped.clear();
}
int quillon_create_context(uint32_t, uint32_t, const char* name, uint32_t length) {
    count();
    if (length > 64 || (length && !name)) abort();
    return 0;
}
void quillon_destroy_context(uint32_t) { count(); }
void quillon_attach_resource(uint32_t, uint32_t) { count(); }
void quillon_detach_resource(uint32_t, uint32_t) { count(); }
int quillon_submit(uint32_t, void* buffer, uint32_t length) {
    count();
    if (length % 4 || (length && !buffer)) abort();
    // Reads the whole stream, as the renderer would.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + static_cast<const uint8_t*>(buffer)[i]);
    return 0;
}
int quillon_create_resource(uint32_t resource, uint32_t, uint32_t, uint32_t, uint32_t width, uint32_t, uint32_t,
                            uint32_t, uint32_t, uint32_t, uint32_t) {
    count();
    if (width == 0) return -22;
    std::lock_guard guard(record().lock);
    return record().resources.insert(resource).second ? 0 : -22;
}
int quillon_create_blob(uint32_t, uint32_t resource, uint32_t, uint32_t, uint64_t, uint64_t size,
                        const quillon_piece* pieces, uint32_t count_) {
    count();
    checkPieces(pieces, count_);
    std::lock_guard guard(record().lock);
    if (size == 0) return -22;
    return record().resources.insert(resource).second ? 0 : -22;
}
void quillon_destroy_resource(uint32_t resource) {
    count();
    std::lock_guard guard(record().lock);
    record().resources.erase(resource);
    record().mapped.erase(resource);
}
void quillon_detach_backing(uint32_t) { count(); }
int quillon_attach_backing(uint32_t resource, const quillon_piece* pieces, uint32_t count_) {
    count();
    checkPieces(pieces, count_);
    std::lock_guard guard(record().lock);
    return record().resources.count(resource) ? 0 : -22;
}
int quillon_transfer(uint32_t resource, uint32_t, int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                     uint32_t, uint32_t, uint32_t, uint64_t) {
    count();
    std::lock_guard guard(record().lock);
    return record().resources.count(resource) ? 0 : -22;
}
int quillon_read_pixels(uint32_t resource, uint32_t, uint32_t, uint32_t width, uint32_t height, uint32_t stride,
                        void* destination, uint64_t length) {
    count();
    if (uint64_t(stride) * height > length || uint64_t(width) * 4 > stride) abort();
    (void)destination;
    std::lock_guard guard(record().lock);
    return record().resources.count(resource) ? 0 : -22;
}
int quillon_map_blob(uint32_t resource, void** pointer, uint64_t* size, uint32_t* info) {
    count();
    std::lock_guard guard(record().lock);
    if (!record().resources.count(resource) || !record().mapped.insert(resource).second) return -22;
    *pointer = blobPages;
    *size = sizeof blobPages - (resource % 3);  // not always whole pages
    if (info) *info = 1;
    return 0;
}
int quillon_unmap_blob(uint32_t resource) {
    count();
    std::lock_guard guard(record().lock);
    return record().mapped.erase(resource) ? 0 : -22;
}
void* quillon_resource_texture(uint32_t resource, uint32_t* width, uint32_t* height, int* rowsFromTop) {
    count();
    *width = *height = 64;
    *rowsFromTop = int(resource & 1);
    return nullptr;
}

int quillon_save_blob(uint32_t, int, uint64_t, uint64_t* size, uint64_t* written) {
    count();
    *size = *written = 0;
    return -EOPNOTSUPP;  // nothing here is shared memory
}

int quillon_create_fence(uint64_t fence, uint32_t) {
    count();
    std::lock_guard guard(record().lock);
    record().globalFences.push_back(fence);
    return 0;
}
int quillon_create_context_fence(uint32_t context, uint32_t, uint64_t fence) {
    count();
    std::lock_guard guard(record().lock);
    record().contextFences.emplace_back(context, fence);
    return 0;
}

}  // extern "C"
