#include "machine/containers/engine/FuzzTargets.h"

#include "machine/containers/api/ContainerError.h"
#include "machine/containers/engine/BuildOutput.h"
#include "machine/containers/engine/ContainerAgent.h"
#include "machine/containers/engine/CreateOptions.h"
#include "machine/containers/engine/DockerContainer.h"
#include "machine/containers/engine/DockerEngine.h"

#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace brisel::containers {

void fuzzAgentAnswers(std::span<const uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    (void)parseAgentAnswer(text, true);
    (void)parseAgentAnswer(text, false);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    std::thread writer([&] {
        size_t offset = 0;
        while (offset < text.size()) {
            ssize_t written = ::send(ends[1], text.data() + offset, text.size() - offset, MSG_NOSIGNAL);
            if (written <= 0) break;
            offset += size_t(written);
        }
        ::close(ends[1]);
    });
    {
        AgentStream stream(ends[0]);
        while (stream.readFrame()) {
        }
    }
    writer.join();
}

void fuzzBuildProgress(std::span<const uint8_t> input) {
    std::string text(reinterpret_cast<const char*>(input.data()), input.size());
    auto instructions = BuildOutput::instructionsOf(text);
    size_t written = 0;
    BuildOutput output(instructions, input.size() % 2 == 0, [&](const std::string& line) {
        written += line.size();
        return true;
    });
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        output.handleLine(text.substr(start, end - start));
        start = end + 1;
    }
    (void)output.steps(std::nullopt);
}

void fuzzContainerRecords(std::span<const uint8_t> input) {
    static std::filesystem::path folder = [] {
        char name[] = "/tmp/brisel-fuzz-records-XXXXXX";
        return std::filesystem::path(::mkdtemp(name) ? name : "/tmp");
    }();
    // Made once and never destroyed: its queues must not be torn down after the process's own.
    static DockerEngine& engine = *new DockerEngine(ContainerPaths{folder}, {});
    auto record = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
    if (record.is_discarded()) return;
    try {
        if (auto container = DockerContainer::restore(record, engine)) {
            (void)container->stateEntry();
            (void)container->listItem();
            (void)container->inspectDocument();
            (void)container->statusText();
            (void)container->consoleSize();
            container->assignAnonymousVolumes();
            (void)container->volumeUses();
        }
        if (record.is_object()) {
            if (auto host = record.find("HostConfig"); host != record.end())
                CreateOptions::validateHostConfig(*host, [](const std::string&) { return false; });
        }
    } catch (const ContainerError&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
}

}  // namespace brisel::containers
