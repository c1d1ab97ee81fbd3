#include "app/containers/ContainersStorePull.h"

#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"
#include "platform/dispatch/Task.h"
#include "shared/model/SmallFunctions.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brisel::ContainersStore {

namespace {

const std::string leftQuote = "\xE2\x80\x9C", rightQuote = "\xE2\x80\x9D";

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool containsAny(const std::string& text, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* word) { return text.find(word) != std::string::npos; });
}

}  // namespace

void pull(const std::string& reference, const std::filesystem::path& socket, DockerStreamHandle& handle,
          const std::function<void(const DockerProgressMessage&)>& onMessage) {
    DockerLineSplitter splitter;
    std::optional<std::string> engineError;
    DockerStreamAnswer answer = dockerStream(socket, "POST", "/images/create", {{"fromImage", reference}}, 60, handle,
                                             [&](std::span<const uint8_t> piece) {
                                                 for (const auto& line : splitter.split(piece)) {
                                                     if (line.empty()) continue;
                                                     DockerProgressMessage message;
                                                     try {
                                                         message = DockerProgressMessage::decode(parseJSON(
                                                             std::string_view(reinterpret_cast<const char*>(line.data()), line.size()),
                                                             "the container engine's progress"));
                                                     } catch (const FoundationError&) {
                                                         continue;  // a line that doesn't read is skipped
                                                     }
                                                     if (message.errorDetail && message.errorDetail->message)
                                                         engineError = message.errorDetail->message;
                                                     else if (message.error)
                                                         engineError = message.error;
                                                     else
                                                         onMessage(message);
                                                 }
                                                 return true;
                                             });
    // A cancel that came after the answer's head still ends the pull as cancelled.
    if (handle.isCancelled()) throw dispatch::Cancelled();
    if (answer.status < 200 || answer.status > 299) {
        DockerResponse response{answer.status, answer.headers, answer.failureBody};
        throw DockerAPIError(answer.status, response.errorMessage());
    }
    if (engineError) throw DockerAPIError(500, *engineError);
}

std::optional<std::string> progressLine(const DockerProgressMessage& message, const std::string& reference) {
    if (!message.status || message.status->empty()) return std::nullopt;
    if (message.progressDetail &&
        (message.progressDetail->total.value_or(0) >= 1 || message.progressDetail->current.value_or(0) >= 1))
        return std::nullopt;
    const std::string& status = *message.status;
    const std::string id = message.id.value_or("");
    if (status == "Pulling fs layer") return "Layer " + id + ": downloading\xE2\x80\xA6";
    if (status == "Download complete") return "Layer " + id + ": downloaded";
    if (status == "Already exists") return "Layer " + id + ": already on this Mac";
    if (status == "Pull complete") return "Layer " + id + ": done";
    if (status.starts_with("Digest:")) return std::nullopt;
    if (status.starts_with("Pulling from ")) return "Pulling " + reference + "\xE2\x80\xA6";
    if (status.starts_with("Status: Image is up to date")) return reference + " is up to date.";
    if (status.starts_with("Status: Downloaded newer image")) return reference + " is pulled.";
    if (!id.empty()) return id + ": " + status;
    return status;
}

Failure pullFailure(const std::exception_ptr& error, const std::string& reference) {
    return pullFailure(error, reference, preferredLanguage());
}

Failure pullFailure(const std::exception_ptr& error, const std::string& reference, const std::string& language) {
    auto [reason, message] = errorText(error);
    if (reason != Failure::Reason::other && reason != Failure::Reason::notFound) return {reason, message};
    const std::string lead = "The image couldn't be pulled.";
    try {
        std::rethrow_exception(error);
    } catch (const DockerAPIError& failure) {
        const std::string words = lowercased(failure.message());
        if (failure.status() == 400 || containsAny(words, {"invalid reference"}))
            return {Failure::Reason::badName,
                    leftQuote + reference + rightQuote + " isn't an image's name. Type one such as nginx or postgres:16."};
        if (failure.status() == 401 || containsAny(words, {"access denied", "unauthorized", "docker login"}))
            return {Failure::Reason::privateImage,
                    "There's no public image " + leftQuote + reference + rightQuote +
                        ". Check its name. For a private image, sign in with " + leftQuote + "docker login" + rightQuote + " and run " +
                        leftQuote + "docker pull" + rightQuote + " in Terminal."};
        if (failure.status() == 404 || containsAny(words, {"not found", "manifest unknown", "no matching manifest"}))
            return {Failure::Reason::notFound, "There's no image " + leftQuote + reference + rightQuote + ". Check its name and tag."};
        return {Failure::Reason::other, joinSentences({lead, failure.message()}, language)};
    } catch (...) {
    }
    return {reason, joinSentences({lead, message}, language)};
}

}  // namespace brisel::ContainersStore
