#pragma once
// The 3D side of a GPU host device. The host hands it the commands of its control and cursor
// queues; each runs on the renderer's thread through the GPU bridge and is answered at once or,
// when it asks for a fence, once the renderer has finished the work submitted before it. All state
// below belongs to the renderer thread unless a lock is named.
#include "hypervisor/virtio/SharedFlag.h"
#include "hypervisor/gpu/WindowsGPUTimeout.h"
#include "platform/graphics/Image.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct quillon_piece;

namespace graphics {
class SharedSurface;
}  // namespace graphics

namespace korvane {

class GPUCommand;
class GPUHost;
class GPURenderer;

class VirtioGPU3D final : public std::enable_shared_from_this<VirtioGPU3D> {
public:
    // Response types of the 3D commands.
    static constexpr uint32_t okNoData = 0x1100, okCapsetInfo = 0x1102, okCapset = 0x1103, okResourceUUID = 0x1105,
                              okMapInfo = 0x1106;
    static constexpr uint32_t errorUnspecified = 0x1200, errorInvalidScanoutID = 0x1202,
                              errorInvalidResourceID = 0x1203, errorInvalidParameter = 0x1205;
    // The host-visible region blobs are mapped into.
    static constexpr uint64_t hostVisibleSize = 0x200000000;
    static constexpr size_t firstSubmitCapacity = 0x10000;

    // A command whose answer waits for its fence.
    struct Waiting {
        std::shared_ptr<GPUCommand> command;
        std::vector<uint8_t> response;
        uint64_t fence = 0;
        uint32_t context = 0;
        std::optional<uint32_t> ring;
        uint64_t since = 0;
        bool apps = false;
    };
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    // What a scanout shows: a resource, or a blob with its layout (width, height, format, stride
    // and offset of plane 0).
    struct ResourceScanout {
        uint32_t resource = 0;
        Rect rect;
        bool operator==(const ResourceScanout&) const = default;
    };
    struct BlobScanout {
        uint32_t resource = 0;
        std::vector<uint32_t> layout;
        Rect rect;
        bool operator==(const BlobScanout&) const = default;
    };
    using Scanout = std::variant<ResourceScanout, BlobScanout>;
    struct Mapping {
        uint64_t mapping = 0, offset = 0, size = 0;
        void* pointer = nullptr;
    };
    struct Count {
        int64_t count = 0;
        uint64_t total = 0, longest = 0;
    };

    // What the guest created, saved with a machine whose 3D driver runs; the blobs' bytes travel in
    // the blob file beside it. Integer lists of bytes are arrays of integers, not data.
    struct SavedState {
        struct Context {
            uint32_t id = 0, initial = 0;
            std::vector<uint8_t> name;
            template <class C> void code(C& c) {
                c.field("id", id);
                c.field("initial", initial);
                c.field("name", name);
            }
        };
        struct Resource {
            uint32_t id = 0, command = 0, context = 0;
            std::vector<uint32_t> fields;
            template <class C> void code(C& c) {
                c.field("id", id);
                c.field("command", command);
                c.field("context", context);
                c.field("fields", fields);
            }
            // A blob in host 3D memory, and its size.
            bool isHostBlob() const;
            uint64_t blobSize() const;
        };
        struct Ring {
            uint32_t context = 0;
            uint64_t id = 0;
            uint32_t resource = 0;
            int64_t head = 0, tail = 0, status = 0;
            template <class C> void code(C& c) {
                c.field("context", context);
                c.field("id", id);
                c.field("resource", resource);
                c.field("head", head);
                c.field("tail", tail);
                c.field("status", status);
            }
        };
        struct Mapping {
            uint32_t resource = 0;
            uint64_t offset = 0;
            int64_t size = 0;
            template <class C> void code(C& c) {
                c.field("resource", resource);
                c.field("offset", offset);
                c.field("size", size);
            }
        };
        struct Blob {
            uint32_t resource = 0;
            uint64_t offset = 0, size = 0;
            template <class C> void code(C& c) {
                c.field("resource", resource);
                c.field("offset", offset);
                c.field("size", size);
            }
        };
        std::vector<Context> contexts;
        std::vector<Resource> resources;
        std::vector<Ring> rings;
        std::vector<Mapping> mappings;
        std::vector<uint32_t> scanout;
        std::vector<Blob> blobs;
        // Cursor backings of small 2D resources; no cursor pictures are kept from 3D resources yet,
        // so the list is always written empty.
        std::vector<int64_t> cursorBackings;
        std::vector<std::vector<int64_t>> cursorCommands;
        template <class C> void code(C& c) {
            c.field("contexts", contexts);
            c.field("resources", resources);
            c.field("rings", rings);
            c.field("mappings", mappings);
            c.field("scanout", scanout);
            c.field("blobs", blobs);
            c.fieldOr("cursorBackings", cursorBackings);
            c.fieldOr("cursorCommands", cursorCommands);
        }
    };
    // Images in the blob file start on multiples of this.
    static constexpr uint64_t blobAlignment = 16384;

