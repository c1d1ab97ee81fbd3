#include "app/containers/ContainersStoreFailure.h"

#include "app/containers/DockerConnection.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel::ContainersStore {

namespace {

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

const std::string leftQuote = "\xE2\x80\x9C", rightQuote = "\xE2\x80\x9D";

}  // namespace

std::pair<Failure::Reason, std::string> errorText(const std::exception_ptr& error) {
    using Reason = Failure::Reason;
    try {
        std::rethrow_exception(error);
    } catch (const Failure& failure) {
        return {failure.reason(), failure.message()};
    } catch (const DockerClientError& failure) {
        if (failure.kind() == DockerClientError::Kind::notRunning)
            return {Reason::engineOff, "Containers stopped. Turn them on in Settings \xE2\x80\xBA Containers."};
        if (failure.kind() == DockerClientError::Kind::timedOut)
            return {Reason::timedOut, "Containers didn't answer in time. Try again in a moment."};
        return {Reason::other, failure.what()};
    } catch (const DockerAPIError& failure) {
        const std::string words = lowercased(failure.message());
        if (failure.status() == 409 && words.find("container is running") != std::string::npos)
            return {Reason::running, "It's running. Stop it first, or choose Stop and Remove."};
        if (failure.status() == 409 && (words.find("is being used") != std::string::npos || words.find("is in use") != std::string::npos))
            return {Reason::inUse, "Remove the containers that use it first."};
        if (failure.status() == 404) return {Reason::notFound, "It's gone already, as when it was removed with the docker command."};
        return {Reason::other, failure.message().empty() ? "Containers answered with an error." : failure.message()};
    } catch (const std::exception& failure) {
        return {Reason::other, failure.what()};
    } catch (...) {
        return {Reason::other, "Containers answered with an error."};
    }
}

Failure creationFailure(const std::exception_ptr& error, const std::string& image, const std::optional<std::string>& name) {
    try {
        std::rethrow_exception(error);
    } catch (const DockerAPIError& failure) {
        if (failure.status() == 400 && name && lowercased(failure.message()).find("name") != std::string::npos)
            return {Failure::Reason::badName, leftQuote + *name + rightQuote +
                                                  " can't be a container's name. Use letters, digits, " + leftQuote + "_" + rightQuote +
                                                  ", " + leftQuote + "." + rightQuote + " and " + leftQuote + "-" + rightQuote +
                                                  ", and start with a letter or a digit."};
        if (failure.status() == 409 && name)
            return {Failure::Reason::nameInUse, "Another container is named " + leftQuote + *name + rightQuote + ". Choose another name."};
        if (failure.status() == 404)
            return {Failure::Reason::notFound,
                    "The image " + leftQuote + image + rightQuote + " isn't on this Mac any more. Choose Try Again to pull it again."};
    } catch (...) {
    }
    auto [reason, message] = errorText(error);
    return {reason, message};
}

Failure startFailure(const std::exception_ptr& error) {
    auto [reason, message] = errorText(error);
    if (auto refusal = ContainerCreation::portRefusal(message)) {
        if (refusal->second == "Permission denied")
            return {Failure::Reason::other, "This Mac's ports below 1024 are reserved. Use one from 1024 to 65535."};
        if (!refusal->second || *refusal->second == "Address already in use")
            return {Failure::Reason::portInUse,
                    "Another app on this Mac uses port " + std::to_string(refusal->first) + ". Quit it, then start the container again."};
    }
    return {reason, message};
}

DockerIDResponse createContainer(const std::string& name, const ContainerCreation::Body& body, const std::filesystem::path& socket) {
    const nlohmann::json json = body.json();
    DockerResponse answer = DockerConnection::request(socket, "POST", "/containers/create", {{"name", name}}, &json, 60);
    if (answer.status < 200 || answer.status > 299) throw DockerAPIError(answer.status, answer.errorMessage());
    return DockerIDResponse::decode(
        parseJSON(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()), "the container engine's answer"));
}

}  // namespace brisel::ContainersStore
