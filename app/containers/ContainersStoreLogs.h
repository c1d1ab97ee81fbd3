#pragma once
// A container's details, its image's details and its log as the details sidebar shows them: the
// log followed on a thread of its own and handed to the main queue in bounded batches, at most one
// delivery on its way at a time.
#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/DockerContainerRecords.h"
#include "app/containers/DockerEngineRecords.h"
#include "app/containers/DockerStreams.h"
#include "platform/dispatch/Queue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisel::ContainersStore {

// GET /containers/{id}/json and /images/{name}/json within 10 seconds. Throw the engine client's
// errors (an image the engine doesn't know: DockerAPIError 404).
DockerContainerDetails inspect(const std::filesystem::path& socket, const std::string& id);
DockerImageDetails inspectImage(const std::filesystem::path& socket, const std::string& name);

// Lines waiting for the main queue: the newest `lineLimit` lines and at most 1 MiB; the newest line
// always stays.
class LogBatch {
public:
    static constexpr size_t byteLimit = size_t(1) << 20;
    explicit LogBatch(size_t tail) : m_lineLimit(std::max<size_t>(tail, 500)) {}
    // True when a delivery must be scheduled (none is on its way).
    bool append(std::vector<std::string> lines);
    std::vector<std::string> take();
    size_t lineLimit() const { return m_lineLimit; }

private:
    const size_t m_lineLimit;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    size_t m_bytes = 0;
    bool m_scheduled = false;
};

// One log line as shown: UTF-8 with replacements, terminal controls removed, and of a line a program
// rewrote with carriage returns only its last part.
std::string shownLogLine(std::span<const uint8_t> bytes);

// GET /containers/{id}/logs: the lines go to `onLines` as pieces of the answer complete them, the
// unfinished last one at the end. Blocks; throws like the streams do (dispatch::Cancelled when
// cancelled before the answer's head).
void logs(const std::filesystem::path& socket, const std::string& id, int64_t tail, bool follow, DockerStreamHandle& handle,
          const std::function<void(std::vector<std::string>)>& onLines);

// Follows a log on a thread named "Brisel container's logs": batches of lines and then the end (none,
// or the reason and sentence of what ended it) reach the handlers on `queue`; nothing more once the
// handle is cancelled.
std::shared_ptr<DockerStreamHandle> followLogs(
    const std::filesystem::path& socket, const std::string& id, int64_t tail, bool follow,
    std::function<void(std::vector<std::string>)> onLines,
    std::function<void(std::optional<std::pair<Failure::Reason, std::string>>)> onEnd, dispatch::Queue queue = dispatch::main());

}  // namespace brisel::ContainersStore
