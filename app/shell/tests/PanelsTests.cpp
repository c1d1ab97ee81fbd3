#include "app/library/CodingAgentCatalogue.h"
#include "app/shell/CommandSearchPath.h"
#include "app/shell/OpenPanels.h"

#include <QApplication>
#include <QFileDialog>
#include <QMainWindow>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace brisel {
namespace {

namespace fs = std::filesystem;

void makeProgram(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n";
    ::chmod(file.c_str(), 0755);
}

class CommandSearchPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::path(::testing::TempDir()) / "search-path" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        home = root / "home";
        fs::create_directories(home);
    }
    fs::path root, home;
};

TEST_F(CommandSearchPathTest, AgentsFoldersAreAppendedOnceInOrder) {
    makeProgram(root / "agents" / "claude");
    makeProgram(root / "tools" / "cursor-agent");
    makeProgram(root / "tools" / "codex");
    makeProgram(root / "usr" / "droid");
    std::ofstream(root / "usr" / "agy") << "not executable";
    std::string path = (root / "usr").string() + ":" + (root / "agents").string() + ":" + (root / "tools").string();
    const std::string own = ":" + (home / ".local/bin").string() + ":" + (home / "bin").string();
    // Everything already on PATH: nothing is added and no folder comes twice.
    EXPECT_EQ(commandSearchPath(path + ":" + (root / "usr").string(), home), path + own);
    // Nothing installed: the search list alone.
    EXPECT_EQ(commandSearchPath("/nowhere", home), "/nowhere" + own);
}

// A catalogue that knows where claude installs itself outside PATH.
class LocatingCatalogue final : public CodingAgentCatalogue {
public:
    explicit LocatingCatalogue(fs::path folder) : m_folder(std::move(folder)) {}
    std::string displayName(CodingAgent) override { return ""; }
    bool hasSettingsFile(CodingAgent) override { return false; }
    void setServer(CodingAgent, const std::string&, const std::optional<AgentServerCommand>&) override {}
    CodingAgentEntry status(CodingAgent, const std::string&, const std::optional<AgentServerCommand>&) override {
        return CodingAgentEntry::missing;
    }
    AgentOutcome runAdd(CodingAgent, const std::string&, const AgentServerCommand&, int, const std::string&,
                        const std::string&) override {
        return {};
    }
    AgentOutcome runRemove(CodingAgent, const std::string&, int, const std::string&, const std::string&) override { return {}; }
    bool tryLock() override { return true; }
    void unlock() override {}
    std::optional<fs::path> locateCommandLine(CodingAgent agent, const std::vector<std::string>& folders,
                                              const fs::path& home) override {
        if (agent == CodingAgent::claude) return m_folder / "claude";
        return CodingAgentCatalogue::locateCommandLine(agent, folders, home);
    }

private:
    fs::path m_folder;
};

TEST_F(CommandSearchPathTest, ALaterCommandIsFoundInAFolderAnEarlierOneAdded) {
    fs::path hidden = home / ".claude" / "local";
    makeProgram(hidden / "claude");
    makeProgram(hidden / "cursor-agent");
    CodingAgentCatalogue::set(std::make_shared<LocatingCatalogue>(hidden));
    std::string result = commandSearchPath("/usr/bin", home);
    CodingAgentCatalogue::set(nullptr);
    EXPECT_EQ(result, "/usr/bin:" + (home / ".local/bin").string() + ":" + (home / "bin").string() + ":" + hidden.string());
}

QApplication& application() {
    static int argc = 1;
    static char name[] = "app_shell_tests";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance())) return *existing;
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

TEST(OpenPanels, ASheetCallsItsHandlerOnceOnlyWhenAccepted) {
    application();
    fs::path root = fs::path(::testing::TempDir()) / "panels";
    fs::create_directories(root / "Parallels" / "Work.pvm");
    QMainWindow window;
    window.show();
    std::vector<fs::path> chosen;
    QFileDialog* cancelled = makeParallelsPanel(root);
    EXPECT_EQ(fs::path(cancelled->directory().absolutePath().toStdString()), root / "Parallels");
    presentOpenPanel(cancelled, &window, [&](const fs::path& path) { chosen.push_back(path); });
    EXPECT_TRUE(cancelled->isVisible());
    EXPECT_EQ(cancelled->windowModality(), Qt::WindowModal);
    cancelled->reject();
    EXPECT_TRUE(chosen.empty());
    QFileDialog* accepted = makeLocationPanel();
    EXPECT_EQ(accepted->windowTitle(), "Add Location");
    EXPECT_EQ(accepted->fileMode(), QFileDialog::Directory);
    presentOpenPanel(accepted, &window, [&](const fs::path& path) { chosen.push_back(path); });
    accepted->selectFile(QString::fromStdString((root / "Parallels").string()));
    QMetaObject::invokeMethod(accepted, "accept");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].filename(), "Parallels");
    // Without a Parallels folder the panel opens where the toolkit puts it.
    QFileDialog* elsewhere = makeParallelsPanel(root / "nobody");
    EXPECT_NE(fs::path(elsewhere->directory().absolutePath().toStdString()), root / "nobody" / "Parallels");
    delete elsewhere;
}

}  // namespace
}  // namespace brisel
