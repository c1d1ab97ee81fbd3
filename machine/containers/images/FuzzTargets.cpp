#include "machine/containers/images/FuzzTargets.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/images/DockerImage.h"
#include "machine/containers/images/ImageName.h"
#include "machine/containers/images/Registry.h"

#include <string>

namespace brisel::containers {

void fuzzImageReference(std::span<const uint8_t> input) {
    std::string text(input.begin(), input.end());
    auto name = ImageName::parse(text);
    (void)name.reference();
    (void)name.familiarName();
    (void)ImageName::parse(name.fullText());
    try {
        validateImageReference(text);
    } catch (const ContainerError&) {
    }
    (void)Platform::parse(text).description();
}

void fuzzRegistryAnswers(std::span<const uint8_t> input) {
    std::string text(input.begin(), input.end());
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) {
        if (document.is_object() && document.contains("manifests"))
            (void)Registry::selectManifest(document["manifests"], Platform::parse("linux/arm64/v8"));
        if (auto image = DockerImage::fromRecord(document)) {
            (void)image->summary();
            (void)image->inspect();
            (void)image->history();
            (void)image->record();
        }
        try {
            (void)DockerImage::fromConfig(text, "sha256:0", {}, {}, {}, 0).history();
        } catch (const ContainerError&) {
        }
    }
    (void)RegistryAuth::decodeHeader(text);
    // A challenge answered without the network: Basic needs no request, and the others fail before
    // one because the registry's sign-in address can't be reached here.
    Registry registry(ImageName::parse("127.0.0.1:9/fuzz"), RegistryAuth{}, true);
    if (!text.starts_with("Bearer ") && !text.starts_with("bearer ")) {
        try {
            registry.authenticate(text);
        } catch (const ContainerError&) {
        }
    }
}

}  // namespace brisel::containers