    // Made by the host device; attaches itself to the renderer as the receiver of its fences.
    static std::shared_ptr<VirtioGPU3D> make(GPUHost& host, std::shared_ptr<GPURenderer> renderer);
    ~VirtioGPU3D();

    // ---- On the renderer thread ----
    // Runs every command the host has for the queue.
    void drainQueue(int queue);
    // Runs the commands a host pushed.
    void handleBatch(std::vector<std::shared_ptr<GPUCommand>> commands);
    void handle(std::shared_ptr<GPUCommand> command);
    // A fence the renderer reported; `ring` is absent for a global fence.
    void fenceRetired(uint32_t context, std::optional<uint32_t> ring, uint64_t fence, bool apps);
    // Returns every collection to its empty state; commands still waiting are never answered.
    void reset();

    // ---- Saving ----
    // Waits at most `limit` seconds for fenced work, captures the state and writes the blobs' bytes
    // into `blobFile`; none when the driver can't be saved as it runs (a trace line says why).
    std::optional<SavedState> saveRunning(const std::string& blobFile, double limit);
    // On the renderer thread: the blobs' images in `fd` from offset 0 (records, end, bytes written);
    // none when a blob's bytes can't be written.
    struct Export {
        std::vector<SavedState::Blob> blobs;
        uint64_t end = 0, written = 0;
    };
    std::optional<Export> exportBlobs(std::set<uint32_t> ids, int fd);
    SavedState captureState() const;
    // Puts back what a save kept: contexts (all lost), resources by ID, host blobs anew with their
    // saved bytes, their mappings at the same offsets, rings marked FATAL, the cursor. True when the
    // state held a context. Throws EngineError when the renderer thread doesn't answer within 30 s or
    // a mapping can't be made where it was.
    bool restoreRunning(const SavedState& state, const std::string& blobFile);
    // Set by a restore: the desktop has to draw again; unsetting a scanout blanks it only later.
    bool awaitsRedraw() const { return m_awaitsRedraw; }
    bool awaitsRestart() const { return m_awaitsRestart; }
    bool restartAsked() const { return m_restartAsked; }
    // The guest tools said hello after a restore (once per restore): decides on the renderer thread
    // whether the restored desktop must be restarted.
    void guestToolsSaidHello();
    const std::set<uint32_t>& restoredResources() const { return m_restoredResources; }

    // ---- From any thread ----
    // Ends the 3D side: no command is answered any more. Waits at most 5 s for the renderer thread.
    void stop();
    // The renderer's statistics, or a note that its thread is busy (waits at most 1 s).
    std::string statusText();
    // How long the guest waits for fences, as the guest tools said.
    void setFenceTimeout(std::optional<WindowsGPUTimeout> timeout);
    uint64_t guestFenceTimeout() const;
    bool stopped() const { return m_stopped.value(); }
    bool abandoned() const { return m_abandoned.value(); }
    // No context, resource, mapping or scanout exists.
    bool empty() const { return m_empty.value(); }

