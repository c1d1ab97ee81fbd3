#pragma once
// A library root of the test's own with bundles made on demand, settings kept in a folder of the
// test's, passwords in memory and the library log caught.
#include "app/library/LibraryLog.h"
#include "app/library/MachineLinkPort.h"
#include "shared/model/BaseManifest.h"
#include "shared/model/KeptPasswords.h"
#include "shared/model/LibraryPaths.h"
#include "shared/model/MachineConfig.h"
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brisel::testing {

class MemoryKeychain final : public KeptPasswords::Store {
public:
    std::map<std::string, std::string> items;
    void write(const std::string&, const std::string& account, const std::string&, const std::string&,
               const std::string& password) override {
        items[account] = password;
    }
    std::optional<std::string> read(const std::string&, const std::string& account) override {
        auto it = items.find(account);
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
};

// Records the commands the app posts to machine processes.
class RecordingPort final : public MachineLinkPort {
public:
    std::vector<MachineCommandPost> posts;
    void postCommand(const MachineCommandPost& post) override { posts.push_back(post); }
    // The command words, each followed by its argument when it has one.
    std::vector<std::string> commands() const {
        std::vector<std::string> words;
        for (const auto& p : posts) words.push_back(p.command + (p.argument ? " " + *p.argument : ""));
        return words;
    }
};

class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_folder = std::filesystem::path(::testing::TempDir()) / "library-tests" /
                   (std::string(info->test_suite_name()) + "." + info->name());
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder / "defaults");
        defaults::setFolder(m_folder / "defaults");
        KeptPasswords::setStore(std::make_shared<MemoryKeychain>());
        setLibraryLogSink([this](const std::string& line) { log.push_back(line); });
        paths = LibraryPaths{m_folder / "root"};
        port = std::make_shared<RecordingPort>();
        setMachineLinkPort(port);
    }
    void TearDown() override {
        setMachineLinkPort(nullptr);
        setLibraryLogSink({});
        KeptPasswords::setStore(nullptr);
        defaults::setFolder({});
    }

    int64_t revision() const { return defaults::mainAppDefaults().integer("BriselLibraryRevision").value_or(0); }

    static MachineConfig config(const std::string& name, int secondsAfterEpoch = 0, GuestOS guest = GuestOS::linux) {
        MachineConfig c;
        c.id = UUID::random();
        c.name = name;
        c.guest = guest;
        c.cpuCount = 2;
        c.memorySize = 4ull << 30;
        c.baseBuild = "b1";
        c.macAddress = "52:54:00:00:00:01";
        c.createdAt = Date(std::chrono::seconds(1700000000 + secondsAfterEpoch));
        return c;
    }

    // Writes a bundle "<name>.brisel" with config.json and base.json into `folder` (default: the
    // "Virtual Machines" folder).
    std::filesystem::path makeBundle(const MachineConfig& c, std::filesystem::path folder = {}) const {
        if (folder.empty()) folder = paths.virtualMachines();
        std::filesystem::path bundle = folder / (c.name + ".brisel");
        std::filesystem::create_directories(bundle);
        writeFile(bundle / "config.json", c.encode());
        BaseManifest base;
        base.guest = c.guest;
        base.build = c.baseBuild;
        base.version = "24.04";
        base.write(bundle);
        return bundle;
    }
    static void writeFile(const std::filesystem::path& file, const std::string& text);
    static std::string readFile(const std::filesystem::path& file);

    const std::filesystem::path& folder() const { return m_folder; }
    LibraryPaths paths;
    std::vector<std::string> log;
    std::shared_ptr<RecordingPort> port;

private:
    std::filesystem::path m_folder;
};

}  // namespace brisel::testing
