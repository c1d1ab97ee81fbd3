#pragma once
// The store's failures as the containers views show them: one mapping from the engine client's
// errors to a reason and a sentence, and the creation's own refusals (names, missing images, ports).
#include "app/containers/ContainerCreation.h"
#include "app/containers/DockerEngineRecords.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace brisel::ContainersStore {

class Failure : public std::runtime_error {
public:
    enum class Reason { engineOff, timedOut, running, inUse, notFound, badName, privateImage, nameInUse, portInUse, other };
    Failure(Reason reason, const std::string& message) : std::runtime_error(message), m_reason(reason) {}
    Reason reason() const { return m_reason; }
    std::string message() const { return what(); }
    bool operator==(const Failure& other) const { return m_reason == other.m_reason && message() == other.message(); }

private:
    Reason m_reason;
};

// Any error as a reason and a sentence (the engine's own words where it gave any).
std::pair<Failure::Reason, std::string> errorText(const std::exception_ptr& error);
// The image check and the create request: a bad or taken name, an image gone since its pull.
Failure creationFailure(const std::exception_ptr& error, const std::string& image, const std::optional<std::string>& name);
// The start of a new container: a host port it can't have.
Failure startFailure(const std::exception_ptr& error);
// POST /containers/create?name=… with the body, within 60 seconds. Throws the engine client's
// errors, or JSONRecord::Failure for an answer that doesn't read.
DockerIDResponse createContainer(const std::string& name, const ContainerCreation::Body& body, const std::filesystem::path& socket);

}  // namespace brisel::ContainersStore