    // ---- Read on the renderer thread (tests and the host's status) ----
    const std::set<uint32_t>& resources() const { return m_resources; }
    const std::set<uint32_t>& contexts() const { return m_contexts; }
    const std::map<uint32_t, Scanout>& scanouts() const { return m_scanouts; }
    const std::map<uint32_t, Mapping>& mappings() const { return m_mappings; }
    const std::vector<Waiting>& waiting() const { return m_waiting; }
    const std::map<uint32_t, Count>& counts() const { return m_counts; }
    const std::map<uint32_t, std::set<uint32_t>>& attachments() const { return m_attachments; }
    size_t submitCapacity() const { return m_submit.size(); }
    int64_t framesDrawn() const { return m_frames; }
    Count fenceLatency() const { return m_fenceLatency; }
    // Per context, the earliest filing time of its waiting ring fences (under the watch lock).
    std::map<uint32_t, uint64_t> oldestFences() const;

    // The response header of `code` for `request`, echoing its fence as the request asked.
    static std::vector<uint8_t> response(uint32_t code, std::span<const uint8_t> request);
    // The host pointers of `count` backing entries from byte `start`; none when an entry lies
    // outside guest RAM or the list is longer than the request.
    std::optional<std::vector<quillon_piece>> backingPieces(std::span<const uint8_t> request, size_t start,
                                                            uint64_t count);
    // Whether a reported fence retires a waiting command: ring fences by context, ring and number;
    // global fences by number modulo 2^32; never across the two renderers.
    static bool fenceRetires(const Waiting& waiting, uint32_t context, std::optional<uint32_t> ring, uint64_t fence,
                             bool apps);
    // The cursor picture of a resource: from the guest memory backing a small 2D resource, else read
    // back from the renderer; cached until the resource is written or goes. None: no picture.
    std::optional<graphics::Image> cursorImage(uint32_t resource);
    // The activity since the previous line (frames, draw times, busy share, waiting fences, mappings,
    // fence latency, frequent and slow commands); resets what it reports. Renderer thread only.
    std::string statisticsLine();
    // The frame part of the line; the caller holds the screen lock.
    std::string frameTimesText();
    static std::string waitingText(const Waiting& waiting, uint64_t now);
    // The renderer's shader-compile allowance for a guest fence timeout, in milliseconds.
    static uint64_t compileAllowanceMilliseconds(uint64_t guestFenceTimeout);

private:
    VirtioGPU3D(GPUHost& host, std::shared_ptr<GPURenderer> renderer);

    // One command's outcome: an answer to send now, a failure code, or done (OK_NODATA after any fence).
    struct Answer {
        std::vector<uint8_t> bytes;
    };
    struct Failure {
        uint32_t code;
    };
    struct Done {};
    using Result = std::variant<Answer, Failure, Done>;

    Result execute(uint32_t type, std::span<const uint8_t> request);
    void handleCursor(std::span<const uint8_t> request);
    Result submit(std::span<const uint8_t> request);
    Result mapBlob(uint32_t resource, uint64_t offset);
    void unmapResource(uint32_t resource);
    void unreference(uint32_t resource);
    void disableScanout(uint32_t scanout);
    // Draws the scanout's content into a presenter surface and shows it.
    void flushScanout(uint32_t scanout);
    // Arms the flush 50 ms after a scanout was set, for a guest that never flushes it.
    void noteScanoutSet(uint32_t scanout);
    void flushIfStillSet(uint32_t scanout, int64_t generation);
    // Raises and returns the scanout's picture generation (caller holds m_screenLock).
    uint64_t nextScreenUpdate(uint32_t scanout);
    // Shows a surface (or nothing) on the scanout at once (caller holds m_screenLock).
    void publishSurface(uint32_t scanout, std::shared_ptr<graphics::SharedSurface> surface);
    // The scanout format line, written when width, height or row order change.
    void logScanout(uint32_t scanout, uint32_t width, uint32_t height, bool topFirst);
    void enqueueFence(Waiting waiting);
    void answer(GPUCommand& command, std::span<const uint8_t> bytes);
    void updatePolling();
    void updateOldestFences();
    void updateEmpty();
    std::optional<uint32_t> capsetSize(uint32_t id) const;
    bool validBlobScanout(std::span<const uint8_t> request) const;
    void afterQueueWork();
    void recordCursorBacking(uint32_t resource, std::span<const uint8_t> request, uint64_t count);
    bool copyCursorBacking(uint32_t resource, uint8_t* buffer, uint64_t length);
    // Records the creating command of contexts and resources, whatever its outcome.
    void noteMade(uint32_t type, std::span<const uint8_t> request);
    std::pair<std::optional<SavedState>, size_t> captureOnRendererThread();
    std::optional<SavedState> writeBlobFile(SavedState state, const std::string& blobFile);
    // Runs `step` on the renderer thread after `delay`, unless this part is gone by then.
    void later(std::chrono::milliseconds delay, std::function<void(VirtioGPU3D&)> step);
    void startRestartWatch();
    void helloAfterRestore();
    void helloDeadlinePassed();
    void restartIfStillNeeded();
    void restartDesktop();
    void redrawDeadlinePassed();
    void redrawAllScanouts();
    std::vector<uint32_t> restoreOnRendererThread(const SharedFlag& abandon, const SavedState& state, int fd,
                                                  const std::map<uint32_t, SavedState::Blob>& blobs,
                                                  std::chrono::steady_clock::time_point start);

