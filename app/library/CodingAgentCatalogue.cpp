#include "app/library/CodingAgentCatalogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace brisel {

namespace {

constexpr std::array<std::string_view, codingAgentCount> words = {
    "claude", "codex", "grok", "antigravity", "cursor", "vscode", "cline", "kilo",
    "opencode", "devin", "kiro", "copilot", "droid", "augment", "hermes"};

// Knows the agents by name only: no settings file, no command line found.
class PlainCatalogue final : public CodingAgentCatalogue {
public:
    std::string displayName(CodingAgent agent) override {
        std::string name(rawValue(agent));
        name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        return name;
    }
    bool hasSettingsFile(CodingAgent) override { return false; }
    void setServer(CodingAgent, const std::string&, const std::optional<AgentServerCommand>&) override {}
    CodingAgentEntry status(CodingAgent, const std::string&, const std::optional<AgentServerCommand>&) override {
        return CodingAgentEntry::missing;
    }
    AgentOutcome runAdd(CodingAgent agent, const std::string&, const AgentServerCommand&, int, const std::string&,
                        const std::string& failureClause) override {
        return {false, "Brisel " + failureClause + ": " + displayName(agent) + "'s command line wasn't found."};
    }
    AgentOutcome runRemove(CodingAgent agent, const std::string&, int, const std::string&,
                           const std::string& failureClause) override {
        return {false, "Brisel " + failureClause + ": " + displayName(agent) + "'s command line wasn't found."};
    }
    bool tryLock() override { return m_lock.try_lock(); }
    void unlock() override { m_lock.unlock(); }

private:
    std::mutex m_lock;
};

std::mutex g_slotLock;
std::shared_ptr<CodingAgentCatalogue>& slot() {
    static std::shared_ptr<CodingAgentCatalogue> catalogue = std::make_shared<PlainCatalogue>();
    return catalogue;
}

}  // namespace

std::string_view rawValue(CodingAgent agent) { return words[size_t(agent)]; }

std::optional<CodingAgent> codingAgent(std::string_view word) {
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == word) return CodingAgent(i);
    return std::nullopt;
}

CodingAgentCatalogue::~CodingAgentCatalogue() = default;

std::optional<std::filesystem::path> CodingAgentCatalogue::locateCommandLine(CodingAgent agent,
                                                                           const std::vector<std::string>& folders,
                                                                           const std::filesystem::path&) {
    for (const auto& folder : folders) {
        std::filesystem::path candidate = std::filesystem::path(folder) / std::string(rawValue(agent));
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

CodingAgentCatalogue& CodingAgentCatalogue::current() {
    std::lock_guard guard(g_slotLock);
    return *slot();
}

void CodingAgentCatalogue::set(std::shared_ptr<CodingAgentCatalogue> catalogue) {
    std::lock_guard guard(g_slotLock);
    slot() = catalogue ? std::move(catalogue) : std::make_shared<PlainCatalogue>();
}

}  // namespace brisel
