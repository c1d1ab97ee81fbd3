#include "app/containers/FuzzTargets.h"

#include <stdlib.h>

#include <fstream>

#include "app/containers/ContainerEngineStatus.h"
#include "app/containers/ContainerKernel.h"
#include "app/containers/DockerConnection.h"
#include "app/containers/DockerEngineRecords.h"
#include "app/containers/DockerPorts.h"
#include "app/containers/DockerStreams.h"
#include "app/containers/DockerSetup.h"
#include "app/containers/DockerValues.h"
#include "app/containers/DockerHubSearch.h"
#include "app/containers/ImageLink.h"
#include "app/containers/RegistryClient.h"
#include "foundation/FoundationError.h"
#include "foundation/JSONFile.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace brisel {

namespace {

template <class Decode>
void tryDecode(const nlohmann::json& value, Decode decode) {
    try {
        decode(value);
    } catch (const FoundationError&) {
        // a record that doesn't read is refused with a sentence
    }
}

}  // namespace

void fuzzEngineAnswers(std::span<const uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    DockerResponse response;
    response.body.assign(input.begin(), input.end());
    (void)response.errorMessage();
    try {
        (void)ContainerEngineStatus::decode(text);
    } catch (const FoundationError&) {
    }
    nlohmann::json value;
    try {
        value = parseJSON(text, "input");
    } catch (const FoundationError&) {
        return;
    }
    tryDecode(value, [](const nlohmann::json& v) {
        for (const auto& summary : DockerContainerSummary::decodeList(v)) {
            (void)DockerPorts::links(summary, std::nullopt);
            (void)containerDisplayName(summary.names, summary.id);
            // What we write we read back as the same record.
            if (DockerContainerSummary::decode(summary.encode()) != summary) std::abort();
        }
    });
    tryDecode(value, [](const nlohmann::json& v) {
        DockerContainerDetails details = DockerContainerDetails::decode(v);
        (void)DockerPorts::links(DockerContainerSummary{}, details);
        if (DockerContainerDetails::decode(details.encode()) != details) std::abort();
        if (details.created) (void)dockerDateParse(*details.created);
    });
    tryDecode(value, [](const nlohmann::json& v) {
        for (const auto& image : DockerImageSummary::decodeList(v)) (void)imageTitle(image.repoTags, image.id);
    });
    tryDecode(value, [](const nlohmann::json& v) { (void)DockerImageDetails::decode(v); });
    tryDecode(value, [](const nlohmann::json& v) { (void)DockerVolumeList::decode(v); });
    tryDecode(value, [](const nlohmann::json& v) { (void)DockerEventMessage::decode(v); });
    tryDecode(value, [](const nlohmann::json& v) {
        DockerProgressMessage m = DockerProgressMessage::decode(v);
        if (DockerProgressMessage::decode(m.encode()) != m) std::abort();
    });
}

