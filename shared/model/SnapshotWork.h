#pragma once
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace brisel {

// Progress and cancellation of one snapshot copy, shared between the copying task and the window that
// shows it. Every field is read and written only while holding `lock`, and the lock is never held
// across a file operation.
struct SnapshotWork {
    std::mutex lock;
    bool cancelled = false;
    uint64_t total = 0;    // bytes to copy (stays 0 on a volume that clones)
    uint64_t done = 0;     // bytes of files already copied
    uint64_t current = 0;  // bytes copied of the file under way

    // A copy that found `cancelled` set.
    struct Cancelled : std::exception {
        const char* what() const noexcept override;
    };

    void cancel() {
        std::lock_guard guard(lock);
        cancelled = true;
    }
    bool isCancelled() {
        std::lock_guard guard(lock);
        return cancelled;
    }
};

// How much room a snapshot needs, for the check before it is taken.
struct SnapshotSpace {
    bool clones = false;
    uint64_t copied = 0;
    uint64_t session = 0;
    uint64_t needed = 0;
    std::optional<uint64_t> free;
    std::string volume;

    // A sentence when the volume is known to lack the room, nullopt otherwise.
    std::optional<std::string> shortageMessage() const;
    // On a volume that can't clone files: that the snapshot copies the machine's files whole and
    // takes that room; nullopt where the volume clones.
    std::optional<std::string> copyNote(const std::string& machineName) const;
};

}  // namespace brisel
