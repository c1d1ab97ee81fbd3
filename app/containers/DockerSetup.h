#pragma once
// The docker command line pointed at this system's engine: a docker context "brisel" on the engine's
// socket, a buildx builder "brisel" on its build socket, and in docker's settings the current context
// and Homebrew's plug-in folder. status() reads what docker's folder holds now; setUp() and remove()
// change it, builder files only under docker's own builder lock.
#include "app/containers/ContainerPaths.h"
#include "shared/codingagents/JSONTree.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisel {

class DockerSetup {
public:
    class Problem : public std::runtime_error {
    public:
        enum class Kind { notJSON, buildxBusy };
        static Problem notJSON(const std::string& path);
        static Problem buildxBusy();
        Kind kind() const { return m_kind; }

    private:
        Problem(Kind kind, const std::string& text) : std::runtime_error(text), m_kind(kind) {}
        Kind m_kind;
    };

    struct Status {
        enum class Entry { missing, current, outdated };
        struct State {
            enum class Kind { notSetUp, outdated, inUse, otherContext };
            Kind kind = Kind::notSetUp;
            std::string context;  // for otherContext
            bool operator==(const State&) const = default;
        };

        Entry context = Entry::missing;
        Entry builder = Entry::missing;
        std::string currentContext = "default";
        std::optional<std::string> previousContext;
        bool needsHomebrewPlugins = false;
        std::optional<std::filesystem::path> docker;
        std::vector<std::string> missingPlugins;
        std::optional<std::string> missingCredentialHelper;
        std::optional<std::string> configProblem;
        std::optional<std::string> otherEngine;
        std::optional<std::string> dockerHost;
        std::optional<std::string> dockerContext;
        bool operator==(const Status&) const = default;

        State state() const;
    };

    struct Config {
        JSONTree document;
        std::string indentation;
        bool finalLineFeed = false;
    };

    std::filesystem::path home;
    std::map<std::string, std::string> environment;
    std::filesystem::path socket;
    std::filesystem::path buildKitSocket;
    std::optional<std::filesystem::path> testDockerConfig;
    std::filesystem::path homebrewPlugins = "/opt/homebrew/lib/docker/cli-plugins";
    std::filesystem::path defaultEngineSocket = "/var/run/docker.sock";
    // How the builder lock is waited for; tests pass time of their own.
    std::function<void(std::chrono::milliseconds)> pause;

    // For the containers folder of the current library: the user's home folder and this process's
    // environment; a library in another place gets docker settings of its own under its folder.
    static DockerSetup forPaths(const ContainerPaths& paths);
    static DockerSetup forPaths(const ContainerPaths& paths, std::filesystem::path home,
                                std::map<std::string, std::string> environment, bool customLibraryRoot);

    std::filesystem::path configFolder() const;
    std::filesystem::path configFile() const { return configFolder() / "config.json"; }
    std::filesystem::path contextFolder(const std::string& name) const;
    std::filesystem::path contextFile() const { return contextFolder("brisel") / "meta.json"; }
    std::filesystem::path contextTLSFolder() const;
    std::filesystem::path buildxFolder() const;
    std::filesystem::path builderFile() const { return buildxFolder() / "instances" / "brisel"; }
    std::filesystem::path builderLockFile() const { return buildxFolder() / ".lock"; }

    // Never fails: every failure becomes a field.
    Status status() const;
    // Throws Problem (notJSON) or DotFile::Problem.
    Config readConfig() const;
    // Throws DotFile::Problem.
    std::optional<std::string> previousContext() const;
    bool contextExists(const std::string& name) const;
    bool needsHomebrewPlugins(const JSONTree& config) const;
    static std::optional<std::filesystem::path> findExecutable(const std::string& name, const std::vector<std::string>& folders);

    // Throws Problem or DotFile::Problem; what was written before a failure stays.
    void setUp(bool switchContext) const;
    // The context docker uses afterwards. Throws like setUp().
    std::string remove() const;
    // Throws Problem (buildxBusy after 10 seconds), DotFile::Problem or the body's failure.
    void withBuildxLock(const std::function<void()>& body) const;
    void writeConfig(const JSONTree& document, const std::string& indentation, bool finalLineFeed) const;

    std::vector<std::string> setupCommands() const;
    std::string exportLine() const;
};

// A shell word: bare when made of safe characters only, else in single quotes.
std::string shellQuoted(std::string_view text);

}  // namespace brisel
