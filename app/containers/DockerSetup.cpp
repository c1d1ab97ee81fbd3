#include "app/containers/DockerSetup.h"

#include "foundation/SHA.h"
#include "shared/codingagents/DotFile.h"
#include "shared/codingagents/ExecutableSearch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

extern char** environ;

namespace brisel {

namespace fs = std::filesystem;

namespace {

constexpr const char* contextName = "brisel";
constexpr uint64_t settingsLimit = uint64_t(64) << 20;
constexpr uint64_t entryLimit = uint64_t(1) << 20;

std::string fromBytes(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<uint8_t> toBytes(const std::string& text) { return {text.begin(), text.end()}; }

const std::string* text(const JSONTree* tree) { return tree ? tree->string() : nullptr; }

const JSONTree* at(const JSONTree& tree, std::initializer_list<const char*> keys) {
    const JSONTree* current = &tree;
    for (const char* key : keys) {
        current = current->member(key);
        if (!current) return nullptr;
    }
    return current;
}

std::string currentContextOf(const JSONTree& document) {
    const std::string* current = text(document.member("currentContext"));
    return current && !current->empty() ? *current : "default";
}

std::string standardized(const fs::path& path) {
    std::string out = path.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

enum class EntryRead { missing, unreadable, document };

// A context or builder file: absent, unreadable or not JSON, or its document.
std::pair<EntryRead, std::optional<JSONTree>> readEntry(const fs::path& file) {
    try {
        auto bytes = DotFile::read(file, entryLimit);
        if (!bytes) return {EntryRead::missing, std::nullopt};
        auto document = JSONTree::parse(*bytes);
        if (!document) return {EntryRead::unreadable, std::nullopt};
        return {EntryRead::document, std::move(document)};
    } catch (const DotFile::Problem&) {
        return {EntryRead::unreadable, std::nullopt};
    }
}

void removeEverything(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw DotFile::Problem(DotFile::Problem::Kind::unwritable, DotFile::displayPath(path), error.message());
}

}  // namespace

DockerSetup::Problem DockerSetup::Problem::notJSON(const std::string& path) {
    return Problem(Kind::notJSON, "Brisel can't change " + path +
                                      ": it isn't valid JSON, so docker can't read it either. Fix it or move it, then try again.");
}

DockerSetup::Problem DockerSetup::Problem::buildxBusy() {
    return Problem(Kind::buildxBusy, "Another docker command is changing docker's builders. Try again when it's done.");
}

DockerSetup DockerSetup::forPaths(const ContainerPaths& paths) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view pair(*entry);
        size_t equals = pair.find('=');
        if (equals != std::string_view::npos) environment.emplace(pair.substr(0, equals), pair.substr(equals + 1));
    }
    return forPaths(paths, userHomeFolder(), std::move(environment), hasCustomLibraryRoot());
}

DockerSetup DockerSetup::forPaths(const ContainerPaths& paths, fs::path home, std::map<std::string, std::string> environment,
                                  bool customLibraryRoot) {
    DockerSetup setup;
    setup.home = std::move(home);
    setup.environment = std::move(environment);
    setup.socket = paths.socket();
    std::string name = setup.socket.filename().string();
    if (name.find("docker") != std::string::npos) {
        for (size_t at = name.find("docker"); at != std::string::npos; at = name.find("docker", at + 8)) name.replace(at, 6, "buildkit");
    } else {
        name = "buildkit.sock";
    }
    setup.buildKitSocket = setup.socket.parent_path() / name;
    // A library in a place of its own never touches the user's docker settings.
    if (customLibraryRoot) setup.testDockerConfig = paths.root / "docker-config";
    return setup;
}

fs::path DockerSetup::configFolder() const {
    if (testDockerConfig) return *testDockerConfig;
    if (auto found = environment.find("DOCKER_CONFIG"); found != environment.end() && !found->second.empty()) return found->second;
    return home / ".docker";
}

fs::path DockerSetup::contextFolder(const std::string& name) const {
    return configFolder() / "contexts" / "meta" / shaHex(SHAAlgorithm::sha256, name);
}

fs::path DockerSetup::contextTLSFolder() const {
    return configFolder() / "contexts" / "tls" / shaHex(SHAAlgorithm::sha256, std::string(contextName));
}

fs::path DockerSetup::buildxFolder() const {
    if (!testDockerConfig)
        if (auto found = environment.find("BUILDX_CONFIG"); found != environment.end() && !found->second.empty())
            return found->second;
    return configFolder() / "buildx";
}

DockerSetup::Config DockerSetup::readConfig() const {
    auto bytes = DotFile::read(configFile(), settingsLimit);
    const bool blank = !bytes || std::all_of(bytes->begin(), bytes->end(), [](uint8_t c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
    if (blank) return Config{JSONTree(JSONTree::Object{}), "\t", false};
    // docker itself can't read a file that starts with a byte-order mark.
    if (bytes->size() >= 3 && (*bytes)[0] == 0xEF && (*bytes)[1] == 0xBB && (*bytes)[2] == 0xBF)
        throw Problem::notJSON(DotFile::displayPath(configFile()));
    auto document = JSONTree::parse(*bytes);
    if (!document || !document->object()) throw Problem::notJSON(DotFile::displayPath(configFile()));
    return Config{std::move(*document), JSONTree::detectIndent(*bytes).value_or("\t"), bytes->back() == '\n'};
}

std::optional<std::string> DockerSetup::previousContext() const {
    auto bytes = DotFile::read(contextFile(), entryLimit);
    if (!bytes) return std::nullopt;
    auto document = JSONTree::parse(*bytes);
    if (!document) return std::nullopt;
    const std::string* previous = text(at(*document, {"Metadata", "BriselPrevious"}));
    if (!previous || previous->empty()) return std::nullopt;
    return *previous;
}

bool DockerSetup::contextExists(const std::string& name) const {
    std::error_code error;
    return fs::exists(contextFolder(name) / "meta.json", error);
}

bool DockerSetup::needsHomebrewPlugins(const JSONTree& config) const {
    std::error_code error;
    if (!fs::is_directory(homebrewPlugins, error)) return false;
    const JSONTree* extra = config.member("cliPluginsExtraDirs");
    if (!extra) return true;
    auto folders = extra->strings();
    if (!folders) return false;  // left to the user
    if (folders->empty()) return true;
    const std::string homebrew = standardized(homebrewPlugins);
    return std::none_of(folders->begin(), folders->end(), [&](const std::string& folder) { return standardized(folder) == homebrew; });
}

std::optional<fs::path> DockerSetup::findExecutable(const std::string& name, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const fs::path candidate = fs::path(folder) / name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

DockerSetup::Status DockerSetup::status() const {
    Status status;
    std::optional<JSONTree> document;
    try {
        document = readConfig().document;
        status.currentContext = currentContextOf(*document);
    } catch (const std::runtime_error& failure) {
        status.configProblem = failure.what();
    }

    const std::string engine = "unix://" + socket.string();
    auto [contextRead, context] = readEntry(contextFile());
    if (contextRead == EntryRead::missing) status.context = Status::Entry::missing;
    else if (!context) status.context = Status::Entry::outdated;
    else {
        const std::string* host = text(at(*context, {"Endpoints", "docker", "Host"}));
        status.context = host && *host == engine ? Status::Entry::current : Status::Entry::outdated;
    }

    const std::string buildKit = "unix://" + buildKitSocket.string();
    auto [builderRead, builder] = readEntry(builderFile());
    if (builderRead == EntryRead::missing) status.builder = Status::Entry::missing;
    else if (!builder) status.builder = Status::Entry::outdated;
    else {
        const std::string* driver = text(builder->member("Driver"));
        const JSONTree* nodes = builder->member("Nodes");
        const std::string* endpoint =
            nodes && nodes->array() && !nodes->array()->empty() ? text(nodes->array()->front().member("Endpoint")) : nullptr;
        status.builder = driver && *driver == "remote" && endpoint && *endpoint == buildKit ? Status::Entry::current
                                                                                             : Status::Entry::outdated;
    }

    std::vector<std::string> pluginFolders;
    if (document)
        if (const JSONTree* extra = document->member("cliPluginsExtraDirs"))
            if (auto folders = extra->strings()) pluginFolders = *folders;
    pluginFolders.push_back((configFolder() / "cli-plugins").string());
    for (const char* folder : {"/usr/local/lib/docker/cli-plugins", "/usr/local/libexec/docker/cli-plugins",
                               "/usr/lib/docker/cli-plugins", "/usr/libexec/docker/cli-plugins"})
        pluginFolders.push_back(folder);
    pluginFolders.push_back(homebrewPlugins.string());

    std::vector<std::string> commandFolders;
    std::set<std::string> seen;
    auto addFolder = [&](const std::string& folder) {
        if (seen.insert(folder).second) commandFolders.push_back(folder);
    };
    for (const std::string& folder : executableSearchDirectories(home, environment)) addFolder(folder);
    for (const char* below : {".docker/bin", ".orbstack/bin", ".rd/bin"}) addFolder((home / below).string());
    addFolder("/Applications/Docker.app/Contents/Resources/bin");

    if (document)
        if (const std::string* store = text(document->member("credsStore")); store && !store->empty()) {
            const std::string helper = "docker-credential-" + *store;
            if (!findExecutable(helper, commandFolders)) status.missingCredentialHelper = helper;
        }

    std::error_code error;
    if (status.currentContext == "default") {
        if (fs::exists(defaultEngineSocket, error)) status.otherEngine = "default";
    } else if (status.currentContext != contextName && contextExists(status.currentContext)) {
        status.otherEngine = status.currentContext;
    }
    try {
        status.previousContext = previousContext();
    } catch (const DotFile::Problem&) {
    }
    status.needsHomebrewPlugins = document && needsHomebrewPlugins(*document);
    status.docker = findExecutable("docker", commandFolders);
    for (const char* plugin : {"buildx", "compose"})
        if (!findExecutable(std::string("docker-") + plugin, pluginFolders)) status.missingPlugins.push_back(plugin);
    for (auto [name, field] : {std::pair{"DOCKER_HOST", &status.dockerHost}, std::pair{"DOCKER_CONTEXT", &status.dockerContext}})
        if (auto found = environment.find(name); found != environment.end() && !found->second.empty()) *field = found->second;
    return status;
}

DockerSetup::Status::State DockerSetup::Status::state() const {
    if (context == Entry::missing) return {State::Kind::notSetUp, {}};
    if (context == Entry::outdated || builder != Entry::current || needsHomebrewPlugins) return {State::Kind::outdated, {}};
    if (currentContext == contextName) return {State::Kind::inUse, {}};
    return {State::Kind::otherContext, currentContext};
}

void DockerSetup::writeConfig(const JSONTree& document, const std::string& indentation, bool finalLineFeed) const {
    std::string text = document.text(indentation, 0);
    if (finalLineFeed) text += '\n';
    DotFile::write(toBytes(text), configFile(), 0600, 0700);
}

void DockerSetup::withBuildxLock(const std::function<void()>& body) const {
    const fs::path lockFile = builderLockFile();
    DotFile::createFolders(buildxFolder(), 0700, lockFile);
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw DotFile::Problem(DotFile::Problem::Kind::unwritable, DotFile::displayPath(lockFile), std::strerror(errno));
    // docker's own builder commands take the same lock: wait up to ten seconds for one to finish.
    std::chrono::milliseconds waited{0};
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code != EWOULDBLOCK && code != EINTR) {
            ::close(fd);
            throw DotFile::Problem(DotFile::Problem::Kind::unwritable, DotFile::displayPath(lockFile), std::strerror(code));
        }
        if (waited >= std::chrono::seconds(10)) {
            ::close(fd);
            throw Problem::buildxBusy();
        }
        const std::chrono::milliseconds step(100);
        if (pause) pause(step);
        else std::this_thread::sleep_for(step);
        waited += step;
    }
    try {
        body();
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void DockerSetup::setUp(bool switchContext) const {
    Config config = readConfig();
    const std::string current = currentContextOf(config.document);
    std::string previous = current;
    if (current == contextName) {
        // A second set-up keeps the context recorded by the first.
        try {
            previous = previousContext().value_or("default");
        } catch (const DotFile::Problem&) {
            previous = "default";
        }
    }
    DotFile::createFolders(configFolder(), 0700, configFile());

    const std::string contextText =
        "{\"Name\":" + JSONTree::quoted(contextName) + ",\"Metadata\":{\"Description\":" +
        JSONTree::quoted("Brisel's containers. Turn them on in Brisel \xE2\x80\xBA Settings \xE2\x80\xBA Containers.") +
        ",\"BriselPrevious\":" + JSONTree::quoted(previous) + "},\"Endpoints\":{\"docker\":{\"Host\":" +
        JSONTree::quoted("unix://" + socket.string()) + ",\"SkipTLSVerify\":false}}}";
    DotFile::write(toBytes(contextText), contextFile(), 0644, 0755);

    withBuildxLock([&] {
        const std::string builderText = "{\"Name\":" + JSONTree::quoted(contextName) + ",\"Driver\":" + JSONTree::quoted("remote") +
                                        ",\"Nodes\":[{\"Name\":" + JSONTree::quoted("brisel0") + ",\"Endpoint\":" +
                                        JSONTree::quoted("unix://" + buildKitSocket.string()) +
                                        ",\"Platforms\":null,\"DriverOpts\":{\"default-load\":" + JSONTree::quoted("true") +
                                        "},\"Flags\":null,\"Files\":null}],\"Dynamic\":false}";
        DotFile::write(toBytes(builderText), builderFile(), 0600, 0700);
    });

    bool changed = false;
    if (switchContext && current != contextName) {
        config.document.setMember("currentContext", JSONTree(std::string(contextName)));
        changed = true;
    }
    if (needsHomebrewPlugins(config.document)) {
        JSONTree::Array folders;
        if (const JSONTree* extra = config.document.member("cliPluginsExtraDirs"); extra && extra->array()) folders = *extra->array();
        folders.push_back(JSONTree(homebrewPlugins.string()));
        config.document.setMember("cliPluginsExtraDirs", JSONTree(std::move(folders)));
        changed = true;
    }
    if (changed) writeConfig(config.document, config.indentation, config.finalLineFeed);
}

std::string DockerSetup::remove() const {
    Config config = readConfig();
    std::string result = currentContextOf(config.document);
    if (result == contextName) {
        std::string back = "default";
        try {
            back = previousContext().value_or("default");
        } catch (const DotFile::Problem&) {
        }
        if (back == "brisel" || !contextExists(back)) back = "default";
        if (back == "default") config.document.removeMember("currentContext");
        else config.document.setMember("currentContext", JSONTree(back));
        writeConfig(config.document, config.indentation, config.finalLineFeed);
        result = back;
    }
    removeEverything(contextFolder(contextName));
    removeEverything(contextTLSFolder());
    std::error_code error;
    if (fs::is_directory(buildxFolder(), error)) {
        withBuildxLock([&] {
            for (const char* folder : {"instances", "activity", "refs"}) removeEverything(buildxFolder() / folder / contextName);
        });
    }
    return result;
}

std::vector<std::string> DockerSetup::setupCommands() const {
    return {"docker buildx create --name brisel --driver remote --driver-opt default-load=true " +
                shellQuoted("unix://" + buildKitSocket.string()),
            "docker context create brisel --docker " + shellQuoted("host=unix://" + socket.string()),
            "docker context use brisel"};
}

std::string DockerSetup::exportLine() const {
    return "export DOCKER_HOST=" + shellQuoted("unix://" + socket.string()) + " BUILDX_BUILDER=brisel";
}

std::string shellQuoted(std::string_view text) {
    static constexpr std::string_view safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    if (!text.empty() && text.find_first_not_of(safe) == std::string_view::npos) return std::string(text);
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace brisel
