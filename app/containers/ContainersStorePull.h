#pragma once
// An image pull through the engine: the streamed answer cut into progress messages, the engine's
// error inside it, cancellation through the stream's handle, the line the pull sheet shows for each
// message, and every pull failure as the store's sentence.
#include "app/containers/ContainersStoreFailure.h"
#include "app/containers/DockerEngineRecords.h"
#include "app/containers/DockerStreams.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brisel::ContainersStore {

// POST /images/create?fromImage=<reference>: each progress message without an error goes to
// `onMessage`, in order. Blocks; throws dispatch::Cancelled when the handle was cancelled,
// DockerAPIError when the engine refused the pull or reported an error inside its answer (status
// 500), or the engine client's DockerClientError.
void pull(const std::string& reference, const std::filesystem::path& socket, DockerStreamHandle& handle,
          const std::function<void(const DockerProgressMessage&)>& onMessage);
// The pull sheet's line for one message; none for byte counts and digests.
std::optional<std::string> progressLine(const DockerProgressMessage& message, const std::string& reference);
// A pull's failure: a bad name, a private or missing image, else the engine's words after a lead
// sentence; the engine being off or slow keeps its own sentence.
Failure pullFailure(const std::exception_ptr& error, const std::string& reference, const std::string& language);
Failure pullFailure(const std::exception_ptr& error, const std::string& reference);

}  // namespace brisel::ContainersStore