    GPUHost& m_host;
    std::shared_ptr<GPURenderer> m_renderer;
    std::vector<Waiting> m_waiting;
    SharedFlag m_stopped, m_abandoned, m_empty;
    std::set<uint32_t> m_resources, m_contexts;
    std::map<uint32_t, Mapping> m_mappings;
    std::map<uint32_t, Scanout> m_scanouts;
    std::map<uint32_t, Count> m_counts;
    Count m_fenceLatency;
    std::vector<uint8_t> m_submit;
    std::map<uint32_t, std::set<uint32_t>> m_attachments;
    std::map<uint32_t, uint32_t> m_blobContexts;
    std::set<uint32_t> m_direct3DContexts;
    std::set<uint32_t> m_lost;
    std::optional<std::vector<uint8_t>> m_cursorUpdate, m_cursorMove;
    // Guest backing (address, length) of small 2D resources, and the pictures made of resources.
    std::map<uint32_t, std::vector<std::pair<uint64_t, uint32_t>>> m_cursorBackings;
    std::map<uint32_t, graphics::Image> m_cursorImages;
    std::set<uint32_t> m_scanoutsAwaitingFlush;
    std::map<uint32_t, int64_t> m_scanoutsSet;
    int64_t m_frames = 0;
    std::map<uint32_t, std::vector<uint32_t>> m_loggedScanouts;
    std::chrono::steady_clock::time_point m_countedSince = std::chrono::steady_clock::now();
    uint64_t m_busySince = 0;
    std::map<uint32_t, SavedState::Context> m_madeContexts;
    std::map<uint32_t, SavedState::Resource> m_madeResources;
    std::vector<SavedState::Ring> m_rings;
    std::set<uint32_t> m_restoredResources;
    bool m_awaitsRedraw = false, m_delaysBlank = false;
    bool m_awaitsRestart = false, m_restartAsked = false, m_helloSeen = false, m_recoveredBySelf = false;
    std::set<uint32_t> m_madeBeforeRestart, m_contextsBeforeRestart, m_oldDesktop;

    // Guards what is published to the screens.
    std::mutex m_screenLock;
    std::map<uint32_t, uint64_t> m_screenUpdates;
    // Under the screen lock: draw times and the gaps between pictures of scanout 0 (nanoseconds).
    Count m_drawTimes;
    std::vector<int64_t> m_shownAfter = std::vector<int64_t>(101, 0);
    uint64_t m_longestWait = 0, m_lastShown = 0;
    void noteShown();

    mutable std::mutex m_watchLock;
    std::map<uint32_t, uint64_t> m_oldestFences;
    uint64_t m_guestFenceTimeout = 0;
    struct Busy {
        uint32_t context, command;
        uint64_t since;
    };
    std::optional<Busy> m_busy;
};

}  // namespace korvane