void fuzzLogStream(std::span<const uint8_t> input) {
    if (input.empty()) return;
    const bool raw = input[0] & 1;
    const size_t piece = size_t(input[0] >> 1) + 1;
    input = input.subspan(1);
    DockerLogDecoder decoder(raw ? std::optional<std::string>("application/vnd.docker.raw-stream") : std::nullopt);
    DockerLineSplitter splitter;
    size_t payload = 0;
    for (size_t at = 0; at < input.size(); at += piece) {
        for (const auto& [stream, data] : decoder.decode(input.subspan(at, std::min(piece, input.size() - at)))) {
            payload += data.size();
            for (const auto& line : splitter.split(data)) {
                if (line.size() > DockerLineSplitter::lineLimit) std::abort();
                (void)plainLogText(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
            }
        }
        if (splitter.pending().size() >= DockerLineSplitter::lineLimit) std::abort();
    }
    if (payload > input.size()) std::abort();
}

void fuzzRegistryAnswers(std::span<const uint8_t> input) {
    if (input.empty()) return;
    const uint8_t kind = input[0] % 4;
    const std::string answer(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
    if (kind == 2) {
        if (auto url = RegistryClient::tokenURL(answer, "team/app", "registry.example.com"))
            if (!url->starts_with("https://")) std::abort();  // never anywhere but https for a remote registry
        (void)RegistryClient::tokenURL(answer, "team/app", "127.0.0.1:5000");
        return;
    }
    if (kind == 3) {
        (void)RegistryClient::nextPagePath(answer);
        return;
    }
    RegistryClient client([&](const http::Request&) {
        http::Fetched fetched;
        fetched.response.status = 200;
        fetched.response.headers = {{"Link", "</v2/team/app/tags/list?n=1000>; rel=\"next\""}};
        fetched.body = answer;
        return fetched;
    });
    try {
        if (kind == 0) {
            if (client.platforms("registry.example.com", "team/app", "1").empty()) std::abort();
        } else {
            (void)RegistryClient::orderedTags(client.tags("registry.example.com", "team/app"), std::nullopt);
        }
    } catch (const RegistryError&) {
    }
}

void fuzzHubAnswers(std::span<const uint8_t> input) {
    if (input.empty()) return;
    const uint8_t kind = input[0] % 4;
    const std::string answer(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
    DockerHub::Service service;
    service.webHost = "https://hub.test";
    service.indexHost = "https://index.test";
    service.now = [] { return 0.0; };
    service.fetch = [&](const http::Request&) {
        http::Fetched fetched;
        fetched.response.status = 200;
        fetched.body = answer;
        return fetched;
    };
    try {
        if (kind == 0) {
            DockerHubPage page = service.search("postgres", 0, 30);
            if (page.next && *page.next >= 1000) std::abort();
            for (const auto& item : page.items)
                if (item.logoURL && !item.logoURL->starts_with("https://")) std::abort();
        } else if (kind == 1) {
            (void)DockerHub::releaseTag(service.tags("library", "postgres", ""));
        } else if (kind == 2) {
            (void)service.tag("library", "postgres", "latest");
        } else {
            (void)service.microsoftImage(std::nullopt, "microsoft/mssql-server");
        }
    } catch (const DockerHubError&) {
    }
}

void fuzzKernelBanner(std::span<const uint8_t> input) {
    if (auto kernel = ContainerKernel::find(input))
        if (kernel->version.empty() || kernel->version[0] < '0' || kernel->version[0] > '9') std::abort();
}

void fuzzImageLink(std::span<const uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    if (auto link = ImageLink::fromText(text)) {
        // A link found reads again from its own reference.
        std::string reference = (link->registry ? *link->registry + "/" : std::string()) + link->repository +
                                (link->tag ? ":" + *link->tag : std::string());
        auto again = ImageLink::parse(reference, false);
        if (!again || *again != *link) std::abort();
    }
    (void)ImageLink::parse(text, true);
}

void fuzzDockerFiles(std::span<const uint8_t> input) {
    if (input.empty()) return;
    // One scratch home for the whole run, removed when the process ends.
    struct Scratch {
        std::filesystem::path path;
        Scratch() {
            std::string pattern = (std::filesystem::temp_directory_path() / "brisel-fuzz-docker-XXXXXX").string();
            path = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::temp_directory_path() / "brisel-fuzz-docker";
        }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Scratch scratch;
    const std::filesystem::path& home = scratch.path;
    const DockerSetup setup = DockerSetup::forPaths(ContainerPaths{home / "Containers"}, home, {{"PATH", "/nonexistent"}}, false);
    const uint8_t which = input[0] % 3;
    const std::filesystem::path file = which == 0 ? setup.configFile() : which == 1 ? setup.contextFile() : setup.builderFile();
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data() + 1), static_cast<std::streamsize>(input.size() - 1));
    }
    (void)setup.status();
    try {
        (void)setup.readConfig();
        (void)setup.previousContext();
    } catch (const std::exception&) {
        // Files that aren't JSON are refused with a sentence: what a fuzz run looks for is a crash.
    }
    std::filesystem::remove(file, ignored);
}

}  // namespace brisel
